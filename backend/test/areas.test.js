'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start } = require('./helpers');
const { fail, succeed, refuse, notConnected } = require('../lib/answers');
const { routeTable } = require('../lib/server');
const { NO_CLIENT } = require('../lib/google');

describe('answer helpers', () => {
  const captured = () => {
    const out = {};
    return {
      out,
      writeHead(status, headers) { out.status = status; out.headers = headers; },
      end(body) { out.body = JSON.parse(body); },
    };
  };
  const cases = [
    ['failure text', (r) => fail(r, 400, 'Name is required.'), 400, { error: 'Name is required.' }],
    ['failure with a code', (r) => fail(r, 409, 'Already set.', 'ALREADY_SET'), 409, { error: { message: 'Already set.', code: 'ALREADY_SET' } }],
    ['success with data', (r) => succeed(r, { a: 1 }), 200, { success: true, data: { a: 1 } }],
    ['success without data', (r) => succeed(r), 200, { success: true }],
    ['refusal in the success form', (r) => refuse(r, 'Not yet.'), 200, { success: false, error: 'Not yet.' }],
    ['not connected', (r) => notConnected(r, 'Google Drive'), 503,
      { error: { message: 'Google Drive is not connected on this computer.', code: 'NOT_CONNECTED' } }],
  ];
  for (const [name, act, status, body] of cases) {
    test(name, () => {
      const res = captured();
      act(res);
      assert.equal(res.out.status, status);
      assert.deepEqual(res.out.body, body);
    });
  }

  test('every route is claimed by exactly one area', () => {
    const table = routeTable({ store: {}, dataDir: '/nonexistent' });
    for (const key of ['GET /status', 'GET /api/mail/identities', 'GET /api/whatsapp/status',
      'GET /api/auth/google/status', 'GET /api/system/backup/status']) {
      assert.equal(typeof table[key], 'function', key);
    }
  });
});

describe('onboarding routes', () => {
  let b;
  before(async () => { b = await start(); });
  after(async () => b.stop());

  test('every route is refused without the local secret', async () => {
    for (const route of ['/api/mail/identities', '/api/whatsapp/status', '/api/auth/google/status', '/api/system/backup/status']) {
      const res = await fetch(b.base + route);
      assert.equal(res.status, 401, route);
    }
  });

  test('mail identities: none until an account is added, then those kept on disk without their passwords', async () => {
    assert.deepEqual(await b.json('/api/mail/identities'), { status: 200, body: [] });
    const shown = { id: 'm1', emailAddress: 'ada@example.org', protocol: 'IMAP', imapHost: 'imap.example.org', imapPort: 993, imapUser: 'ada', smtpHost: 'smtp.example.org', smtpPort: 465, signature: '' };
    await b.backend.store.write('mail-identities', [{ ...shown, imapPassword: 'pw' }]);
    assert.deepEqual(await b.json('/api/mail/identities'), { status: 200, body: [shown] });
  });

  test('WhatsApp status: not connected, personal linking not available', async () => {
    assert.deepEqual(await b.json('/api/whatsapp/status'),
      { status: 200, body: { status: 'DISCONNECTED', personalAvailable: false, mode: 'personal' } });
  });

  test('Google status: every purpose not connected and not available without a client, contacts without a sync mode chosen', async () => {
    const off = { available: false, connected: false, accountEmail: null, updatedAt: null };
    assert.deepEqual(await b.json('/api/auth/google/status'), {
      status: 200,
      body: { success: true, data: { contacts: { ...off, syncMode: 'NONE' }, drive: off, calendar: off, mail: off } },
    });
  });

  test('Google sign-in without a client: refused with the reason for every purpose; unknown purposes are bad input', async () => {
    for (const purpose of ['contacts', 'drive', 'calendar', 'mail']) {
      assert.deepEqual(await b.json(`/api/auth/google?purpose=${purpose}`), { status: 503, body: { error: NO_CLIENT } });
      assert.deepEqual(await b.send('DELETE', `/api/auth/google?purpose=${purpose}`), { status: 200, body: { success: true } });
    }
    for (const query of ['', '?purpose=photos', '?purpose=__proto__']) {
      assert.equal((await b.json(`/api/auth/google${query}`)).status, 400);
      assert.equal((await b.send('DELETE', `/api/auth/google${query}`)).status, 400);
    }
    const anonymous = await fetch(`${b.base}/api/auth/google?purpose=drive`);
    assert.equal(anonymous.status, 401);
  });

  test('Google Drive for the desktop connector: no sync folder, and no token while Drive is not linked', async () => {
    assert.deepEqual(await b.json('/api/google/drive/sync-folder'), { status: 200, body: { folder: null } });
    assert.deepEqual(await b.json('/api/google/drive/token'),
      { status: 409, body: { error: 'Google Drive is not connected on this computer.' } });
    for (const route of ['/api/google/drive/sync-folder', '/api/google/drive/token']) {
      assert.equal((await fetch(`${b.base}${route}`)).status, 401, route);
    }
  });

  test('backup status: undecided without a policy, the stored policy once chosen', async () => {
    assert.deepEqual(await b.json('/api/system/backup/status'),
      { status: 200, body: { mode: 'undecided', recoveryCheckDue: false, plaintextBackups: 0 } });
    await b.backend.store.write('backup-policy', { mode: 'plaintext', plaintextSince: '2026-01-01T00:00:00.000Z' });
    const { body } = await b.json('/api/system/backup/status');
    assert.equal(body.mode, 'plaintext');
    assert.equal(body.plaintextSince, '2026-01-01T00:00:00.000Z');
  });

  test('a damaged record answers 500 with its text, and the service keeps serving', async () => {
    fs.writeFileSync(path.join(b.dataDir, 'store', 'mail-identities.sealed'), 'broken');
    const res = await b.json('/api/mail/identities');
    assert.equal(res.status, 500);
    assert.deepEqual(res.body.error, { message: 'Stored record "mail-identities" is damaged and could not be opened.', code: 'STORE_DAMAGED' });
    assert.equal((await b.req('/status')).status, 200);
  });
});
