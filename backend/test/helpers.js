'use strict';
// A backend on a free loopback port with its own data folder, and a request helper carrying the secret.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createBackend } = require('../lib/server');

const SECRET = 'a'.repeat(64);
const STORE_SECRET = 'f'.repeat(96);
const UI_ORIGIN = 'http://127.0.0.1:5173';

async function start(opts = {}) {
  const dataDir = opts.dataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-backend-test-'));
  const backend = createBackend({ secret: SECRET, dataDir, uiOrigins: [UI_ORIGIN], storeSecret: STORE_SECRET, env: {}, ...opts });
  const addr = await backend.listen(0, '127.0.0.1');
  const base = `http://127.0.0.1:${addr.port}`;
  const req = (p, init = {}) => fetch(base + p, { ...init, headers: { 'x-zembra-local': SECRET, ...(init.headers || {}) } });
  return {
    backend,
    dataDir,
    base,
    req,
    json: async (p, init = {}) => {
      const res = await req(p, init);
      return { status: res.status, body: await res.json() };
    },
    send: async (method, p, body) => {
      const res = await req(p, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, body: await res.json() };
    },
    stop: async () => {
      await backend.close();
      if (!opts.dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

module.exports = { start, SECRET, STORE_SECRET, UI_ORIGIN };
