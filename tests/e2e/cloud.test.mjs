// The cloud account end to end: the real headless program and its bridge, the maker's service and site
// as one loopback stand-in, the browser played by Chromium.
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { limit, rawRequest, startBrowser, startProgram, closeServer } from './harness.mjs';

const b64url = (obj) => Buffer.from(JSON.stringify(obj)).toString('base64url');
const ACCESS = `${b64url({ alg: 'HS256' })}.${b64url({ exp: 4102444800, sub: 'e2e' })}.c2lnbmF0dXJl-access-e2e`;
const REFRESH = 'refresh-token-of-the-e2e-stand-in';
const PROFILE = { email: 'e2e@zembra.test', name: 'E2E User', plan: 'team' };
// The patches as the service sends them (members out of order) and their canonical text.
const PATCHES = [{ title: 'Pricing', keywords: ['plan'], content: 'Team plan' }, { content: 'B', title: 'A' }];
const CANONICAL = '[{"content":"Team plan","keywords":["plan"],"title":"Pricing"},{"content":"B","title":"A"}]';

const keys = generateKeyPairSync('ed25519');
const publicHex = Buffer.from(keys.publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
const signature = sign(null, createHash('sha256').update(CANONICAL).digest(), keys.privateKey).toString('hex');

let program;
let browser;
let service;
let openLog;
let workDir;
const exchanges = [];
const authHeaders = [];

function startService() {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const path = new URL(req.url, 'http://x').pathname;
      const reply = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.headers.authorization) authHeaders.push(req.headers.authorization);
      if (req.method === 'POST' && path === '/api/auth/ott') {
        exchanges.push(body);
        return reply(200, { token: ACCESS, refreshToken: REFRESH, email: PROFILE.email });
      }
      const authorised = req.headers.authorization === `Bearer ${ACCESS}`;
      if (!authorised) return reply(401, { message: 'no session' });
      if (req.method === 'GET' && path === '/api/auth/me') return reply(200, PROFILE);
      if (req.method === 'GET' && path === '/api/knowledge/patches') return reply(200, { patches: PATCHES, sig: signature });
      if (req.method === 'GET' && path === '/api/vault/balance') return reply(200, { balance: 12, last_updated: 1700000000 });
      return reply(404, { message: 'not here' });
    });
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

async function invoke(command, args = {}) {
  const r = await rawRequest(program.port, {
    path: `/ipc/${encodeURIComponent(command)}`,
    headers: { 'X-Zembra-Bridge': program.token, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  return r;
}

async function waitForOpenedAddress() {
  for (let i = 0; i < limit(200); i += 1) {
    if (existsSync(openLog)) {
      const lines = readFileSync(openLog, 'utf8').split('\n').filter(Boolean);
      if (lines.length > 0) return lines.at(-1);
    }
    await new Promise((ok) => setTimeout(ok, 50));
  }
  throw new Error('the sign-in address was never opened');
}

function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? filesUnder(p) : [p];
  });
}

before(async () => {
  workDir = mkdtempSync(join(tmpdir(), 'zembra-cloud-e2e-'));
  openLog = join(workDir, 'opened.txt');
  service = await startService();
  const base = `http://127.0.0.1:${service.address().port}`;
  program = await startProgram({
    home: mkdtempSync(join(workDir, 'home-')),
    env: { VITE_API_URL: `${base}/api`, ZEMBRA_SITE_URL: base, ZEMBRA_TEST_OPEN_LOG: openLog, ZEMBRA_PATCH_PUBKEY: publicHex },
  });
  browser = await startBrowser();
});

after(async () => {
  await browser?.stop();
  await program?.stop();
  if (service?.listening) await closeServer(service);
  rmSync(workDir, { recursive: true, force: true });
});

test('browser sign-in, account, patches, balance and sign-out through the bridge', async () => {
  const base = `http://127.0.0.1:${service.address().port}`;
  // Signed out at first: nothing is sent.
  assert.deepEqual(JSON.parse((await invoke('account_status')).body),
    { account: null, accountFresh: false, sessionExpired: false, signedIn: false });

  const flow = invoke('start_desktop_login_flow');
  const address = await waitForOpenedAddress();
  const m = /^(.*)\/account\/login\?desktop_port=(\d+)&state=([0-9a-f]{64})$/.exec(address);
  assert.ok(m, address);
  assert.equal(m[1], base);
  const [, , port, state] = m;

  // A forged callback (the right port, a token, no state) waits and exchanges nothing.
  const page = await browser.context.newPage();
  await page.goto(`http://127.0.0.1:${port}/?ott=forged-token`);
  assert.equal(await page.title(), 'ZEMBRA · Waiting for sign-in');
  assert.equal(exchanges.length, 0);

  await page.goto(`http://127.0.0.1:${port}/callback?ott=one-time-e2e&state=${state}`);
  assert.equal(await page.locator('h1').textContent(), 'Signed in');
  assert.match(await page.locator('p').textContent(), /signed in as e2e@zembra\.test/);
  const answered = await flow;
  assert.equal(answered.status, 200, answered.body);
  assert.equal(answered.body, '{"email":"e2e@zembra.test"}');
  assert.deepEqual(exchanges, ['{"client":"desktop","ott":"one-time-e2e"}']);
  // The listener is closed once the flow has ended.
  await assert.rejects(page.goto(`http://127.0.0.1:${port}/?ott=again&state=${state}`));

  const fresh = JSON.parse((await invoke('account_status')).body);
  assert.deepEqual(fresh, { account: PROFILE, accountFresh: true, sessionExpired: false, signedIn: true });

  const synced = await invoke('knowledge_patch_sync');
  assert.equal(synced.body, '2');
  assert.equal((await invoke('knowledge_patch_list')).body, CANONICAL);

  const balance = await invoke('vault_get_balance');
  assert.equal(balance.body, '{"balance":12.0,"last_updated":1700000000}');

  // The service gone: the cached profile stands in.
  await closeServer(service);
  const cached = JSON.parse((await invoke('account_status')).body);
  assert.deepEqual(cached, { account: PROFILE, accountFresh: false, sessionExpired: false, signedIn: true });

  assert.equal((await invoke('account_sign_out')).body, '{}');
  assert.deepEqual(JSON.parse((await invoke('account_status')).body),
    { account: null, accountFresh: false, sessionExpired: false, signedIn: false });
  assert.ok(authHeaders.every((h) => h === `Bearer ${ACCESS}`));

  // No token, one-time token or state in any log file or in the program's output.
  await program.stop();
  const logs = filesUnder(join(program.home, 'data', 'com.vovureva.app', 'logs')).map((f) => readFileSync(f, 'utf8')).join('\n');
  assert.ok(logs.length > 0, 'the program wrote no log');
  const output = program.output();
  assert.match(output, new RegExp(`\\[DESKTOP-AUTH\\] Loopback :${port} — browser opened for sign-in`));
  assert.match(output, /\[DESKTOP-AUTH\] Signed in as e2e@zembra\.test/);
  for (const secret of [ACCESS, 'c2lnbmF0dXJl-access-e2e', REFRESH, 'one-time-e2e', 'forged-token', state]) {
    assert.ok(!logs.includes(secret), `a log file holds ${secret}`);
    assert.ok(!output.includes(secret), `the program's output holds ${secret}`);
  }
});
