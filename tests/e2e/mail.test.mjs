// The mail page and the Mail and Profile settings against the real program, its backend service, a real
// dovecot and our SMTP receiver, in Chromium: an account added through the settings, the inbox in threads,
// an HTML mail shown in its frame with its script not run and its outside image not loaded, a reply with an
// attachment, a rule that moves a message, new mail announced, a triage recommendation accepted into the
// contacts, a backup made and restored, the profile kept over a reload. Hostile senders, subjects and
// bodies show literally and run nothing.
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { frame, limit, startBrowser, startProgram, unlockFreshHome, closeServer, watchText } from './harness.mjs';

const require = createRequire(import.meta.url);
const { startDovecot, TEST_CERT } = require('../support/dovecot.js');
const { startSmtpReceiver } = require('../support/smtp_receiver.js');

const USER = 'owner@example.test';
const PASS = 'secret-pass';
const HOSTILE_SENDER = 'x"<img/src=x/onerror=window.__hostile=1>"@evil.test';

let home;
let program;
let browser;
let page;
let dv;
let smtp;
let outside; // records requests an HTML mail's outside image would make
let model;
const outsideHits = [];

function server(handler) {
  const s = http.createServer(handler);
  return new Promise((ok) => s.listen(0, '127.0.0.1', () => ok(s)));
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'zembra-e2e-mail-'));
  dv = await startDovecot({ user: USER, password: PASS });
  smtp = await startSmtpReceiver({ mode: 'starttls', user: USER, password: PASS });
  outside = await server((req, res) => { outsideHits.push(req.url); res.end(); });
  // The model: a supplier for mail from parts.test, anything else not JSON (stays UNKNOWN); drafts are one line.
  model = await server((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const text = body.includes('Classify')
        ? (body.includes('parts.test') ? '{"senderType":"SUPPLIER","category":"CAT_ACTION","labels":["invoice"],"folder":"Vendors","role":"parts supplier","question":"Is this a supplier?"}' : 'no idea')
        : 'Thanks for your message.';
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: text } }] }));
    });
  });
  const outsideBase = `http://127.0.0.1:${outside.address().port}`;
  dv.deliver(`From: Ana Buyer <ana.buyer@client.test>\nTo: ${USER}\nSubject: Order 42\nMessage-ID: <root-42@client.test>\nDate: Mon, 01 Dec 2025 09:00:00 +0000\n\nCan you quote 40 units?\n`, '', 'S');
  dv.deliver(`From: Ana Buyer <ana.buyer@client.test>\nTo: ${USER}\nSubject: Re: Order 42\nMessage-ID: <reply-42@client.test>\nIn-Reply-To: <root-42@client.test>\nReferences: <root-42@client.test>\nDate: Tue, 02 Dec 2025 09:00:00 +0000\n\nAny news?\n`);
  dv.deliver(`From: news@shop.test\nTo: ${USER}\nSubject: Weekly deals\nMessage-ID: <deals@shop.test>\nDate: Wed, 03 Dec 2025 09:00:00 +0000\nMIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n<p>Deals inside</p><script>parent.__hostile = 1; window.__framed = 1</script><img src="${outsideBase}/pixel.gif">\n`);
  dv.deliver(`From: ${HOSTILE_SENDER}\nTo: ${USER}\nSubject: <b onmouseover=window.__hostile=1>bold</b>\nMessage-ID: <hostile@evil.test>\nDate: Thu, 04 Dec 2025 09:00:00 +0000\n\n<script>window.__hostile=1</script> plain body\n`);
  program = await startProgram({ home, env: { NODE_EXTRA_CA_CERTS: TEST_CERT.cert, LLAMA_SERVER_URL: `http://127.0.0.1:${model.address().port}` } });
  browser = await startBrowser();
  page = await browser.context.newPage();
  await unlockFreshHome(page, program);
});

after(async () => {
  await browser?.stop();
  await program?.stop();
  await dv?.stop();
  await smtp?.stop();
  for (const s of [outside, model]) if (s) await closeServer(s);
  rmSync(home, { recursive: true, force: true });
});

async function open(path) {
  await page.goto(`${program.origin}${path}`);
  await frame(page).waitFor();
}
const hostileRan = () => page.evaluate(() => window.__hostile === 1);
const backend = (path, init = {}) => page.evaluate(async ([p, i]) => {
  const base = document.querySelector('meta[name="zembra-backend"]').getAttribute('content').replace('localhost', '127.0.0.1');
  const r = await fetch(`${base}${p}`, i);
  return { status: r.status, body: await r.json().catch(() => null) };
}, [path, init]);
const threadRow = (text) => page.locator('.mail-row').filter({ hasText: text });

async function until(check, what) {
  for (let i = 0; i < limit(300); i += 1) {
    if (await check()) return;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

test('an account added in the settings, the inbox in threads, the HTML mail isolated, hostile text inert', async () => {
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
  await page.getByText(`IMAP 127.0.0.1:${dv.port} · SMTP 127.0.0.1:${smtp.port}`).waitFor();

  await open('/mail');
  const synchronised = await watchText(page, 'Mailbox synchronised.');
  await page.getByRole('button', { name: 'Sync mailbox' }).click();
  await synchronised();
  await threadRow('Order 42').waitFor();
  assert.equal(await threadRow('Order 42').locator('.thread-count').textContent(), '2');
  const hostile = threadRow('plain body');
  assert.ok((await hostile.textContent()).includes('<b onmouseover=window.__hostile=1>bold</b>'));
  await hostile.locator('.mail-row-open').click();
  await page.locator('.mail-plain').filter({ hasText: '<script>window.__hostile=1</script> plain body' }).waitFor();

  await threadRow('Weekly deals').locator('.mail-row-open').click();
  const body = page.frameLocator('iframe[title="Message body"]');
  await body.getByText('Deals inside').waitFor();
  assert.equal(await page.locator('iframe[title="Message body"]').getAttribute('sandbox'), 'allow-same-origin');
  const framed = await page.locator('iframe[title="Message body"]').evaluate((f) => f.contentWindow.__framed === 1);
  assert.equal(framed, false, 'the mail\'s script did not run');
  await new Promise((ok) => setTimeout(ok, 500));
  assert.deepEqual(outsideHits, [], 'the outside image was not loaded');
  assert.equal(await hostileRan(), false);
});

test('a reply with an attachment reaches the receiver with In-Reply-To; a rule moves a message', async () => {
  await threadRow('Order 42').locator('.mail-row-open').click();
  await page.getByRole('toolbar', { name: 'Message actions' }).getByRole('button', { name: 'Reply', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Reply' });
  assert.equal(await dialog.getByLabel('Subject').inputValue(), 'Re: Order 42');
  await dialog.locator('.ProseMirror').fill('Quote attached.');
  await dialog.locator('input[type="file"]').setInputFiles({ name: 'quote.txt', mimeType: 'text/plain', buffer: Buffer.from('40 units: 400 EUR') });
  await dialog.getByText('quote.txt').waitFor();
  const sent = await watchText(page, 'Message sent successfully.');
  await dialog.getByRole('button', { name: 'Send', exact: true }).click();
  await sent();
  await until(() => smtp.messages.length === 1, 'the sent reply');
  assert.match(smtp.messages[0].raw, /^In-Reply-To: <reply-42@client\.test>/m);
  assert.match(smtp.messages[0].raw, /filename=quote\.txt/);

  // The folder, then a rule on the body that moves the matching message there.
  dv.deliver(`From: billing@parts.test\nTo: ${USER}\nSubject: Invoice 7\nMessage-ID: <inv7@parts.test>\n\nPlease pay invoice 7.\n`);
  await page.getByRole('button', { name: 'Add folder' }).click();
  await page.getByPlaceholder('Suppliers, CustomerA...').fill('Suppliers');
  const created = await watchText(page, 'Created folder INBOX.Suppliers successfully.');
  await page.getByPlaceholder('Suppliers, CustomerA...').press('Enter');
  await created(limit(20_000));
  const synchronisedAgain = await watchText(page, 'Mailbox synchronised.');
  await page.getByRole('button', { name: 'Sync mailbox' }).click();
  await threadRow('Invoice 7').waitFor({ timeout: limit(30_000) });
  // The new-mail notice may show the message before the sync asked for has ended: its own notice, when it
  // comes, would take the place of the rule's below.
  await synchronisedAgain();
  await page.getByRole('button', { name: 'Rules Manager' }).click();
  await page.getByLabel('Rule Name').fill('Invoices');
  await page.getByLabel('Target Field').selectOption('BODY');
  await page.getByLabel('Target Value').fill('pay invoice');
  await page.getByLabel('Target Folder').selectOption('INBOX.Suppliers');
  const registered = await watchText(page, 'Rule registered successfully.');
  await page.getByRole('button', { name: 'Register Rule' }).click();
  await registered();
  const applied = await watchText(page, 'Rules execution complete: processed 1 messages.');
  await page.getByRole('button', { name: 'Apply Rules Now' }).click();
  await applied();
  await page.getByRole('button', { name: 'Suppliers', exact: true }).click();
  await threadRow('Invoice 7').waitFor();
});

test('new mail is announced; the triage recommendation accepted creates the contact', async () => {
  await page.getByRole('button', { name: 'Inbox' }).click();
  const announced = await watchText(page, 'New mail from sam.supplier@parts.test: New price list');
  dv.deliver(`From: Sam Supplier <sam.supplier@parts.test>\nTo: ${USER}\nSubject: New price list\nMessage-ID: <prices@parts.test>\n\nOur new prices.\n`);
  await announced(limit(60_000));
  await page.getByRole('button', { name: /AI Guidance/ }).click();
  for (let i = 0; i < limit(100); i += 1) {
    if (await page.locator('.mail-rec').filter({ hasText: 'sam.supplier@parts.test' }).count()) break;
    await page.getByRole('button', { name: 'Refresh Recommendations' }).click();
    await new Promise((ok) => setTimeout(ok, 300));
  }
  const card = page.locator('.mail-rec').filter({ hasText: 'sam.supplier@parts.test' });
  await card.getByText('📁 Proposed Folder: INBOX.Vendors').waitFor();
  const accepted = await watchText(page, 'Successfully accepted recommendation. Target folder mapped and CRM details saved!');
  await card.getByRole('button', { name: 'Accept & Route' }).click();
  await accepted();
  const found = await backend('/api/contacts/search?email=sam.supplier%40parts.test');
  assert.equal(found.body.data.source, 'email');
  assert.equal(found.body.data.firstName, 'Sam');
  assert.equal(await hostileRan(), false);
});

test('a backup made and restored; the profile kept over a reload', async () => {
  assert.equal((await backend('/api/system/backup/plaintext-consent', { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ consent: true }) })).status, 200);
  await open('/settings?tab=profile');
  await page.getByLabel('Legal Name / Alias').fill('Before Backup');
  const saved = await watchText(page, 'Profile Saved');
  await page.getByRole('button', { name: 'Save Profile' }).click();
  await saved();
  await page.reload();
  await frame(page).waitFor();
  assert.equal(await page.getByLabel('Legal Name / Alias').inputValue(), 'Before Backup');

  await open('/mail');
  await page.getByRole('button', { name: 'Backup & Recovery' }).click();
  const backedUp = await watchText(page, 'Backup created — not encrypted, as you chose in Settings → Security.');
  await page.getByRole('button', { name: 'Create Backup Now' }).click();
  await backedUp(limit(20_000));
  await page.getByRole('button', { name: 'Restore State' }).first().waitFor();

  await open('/settings?tab=profile');
  await page.getByLabel('Legal Name / Alias').fill('After Backup');
  const savedAgain = await watchText(page, 'Profile Saved');
  await page.getByRole('button', { name: 'Save Profile' }).click();
  await savedAgain();

  await open('/mail');
  await page.getByRole('button', { name: 'Backup & Recovery' }).click();
  page.once('dialog', (d) => d.accept());
  const restored = await watchText(page, 'State restored successfully! Reloading...');
  await page.getByRole('button', { name: 'Restore State' }).first().click();
  await restored(limit(20_000));
  await page.waitForLoadState('load');
  await open('/settings?tab=profile');
  await page.getByLabel('Legal Name / Alias').waitFor();
  await until(async () => (await page.getByLabel('Legal Name / Alias').inputValue()) === 'Before Backup', 'the restored profile');
});
