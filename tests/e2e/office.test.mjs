// The secretary and social pages against the real program and backend: the signing relay, the Graph API and
// LinkedIn are loopback stand-ins reached through their base-address settings, the model a scripted
// llama-server stand-in. Hostile texts typed or answered show literally and run nothing; a marker typed into
// a title and the tokens never appear in clear in the service's data folder or its log.
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { frame, llamaEnv, openedTargets, startBrowser, startProgram, startScriptedLlama, unlockFreshHome, closeServer } from './harness.mjs';

const FLAG = 'window.__officePwned = 1';
const HOSTILE_TITLE = `NDA <img src=x onerror="${FLAG}"> zq-marker-4417`;
const HOSTILE_VALUE = `<script>${FLAG}</script>Acme`;
const HOSTILE_CAPTION = `<img src=x onerror="${FLAG}"> Fresh bread <script>${FLAG}</script>`;
const FB_TOKEN = 'EAAB-e2e-facebook-token-3391';
const LI_TOKEN = 'AQV-e2e-linkedin-token-7720';
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64',
);

// The signing relay under /relay, the Graph API under /graph, LinkedIn's sign-in under /li-auth and its API
// under /li-api; every request is recorded.
async function startOutside() {
  const state = { signed: false, received: [] };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const body = Buffer.concat(chunks).toString('latin1');
      state.received.push({ method: req.method, path: url.pathname, body });
      const send = (status, value, headers = {}) => {
        res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
        res.end(value === undefined ? '' : JSON.stringify(value));
      };
      const p = url.pathname;
      if (req.method === 'POST' && p === '/relay/sign-requests') return send(200, { id: 'sr-9', signLink: 'https://sign.example/s/sr-9?otp=51' });
      if (p === '/relay/sign-requests/sr-9') return send(200, state.signed ? { signed: true, signedAt: 1767225600, signerName: 'Ada Lovelace' } : { signed: false });
      if (p === '/graph/me') {
        if (req.headers.authorization !== `Bearer ${FB_TOKEN}`) return send(400, { error: { message: 'Invalid OAuth access token.' } });
        return send(200, { id: '1020', name: 'Bakery Page' });
      }
      if (req.method === 'POST' && p === '/graph/1020/photos') return send(200, { id: '88', post_id: '1020_88' });
      if (p === '/graph/1020_88') return send(200, { likes: { summary: { total_count: 4 } }, comments: { summary: { total_count: 2 } } });
      if (p === '/graph/1020_88/insights') return send(200, { data: [{ name: 'post_impressions', values: [{ value: 130 }] }] });
      if (p === '/li-auth/authorization') {
        const back = new URL(url.searchParams.get('redirect_uri'));
        back.searchParams.set('code', 'good-code');
        back.searchParams.set('state', url.searchParams.get('state'));
        return send(302, undefined, { Location: back.href });
      }
      if (req.method === 'POST' && p === '/li-auth/accessToken') return send(200, { access_token: LI_TOKEN, expires_in: 5184000 });
      if (p === '/li-api/v2/userinfo') return send(200, { sub: 'Zx81', name: 'Ada Lovelace' });
      return send(404, { error: { message: 'no such route' } });
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    state,
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => closeServer(server),
  };
}

function filesUnder(dir) {
  return readdirSync(dir, { recursive: true }).map((f) => join(dir, f)).filter((f) => statSync(f).isFile());
}

describe('secretary and social pages', () => {
  let outside;
  let llama;
  let program;
  let browser;
  let page;
  let home;
  let files;

  before(async () => {
    home = realpathSync(mkdtempSync(join(tmpdir(), 'zembra-e2e-office-')));
    files = realpathSync(mkdtempSync(join(tmpdir(), 'zembra-e2e-office-files-')));
    outside = await startOutside();
    llama = await startScriptedLlama('1. Fresh bread today\n---\n2. Warm loaves\n---\n3. Come by');
    program = await startProgram({
      home,
      env: {
        ...llamaEnv(llama.url),
        ZEMBRA_SIGN_RELAY_URL: `${outside.url}/relay`,
        ZEMBRA_META_GRAPH_URL: `${outside.url}/graph`,
        ZEMBRA_LINKEDIN_AUTH_URL: `${outside.url}/li-auth`,
        ZEMBRA_LINKEDIN_API_URL: `${outside.url}/li-api`,
        LINKEDIN_CLIENT_ID: 'e2e-client',
        LINKEDIN_CLIENT_SECRET: 'e2e-client-secret',
        ZEMBRA_TEST_OPEN_LOG: join(files, 'opened.txt'),
      },
    });
    browser = await startBrowser();
    page = await browser.context.newPage();
    page.on('dialog', (d) => void d.dismiss());
    await unlockFreshHome(page, program);
  });

  after(async () => {
    await browser?.stop();
    await program?.stop();
    await llama?.stop();
    await outside?.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(files, { recursive: true, force: true });
  });

  const open = async (path) => {
    await page.goto(`${program.origin}${path}`);
    await frame(page).waitFor();
  };
  const pwned = () => page.evaluate(() => window.__officePwned);

  test('social: a Facebook account through Verify, a post with a picture published, its figures', async () => {
    await open('/social');
    await page.getByRole('button', { name: 'Connect Account' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Connect Platform' });
    await dialog.getByRole('button', { name: /Facebook/ }).click();
    await dialog.getByPlaceholder('Paste access token').fill(FB_TOKEN);
    await dialog.getByRole('button', { name: 'Verify' }).click();
    await page.waitForFunction(() => document.querySelector('input[placeholder="123456789"]')?.value === '1020');
    await dialog.getByRole('button', { name: 'Connect Account' }).click();
    await page.locator('.account-chip', { hasText: 'Bakery Page' }).waitFor();

    await page.getByPlaceholder('Write your caption here, or use AI to generate one below...').fill(HOSTILE_CAPTION);
    await page.locator('input[type="file"]').setInputFiles({ name: 'bread.png', mimeType: 'image/png', buffer: PNG });
    await page.locator('.image-preview img').waitFor();
    await page.getByRole('button', { name: 'Save Draft' }).click();
    const row = page.locator('.recent-posts li').first();
    await row.locator('.post-caption', { hasText: 'Fresh bread' }).waitFor();
    assert.equal(await row.locator('.post-caption').textContent(), HOSTILE_CAPTION);
    await row.hover();
    await row.getByRole('button', { name: 'Publish now' }).click();
    await row.locator('.post-status', { hasText: 'PUBLISHED' }).waitFor();
    const photo = outside.state.received.find((r) => r.path === '/graph/1020/photos');
    assert.ok(photo.body.includes(HOSTILE_CAPTION));
    assert.ok(photo.body.includes(PNG.toString('latin1')), 'the picture reached the platform as chosen');

    await page.getByRole('tab', { name: '📊 Analytics' }).click();
    await page.getByRole('button', { name: 'Fetch analytics' }).click();
    await page.locator('.tile').nth(3).waitFor();
    assert.deepEqual((await page.locator('.tile strong').allTextContents()).map((t) => t.trim()), ['130', '4', '2', '—']);
    assert.equal(await pwned(), undefined);
  });

  test('social: the LinkedIn sign-in followed from the browser hand-off adds its chip', async () => {
    await page.getByRole('button', { name: 'Connect Account' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Connect Platform' });
    await dialog.getByRole('button', { name: /LinkedIn/ }).click();
    await dialog.getByRole('button', { name: 'Sign in with LinkedIn' }).click();
    const [target] = await openedTargets(join(files, 'opened.txt'), 1);
    // As a browser would: the sign-in page sends it back to the service, which sends it to the UI.
    const toService = await fetch(target, { redirect: 'manual' });
    assert.equal(toService.status, 302);
    const toUi = await fetch(toService.headers.get('location'), { redirect: 'manual' });
    assert.equal(toUi.status, 302);
    assert.match(toUi.headers.get('location'), /\/social\?social_connected=linkedin$/);
    await page.locator('.account-chip', { hasText: 'Ada Lovelace' }).waitFor();
    await dialog.waitFor({ state: 'detached' });
  });

  test('secretary: an NDA with hostile texts, edited, compared and restored', async () => {
    await open('/secretary');
    await page.getByRole('button', { name: /New Document/ }).click();
    await page.getByRole('button', { name: /Non-Disclosure Agreement/ }).click();
    await page.getByLabel('Document Title').fill(HOSTILE_TITLE);
    await page.getByLabel('disclosing party').fill(HOSTILE_VALUE);
    await page.getByRole('button', { name: 'Generate Document' }).click();
    const editor = page.locator('.ProseMirror');
    await editor.waitFor();
    assert.equal(await page.locator('.doc-title').textContent(), HOSTILE_TITLE);
    assert.ok((await editor.textContent()).includes(HOSTILE_VALUE));

    await editor.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' Amended clause.');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('button', { name: 'History (2)' }).click();
    const v1 = page.locator('.history li[data-version="1"]');
    await v1.getByRole('button', { name: 'Diff' }).click();
    await page.getByText('Changes from v1 → current').waitFor();
    const added = (await page.locator('.diff-text ins').allTextContents()).filter((t) => t.trim() !== '');
    assert.deepEqual(added, ['Amended', 'clause.']);
    assert.deepEqual((await page.locator('.diff-text del').allTextContents()).filter((t) => t.trim() !== ''), []);
    await v1.getByRole('button', { name: 'Restore' }).click();
    await page.getByRole('button', { name: 'History (3)' }).waitFor();
    assert.ok(!(await editor.textContent()).includes('Amended'));
    assert.equal(await pwned(), undefined);

    const data = join(home, 'data', 'com.zembra.desktop', 'backend-data');
    for (const f of filesUnder(data)) assert.ok(!readFileSync(f, 'latin1').includes('zq-marker-4417'), f);
  });

  test('secretary: a remote signature turns the open document signed after the 15 s watch', async () => {
    const consent = await page.evaluate(async (port) => {
      const r = await fetch(`http://127.0.0.1:${port}/api/addons/secretary/remote-sign-consent`, {
        method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ enabled: true }),
      });
      return r.status;
    }, program.backendPort);
    assert.equal(consent, 200);
    await page.clock.install();
    await page.getByRole('button', { name: /Request Signature/ }).click();
    await page.getByLabel("Signer's full name").fill('Ada');
    await page.getByLabel("Signer's email").fill('ada@example.org');
    await page.getByRole('button', { name: 'Generate Signature Link' }).click();
    await page.getByText('https://sign.example/s/sr-9?otp=51').waitFor();
    await page.locator('.edit-actions .doc-badge', { hasText: 'Pending Signature' }).waitFor();
    const sent = JSON.parse(outside.state.received.find((r) => r.path === '/relay/sign-requests').body);
    assert.deepEqual([sent.title, sent.signerEmail, sent.expiresInHours], [HOSTILE_TITLE, 'ada@example.org', 48]);

    outside.state.signed = true;
    await page.clock.runFor(16_000);
    await page.locator('.edit-actions .doc-badge', { hasText: 'Signed' }).waitFor();
    await page.locator('.rich-editor.read-only').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).count(), 0);
    assert.equal(await page.locator('.ProseMirror').getAttribute('contenteditable'), 'false');
    assert.equal(await pwned(), undefined);

    const logs = filesUnder(home).filter((f) => f.endsWith('.log'));
    assert.ok(logs.some((f) => f.endsWith('backend.log')), 'the service log exists');
    for (const f of logs) {
      const text = readFileSync(f, 'latin1');
      assert.ok(!text.includes(FB_TOKEN) && !text.includes(LI_TOKEN), f);
    }
  });
});
