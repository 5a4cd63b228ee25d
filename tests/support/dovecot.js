'use strict';
// A real IMAP server for the mail tests: dovecot from a temp config on a free loopback port, STARTTLS
// required before any login, a self-signed certificate the backend is told to trust (NODE_EXTRA_CA_CERTS),
// one user with a Maildir the test fills. `deliver` drops a message into a mailbox the way a local
// delivery would (new/ of the Maildir), so the server sees it as new mail.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** A self-signed certificate for 127.0.0.1 and localhost; returns the paths. */
function selfSignedCert(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });
  return { cert, key };
}

function waitForPort(port, ms) {
  const until = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => { sock.destroy(); resolve(); });
      sock.once('error', () => {
        if (Date.now() > until) reject(new Error(`dovecot did not listen on ${port}`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

let seq = 0;

// The certificate the tests' servers present; the backend under test trusts it through NODE_EXTRA_CA_CERTS
// (scripts/test-backend.sh and the end-to-end runner set it).
const TEST_CERT = { cert: path.join(__dirname, 'mail-test-cert.pem'), key: path.join(__dirname, 'mail-test-key.pem') };

/**
 * Starts dovecot. `user`/`password`: the one login. Mailboxes Sent, Archive, Junk, Trash carry their
 * special-use marks; the separator is ".". Returns { host, port, caFile, maildir, deliver, stop }.
 */
async function startDovecot({ user = 'owner@example.test', password = 'secret-pass', dir: given, cert = TEST_CERT } = {}) {
  const dir = given || fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-dovecot-'));
  const removeDir = () => { if (!given) fs.rmSync(dir, { recursive: true, force: true }); };
  fs.chmodSync(dir, 0o755);
  const certs = cert || selfSignedCert(dir);
  const home = path.join(dir, 'home');
  fs.mkdirSync(home, { recursive: true });
  // Dovecot refuses to open mail as root: as root the mail belongs to "nobody".
  const owner = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : { uid: process.getuid(), gid: process.getgid() };
  const chownAll = (p) => {
    if (process.getuid() !== 0) return;
    fs.chownSync(p, owner.uid, owner.gid);
    if (fs.statSync(p).isDirectory()) for (const n of fs.readdirSync(p)) chownAll(path.join(p, n));
  };
  chownAll(home);
  fs.writeFileSync(path.join(dir, 'passwd'), `${user}:{PLAIN}${password}::::::\n`);
  for (let attempt = 0; ; attempt += 1) {
    const port = await freePort();
    const conf = path.join(dir, `dovecot-${seq++}.conf`);
    fs.writeFileSync(conf, `
protocols = imap
listen = 127.0.0.1
base_dir = ${dir}/run
state_dir = ${dir}/state
log_path = ${dir}/dovecot.log
ssl = required
ssl_cert = <${certs.cert}
ssl_key = <${certs.key}
disable_plaintext_auth = yes
auth_mechanisms = plain login
first_valid_uid = 0
first_valid_gid = 0
mail_location = maildir:${home}/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u ${dir}/passwd
}
userdb {
  driver = static
  args = uid=${owner.uid} gid=${owner.gid} home=${home}
}
namespace inbox {
  inbox = yes
  separator = .
  mailbox Sent {
    special_use = \\Sent
    auto = create
  }
  mailbox Archive {
    special_use = \\Archive
    auto = create
  }
  mailbox Junk {
    special_use = \\Junk
    auto = create
  }
  mailbox Trash {
    special_use = \\Trash
    auto = create
  }
}
protocol imap {
  mail_max_userip_connections = 50
  imap_idle_notify_interval = 1 secs
}
service imap-login {
  inet_listener imap {
    port = ${port}
  }
  inet_listener imaps {
    port = 0
  }
}
service stats {
  unix_listener stats-reader {
    mode = 0666
  }
  unix_listener stats-writer {
    mode = 0666
  }
}
`);
    const child = spawn('/usr/sbin/dovecot', ['-F', '-c', conf], { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    try {
      await waitForPort(port, 5000);
    } catch (err) {
      child.kill('SIGKILL');
      if (attempt < 2) continue;
      removeDir();
      throw new Error(`${err.message}: ${stderr}`);
    }
    const maildir = path.join(home, 'Maildir');
    return {
      host: '127.0.0.1',
      port,
      caFile: certs.cert,
      user,
      password,
      maildir,
      log: () => fs.readFileSync(path.join(dir, 'dovecot.log'), 'utf8'),
      /** Writes one raw message (text with CRLF or LF lines) into the mailbox ('' is the inbox). */
      deliver(raw, mailbox = '', flags = '') {
        const box = mailbox ? path.join(maildir, `.${mailbox}`) : maildir;
        for (const sub of ['cur', 'new', 'tmp']) fs.mkdirSync(path.join(box, sub), { recursive: true });
        const name = `${Date.now()}.M${seq++}P${process.pid}.zembra-test`;
        const tmp = path.join(box, 'tmp', name);
        fs.writeFileSync(tmp, raw.replace(/\r?\n/g, '\r\n'));
        if (flags) fs.renameSync(tmp, path.join(box, 'cur', `${name}:2,${flags}`));
        else fs.renameSync(tmp, path.join(box, 'new', name));
        chownAll(home);
      },
      stop: () => new Promise((resolve) => {
        const done = () => { removeDir(); resolve(); };
        if (child.exitCode !== null) return done();
        child.once('exit', done);
        child.kill('SIGTERM');
      }),
      dir,
    };
  }
}

module.exports = { startDovecot, selfSignedCert, freePort, TEST_CERT };
