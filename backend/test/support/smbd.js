'use strict';
// A private real Samba server on a free loopback port, run by the build's e2e_smbd_service: a password
// share (`share`, files at `shareDir`) and a guest share (`guestShare`, files at `guestDir`). Files written
// to those folders are served at once. `stop()` closes the program's input, which ends it and its server.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const defaultBuildDir = () => path.resolve(process.env.ZEMBRA_BUILD_DIR || path.join(__dirname, '..', '..', '..', 'build'));

async function startSmbd({ buildDir = defaultBuildDir(), timeoutMs = 30000 } = {}) {
  const program = path.join(buildDir, 'bin', 'e2e_smbd_service');
  if (!fs.existsSync(program)) {
    throw new Error(`${program} is missing: build it (ninja -C ${buildDir} e2e_smbd_service) or set ZEMBRA_BUILD_DIR`);
  }
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (c) => { errors += c; });
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGTERM');
      reject(new Error(`the test SMB server did not start in time: ${errors}`));
    }, timeoutMs);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      if (!line.startsWith('SMBD ')) return;
      clearTimeout(timer);
      resolve(JSON.parse(line.slice(5)));
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the test SMB server ended with ${code}: ${errors}`));
    });
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
  return {
    ...ready,
    // The address of a share (and a folder in it) on this server, with its port.
    url: (share, ...below) => `smb://127.0.0.1:${ready.port}/${[share, ...below].map(encodeURIComponent).join('/')}`,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      await ended;
    },
  };
}

module.exports = { startSmbd, defaultBuildDir };
