'use strict';
// A short scripted IMAP server for the Gmail sign-in: STARTTLS first (our test certificate), then only
// AUTHENTICATE XOAUTH2, checked with `tokenOk`; anything else after login gets a plain OK. Records every
// command line (after TLS too) so a test can see what was sent.
const fs = require('node:fs');
const net = require('node:net');
const tls = require('node:tls');
const { TEST_CERT } = require('./dovecot');

async function startXoauthImap({ tokenOk }) {
  const lines = [];
  const secure = { key: fs.readFileSync(TEST_CERT.key), cert: fs.readFileSync(TEST_CERT.cert) };
  const server = net.createServer((plain) => {
    const serve = (socket, encrypted) => {
      let buf = '';
      const onData = (d) => {
        buf += d.toString('latin1');
        let at;
        while ((at = buf.indexOf('\r\n')) >= 0) {
          const line = buf.slice(0, at);
          buf = buf.slice(at + 2);
          lines.push({ line, encrypted });
          const [tag, cmd = '', ...rest] = line.split(' ');
          const verb = cmd.toUpperCase();
          if (verb === 'CAPABILITY') {
            socket.write(`* CAPABILITY IMAP4rev1 ${encrypted ? 'AUTH=XOAUTH2 SASL-IR' : 'STARTTLS LOGINDISABLED'}\r\n${tag} OK done\r\n`);
          } else if (verb === 'STARTTLS' && !encrypted) {
            socket.write(`${tag} OK Begin TLS\r\n`);
            socket.removeListener('data', onData);
            const up = new tls.TLSSocket(socket, { isServer: true, ...secure });
            up.on('error', () => undefined);
            serve(up, true);
            return;
          } else if (verb === 'AUTHENTICATE' && encrypted && (rest[0] || '').toUpperCase() === 'XOAUTH2') {
            const fields = Buffer.from(rest[1] || '', 'base64').toString('utf8').split('\u0001');
            const who = (fields.find((f) => f.startsWith('user=')) || '').slice(5);
            const token = (fields.find((f) => f.startsWith('auth=Bearer ')) || '').slice(12);
            if (tokenOk(who, token)) socket.write(`${tag} OK [CAPABILITY IMAP4rev1] authenticated\r\n`);
            else socket.write(`${tag} NO [AUTHENTICATIONFAILED] Invalid credentials\r\n`);
          } else if (verb === 'LOGOUT') {
            socket.write(`* BYE bye\r\n${tag} OK done\r\n`);
            socket.end();
          } else if (verb === 'LOGIN' || verb === 'AUTHENTICATE') {
            socket.write(`${tag} NO not here\r\n`);
          } else {
            socket.write(`${tag} OK done\r\n`);
          }
        }
      };
      socket.on('data', onData);
      socket.on('error', () => undefined);
    };
    plain.write('* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n');
    serve(plain, false);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    lines,
    stop: () => new Promise((r) => { server.close(() => r()); }),
  };
}

module.exports = { startXoauthImap };
