// Every page at the sizes a new user's screen has (1280×800 and 1024×768), in Chromium against the real
// program with a mail account on a loopback Dovecot: each visible button is the top element at its own
// centre (nothing, the window pill included, covers it) and lies inside the window once scrolled to; text
// panes are at least 320 px wide; dialogs are opaque with their buttons in view.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { frame, limit, startBrowser, startProgram, unlockFreshHome, watchText } from './harness.mjs';

const require = createRequire(import.meta.url);
const { startDovecot, TEST_CERT } = require('../support/dovecot.js');
const { startSmtpReceiver } = require('../support/smtp_receiver.js');

const USER = 'owner@example.test';
const PASS = 'secret-pass';
const SIZES = [
  { width: 1280, height: 800 },
  { width: 1024, height: 768 },
];
const ROUTES = [
  '/',
  '/chat',
  '/mail',
  '/calendar',
  '/whatsapp',
  '/contacts',
  '/vault',
  '/health',
  '/accounting',
  '/secretary',
  '/social',
  '/nas',
  ...['profile', 'team', 'mail', 'whatsapp', 'telegram', 'integrations', 'notifications', 'ai', 'security'].map((t) => `/settings?tab=${t}`),
];

let home;
let dv;
let smtp;
let program;
let browser;
let page;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'zembra-e2e-layout-'));
  dv = await startDovecot({ user: USER, password: PASS });
  smtp = await startSmtpReceiver({ mode: 'starttls', user: USER, password: PASS });
  dv.deliver(`From: Ana Buyer <ana.buyer@client.test>\nTo: ${USER}\nSubject: Order 42\nMessage-ID: <root-42@client.test>\nDate: Mon, 01 Dec 2025 09:00:00 +0000\n\n${'Can you quote 40 units of the blue valves by Friday? '.repeat(12)}\n`);
  program = await startProgram({ home, env: { NODE_EXTRA_CA_CERTS: TEST_CERT.cert } });
  browser = await startBrowser();
  page = await browser.context.newPage();
  await page.setViewportSize(SIZES[0]);
  await unlockFreshHome(page, program);
  await open('/settings?tab=mail');
  await page.getByRole('button', { name: 'Add Account' }).click();
  await page.getByPlaceholder('you@example.com').fill(USER);
  await page.getByPlaceholder('imap.example.com').fill('127.0.0.1');
  await page.getByLabel('IMAP Port').fill(String(dv.port));
  await page.getByLabel('Password / App Password').fill(PASS);
  await page.getByPlaceholder('smtp.example.com').fill('127.0.0.1');
  await page.getByLabel('SMTP Port').fill(String(smtp.port));
  const verified = await watchText(page, 'Account connected and credentials verified successfully.');
  await page.getByRole('button', { name: 'Verify & Add' }).click();
  await verified();
});

after(async () => {
  await browser?.stop();
  await program?.stop();
  await dv?.stop();
  await smtp?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

async function open(path) {
  await page.goto(`${program.origin}${path}`);
  await frame(page).waitFor();
}

// Waits (bounded) until the page's content stops changing: its markup is the same on two reads 400 ms apart.
async function settled() {
  let last = '';
  for (let i = 0; i < limit(40); i += 1) {
    const now = await page.evaluate(() => document.body.innerHTML.length + ':' + document.querySelectorAll('button').length);
    if (now === last) return;
    last = now;
    await page.waitForTimeout(400);
  }
}

// Every visible button, tab and select inside `scope` (a CSS selector): scrolled into view, it must be the
// element found at its centre (or hold it) and lie inside the window; an element that can only be brought
// into view by scrolling a box that clips its overflow (which the user cannot scroll) counts as off screen.
function findBlocked(scope) {
  return page.evaluate((scopeSelector) => {
    const root = document.querySelector(scopeSelector) ?? document.body;
    const out = [];
    const name = (el) => (el.getAttribute('aria-label') || el.textContent || el.getAttribute('title') || el.tagName).trim().slice(0, 40);
    const clipped = (el) => {
      for (let a = el.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        const hidden = (v) => v === 'hidden' || v === 'clip';
        if ((hidden(s.overflowX) && a.scrollLeft !== 0) || (hidden(s.overflowY) && a.scrollTop !== 0)) return a;
      }
      return null;
    };
    for (const el of root.querySelectorAll('button, [role="button"], [role="tab"], select')) {
      const style = getComputedStyle(el);
      if (style.visibility !== 'visible' || Number(style.opacity) === 0) continue;
      let r = el.getBoundingClientRect();
      if (r.width <= 1 || r.height <= 1) continue;
      if (el.closest('[aria-hidden="true"], .sr-only')) continue;
      el.scrollIntoView({ block: 'center', inline: 'center' });
      const box = clipped(el);
      if (box) {
        out.push(`${name(el)}: only reachable by scrolling a clipped box`);
        box.scrollLeft = 0;
        box.scrollTop = 0;
        continue;
      }
      r = el.getBoundingClientRect();
      if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
        out.push(`${name(el)}: outside the window (${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)})`);
        continue;
      }
      // The window pill floats over the top-right corner: no part of a page's control may lie beneath it.
      const pill = document.querySelector('[data-testid="window-pill"]');
      if (pill && !pill.contains(el) && !el.closest('[role="dialog"]')) {
        const p = pill.getBoundingClientRect();
        if (r.left < p.right && r.right > p.left && r.top < p.bottom && r.bottom > p.top) {
          out.push(`${name(el)}: partly under the window pill`);
          continue;
        }
      }
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!top || !(top === el || el.contains(top))) {
        const by = top ? (top.getAttribute('aria-label') || top.className || top.tagName) : 'nothing';
        out.push(`${name(el)}: covered by ${String(by).slice(0, 40)}`);
      }
    }
    return out;
  }, scope);
}

// Panes where text is read: none narrower than 320 px.
function narrowPanes() {
  return page.evaluate(() =>
    [...document.querySelectorAll('.mail-reading, .mail-modal-box, .chat-main, .message-list')]
      .filter((el) => el.getClientRects().length > 0)
      .map((el) => ({ name: el.className, width: Math.round(el.getBoundingClientRect().width) }))
      .filter((p) => p.width < 320),
  );
}

describe('every page at 1280×800 and 1024×768', () => {
  for (const size of SIZES) {
    test(`${size.width}×${size.height}: each button uncovered and on screen, reading panes wide enough`, async () => {
      await page.setViewportSize(size);
      const faults = [];
      for (const route of ROUTES) {
        await open(route);
        await settled();
        for (const f of await findBlocked('body')) faults.push(`${route}: ${f}`);
        for (const p of await narrowPanes()) faults.push(`${route}: ${p.name} only ${p.width} px wide`);
      }
      assert.deepEqual(faults, []);
    });

    test(`${size.width}×${size.height}: mail read and composed: the reading pane wide, the compose dialog opaque with Send in view`, async () => {
      await page.setViewportSize(size);
      await open('/mail');
      await page.getByRole('button', { name: 'Sync mailbox' }).click();
      const row = page.locator('.mail-row').filter({ hasText: 'Order 42' });
      await row.waitFor({ timeout: limit(30_000) });
      await row.locator('.mail-row-open').click();
      await page.getByRole('toolbar', { name: 'Message actions' }).waitFor();
      await settled();
      assert.deepEqual(await findBlocked('.mail-page'), []);
      assert.deepEqual(await narrowPanes(), []);
      const width = await page.locator('.mail-reading').evaluate((el) => el.getBoundingClientRect().width);
      assert.ok(width >= 320, `reading pane ${width} px`);

      await page.getByRole('button', { name: 'New Email' }).click();
      const dialog = page.getByRole('dialog', { name: /New/ });
      await dialog.waitFor();
      const look = await dialog.locator('.mail-modal-box').evaluate((el) => getComputedStyle(el).backgroundColor);
      assert.match(look, /^rgb\(/, `opaque background, not ${look}`);
      assert.deepEqual(await findBlocked('.mail-modal-box'), []);
      await dialog.getByRole('button', { name: 'Discard' }).click();
      await dialog.waitFor({ state: 'detached' });
    });
  }

  test('a deleted message is in the Trash folder and moves back to the inbox from there', async () => {
    await page.setViewportSize(SIZES[0]);
    await open('/mail');
    const row = page.locator('.mail-row').filter({ hasText: 'Order 42' });
    await row.waitFor({ timeout: limit(30_000) });
    await row.locator('.mail-row-open').click();
    page.once('dialog', (d) => d.accept());
    await page.getByRole('toolbar', { name: 'Message actions' }).getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Message moved to the Trash.').waitFor();
    const folderButton = (label) => page.locator('.mail-rail .mail-folder').filter({ hasText: new RegExp(`^${label}\\d*$`) });
    await folderButton('Trash').click();
    await row.waitFor({ timeout: limit(30_000) });
    await row.locator('.mail-row-open').click();
    await page.getByLabel('Move to').selectOption({ label: 'Inbox' });
    await row.waitFor({ state: 'detached', timeout: limit(30_000) });
    await folderButton('Inbox').click();
    await row.waitFor({ timeout: limit(30_000) });
  });
});
