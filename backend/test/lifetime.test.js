'use strict';
// The service lives no longer than the program that started it: it refuses to start under another parent,
// and the launcher's parent-death signal ends it when its parent is killed.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { freePort } = require('../../tests/support/dovecot');

const root = path.join(__dirname, '..');
const entry = path.join(root, 'index.js');
const launcher = path.join(root, 'zembra-backend');

function serviceEnv(port, extra = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-lifetime-'));
  const env = { ...process.env, ZEMBRA_BACKEND_PORT: String(port), ZEMBRA_BACKEND_DATA_DIR: dataDir,
    ZEMBRA_LOCAL_SECRET: 'a'.repeat(64), JWT_SECRET: 'f'.repeat(96) };
  delete env.ZEMBRA_PARENT_PID;
  Object.assign(env, extra);
  return { env, dataDir };
}

async function answers(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/status`, { headers: { 'x-zembra-local': 'a'.repeat(64) } });
    return res.status === 200;
  } catch {
    return false;
  }
}

async function until(check, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

test('a service whose parent is not the program that started it ends at once', async () => {
  const port = await freePort();
  const { env, dataDir } = serviceEnv(port, { ZEMBRA_PARENT_PID: String(process.pid + 1000000) });
  const child = spawn(process.execPath, [entry], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  const code = await new Promise((resolve) => child.on('exit', (c) => resolve(c)));
  clearTimeout(timer);
  assert.equal(code, 1);
  assert.match(err, /has ended; stopping/);
  assert.equal(await answers(port), false);
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('its own parent passes the check', async () => {
  const port = await freePort();
  const { env, dataDir } = serviceEnv(port, { ZEMBRA_PARENT_PID: String(process.pid) });
  const child = spawn(process.execPath, [entry], { env, stdio: 'ignore' });
  assert.ok(await until(() => answers(port), 10000));
  child.kill('SIGTERM');
  await new Promise((resolve) => child.on('exit', resolve));
  fs.rmSync(dataDir, { recursive: true, force: true });
});

test('the service started by the launcher dies when its parent is killed', async () => {
  const port = await freePort();
  const { env, dataDir } = serviceEnv(port);
  // The parent: a shell that starts the launcher and waits; killed with SIGKILL, it cannot stop anything.
  const parent = spawn('/bin/bash', ['-c', '"$0" "$1" & wait', launcher, entry], { env, stdio: 'ignore' });
  assert.ok(await until(() => answers(port), 10000), 'the service did not start');
  parent.kill('SIGKILL');
  assert.ok(await until(async () => !(await answers(port)), 5000), 'the service outlived its parent');
  fs.rmSync(dataDir, { recursive: true, force: true });
});
