'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { start, SECRET } = require('./helpers');
const { standIn } = require('./stand_in');

const TOKEN = 'EAAG-good-system-token-0123456789';
const APP_SECRET = 'app-secret-for-hmac-0123456789';
const PHONE_ID = '109876543210987';
const WABA = '200300400500';

function allBytes(dir) {
  let out = '';
  for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) out += fs.readFileSync(path.join(e.parentPath ?? e.path, e.name), 'latin1');
  }
  return out;
}

// Graph as the service uses it; a bad token is refused the way Graph refuses it.
function graphHandler(state) {
  return ({ method, path: p, headers, body }) => {
    if (p.startsWith('/file/')) return { raw: Buffer.from('JPEGDATA'), headers: { 'Content-Type': 'image/jpeg' } };
    if (headers.authorization !== `Bearer ${TOKEN}`) return { status: 401, json: { error: { message: 'Invalid OAuth access token - Cannot parse access token', code: 190 } } };
    const route = p.split('?')[0];
    if (method === 'GET' && route === `/${PHONE_ID}`) return { json: { id: PHONE_ID, display_phone_number: '+1 555 0100' } };
    if (method === 'GET' && route === '/incoming-media-1') return { json: { url: `${state.base}/file/1`, mime_type: 'image/jpeg', file_size: 8 } };
    if (method === 'POST' && route === `/${WABA}/phone_numbers`) return { json: { id: PHONE_ID } };
    if (method === 'POST' && route === `/${PHONE_ID}/request_code`) return { json: { success: true } };
    if (method === 'POST' && route === `/${PHONE_ID}/verify_code`) {
      return JSON.parse(body).code === '123456' ? { json: { success: true } } : { status: 400, json: { error: { message: 'The code you entered is incorrect.' } } };
    }
    if (method === 'POST' && route === `/${PHONE_ID}/register`) return { json: { success: true } };
    if (method === 'POST' && route === `/${PHONE_ID}/media`) return { json: { id: 'uploaded-media-1' } };
    if (method === 'POST' && route === `/${PHONE_ID}/messages`) {
      state.sent += 1;
      return { json: { messaging_product: 'whatsapp', messages: [{ id: `wamid.out${state.sent}` }] } };
    }
    if (method === 'GET' && route === `/${WABA}/message_templates`) {
      return { json: { data: [{ name: 'hello_world', language: 'en_US', status: 'APPROVED', components: [{ type: 'BODY', text: 'Hi {{1}}' }] }] } };
    }
    return { status: 404, json: { error: { message: `no stand-in route ${method} ${route}` } } };
  };
}

async function withGraph() {
  const state = { sent: 0 };
  const graph = await standIn(graphHandler(state));
  state.base = graph.base;
  const b = await start({ env: { ZEMBRA_META_GRAPH_URL: graph.base } });
  return { b, graph, state };
}

function sign(body, secret = APP_SECRET) {
  return `sha256=${crypto.createHmac('sha256', secret).update(body).digest('hex')}`;
}

function webhook(value) {
  return JSON.stringify({ object: 'whatsapp_business_account', entry: [{ id: WABA, changes: [{ field: 'messages', value: { messaging_product: 'whatsapp', metadata: { phone_number_id: PHONE_ID }, ...value } }] }] });
}

function textFrom(from, id, text, name = 'Ann', timestamp = 1760000000) {
  return { contacts: [{ wa_id: from, profile: { name } }], messages: [{ from, id, timestamp: String(timestamp), type: 'text', text: { body: text } }] };
}

async function postHook(b, raw, signature) {
  const headers = { 'content-type': 'application/json' };
  if (signature !== undefined) headers['x-hub-signature-256'] = signature;
  const res = await b.req('/api/whatsapp/cloud/webhook', { method: 'POST', headers, body: raw });
  return { status: res.status, body: await res.json() };
}

// The service's event stream, collected as it arrives.
async function events(b) {
  const controller = new AbortController();
  const res = await fetch(`${b.base}/api/whatsapp/events?ls=${SECRET}`, { headers: { accept: 'text/event-stream' }, signal: controller.signal });
  const got = [];
  const reader = res.body.getReader();
  let text = '';
  (async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        text += Buffer.from(value).toString('utf8');
        let cut;
        while ((cut = text.indexOf('\n\n')) >= 0) {
          const block = text.slice(0, cut);
          text = text.slice(cut + 2);
          if (block.startsWith('data: ')) got.push(JSON.parse(block.slice(6)));
        }
      }
    } catch {
      // closed
    }
  })();
  return {
    got,
    async waitFor(pred) {
      for (let i = 0; i < 1000; i += 1) {
        const hit = got.find(pred);
        if (hit) return hit;
        await new Promise((r) => setTimeout(r, 10));
      }
      throw new Error(`no such event in ${JSON.stringify(got)}`);
    },
    close: () => controller.abort(),
  };
}

async function connect(b) {
  const r = await b.send('POST', '/api/whatsapp/cloud/settings', { phoneNumberId: PHONE_ID, wabaId: WABA, metaSystemToken: TOKEN, appSecret: APP_SECRET });
  assert.deepEqual(r, { status: 200, body: { status: 'CONNECTED' } });
}

describe('own number: settings kept and checked, linking not available', () => {
  let b;
  before(async () => { b = await start(); });
  after(async () => b.stop());

  test('bad settings are refused naming the field, and nothing is stored', async () => {
    const good = { ownerPhone: '4915112345678', isBotEnabled: true, pulseTimes: [{ time: '21:00', label: '' }, { time: '08:00', label: 'morning' }], pulseTimezone: 'Europe/Berlin' };
    const cases = [
      [{ ...good, ownerPhone: '+4915112345678' }, 'ownerPhone'],
      [{ ...good, ownerPhone: '1234567' }, 'ownerPhone'],
      [{ ...good, ownerPhone: '1234567890123456' }, 'ownerPhone'],
      [{ ...good, isBotEnabled: 'yes' }, 'isBotEnabled'],
      [{ ...good, pulseTimes: [] }, 'pulseTimes'],
      [{ ...good, pulseTimes: [{ time: '8:00' }] }, 'pulseTimes'],
      [{ ...good, pulseTimes: [{ time: '24:00' }] }, 'pulseTimes'],
      [{ ...good, pulseTimes: [{ time: '08:00' }, { time: '08:00' }] }, 'pulseTimes'],
      [{ ...good, pulseTimezone: 'Mars/Olympus' }, 'pulseTimezone'],
      [{ ...good, pulseTimezone: undefined }, 'pulseTimezone'],
    ];
    for (const [body, field] of cases) {
      const r = await b.send('POST', '/api/whatsapp/settings', body);
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.equal(r.body.error.field, field);
    }
    assert.equal((await b.json('/api/whatsapp/settings')).body.ownerPhone, '');
    assert.equal((await b.send('POST', '/api/whatsapp/settings', good)).status, 200);
    const saved = (await b.json('/api/whatsapp/settings')).body;
    assert.deepEqual(saved.pulseTimes.map((t) => t.time), ['08:00', '21:00']);
    assert.equal(saved.pulseTimezone, 'Europe/Berlin');
    // The short form changes the number and the switch only.
    assert.equal((await b.send('POST', '/api/whatsapp/settings', { ownerPhone: '4915112345678', isBotEnabled: false })).status, 200);
    assert.deepEqual((await b.json('/api/whatsapp/settings')).body.pulseTimes.length, 2);
    assert.ok(!allBytes(b.dataDir).includes('4915112345678'));
  });

  test('notice, auto-draft, summary, connect and log-out in personal mode', async () => {
    assert.deepEqual((await b.json('/api/whatsapp/tos-ack')).body, { acked: false });
    await b.send('POST', '/api/whatsapp/tos-ack');
    assert.deepEqual((await b.json('/api/whatsapp/tos-ack')).body, { acked: true });
    assert.deepEqual((await b.json('/api/whatsapp/auto-draft')).body, { autoDraft: true });
    assert.equal((await b.send('PUT', '/api/whatsapp/auto-draft', { autoDraft: 'no' })).status, 400);
    await b.send('PUT', '/api/whatsapp/auto-draft', { autoDraft: false });
    assert.deepEqual((await b.json('/api/whatsapp/auto-draft')).body, { autoDraft: false });
    const pulse = await b.send('POST', '/api/whatsapp/pulse');
    assert.deepEqual(pulse, { status: 409, body: { error: "No summary sent: your own WhatsApp number isn't linked in this version." } });
    for (const route of ['/api/whatsapp/initialize', '/api/whatsapp/logout']) {
      const r = await b.send('POST', route);
      assert.equal(r.status, 503);
      assert.equal(r.body.error.code, 'PERSONAL_UNAVAILABLE');
    }
    for (const route of ['/api/whatsapp/chats', '/api/whatsapp/messages/4915112345678']) {
      const r = await b.json(route);
      assert.equal(r.status, 503);
      assert.equal(r.body.error.code, 'NOT_CONNECTED');
    }
    assert.deepEqual((await b.json('/api/whatsapp/recent')).body, []);
  });
});

describe('business number on the Cloud API', () => {
  let b;
  let graph;
  let state;
  before(async () => { ({ b, graph, state } = await withGraph()); });
  after(async () => { await b.stop(); await graph.close(); });

  test('a refused token is answered with Graph\'s message and nothing is stored', async () => {
    const r = await b.send('POST', '/api/whatsapp/cloud/settings', { phoneNumberId: PHONE_ID, wabaId: WABA, metaSystemToken: 'wrong', appSecret: APP_SECRET });
    assert.equal(r.status, 400);
    assert.equal(r.body.error.message, 'Invalid OAuth access token - Cannot parse access token');
    assert.deepEqual((await b.json('/api/whatsapp/cloud/settings')).body, { mode: 'personal', status: 'DISCONNECTED', phoneNumberId: '', wabaId: '' });
    for (const [body, field] of [[{ phoneNumberId: 'abc', metaSystemToken: TOKEN }, 'phoneNumberId'], [{ phoneNumberId: PHONE_ID }, 'metaSystemToken'], [{ phoneNumberId: PHONE_ID, wabaId: '12/x', metaSystemToken: TOKEN }, 'wabaId']]) {
      const bad = await b.send('POST', '/api/whatsapp/cloud/settings', body);
      assert.equal(bad.status, 400);
      assert.equal(bad.body.error.field, field);
    }
  });

  test('connecting is announced, answers no secret, keeps none in clear; log-out forgets', async () => {
    const stream = await events(b);
    await connect(b);
    await stream.waitFor((e) => e.type === 'status_change' && e.payload.status === 'CONNECTED');
    stream.close();
    assert.deepEqual((await b.json('/api/whatsapp/cloud/settings')).body, { mode: 'business', status: 'CONNECTED', phoneNumberId: PHONE_ID, wabaId: WABA });
    assert.deepEqual((await b.json('/api/whatsapp/status')).body, { status: 'CONNECTED', mode: 'business', personalAvailable: false });
    const disk = allBytes(b.dataDir);
    assert.ok(!disk.includes(TOKEN) && !disk.includes(APP_SECRET));
    assert.equal((await b.send('POST', '/api/whatsapp/initialize')).status, 200);
    assert.equal(graph.received.at(-1).headers.authorization, `Bearer ${TOKEN}`);
    assert.equal((await b.json('/api/whatsapp/cloud/templates')).body[0].name, 'hello_world');
    assert.equal((await b.send('POST', '/api/whatsapp/logout')).status, 200);
    assert.equal((await b.json('/api/whatsapp/cloud/settings')).body.mode, 'personal');
  });

  test('the OTP steps add the number, request the code, verify it and register', async () => {
    graph.received.length = 0;
    const asked = await b.send('POST', '/api/whatsapp/cloud/otp/request', { wabaId: WABA, token: TOKEN, cc: '1', phoneNumber: '5550100', method: 'VOICE' });
    assert.deepEqual(asked, { status: 200, body: { phoneNumberId: PHONE_ID } });
    const wrong = await b.send('POST', '/api/whatsapp/cloud/otp/verify', { phoneNumberId: PHONE_ID, code: '000000', token: TOKEN, wabaId: WABA });
    assert.deepEqual(wrong, { status: 400, body: { error: { message: 'The code you entered is incorrect.', code: 'GRAPH_ERROR' } } });
    assert.equal((await b.json('/api/whatsapp/cloud/settings')).body.status, 'DISCONNECTED');
    const ok = await b.send('POST', '/api/whatsapp/cloud/otp/verify', { phoneNumberId: PHONE_ID, code: '123456', token: TOKEN, wabaId: WABA, appSecret: APP_SECRET });
    assert.equal(ok.status, 200);
    assert.deepEqual(graph.received.map((r) => `${r.method} ${r.path.split('?')[0]}`), [
      `POST /${WABA}/phone_numbers`, `POST /${PHONE_ID}/request_code`, `POST /${PHONE_ID}/verify_code`, `POST /${PHONE_ID}/verify_code`, `POST /${PHONE_ID}/register`,
    ]);
    assert.deepEqual(graph.json(1), { code_method: 'VOICE', language: 'en_US' });
    const pin = graph.json(4).pin;
    assert.match(pin, /^[0-9]{6}$/);
    assert.deepEqual(ok.body, { status: 'CONNECTED', pin }, 'the new PIN is shown once, at registration');

    // Disconnect says what it keeps; registering the number again uses its PIN; removing the number forgets it.
    const off = await b.send('POST', '/api/whatsapp/cloud/disconnect');
    assert.deepEqual(off.body.keptPinFor, [PHONE_ID]);
    assert.match(off.body.message, /PIN of the registered number is kept/);
    assert.equal((await b.json('/api/whatsapp/cloud/settings')).body.status, 'DISCONNECTED');
    const again = await b.send('POST', '/api/whatsapp/cloud/otp/verify', { phoneNumberId: PHONE_ID, code: '123456', token: TOKEN, wabaId: WABA });
    assert.deepEqual(again.body, { status: 'CONNECTED', pinKept: true });
    assert.equal(graph.json(graph.received.length - 1).pin, pin);
    assert.deepEqual((await b.json('/api/whatsapp/cloud/numbers')).body.map((n) => n.phoneNumberId), [PHONE_ID]);
    assert.equal((await b.send('DELETE', `/api/whatsapp/cloud/numbers/${PHONE_ID}`)).status, 200);
    assert.deepEqual((await b.json('/api/whatsapp/cloud/numbers')).body, []);
    assert.equal((await b.send('DELETE', `/api/whatsapp/cloud/numbers/${PHONE_ID}`)).status, 404);
    const badCode = await b.send('POST', '/api/whatsapp/cloud/otp/verify', { phoneNumberId: PHONE_ID, code: '12345', token: TOKEN });
    assert.equal(badCode.body.error.field, 'code');
  });
});

describe('webhook and the page routes', () => {
  let b;
  let graph;
  let state;
  before(async () => {
    ({ b, graph, state } = await withGraph());
    await connect(b);
  });
  after(async () => { await b.stop(); await graph.close(); });

  test('an unsigned or mis-signed webhook is refused and stores nothing', async () => {
    const raw = webhook(textFrom('4915100000001', 'wamid.in-x', 'hello'));
    for (const signature of [undefined, '', sign(raw, 'other-secret'), sign(`${raw} `), 'sha256=zz']) {
      assert.equal((await postHook(b, raw, signature)).status, 401, String(signature));
    }
    assert.deepEqual((await b.json('/api/whatsapp/chats')).body, []);
  });

  test('a signed message becomes a chat and a message, goes out live, and its statuses raise the ticks', async () => {
    const stream = await events(b);
    const raw = webhook(textFrom('4915100000001', 'wamid.in-1', '<b>hi</b>', '<img src=x onerror=alert(1)>'));
    assert.equal((await postHook(b, raw, sign(raw))).status, 200);
    assert.equal((await postHook(b, raw, sign(raw))).status, 200); // Meta repeats deliveries
    const live = await stream.waitFor((e) => e.type === 'new_message');
    assert.equal(live.payload.chatId, '4915100000001');
    assert.equal(live.payload.body, '<b>hi</b>');
    assert.equal(stream.got.filter((e) => e.type === 'new_message').length, 1);
    const chats = (await b.json('/api/whatsapp/chats')).body;
    assert.equal(chats.length, 1);
    assert.equal(chats[0].name, '<img src=x onerror=alert(1)>');
    assert.equal(chats[0].unread, 1);
    assert.deepEqual((await b.json('/api/whatsapp/recent')).body, [{ name: '<img src=x onerror=alert(1)>', unread: 1, conversation: '<b>hi</b>' }]);

    // A reply goes out with its context and is counted; its statuses arrive out of order.
    const sent = await b.send('POST', '/api/whatsapp/send', { to: '4915100000001', message: 'hello back', quotedMessageId: 'wamid.in-1' });
    assert.equal(sent.status, 200);
    const out = JSON.parse(graph.received.at(-1).body);
    assert.deepEqual(out, { messaging_product: 'whatsapp', recipient_type: 'individual', to: '4915100000001', type: 'text', text: { body: 'hello back', preview_url: false }, context: { message_id: 'wamid.in-1' } });
    const statuses = (list) => webhook({ statuses: list.map((s) => ({ id: sent.body.id, status: s, recipient_id: '4915100000001', timestamp: '1760000100' })) });
    for (const s of [['read'], ['delivered']]) {
      const rawStatus = statuses(s);
      await postHook(b, rawStatus, sign(rawStatus));
    }
    await stream.waitFor((e) => e.type === 'message_ack' && e.payload.ack === 3);
    const messages = (await b.json('/api/whatsapp/messages/4915100000001')).body;
    assert.deepEqual(messages.map((m) => [m.body, m.fromMe, m.ack]), [['<b>hi</b>', false, 3], ['hello back', true, 3]]);
    assert.deepEqual(messages[1].quotedMsg, { id: 'wamid.in-1', body: '<b>hi</b>', fromMe: false, author: '4915100000001', type: 'chat' });
    assert.equal((await b.json('/api/whatsapp/chats')).body[0].unread, 0);
    assert.equal((await b.json('/api/whatsapp/usage')).body.sent, 1);
    stream.close();
  });

  test('the routes the Cloud API cannot serve answer what they are', async () => {
    const cases = [
      ['PUT', '/api/whatsapp/messages/4915100000001/wamid.in-1', { newBody: 'x' }, 409, "Editing messages isn't supported by the WhatsApp Cloud API."],
      ['DELETE', '/api/whatsapp/messages/4915100000001/wamid.in-1', undefined, 409, "Deleting messages isn't supported by the WhatsApp Cloud API."],
      ['POST', '/api/whatsapp/status-updates/text', { text: 'x' }, 409, "Status updates aren't available with the WhatsApp Cloud API."],
      ['GET', '/api/whatsapp/chats/4915100000001/info', undefined, 404, undefined],
      ['GET', '/api/whatsapp/contacts/4915100000001/avatar', undefined, 404, undefined],
      ['POST', '/api/whatsapp/messages/4915100000001/nope/star', { starred: true }, 404, undefined],
      ['POST', '/api/whatsapp/chats/4915199999999/pin', { pinned: true }, 404, undefined],
    ];
    for (const [method, route, body, status, message] of cases) {
      const r = await b.send(method, route, body);
      assert.equal(r.status, status, `${method} ${route}`);
      if (message) assert.equal(r.body.error.message, message);
    }
    for (const method of ['POST', 'DELETE']) assert.equal((await b.req('/api/whatsapp/chats/4915100000001/typing', { method })).status, 204);
    assert.deepEqual((await b.json('/api/whatsapp/status-updates')).body, []);
  });

  test('star, pin and archive are kept; a reaction goes out and comes back live', async () => {
    const stream = await events(b);
    await b.send('POST', '/api/whatsapp/messages/4915100000001/wamid.in-1/star', { starred: true });
    await b.send('POST', '/api/whatsapp/chats/4915100000001/pin', { pinned: true });
    await b.send('POST', '/api/whatsapp/chats/4915100000001/archive', { archived: true });
    const r = await b.send('POST', '/api/whatsapp/messages/4915100000001/wamid.in-1/react', { emoji: '👍' });
    assert.deepEqual(r.body, { reactions: { '👍': 1 } });
    assert.deepEqual(JSON.parse(graph.received.at(-1).body).reaction, { message_id: 'wamid.in-1', emoji: '👍' });
    const live = await stream.waitFor((e) => e.type === 'reaction');
    assert.deepEqual(live.payload, { msgId: 'false_4915100000001_wamid.in-1', reactions: { '👍': 1 } });
    const chat = (await b.json('/api/whatsapp/chats')).body[0];
    assert.equal(chat.isPinned && chat.isArchived, true);
    assert.equal((await b.json('/api/whatsapp/messages/4915100000001')).body[0].isStarred, true);
    stream.close();
  });

  test('chats come 20 a page by latest message, messages 50 before a time', async () => {
    for (let i = 0; i < 21; i += 1) {
      const raw = webhook(textFrom(`49170000000${String(i).padStart(2, '0')}`, `wamid.page-${i}`, `m${i}`, `P${i}`, 1900000000 + i));
      await postHook(b, raw, sign(raw));
    }
    const first = (await b.json('/api/whatsapp/chats?offset=0')).body;
    const second = (await b.json('/api/whatsapp/chats?offset=20')).body;
    assert.equal(first.length, 20);
    assert.equal(first[0].name, 'P20');
    assert.deepEqual(second.map((c) => c.name), ['P0', '<img src=x onerror=alert(1)>']);
    const messages = { contacts: [], messages: [] };
    for (let i = 0; i < 60; i += 1) messages.messages.push({ from: '4915122223333', id: `wamid.h${i}`, timestamp: String(1910000000 + i), type: 'text', text: { body: `h${i}` } });
    const raw = webhook(messages);
    await postHook(b, raw, sign(raw));
    const latest = (await b.json('/api/whatsapp/messages/4915122223333')).body;
    assert.deepEqual([latest.length, latest[0].body, latest.at(-1).body], [50, 'h10', 'h59']);
    const older = (await b.json(`/api/whatsapp/messages/4915122223333?before=${latest[0].timestamp}`)).body;
    assert.deepEqual(older.map((m) => m.body), Array.from({ length: 10 }, (_, i) => `h${i}`));
  });

  test('incoming media is fetched once, kept sealed and served by its id', async () => {
    const raw = webhook({ contacts: [], messages: [{ from: '4915144445555', id: 'wamid.img', timestamp: '1790000000', type: 'image', image: { id: 'incoming-media-1', mime_type: 'image/jpeg', caption: 'look' } }] });
    await postHook(b, raw, sign(raw));
    const before = graph.received.length;
    const ref = (await b.json('/api/whatsapp/message-media/false_4915144445555_wamid.img')).body;
    assert.match(ref.mediaPath, /^[0-9a-f]{32}$/);
    assert.equal((await b.json('/api/whatsapp/message-media/false_4915144445555_wamid.img')).body.mediaPath, ref.mediaPath);
    assert.equal(graph.received.length - before, 2); // the media record and the file, once
    const file = await b.req(`/api/whatsapp/media/${ref.mediaPath}`);
    assert.equal(Buffer.from(await file.arrayBuffer()).toString(), 'JPEGDATA');
    assert.ok(!allBytes(b.dataDir).includes('JPEGDATA'));
    for (const id of ['../store/whatsapp-cloud', 'x'.repeat(32)]) assert.equal((await b.req(`/api/whatsapp/media/${encodeURIComponent(id)}`)).status, 404);
  });

  test('a file goes out by upload when its type is one the Cloud API takes', async () => {
    const form = (type, bytes) => {
      const f = new FormData();
      f.append('to', '4915144445555');
      f.append('file', new Blob([bytes], { type }), 'report.pdf');
      return f;
    };
    const exe = Buffer.from([0x4d, 0x5a, 0x90, 0x00, 0x03, 0x00, 0x00, 0x00]);
    for (const declared of ['application/x-msdownload', 'application/pdf', 'image/png']) {
      const refused = await b.req('/api/whatsapp/send-media', { method: 'POST', body: form(declared, exe) });
      assert.equal(refused.status, 400, declared);
      assert.equal((await refused.json()).error.field, 'file');
    }
    const big = await b.req('/api/whatsapp/send-media', { method: 'POST', body: form('application/pdf', Buffer.alloc(16 * 1024 * 1024 + 1)) });
    assert.equal(big.status, 413);
    const ok = await b.req('/api/whatsapp/send-media', { method: 'POST', body: form('application/pdf', '%PDF-1.4') });
    assert.equal(ok.status, 200);
    const out = JSON.parse(graph.received.at(-1).body);
    assert.deepEqual(out.document, { id: 'uploaded-media-1', filename: 'report.pdf' });
    const last = (await b.json('/api/whatsapp/messages/4915144445555')).body.at(-1);
    assert.deepEqual([last.type, last.mimetype, last.filename, last.fromMe], ['document', 'application/pdf', 'report.pdf', true]);
    // A PNG declared as a PDF goes out as the image it is.
    const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(16, 1)]);
    assert.equal((await b.req('/api/whatsapp/send-media', { method: 'POST', body: form('application/pdf', png) })).status, 200);
    assert.equal(JSON.parse(graph.received.at(-1).body).type, 'image');
  });

  test('media are typed by their bytes', () => {
    const { mediaTypeOf } = require('../lib/routes/whatsapp');
    const ooxml = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';
    const cases = [
      [[0xff, 0xd8, 0xff, 0xe0], 'application/pdf', 'image/jpeg'],
      [Buffer.from('RIFF\0\0\0\0WEBPVP8 '), 'image/png', 'image/webp'],
      [Buffer.from('\0\0\0\x18ftypmp42'), 'audio/ogg', 'video/mp4'],
      [Buffer.from('\0\0\0\x18ftyp3gp4'), 'video/mp4', 'video/3gpp'],
      [Buffer.from('\0\0\0\x18ftypM4A '), 'video/mp4', 'audio/mp4'],
      [Buffer.from('OggS\0\x02'), 'audio/mpeg', 'audio/ogg'],
      [Buffer.from('ID3\x04\0'), 'audio/ogg', 'audio/mpeg'],
      [[0xff, 0xf1, 0x50, 0x80], 'audio/mpeg', 'audio/aac'],
      [Buffer.from('#!AMR\n'), 'audio/ogg', 'audio/amr'],
      [Buffer.from('%PDF-1.7'), 'text/plain', 'application/pdf'],
      [Buffer.from('PK\x03\x04\x14\0'), ooxml, ooxml],
      [Buffer.from('PK\x03\x04\x14\0'), 'application/zip', null],
      [[0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1], 'application/msword', 'application/msword'],
      [[0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1], 'application/pdf', null],
      [Buffer.from('Grüße, plain text'), 'application/pdf', 'text/plain'],
      [[0x00, 0x01, 0x02, 0x03], 'image/png', null],
      [[0xc3, 0x28], 'text/plain', null],
    ];
    for (const [bytes, declared, want] of cases) assert.equal(mediaTypeOf(Buffer.from(bytes), declared), want, `${Buffer.from(bytes).toString('hex')} as ${declared}`);
  });
});

describe('sending limits', () => {
  let b;
  let graph;
  let state;
  before(async () => {
    ({ b, graph, state } = await withGraph());
    await connect(b);
  });
  after(async () => { await b.stop(); await graph.close(); });

  test('limits are checked whole; one over a limit sends nothing', async () => {
    const usage = (await b.json('/api/whatsapp/usage')).body;
    assert.match(usage.period, /^[A-Z][a-z]+ [0-9]{4}$/);
    assert.deepEqual(usage.sendLimits, { current: { perMinute: 10, firstMessagesPerDay: 5, perDay: 200 }, defaults: { perMinute: 10, firstMessagesPerDay: 5, perDay: 200 }, max: { perMinute: 60, firstMessagesPerDay: 50, perDay: 1000 } });
    for (const [body, field] of [[{ perMinute: 0, firstMessagesPerDay: 5, perDay: 200 }, 'perMinute'], [{ perMinute: 10, firstMessagesPerDay: 5.5, perDay: 200 }, 'firstMessagesPerDay'], [{ perMinute: 10, firstMessagesPerDay: 5, perDay: 1001 }, 'perDay'], [{ perMinute: '10', firstMessagesPerDay: 5, perDay: 200 }, 'perMinute']]) {
      const r = await b.send('PUT', '/api/whatsapp/send-limits', body);
      assert.equal(r.body.error.field, field);
    }
    assert.deepEqual((await b.json('/api/whatsapp/usage')).body.sendLimits.current, usage.sendLimits.defaults);
  });

  test('first messages to people who never wrote stop at the limit; replies to one who wrote go on', async () => {
    const sends = [];
    for (let i = 0; i < 6; i += 1) sends.push(await b.send('POST', '/api/whatsapp/send', { to: `+49160000000${i}`, message: 'hi' }));
    assert.deepEqual(sends.map((s) => s.status), [200, 200, 200, 200, 200, 429]);
    assert.equal(sends[5].body.error.code, 'SEND_LIMIT');
    assert.equal(state.sent, 5);
    const raw = webhook(textFrom('4916000000099', 'wamid.w', 'hello'));
    await postHook(b, raw, sign(raw));
    assert.equal((await b.send('POST', '/api/whatsapp/send', { to: '4916000000099', message: 'reply' })).status, 200);
    // Per minute: 6 sent so far under a limit of 7.
    await b.send('PUT', '/api/whatsapp/send-limits', { perMinute: 7, firstMessagesPerDay: 5, perDay: 200 });
    const seventh = await b.send('POST', '/api/whatsapp/send', { to: '4916000000099', message: 'again' });
    const eighth = await b.send('POST', '/api/whatsapp/send', { to: '4916000000099', message: 'once more' });
    assert.deepEqual([seventh.status, eighth.status], [200, 429]);
    const broadcast = await b.send('POST', '/api/whatsapp/broadcast', { recipients: ['4916000000099', '4916000000001'], message: 'news' });
    assert.deepEqual(broadcast.body, { sent: 0, failed: 2 });
    assert.equal((await b.json('/api/whatsapp/usage')).body.sent, 7);
    assert.equal((await b.send('DELETE', '/api/whatsapp/send-limits')).status, 200);
    assert.equal((await b.json('/api/whatsapp/usage')).body.sendLimits.current.perMinute, 10);
  });
});
