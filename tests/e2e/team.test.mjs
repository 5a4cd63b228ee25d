// Settings → Team against the real program: signed in to the maker's service (a loopback stand-in) through
// the browser sign-in, the member list comes through cloud_request; a 403 shows the notice instead; a
// hostile display name shows as text.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { frame, limit, signInThroughSite, startBrowser, startProgram, unlockFreshHome, closeServer } from './harness.mjs';

const b64url = (obj) => Buffer.from(JSON.stringify(obj)).toString('base64url');
const ACCESS = `${b64url({ alg: 'HS256' })}.${b64url({ exp: 4102444800, sub: 'e2e' })}.c2lnbmF0dXJl-team-e2e`;
const HOSTILE = '<img src=x onerror="window.__hostile=1">Mallory';
const MEMBERS = [
  { id: '1', displayName: 'Olga Owner', email: 'olga@team.test', role: 'OWNER' },
  { id: '2', displayName: HOSTILE, email: 'mal@team.test', role: 'ADMIN' },
  { id: '3', email: 'max@team.test', role: 'MEMBER' },
];

let workDir;
let openLog;
let service;
let program;
let browser;
let page;
let membersStatus = 200;

before(async () => {
  workDir = mkdtempSync(join(tmpdir(), 'zembra-team-e2e-'));
  openLog = join(workDir, 'opened.txt');
  service = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const path = new URL(req.url, 'http://x').pathname;
      const reply = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'POST' && path === '/api/auth/ott') return reply(200, { token: ACCESS, refreshToken: 'refresh-team', email: 'olga@team.test' });
      if (req.headers.authorization !== `Bearer ${ACCESS}`) return reply(401, { message: 'no session' });
      if (path === '/api/auth/me') return reply(200, { email: 'olga@team.test', name: 'Olga', plan: 'team' });
      if (path === '/api/team/members') return membersStatus === 200 ? reply(200, MEMBERS) : reply(membersStatus, { message: 'forbidden' });
      return reply(404, { message: 'not here' });
    });
  });
  await new Promise((ok) => service.listen(0, '127.0.0.1', ok));
  const base = `http://127.0.0.1:${service.address().port}`;
  program = await startProgram({ home: mkdtempSync(join(workDir, 'home-')), env: { VITE_API_URL: `${base}/api`, ZEMBRA_SITE_URL: base, ZEMBRA_TEST_OPEN_LOG: openLog } });
  browser = await startBrowser();
  page = await browser.context.newPage();
  await unlockFreshHome(page, program);
});

after(async () => {
  await browser?.stop();
  await program?.stop();
  if (service?.listening) await closeServer(service);
  rmSync(workDir, { recursive: true, force: true });
});

const signIn = () => signInThroughSite(program, browser.context, openLog, 'one-time-team');

test('Team: signed out shows the sign-in notice; signed in lists the members; a 403 shows the owner notice', async () => {
  await page.goto(`${program.origin}/settings?tab=team`);
  await frame(page).waitFor();
  await page.getByText('Sign in from the account menu to see your team.').waitFor({ timeout: limit(20_000) });

  await signIn();
  await page.evaluate(() => window.dispatchEvent(new Event('zembra-account-changed')));
  await page.locator('.team-members').getByText('olga@team.test').waitFor({ timeout: limit(20_000) });
  const list = page.locator('.team-members');
  assert.ok((await list.textContent()).includes(HOSTILE), 'the hostile name shows as text');
  assert.ok((await list.textContent()).includes('max@team.test'));
  assert.equal(await page.evaluate(() => window.__hostile === 1), false);

  membersStatus = 403;
  await page.evaluate(() => window.dispatchEvent(new Event('zembra-account-changed')));
  await page.getByText('Your team is managed by its owner or an admin.').waitFor({ timeout: limit(20_000) });
  assert.equal(await page.locator('.team-members').count(), 0);
});
