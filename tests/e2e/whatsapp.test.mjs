// The WhatsApp page and the messaging settings against the real program and backend in Chromium: the
// business number set up through Settings → WhatsApp against a Graph stand-in, its webhook address shown
// once the cloud account (a loopback stand-in of the maker's service) gives an organisation; a signed
// webhook with a hostile name and text while the page is hidden raises one desktop notification on a
// private session bus, the body's markup escaped; the chat lists the name literally; a reply reaches the
// stand-in; a link preview from a loopback page shows its title as text. Telegram connects and disconnects
// against its stand-in, and the notification preferences hold over a reload. Nothing hostile runs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { buildDir, frame, invokeCommand, limit, rawRequest, signInThroughSite, startBrowser, startProgram, unlockFreshHome, closeServer, watchText } from './harness.mjs';

const TOKEN = 'EAAG-e2e-system-token-0123456789';
const APP_SECRET = 'e2e-app-secret-0123456789';
const PHONE_ID = '109876543210987';
const WABA = '200300400500';
const TG_TOKEN = '123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw-x';
const CONTACT = '4915100000001';
const HOSTILE_NAME = '<img src=x onerror="window.__hostile=1">Ann';
const HOSTILE_TEXT = `<b>bold</b> <img src=x onerror="window.__hostile=1"> & ${'y'.repeat(150)}`;
const b64url = (obj) => Buffer.from(JSON.stringify(obj)).toString('base64url');
const ACCESS = `${b64url({ alg: 'HS256' })}.${b64url({ exp: 4102444800, sub: 'e2e' })}.c2lnbmF0dXJl-whatsapp-e2e`;
const ORG = '7d3e9b10-2c4f-4a8e-b6d1-5f0a9c8e7b21';

let home;
let program;
let browser;
let page;
let notifier;
let graph;
let telegram;
let site;
let cloud;

// A loopback server answering through `handle({method, url, body})` and recording each request.
async function serve(handle) {
  const received = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, headers: req.headers, body });
      const out = handle({ method: req.method, url: req.url, body, headers: req.headers });
      res.writeHead(out.status ?? 200, { 'Content-Type': out.type ?? 'application/json' });
      res.end(typeof out.body === 'string' ? out.body : JSON.stringify(out.body ?? {}));
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { base: `http://127.0.0.1:${server.address().port}`, received, close: () => closeServer(server) };
}

// The stand-in notification service on a private session bus; `calls` fills as Notify calls arrive.
async function startNotifier(folder) {
  const child = spawn(join(buildDir, 'bin', 'e2e_notification_service'), [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
  const calls = [];
  const address = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error('the notification service did not start')), limit(10000));
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line.startsWith('BUS ')) {
        clearTimeout(timer);
        ok(line.slice(4));
      } else if (line.startsWith('{')) calls.push(JSON.parse(line));
    });
    child.on('exit', (code) => fail(new Error(`the notification service ended with ${code}`)));
  });
  return {
    address,
    calls,
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await new Promise((ok) => child.once('exit', ok));
    },
  };
}

let sentByGraph = 0;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'zembra-e2e-wa-'));
  notifier = await startNotifier(home);
  graph = await serve(({ method, url, headers }) => {
    if (headers.authorization !== `Bearer ${TOKEN}`) return { status: 401, body: { error: { message: 'Invalid OAuth access token' } } };
    const route = url.split('?')[0];
    if (method === 'GET' && route === `/${PHONE_ID}`) return { body: { id: PHONE_ID } };
    if (method === 'POST' && route === `/${PHONE_ID}/messages`) return { body: { messages: [{ id: `wamid.e2e${++sentByGraph}` }] } };
    return { status: 404, body: { error: { message: 'no such stand-in route' } } };
  });
  telegram = await serve(({ url }) => {
    if (url === `/bot${TG_TOKEN}/getMe`) return { body: { ok: true, result: { username: 'e2e_bot' } } };
    if (url === `/bot${TG_TOKEN}/getChat?chat_id=-100200300`) return { body: { ok: true, result: { id: -100200300 } } };
    return { status: 400, body: { ok: false, description: 'Bad Request' } };
  });
  site = await serve(() => ({ type: 'text/html', body: '<html><head><title>Loopback &amp; &lt;b&gt;Title&lt;/b&gt;</title></head><body></body></html>' }));
  // The maker's service and site: the sign-in's one-time token exchange and a profile with an organisation.
  cloud = await serve(({ method, url, headers }) => {
    const route = url.split('?')[0];
    if (method === 'POST' && route === '/api/auth/ott') return { body: { token: ACCESS, refreshToken: 'refresh-whatsapp', email: 'wa@team.test' } };
    if (headers.authorization !== `Bearer ${ACCESS}`) return { status: 401, body: { message: 'no session' } };
    if (method === 'GET' && route === '/api/auth/me') return { body: { email: 'wa@team.test', name: 'Wanda', plan: 'team', organization: { id: ORG, name: 'Harbour Ltd' } } };
    return { status: 404, body: { message: 'not here' } };
  });
  program = await startProgram({
    home,
    env: {
      DBUS_SESSION_BUS_ADDRESS: notifier.address, ZEMBRA_META_GRAPH_URL: graph.base, ZEMBRA_TELEGRAM_API_URL: telegram.base, ZEMBRA_FETCH_ALLOW_LOOPBACK: '1',
      VITE_API_URL: `${cloud.base}/api`, ZEMBRA_SITE_URL: cloud.base, ZEMBRA_TEST_OPEN_LOG: join(home, 'opened.txt'),
    },
  });
  browser = await startBrowser();
  page = await browser.context.newPage();
  await unlockFreshHome(page, program);
});

after(async () => {
  await browser?.stop();
  await program?.stop();
  await Promise.all([graph?.close(), telegram?.close(), site?.close(), cloud?.close(), notifier?.stop()]);
  rmSync(home, { recursive: true, force: true });
});

async function open(path) {
  await page.goto(`${program.origin}${path}`);
  await frame(page).waitFor();
}

const hostileRan = () => page.evaluate(() => window.__hostile === 1);

async function postWebhook(messages) {
  const secret = await invokeCommand(program, 'get_local_secret', {});
  const body = JSON.stringify({ object: 'whatsapp_business_account', entry: [{ id: WABA, changes: [{ field: 'messages', value: { metadata: { phone_number_id: PHONE_ID }, contacts: [{ wa_id: CONTACT, profile: { name: HOSTILE_NAME } }], messages } }] }] });
  const signature = `sha256=${crypto.createHmac('sha256', APP_SECRET).update(body).digest('hex')}`;
  const r = await rawRequest(program.backendPort, { path: '/api/whatsapp/cloud/webhook', headers: { 'x-zembra-local': secret, 'x-hub-signature-256': signature, 'Content-Type': 'application/json' }, body });
  assert.equal(r.status, 200, r.body);
}

const escape = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

describe('WhatsApp', () => {
  test('the business number is set up through Settings → WhatsApp', async () => {
    await open('/settings?tab=whatsapp');
    await page.getByRole('button', { name: 'Have a Phone Number ID already? →' }).click();
    await page.getByPlaceholder('123456789012345').fill(PHONE_ID);
    await page.locator('.settings-direct label', { hasText: 'WABA ID' }).locator('input').fill(WABA);
    await page.getByPlaceholder('Permanent system user token', { exact: true }).fill(TOKEN);
    await page.getByPlaceholder('Meta App Secret (for webhook HMAC)').fill(APP_SECRET);
    await page.getByRole('button', { name: 'Save & Connect' }).click();
    await page.getByText('Business WhatsApp is active').waitFor();
    assert.ok(graph.received.some((r) => r.url.startsWith(`/${PHONE_ID}`)));
  });

  test('the webhook address appears once the signed-in account gives an organisation', async () => {
    const notice = page.getByText('Sign in to the desktop app to generate your webhook URL.');
    await notice.waitFor();
    await signInThroughSite(program, browser.context, join(home, 'opened.txt'), 'one-time-whatsapp');
    // Signing in from the account menu announces the change; the open tab reads the account again.
    await page.evaluate(() => window.dispatchEvent(new Event('zembra-account-changed')));
    const address = page.locator('.settings-webhook code');
    await address.waitFor({ timeout: limit(20_000) });
    assert.equal(await address.textContent(), `https://api.zembra.app/api/relay/${ORG}/whatsapp/webhook`);
    assert.equal(await notice.count(), 0);
    await page.getByRole('button', { name: 'Copy webhook URL' }).waitFor();
    // A fresh visit of the tab shows it as well.
    await open('/settings?tab=whatsapp');
    assert.equal(await page.locator('.settings-webhook code').textContent({ timeout: limit(20_000) }), `https://api.zembra.app/api/relay/${ORG}/whatsapp/webhook`);
  });

  test('a hostile message while hidden: one notification, escaped; listed literally; a reply and a preview', async () => {
    await open('/whatsapp');
    await page.getByRole('tab', { name: '💬 Chats' }).waitFor();
    await postWebhook([{ from: CONTACT, id: 'wamid.first', timestamp: String(Math.floor(Date.now() / 1000)), type: 'text', text: { body: `see ${site.base}/page` } }]);
    await page.locator('.wa-chat-name', { hasText: HOSTILE_NAME }).waitFor();
    await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' }));
    await postWebhook([{ from: CONTACT, id: 'wamid.second', timestamp: String(Math.floor(Date.now() / 1000) + 1), type: 'text', text: { body: HOSTILE_TEXT } }]);
    await page.waitForFunction(() => document.querySelector('.wa-chat-last')?.textContent?.startsWith('<b>bold</b>'));
    for (let i = 0; i < 100 && notifier.calls.length === 0; i += 1) await new Promise((r) => setTimeout(r, 50));
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(notifier.calls, [{ app: 'ZEMBRA OS', summary: HOSTILE_NAME, body: escape(HOSTILE_TEXT.slice(0, 120)) }]);
    await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' }));

    assert.equal(await page.locator('.wa-chat-name').first().textContent(), HOSTILE_NAME);
    await page.locator('.wa-chat-open').first().click();
    await page.locator('.wa-msg .wa-text', { hasText: '<b>bold</b>' }).waitFor();
    assert.equal(await page.locator('.wa-preview strong').textContent(), 'Loopback & <b>Title</b>');
    await page.getByPlaceholder('Type a message...').fill('thanks, got it');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('.wa-msg.mine').length > 0);
    for (let i = 0; i < 100 && !graph.received.some((r) => r.url === `/${PHONE_ID}/messages`); i += 1) await new Promise((r) => setTimeout(r, 50));
    const sent = JSON.parse(graph.received.find((r) => r.url === `/${PHONE_ID}/messages`).body);
    assert.deepEqual([sent.to, sent.text.body], [CONTACT, 'thanks, got it']);
    assert.equal(await hostileRan(), false);
  });
});

describe('Telegram and notifications', () => {
  test('Telegram connects and disconnects against its stand-in', async () => {
    await open('/settings?tab=telegram');
    await page.getByPlaceholder('Paste your Telegram bot token here').fill(TG_TOKEN);
    await page.getByPlaceholder('Your Telegram chat ID (numeric)').fill('-100200300');
    await page.getByRole('button', { name: 'Connect Telegram' }).click();
    await page.getByText('Telegram connected successfully').waitFor();
    await page.getByText('Chat ID: -100200300').waitFor();
    await page.getByRole('button', { name: 'Disconnect Telegram' }).click();
    await page.getByText('Telegram disconnected').waitFor();
    await page.getByRole('button', { name: 'Connect Telegram' }).waitFor();
    assert.ok(!telegram.received.some((r) => r.url.includes('undefined')));
  });

  test('notification preferences survive a reload', async () => {
    await open('/settings?tab=notifications');
    const recipient = page.locator('input[type="tel"]');
    await page.getByRole('button', { name: 'Save preferences' }).waitFor();
    await recipient.fill('+6591234567');
    await page.getByRole('checkbox', { name: /Overdue invoices/ }).click();
    const saved = await watchText(page, '✓ Saved');
    await page.getByRole('button', { name: 'Save preferences' }).click();
    await saved();
    await page.reload();
    await frame(page).waitFor();
    await page.waitForFunction(() => document.querySelector('input[type="tel"]')?.value === '+6591234567');
    assert.equal(await page.getByRole('checkbox', { name: /Overdue invoices/ }).getAttribute('aria-checked'), 'true');
    assert.equal(await hostileRan(), false);
  });
});
