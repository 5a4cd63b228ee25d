'use strict';
// The service lives no longer than the program that started it: it refuses to start under another parent,
// and the launcher's parent-death signal ends it when its parent is killed. Asked to stop, it stops even while
// a client keeps asking over a kept-alive connection.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const { freePort } = require('../../tests/support/dovecot');
const { start, SECRET } = require('./helpers');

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

test('close ends the service although a client polls on over the connection of a request under way', async () => {
  // A llama-server stand-in holding its first /health until released: the start-up health request is under
  // way when the service is asked to close. Later ones are answered at once.
  let arrived;
  const held = new Promise((resolve) => { arrived = resolve; });
  let release;
  const llama = http.createServer((req, res) => {
    if (release) {
      res.end('{}');
      return;
    }
    release = () => res.end('{}');
    arrived();
  });
  await new Promise((resolve) => llama.listen(0, '127.0.0.1', resolve));
  const b = await start({ llamaServerUrl: `http://127.0.0.1:${llama.address().port}`, modelServerUrl: 'http://127.0.0.1:1' });
  // One kept-alive connection, as the page's status poll reuses its idle connection to the service.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const health = () => new Promise((resolve, reject) => {
    http.get(`${b.base}/api/system/startup-health`, { agent, headers: { 'x-zembra-local': SECRET } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
  try {
    const first = health();
    await held;
    let closed = false;
    const closing = b.backend.close().then(() => { closed = true; });
    release();
    assert.equal(await first, 200);
    // The client asks again well within the keep-alive timeout, again and again.
    for (let i = 0; !closed; i += 1) {
      assert.ok(i < 50, 'the service still serves the old connection 5 s after it was asked to close');
      await health().catch(() => null);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await closing;
  } finally {
    agent.destroy();
    b.backend.server.closeAllConnections();
    llama.closeAllConnections();
    await new Promise((resolve) => llama.close(resolve));
    fs.rmSync(b.dataDir, { recursive: true, force: true });
  }
});
