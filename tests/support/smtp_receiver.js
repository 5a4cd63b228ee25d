'use strict';
// Our SMTP receiver for the mail tests: on a free loopback port, either TLS from the first byte
// (`mode: 'tls'`), STARTTLS offered (`'starttls'`), or no TLS at all (`'plain'`, for the refusal test).
// AUTH PLAIN with one login, or XOAUTH2 with a token `tokenOk` accepts (only once the connection is encrypted, unless plain); every accepted message
// is recorded with its envelope and raw text; `logins` records each AUTH attempt.
const fs = require('node:fs');
const net = require('node:net');
const tls = require('node:tls');
const { TEST_CERT } = require('./dovecot');

async function startSmtpReceiver({ mode = 'tls', user = 'owner@example.test', password = 'secret-pass', tokenOk = () => false, cert = TEST_CERT } = {}) {
  const messages = [];
  const logins = [];
  const secure = { key: fs.readFileSync(cert.key), cert: fs.readFileSync(cert.cert) };

  function session(socket, encrypted, greet = true) {
    let buffer = '';
    let authed = false;
    let from = null;
    let to = [];
    let data = null;
    const say = (line) => socket.write(`${line}\r\n`);
    const onData = (chunk) => {
      buffer += chunk.toString('latin1');
      let at;
      while ((at = buffer.indexOf('\r\n')) >= 0) {
        const line = buffer.slice(0, at);
        buffer = buffer.slice(at + 2);
        if (data !== null) {
          if (line === '.') {
            messages.push({ from, to, raw: data.join('\r\n') });
            data = null;
            from = null;
            to = [];
            say('250 2.0.0 queued');
          } else data.push(line.startsWith('..') ? line.slice(1) : line);
          continue;
        }
        const [verb, ...rest] = line.split(' ');
        const arg = rest.join(' ');
        switch (verb.toUpperCase()) {
          case 'EHLO':
          case 'HELO': {
            const caps = ['250-zembra-test'];
            if (mode === 'starttls' && !encrypted) caps.push('250-STARTTLS');
            if (encrypted || mode === 'plain') caps.push('250-AUTH PLAIN XOAUTH2');
            caps.push('250 8BITMIME');
            socket.write(`${caps.join('\r\n')}\r\n`);
            break;
          }
          case 'STARTTLS': {
            if (mode !== 'starttls' || encrypted) { say('502 no'); break; }
            say('220 go ahead');
            socket.removeListener('data', onData);
            const upgraded = new tls.TLSSocket(socket, { isServer: true, ...secure });
            upgraded.on('error', () => undefined);
            session(upgraded, true, false);
            return;
          }
          case 'AUTH': {
            const [mech, initial] = arg.split(' ');
            if (mech.toUpperCase() === 'XOAUTH2') {
              const fields = Buffer.from(initial || '', 'base64').toString('utf8').split('\u0001');
              const who = (fields.find((f) => f.startsWith('user=')) || '').slice(5);
              const token = (fields.find((f) => f.startsWith('auth=Bearer ')) || '').slice(12);
              logins.push({ user: who, encrypted, token });
              if (tokenOk(who, token)) {
                authed = true;
                say('235 2.7.0 ok');
              } else say('535 5.7.8 Invalid token');
              break;
            }
            const decoded = Buffer.from(initial || '', 'base64').toString('utf8').split('\u0000');
            logins.push({ user: decoded[1], encrypted });
            if (mech.toUpperCase() === 'PLAIN' && decoded[1] === user && decoded[2] === password) {
              authed = true;
              say('235 2.7.0 ok');
            } else say('535 5.7.8 Authentication credentials invalid');
            break;
          }
          case 'MAIL':
            if (!authed) { say('530 5.7.0 Authentication required'); break; }
            from = (/<([^>]*)>/.exec(arg) || [])[1] || '';
            say('250 ok');
            break;
          case 'RCPT':
            to.push((/<([^>]*)>/.exec(arg) || [])[1] || '');
            say('250 ok');
            break;
          case 'DATA':
            data = [];
            say('354 go on');
            break;
          case 'RSET':
            from = null;
            to = [];
            say('250 ok');
            break;
          case 'NOOP':
            say('250 ok');
            break;
          case 'QUIT':
            say('221 bye');
            socket.end();
            return;
          default:
            say('500 unknown');
        }
      }
    };
    socket.on('data', onData);
    socket.on('error', () => undefined);
    if (greet) say('220 zembra-test ESMTP');
  }

  const server = mode === 'tls'
    ? tls.createServer(secure, (s) => session(s, true))
    : net.createServer((s) => session(s, false));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    host: '127.0.0.1',
    port: server.address().port,
    messages,
    logins,
    stop: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

module.exports = { startSmtpReceiver };
