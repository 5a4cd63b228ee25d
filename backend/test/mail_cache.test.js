'use strict';
// The mail cache against a real dovecot: changes made while a sync works over IMAP survive it, and the former
// single record of an account's mail is split into message records on its first read.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createStore } = require('../lib/store');
const { createMailService } = require('../lib/mail/service');
const { startDovecot } = require('../../tests/support/dovecot');

const USER = 'owner@example.test';
const PASS = 'secret-pass';

if (!process.env.NODE_EXTRA_CA_CERTS) throw new Error('Run the mail tests with NODE_EXTRA_CA_CERTS set (scripts/test-backend.sh does).');

const mail = (n, date) => `From: sender${n}@client.test\r\nTo: ${USER}\r\nSubject: Message ${n}\r\nMessage-ID: <m${n}@client.test>\r\nDate: ${date}\r\n\r\nBody of message ${n}\r\n`;

// A store whose first write of a message record (or of the former whole cache) first runs `hook`: the
// moment a sync has read the server and not yet written what it found.
function hookedStore(store) {
  let hook = null;
  const wrap = (name, go) => {
    if (hook && /^mail-(msg|cache)-/.test(name)) {
      const h = hook;
      hook = null;
      return h().then(go);
    }
    return go();
  };
  return {
    ...store,
    arm(fn) { hook = fn; },
    write: (name, v) => wrap(name, () => store.write(name, v)),
    update: (name, fn, fb) => wrap(name, () => store.update(name, fn, fb)),
  };
}

async function setUp(t) {
  const dv = await startDovecot();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-mailcache-'));
  const store = hookedStore(createStore({ dir, secret: 'k'.repeat(96), log: () => undefined }));
  const ident = { id: crypto.randomUUID(), emailAddress: USER, imapHost: '127.0.0.1', imapPort: dv.port, imapUser: USER, imapPassword: PASS, smtpHost: '127.0.0.1', smtpPort: 1, createdAt: '2026-01-01T00:00:00Z' };
  await store.write('mail-identities', [ident]);
  const svc = createMailService({ store, log: () => undefined });
  t.after(async () => { await dv.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  return { dv, dir, store, ident, svc };
}

test('a draft, a triage and a flag set while a sync works over IMAP survive it', async (t) => {
  const { dv, store, ident, svc } = await setUp(t);
  dv.deliver(mail(1, 'Mon, 01 Dec 2025 09:00:00 +0000'));
  await svc.syncOne(ident.id);
  const [first] = await svc.list('INBOX');
  dv.deliver(mail(2, 'Tue, 02 Dec 2025 09:00:00 +0000'));
  store.arm(() => svc.changeCached(ident.id, first.id, (m) => ({ ...m, aiDraft: 'Dear sender', category: 'CAT_ACTION', isFlagged: true })));
  const fresh = await svc.syncOne(ident.id);
  assert.deepEqual(fresh.map((m) => m.subject), ['Message 2']);
  const list = await svc.list('INBOX');
  assert.deepEqual(list.map((m) => [m.subject, m.category, m.isFlagged]), [['Message 2', 'CAT_OTHER', false], ['Message 1', 'CAT_ACTION', true]]);
  assert.equal((await svc.message(first.id)).msg.aiDraft, 'Dear sender');
  // The server's flags still replace flags nobody changed here.
  assert.deepEqual((await svc.search('message 1')).map((m) => m.subject), ['Message 1']);
  assert.deepEqual((await svc.search('body of message 2')).map((m) => m.subject), ['Message 2']);
  assert.equal((await svc.listPage('INBOX', { limit: 1 })).total, 2);
  assert.deepEqual((await svc.listPage('INBOX', { offset: 1, limit: 1 })).messages.map((m) => m.subject), ['Message 1']);
});

test('a fetch asked for while a sync runs returns the mail that arrived after that sync read the server', async (t) => {
  const { dv, store, ident, svc } = await setUp(t);
  dv.deliver(mail(1, 'Mon, 01 Dec 2025 09:00:00 +0000'));
  await svc.syncOne(ident.id);
  dv.deliver(mail(2, 'Tue, 02 Dec 2025 09:00:00 +0000'));
  // The sync below has read the server when the third message arrives and two more fetches are asked for.
  let polls = null;
  store.arm(async () => {
    dv.deliver(mail(3, 'Wed, 03 Dec 2025 09:00:00 +0000'));
    polls = [svc.syncOne(ident.id), svc.syncOne(ident.id)];
  });
  const running = await svc.syncOne(ident.id);
  assert.deepEqual(running.map((m) => m.subject), ['Message 2']);
  assert.ok(polls, 'the sync wrote what it found');
  assert.equal(polls[0], polls[1], 'the fetches asked for meanwhile are one');
  assert.deepEqual((await polls[0]).map((m) => m.subject), ['Message 3']);
  assert.deepEqual((await svc.list('INBOX')).map((m) => m.subject), ['Message 3', 'Message 2', 'Message 1']);
  // A fetch asked for once nothing runs is a fetch of its own.
  assert.deepEqual(await svc.syncOne(ident.id), []);
});

test('the former single record of an account\'s mail is split on its first read, and reads as before', async (t) => {
  const { store, ident, svc, dir } = await setUp(t);
  const old = (n, folder, date) => ({
    id: crypto.randomUUID(), identityId: ident.id, threadId: '', folder, senderEmail: `s${n}@x.test`, subject: `Old ${n}`, bodyPlain: `text ${n}`,
    bodyHtml: '', receivedAt: date, isRead: true, isFlagged: false, senderType: 'UNKNOWN', category: 'CAT_OTHER', labels: [], toRecipients: '[]',
    cc: '[]', rawHeaders: '{}', listUnsubscribe: null, attachments: [], aiDraft: n === 1 ? 'kept draft' : undefined, _box: folder, _uid: n, _messageId: '', _references: [],
  });
  const messages = [old(1, 'INBOX', '2025-01-01T00:00:00.000Z'), old(2, 'INBOX', '2025-01-03T00:00:00.000Z'), old(3, 'INBOX.Archive', '2025-01-02T00:00:00.000Z')];
  await store.write(`mail-cache-${ident.id}`, { messages });
  assert.deepEqual((await svc.list('INBOX')).map((m) => m.subject), ['Old 2', 'Old 1']);
  assert.deepEqual((await svc.list('INBOX.Archive')).map((m) => m.subject), ['Old 3']);
  assert.equal((await svc.message(messages[0].id)).msg.aiDraft, 'kept draft');
  const files = fs.readdirSync(path.join(dir)).filter((f) => f.startsWith('mail-')).sort();
  assert.equal(files.some((f) => f.startsWith('mail-cache-')), false, 'the former record is gone');
  assert.equal(files.filter((f) => f.startsWith('mail-msg-')).length, 3);
});
