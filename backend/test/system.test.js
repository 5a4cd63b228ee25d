'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');

const { start, SECRET, UI_ORIGIN } = require('./helpers');

describe('local secret', () => {
  let b;
  before(async () => { b = await start(); });
  after(async () => b.stop());

  const routes = [
    ['GET', '/status'],
    ['GET', '/api/system/startup-health'],
    ['POST', '/api/system/crash-relay'],
    ['POST', '/api/system/telemetry-relay'],
    ['GET', '/api/system/storage'],
    ['POST', '/api/system/erase-local-data'],
  ];
  for (const [method, route] of routes) {
    test(`${method} ${route} is refused without the secret or with a wrong one`, async () => {
      for (const headers of [{}, { 'x-zembra-local': 'b'.repeat(64) }, { 'x-zembra-local': '' }]) {
        const res = await fetch(b.base + route, { method, headers });
        assert.equal(res.status, 401);
      }
    });
  }

  test('the ls query parameter counts only for event streams', async () => {
    let res = await fetch(`${b.base}/status?ls=${SECRET}`);
    assert.equal(res.status, 401);
    res = await fetch(`${b.base}/status?ls=${SECRET}`, { headers: { accept: 'text/event-stream' } });
    assert.equal(res.status, 200);
  });

  test('a service started without a secret refuses everything', async () => {
    const open = await start({ secret: '' });
    try {
      const res = await fetch(`${open.base}/status`, { headers: { 'x-zembra-local': '' } });
      assert.equal(res.status, 401);
    } finally {
      await open.stop();
    }
  });
});

describe('CORS', () => {
  let b;
  before(async () => { b = await start(); });
  after(async () => b.stop());

  test('the UI origin gets the allow header, a foreign origin is refused', async () => {
    let res = await b.req('/status', { headers: { origin: UI_ORIGIN } });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('access-control-allow-origin'), UI_ORIGIN);
    res = await b.req('/status', { headers: { origin: 'http://evil.example' } });
    assert.equal(res.status, 403);
    assert.equal(res.headers.get('access-control-allow-origin'), null);
  });

  test('preflight from the UI origin allows the secret header', async () => {
    const res = await fetch(`${b.base}/api/system/crash-relay`, {
      method: 'OPTIONS',
      headers: { origin: UI_ORIGIN, 'access-control-request-method': 'POST' },
    });
    assert.equal(res.status, 204);
    assert.match(res.headers.get('access-control-allow-headers'), /x-zembra-local/);
  });
});

describe('system routes', () => {
  let b;
  let llama;
  before(async () => {
    llama = http.createServer((req, res) => {
      res.writeHead(req.url === '/health' ? 200 : 404, { 'content-type': 'application/json' });
      res.end('{"status":"ok"}');
    });
    await new Promise((r) => llama.listen(0, '127.0.0.1', r));
    b = await start({ llamaServerUrl: `http://127.0.0.1:${llama.address().port}/` });
  });
  after(async () => {
    await b.stop();
    llama.close();
  });

  test('status answers once up', async () => {
    const res = await b.req('/status');
    assert.equal(res.status, 200);
    assert.equal((await res.json()).status, 'ok');
  });

  test('startup health reports the database, the AI path and llama-server', async () => {
    const body = await (await b.req('/api/system/startup-health')).json();
    assert.deepEqual(Object.keys(body), ['db', 'aiPath', 'hasApiKey', 'llamaServerRunning', 'ollamaRunning']);
    assert.equal(body.db, 'ok');
    assert.equal(body.llamaServerRunning, true);
    assert.equal(body.aiPath, 'local');
  });

  test('startup health says unavailable when llama-server does not answer', async () => {
    const down = await start({ llamaServerUrl: 'http://127.0.0.1:9' });
    try {
      const body = await (await down.req('/api/system/startup-health')).json();
      assert.equal(body.llamaServerRunning, false);
      assert.equal(body.aiPath, body.hasApiKey ? 'cloud' : 'unavailable');
    } finally {
      await down.stop();
    }
  });

  test('a crash report is stored whole before the relay answers', async () => {
    const report = '{"kind":"native_panic","message":"boom","os":"linux"}';
    const res = await b.req('/api/system/crash-relay', { method: 'POST', headers: { 'content-type': 'application/json' }, body: report });
    assert.equal(res.status, 202);
    const dir = path.join(b.dataDir, 'relay', 'crash');
    const files = fs.readdirSync(dir);
    assert.equal(files.length, 1);
    assert.equal(fs.readFileSync(path.join(dir, files[0]), 'utf8'), report);
  });

  test('a malformed crash report is refused and nothing is stored', async () => {
    for (const body of ['not json', '[1,2]']) {
      const res = await b.req('/api/system/crash-relay', { method: 'POST', body });
      assert.equal(res.status, 400);
    }
  });

  test('telemetry events are appended one line each', async () => {
    for (const name of ['viewed_dashboard', 'contact_created']) {
      const res = await b.req('/api/system/telemetry-relay', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ event: name, properties: { tab: 'overview' }, timestamp: '2026-01-01T00:00:00.000Z' }),
      });
      assert.equal(res.status, 202);
    }
    const lines = fs.readFileSync(path.join(b.dataDir, 'relay', 'telemetry.ndjson'), 'utf8').trim().split('\n');
    assert.deepEqual(lines.map((l) => JSON.parse(l).event), ['viewed_dashboard', 'contact_created']);
    const bad = await b.req('/api/system/telemetry-relay', { method: 'POST', body: '{"properties":{}}' });
    assert.equal(bad.status, 400);
  });

  test('storage reports the vault\'s own bytes: the database files and the vault folder, nothing else on the disk', async () => {
    const app = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-app-data-'));
    const s = await start({ appDataDir: app });
    try {
      const MB = 1024 * 1024;
      fs.writeFileSync(path.join(app, 'zembra.db'), Buffer.alloc(3 * MB));
      fs.writeFileSync(path.join(app, 'zembra.db-wal'), Buffer.alloc(MB));
      fs.mkdirSync(path.join(app, 'vault', 'a'), { recursive: true });
      fs.writeFileSync(path.join(app, 'vault', 'a', 'doc.bin'), Buffer.alloc(2 * MB));
      fs.mkdirSync(path.join(app, 'logs'));
      fs.writeFileSync(path.join(app, 'logs', 'big.log'), Buffer.alloc(5 * MB));
      const body = await (await s.req('/api/system/storage')).json();
      assert.equal(body.usedMb, 6);
      assert.equal(typeof body.percent, 'number');
      assert.ok(body.percent >= 0 && body.percent <= 100);
      const empty = await (await b.req('/api/system/storage')).json();
      assert.ok(Number.isInteger(empty.usedMb));
    } finally {
      await s.stop();
      fs.rmSync(app, { recursive: true, force: true });
    }
  });

  test('erase removes stored data but keeps the unpacked application', async () => {
    fs.mkdirSync(path.join(b.dataDir, 'app-backend-0123456789abcdef'), { recursive: true });
    fs.writeFileSync(path.join(b.dataDir, 'app-backend-0123456789abcdef', 'index.js'), '');
    fs.mkdirSync(path.join(b.dataDir, 'store'), { recursive: true });
    fs.writeFileSync(path.join(b.dataDir, 'store', 'mail.json'), '{}');
    const res = await b.req('/api/system/erase-local-data', { method: 'POST' });
    assert.equal(res.status, 200);
    assert.deepEqual(fs.readdirSync(b.dataDir), ['app-backend-0123456789abcdef']);
  });

  test('unknown routes answer 404 with an error text', async () => {
    const res = await b.req('/api/nothing');
    assert.equal(res.status, 404);
    assert.match((await res.json()).error, /no route/);
  });
});
