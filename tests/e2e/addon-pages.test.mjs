// The add-on pages against the real program and its backend service in Chromium, where an answer comes late
// or a refusal must be seen: an AI draft that arrives after the user selected another message, a contact
// edited while a Google sync waits on Google, a document waiting for its signature, and WhatsApp sends
// that are echoed or refused. Outside services are loopback stand-ins.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';

import { closeServer, frame, invokeCommand, limit, startBrowser, startProgram, unlockFreshHome, waitForBackend, watchText } from './harness.mjs';

const require = createRequire(import.meta.url);
const { startDovecot, TEST_CERT } = require('../support/dovecot.js');
const { startSmtpReceiver } = require('../support/smtp_receiver.js');
const { startGoogleStandIn } = require('../../backend/test/support/google-standin.js');
const { standIn } = require('../../backend/test/stand_in.js');

const USER = 'owner@example.test';
const PASS = 'secret-pass';
const PHONE_ID = '106540352242922';
const TOKEN = 'EAAG-e2e-token';
const APP_SECRET = 'e2e-app-secret';

let program;
let browser;
let page;
let dv;
let smtp;
let google;
let model;
let relay;
let graph;
let secret;
let releaseAlpha = null; // set while the model holds the draft for the "Alpha" message
const graphState = { sent: 0, refuse: null };

function server(handler) {
  const s = http.createServer(handler);
  return new Promise((ok) => s.listen(0, '127.0.0.1', () => ok(s)));
}

before(async () => {
  dv = await startDovecot({ user: USER, password: PASS });
  smtp = await startSmtpReceiver({ mode: 'starttls', user: USER, password: PASS });
  google = await startGoogleStandIn();
  // The model: the draft for the "Alpha" mail waits until the test lets it go.
  model = await server((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      let text = 'no idea';
      if (!body.includes('Classify')) {
        if (body.includes('Alpha question')) {
          await new Promise((ok) => { releaseAlpha = ok; });
          text = 'ALPHA-DRAFT meant for Alf';
        } else {
          text = 'BETA-DRAFT for Bea';
        }
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: text } }] }));
    });
  });
  relay = await standIn(({ method, path }) => {
    if (method === 'POST' && path === '/sign-requests') return { json: { id: 'sr-1', signLink: 'https://sign.example/s/sr-1?otp=9' } };
    if (method === 'GET' && path === '/sign-requests/sr-1') return { json: { signed: false } };
    return { status: 404, json: {} };
  });
  graph = await standIn(({ method, path: p }) => {
    const route = p.split('?')[0];
    if (method === 'GET' && route === `/${PHONE_ID}`) return { json: { id: PHONE_ID, display_phone_number: '+1 555 0100' } };
    if (method === 'POST' && route === `/${PHONE_ID}/messages`) {
      if (graphState.refuse) return { status: 400, json: { error: { message: graphState.refuse, code: 131047 } } };
      graphState.sent += 1;
      return { json: { messaging_product: 'whatsapp', messages: [{ id: `wamid.out${graphState.sent}` }] } };
    }
    return { status: 404, json: { error: { message: `no stand-in route ${method} ${route}` } } };
  });
  dv.deliver(`From: Bea <bea@client.test>\nTo: ${USER}\nSubject: Beta request\nMessage-ID: <beta@client.test>\nDate: Mon, 01 Dec 2025 09:00:00 +0000\n\nBeta question: can you ship?\n`);
  dv.deliver(`From: Alf <alf@client.test>\nTo: ${USER}\nSubject: Alpha request\nMessage-ID: <alpha@client.test>\nDate: Tue, 02 Dec 2025 09:00:00 +0000\n\nAlpha question: what is the price?\n`);
  program = await startProgram({
    env: {
      ...google.env,
      NODE_EXTRA_CA_CERTS: TEST_CERT.cert,
      LLAMA_SERVER_URL: `http://127.0.0.1:${model.address().port}`,
      ZEMBRA_SIGN_RELAY_URL: relay.base,
      ZEMBRA_META_GRAPH_URL: graph.base,
    },
  });
  browser = await startBrowser();
  page = await browser.context.newPage();
  await unlockFreshHome(page, program);
  secret = await invokeCommand(program, 'get_local_secret');
  await waitForBackend(program, secret);
});

after(async () => {
  releaseAlpha?.();
  await browser?.stop();
  await program?.stop();
  await dv?.stop();
  await smtp?.stop();
  await google?.close();
  await relay?.close();
  await graph?.close();
  if (model) await closeServer(model);
});

async function open(path) {
  await page.goto(`${program.origin}${path}`);
  await frame(page).waitFor();
}

// A request to the backend service as the desktop program's pages make it.
async function backend(method, path, body) {
  const res = await fetch(`http://127.0.0.1:${program.backendPort}${path}`, {
    method,
    headers: { 'x-zembra-local': secret, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

async function until(check, what) {
  for (let i = 0; i < limit(300); i += 1) {
    if (await check()) return;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

test('a draft that arrives after the user selected another message fills nothing; the reply goes to the one drafted for', async () => {
  const added = await backend('POST', '/api/mail/identities', {
    emailAddress: USER, imapHost: '127.0.0.1', imapPort: dv.port, imapUser: USER, imapPassword: PASS, smtpHost: '127.0.0.1', smtpPort: smtp.port,
  });
  assert.equal(added.status, 201, JSON.stringify(added.body));
  assert.equal((await backend('POST', '/api/mail/poll')).status, 200);
  await open('/mail');
  const row = (text) => page.locator('.mail-row').filter({ hasText: text });
  await row('Alpha request').waitFor({ timeout: limit(30_000) });
  // The newest (Alpha) is selected first; its draft is held by the model.
  await until(() => releaseAlpha !== null, 'the draft request for Alpha');
  await row('Beta request').locator('.mail-row-open').click();
  const area = page.getByLabel('AI reply');
  await until(async () => (await area.inputValue()) === 'BETA-DRAFT for Bea', 'the draft for Beta');
  releaseAlpha();
  await new Promise((ok) => setTimeout(ok, 1000));
  assert.equal(await area.inputValue(), 'BETA-DRAFT for Bea', 'the late draft for Alpha did not fill Beta\'s reply');
  const transmitted = await watchText(page, 'Reply transmitted successfully.');
  await page.getByRole('button', { name: 'Send Reply' }).click();
  await transmitted();
  await until(() => smtp.messages.length > 0, 'the reply at the receiver');
  const sent = smtp.messages.at(-1);
  assert.deepEqual(sent.to, ['bea@client.test']);
  assert.match(sent.raw, /BETA-DRAFT for Bea/);
  assert.doesNotMatch(sent.raw, /ALPHA-DRAFT/);
});

test('a contact edited while a Google sync waits on Google keeps the edit', async () => {
  const asked = await fetch(`http://127.0.0.1:${program.backendPort}/api/auth/google?purpose=contacts&syncMode=TWO_WAY`, { headers: { 'x-zembra-local': secret } });
  assert.equal(asked.status, 200);
  const signIn = await fetch((await asked.json()).url, { redirect: 'manual' });
  await fetch(signIn.headers.get('location'), { redirect: 'manual' });
  google.people.push({ resourceName: 'people/ana', etag: 'e-ana', names: [{ givenName: 'Ana', familyName: 'Google' }], emailAddresses: [{ value: 'ana@client.test' }], metadata: { sources: [{ updateTime: '2026-01-01T00:00:00Z' }] } });

  await open('/contacts');
  const synced = await watchText(page, 'Google Contacts sync complete.');
  await page.getByRole('button', { name: 'Sync Google Contacts' }).click();
  await synced(limit(15_000));
  const anaRow = page.locator('[data-testid="contact-card"]').filter({ hasText: 'Ana Google' });
  await anaRow.waitFor();

  // A contact made here is pushed by the next sync: Google holds that call while the user edits Ana.
  assert.equal((await backend('POST', '/api/contacts', { firstName: 'Cy', email: 'cy@here.test' })).status, 201);
  let release;
  const held = new Promise((ok) => { release = ok; });
  let reached = false;
  google.gate = async () => { reached = true; await held; };
  await page.getByRole('button', { name: 'Sync Google Contacts' }).click();
  await until(() => reached, 'the sync waiting on Google');
  await anaRow.getByRole('button', { name: 'Edit' }).click();
  const notes = page.getByPlaceholder('Add business context, relationship notes...');
  await notes.fill('typed while the sync ran');
  const updated = await watchText(page, 'Contact updated.');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await updated(limit(15_000));
  google.gate = null;
  const syncedAgain = await watchText(page, 'Google Contacts sync complete.');
  release();
  await syncedAgain(limit(15_000));
  const list = (await backend('GET', '/api/contacts?limit=100')).body.data;
  assert.equal(list.find((c) => c.email === 'ana@client.test').notes, 'typed while the sync ran');
  assert.equal(google.people.filter((p) => p.emailAddresses?.[0]?.value === 'cy@here.test').length, 1);
});

test('a document waiting for its signature cannot be saved until the request is cancelled', async () => {
  assert.equal((await backend('PUT', '/api/addons/secretary/remote-sign-consent', { enabled: true })).status, 200);
  const made = await backend('POST', '/api/addons/secretary/documents', { templateType: 'nda', title: 'Pact E2E', variables: { receiving_party: 'Ada' } });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  await open('/secretary');
  await page.locator('.doc-row').filter({ hasText: 'Pact E2E' }).click();
  await page.getByRole('button', { name: 'Request Signature' }).click();
  const form = page.locator('.sign-form');
  await form.locator('input[type="text"]').fill('Ada');
  await form.locator('input[type="email"]').fill('ada@example.org');
  await page.getByRole('button', { name: 'Generate Signature Link' }).click();
  await page.getByText('https://sign.example/s/sr-1?otp=9').waitFor({ timeout: limit(15_000) });
  await page.getByText('Waiting for the signature').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).count(), 0);
  const refused = await backend('PUT', `/api/addons/secretary/documents/${made.body.id}`, { content: '<p>not what was sent</p>' });
  assert.deepEqual([refused.status, refused.body.error.code], [409, 'PENDING_SIGNATURE']);

  await page.getByRole('button', { name: 'Cancel Signature Request' }).click();
  await page.getByRole('button', { name: 'Save', exact: true }).waitFor({ timeout: limit(15_000) });
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await until(async () => (await backend('GET', `/api/addons/secretary/documents/${made.body.id}`)).body.status === 'draft', 'the draft again');
});

test('Secretary: Back from a document with unsaved edits asks first; declined the edit stays, saved it leaves without asking', async () => {
  const made = await backend('POST', '/api/addons/secretary/documents', { templateType: 'nda', title: 'Edit E2E', variables: { receiving_party: 'Bo' } });
  assert.equal(made.status, 200, JSON.stringify(made.body));
  await open('/secretary');
  await page.locator('.doc-row').filter({ hasText: 'Edit E2E' }).click();
  const editor = page.locator('.ProseMirror');
  await editor.waitFor();
  await editor.click();
  await page.keyboard.press('End');
  await page.keyboard.type(' An added clause.');
  const asked = [];
  page.once('dialog', (d) => { asked.push(d.message()); void d.dismiss(); });
  await page.getByRole('button', { name: /Back/ }).first().click();
  await until(async () => asked.length === 1, 'the question');
  assert.match(asked[0], /^Leave without saving\?/);
  assert.match(await editor.textContent(), /An added clause\./);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await until(async () => /An added clause/.test((await backend('GET', `/api/addons/secretary/documents/${made.body.id}`)).body.content), 'the save');
  page.once('dialog', (d) => { asked.push(d.message()); void d.accept(); });
  await page.getByRole('button', { name: /Back/ }).first().click();
  await page.locator('.doc-row').filter({ hasText: 'Edit E2E' }).waitFor();
  assert.equal(asked.length, 1, 'no question once saved');
});

test('WhatsApp: a sent message shows once; a refused one shows why and goes out on Retry', async () => {
  const connected = await backend('POST', '/api/whatsapp/cloud/settings', { phoneNumberId: PHONE_ID, metaSystemToken: TOKEN, appSecret: APP_SECRET });
  assert.equal(connected.status, 200, JSON.stringify(connected.body));
  await backend('POST', '/api/whatsapp/tos-ack', {});
  // A customer writes first (the signed webhook), so the chat exists.
  const hook = JSON.stringify({ object: 'whatsapp_business_account', entry: [{ id: '1', changes: [{ field: 'messages', value: {
    messaging_product: 'whatsapp', metadata: { phone_number_id: PHONE_ID }, contacts: [{ wa_id: '4915100000001', profile: { name: 'Ann' } }],
    messages: [{ from: '4915100000001', id: 'wamid.in1', timestamp: String(Math.floor(Date.now() / 1000)), type: 'text', text: { body: 'Hello from Ann' } }],
  } }] }] });
  const signature = `sha256=${crypto.createHmac('sha256', APP_SECRET).update(hook).digest('hex')}`;
  const delivered = await fetch(`http://127.0.0.1:${program.backendPort}/api/whatsapp/cloud/webhook`, { method: 'POST', headers: { 'content-type': 'application/json', 'x-hub-signature-256': signature, 'x-zembra-local': secret }, body: hook });
  assert.equal(delivered.status, 200);

  await open('/whatsapp');
  await page.locator('.wa-chat-open').filter({ hasText: 'Ann' }).first().click();
  await page.locator('.wa-msg').filter({ hasText: 'Hello from Ann' }).waitFor({ timeout: limit(15_000) });
  const input = page.locator('.wa-input');
  await input.fill('Thanks, on its way');
  await input.press('Enter');
  const mine = page.locator('.wa-msg.mine');
  await until(async () => (await mine.count()) === 1 && (await mine.first().getAttribute('data-id')) === 'wamid.out1', 'the sent message with its id');
  await new Promise((ok) => setTimeout(ok, 1000));
  assert.equal(await page.locator('.wa-msg').filter({ hasText: 'Thanks, on its way' }).count(), 1, 'shown once');

  graphState.refuse = 'Message failed to send because more than 24 hours have passed since the customer last replied.';
  await input.fill('A second thought');
  await input.press('Enter');
  await page.getByText(`Not sent: `).waitFor({ timeout: limit(15_000) });
  assert.match(await page.locator('.wa-failed').textContent(), /24 hours/);
  graphState.refuse = null;
  await page.locator('.wa-failed').getByRole('button', { name: 'Retry' }).click();
  await until(async () => (await page.locator('.wa-failed').count()) === 0 && (await page.locator('.wa-msg').filter({ hasText: 'A second thought' }).count()) === 1, 'the retried message, once');
});
