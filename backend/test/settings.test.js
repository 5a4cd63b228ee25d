'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start } = require('./helpers');
const { runBackup, scheduleNightly } = require('../lib/nightly');
const { normalizeCode, protectKey, unwrapKey } = require('../lib/recovery');
const crypto = require('node:crypto');

const CODE = 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789';
const OTHER = 'ZZZZ-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789';
const DAY = 24 * 60 * 60 * 1000;

// Everything under the folder, as bytes: nothing may hold a secret in clear.
function allBytes(dir) {
  let out = '';
  for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) out += fs.readFileSync(path.join(e.parentPath ?? e.path, e.name), 'latin1');
  }
  return out;
}

describe('AI keys', () => {
  let b;
  before(async () => { b = await start({ llamaServerUrl: 'http://127.0.0.1:9' }); });
  after(async () => b.stop());

  test('a saved key comes back only as a mask, is sealed on disk, and counts for the start-up health', async () => {
    const key = 'sk-ant-api03-secret-key-value-0123456789abcd';
    assert.deepEqual((await b.json('/api/system/ai-config')).body, { anthropic: null, openai: null });
    const before = (await b.json('/api/system/startup-health')).body;
    assert.equal(before.hasApiKey, Boolean(process.env.ANTHROPIC_API_KEY || process.env.OPENAI_API_KEY));
    const saved = await b.send('PUT', '/api/system/ai-config', { provider: 'anthropic', key: `  ${key} ` });
    assert.deepEqual(saved, { status: 200, body: { success: true, message: 'Anthropic key saved.' } });
    const masks = (await b.json('/api/system/ai-config')).body;
    assert.deepEqual(masks, { anthropic: 'sk-ant-…abcd', openai: null });
    assert.ok(!allBytes(b.dataDir).includes('secret-key-value'));
    const health = (await b.json('/api/system/startup-health')).body;
    assert.equal(health.hasApiKey, true);
    assert.equal(health.aiPath, 'cloud');
    const removed = await b.send('PUT', '/api/system/ai-config', { provider: 'anthropic', key: '' });
    assert.equal(removed.body.message, 'Anthropic key removed.');
    assert.deepEqual((await b.json('/api/system/ai-config')).body, { anthropic: null, openai: null });
  });

  test('refusals', async () => {
    for (const body of [{ provider: 'other', key: 'x' }, { provider: 'openai' }, { provider: 'openai', key: 'a b c d e' }, null]) {
      const r = await b.send('PUT', '/api/system/ai-config', body);
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.equal(typeof r.body.error, 'string');
    }
  });
});

describe('remote-sign consent and the connector', () => {
  let b;
  before(async () => { b = await start(); });
  after(async () => b.stop());

  test('the consent is off until set, and keeps what was stored', async () => {
    assert.deepEqual((await b.json('/api/addons/secretary/remote-sign-consent')).body, { enabled: false });
    assert.deepEqual((await b.send('PUT', '/api/addons/secretary/remote-sign-consent', { enabled: true })).body, { enabled: true });
    assert.deepEqual((await b.json('/api/addons/secretary/remote-sign-consent')).body, { enabled: true });
    assert.equal((await b.send('PUT', '/api/addons/secretary/remote-sign-consent', { enabled: 'yes' })).status, 400);
  });

  test('the connector reads as off, refuses to switch on, lists nothing and knows no action', async () => {
    assert.deepEqual((await b.json('/api/system/connector-config')).body, { coworkEnabled: false, allowRead: false, allowAct: false, token: null });
    const put = await b.send('PUT', '/api/system/connector-config', { coworkEnabled: true });
    assert.equal(put.status, 503);
    assert.deepEqual(put.body.error, { message: 'The Cowork connector is not available in this version of ZEMBRA.', code: 'NOT_CONNECTED' });
    assert.deepEqual((await b.json('/api/connector/actions?limit=30')).body, []);
    for (const verb of ['confirm', 'reject']) {
      const r = await b.send('POST', `/api/connector/actions/a%2Fb-1/${verb}`);
      assert.deepEqual(r, { status: 404, body: { error: 'No such connector action.' } });
    }
    assert.equal((await b.send('POST', '/api/connector/actions/1/other')).status, 404);
  });
});

describe('backup policy', () => {
  let b;
  let now = Date.UTC(2026, 0, 15, 12, 0, 0);
  before(async () => { b = await start({ clock: () => now }); });
  after(async () => b.stop());

  const status = async () => (await b.json('/api/system/backup/status')).body;

  test('plaintext consent and its withdrawal', async () => {
    assert.equal((await b.send('PUT', '/api/system/backup/plaintext-consent', { consent: 'yes' })).status, 400);
    const on = await b.send('PUT', '/api/system/backup/plaintext-consent', { consent: true });
    assert.deepEqual(on.body, { mode: 'plaintext', recoveryCheckDue: false, plaintextBackups: 0, plaintextSince: '2026-01-15T12:00:00.000Z' });
    const off = await b.send('PUT', '/api/system/backup/plaintext-consent', { consent: false });
    assert.deepEqual(off.body, { mode: 'undecided', recoveryCheckDue: false, plaintextBackups: 0 });
  });

  test('recovery set-up, the check falling due after 6 months, verify and remind-later; the code never on disk', async () => {
    assert.equal((await b.send('POST', '/api/system/backup/recovery', { recoveryCode: 'short' })).status, 400);
    assert.equal((await b.send('POST', '/api/system/backup/recovery/remind-later')).status, 409);
    const set = await b.send('POST', '/api/system/backup/recovery', { recoveryCode: CODE });
    assert.equal(set.status, 200);
    assert.equal(set.body.mode, 'encrypted');
    const again = await b.send('POST', '/api/system/backup/recovery', { recoveryCode: OTHER });
    assert.equal(again.status, 409);
    assert.equal(again.body.error.code, 'RECOVERY_EXISTS');
    assert.ok(!allBytes(b.dataDir).includes(normalizeCode(CODE)) && !allBytes(b.dataDir).includes(CODE));
    assert.equal((await b.send('PUT', '/api/system/backup/plaintext-consent', { consent: true })).status, 409);

    now += 180 * DAY;
    assert.equal((await status()).recoveryCheckDue, false);
    now += 2 * DAY; // 15 January + 6 months = 15 July, 181 days on
    assert.equal((await status()).recoveryCheckDue, true);
    assert.deepEqual((await b.send('POST', '/api/system/backup/recovery/verify', { recoveryCode: OTHER })).body, { ok: false });
    assert.equal((await status()).recoveryCheckDue, true);
    assert.deepEqual((await b.send('POST', '/api/system/backup/recovery/remind-later')).body, { success: true });
    assert.equal((await status()).recoveryCheckDue, false);
    now += 7 * DAY;
    assert.equal((await status()).recoveryCheckDue, true);
    // Read as the escrow reads codes: case, blanks and dashes do not matter.
    const typed = ` ${CODE.toLowerCase().replace(/-/g, ' ')} `;
    assert.deepEqual((await b.send('POST', '/api/system/backup/recovery/verify', { recoveryCode: typed })).body, { ok: true });
    assert.equal((await status()).recoveryCheckDue, false);

    const regen = await b.send('POST', '/api/system/backup/recovery/regenerate', { recoveryCode: OTHER });
    assert.equal(regen.status, 200);
    assert.deepEqual((await b.send('POST', '/api/system/backup/recovery/verify', { recoveryCode: CODE })).body, { ok: false });
    assert.deepEqual((await b.send('POST', '/api/system/backup/recovery/verify', { recoveryCode: OTHER })).body, { ok: true });
  });
});

describe('nightly backups', () => {
  test('undecided writes nothing; plaintext writes the records; encrypted writes what only the code opens', async () => {
    let now = Date.UTC(2026, 2, 1);
    const b = await start({ clock: () => now });
    try {
      await b.backend.store.write('mail-identities', [{ email: 'ada@example.org' }]);
      const policy = (p) => b.backend.store.read('backup-policy', { mode: 'undecided' }).then((x) => x ?? p);
      const run = async () => runBackup({ store: b.backend.store, dataDir: b.dataDir, clock: () => now, policy: await policy() });
      assert.equal(await run(), null);
      assert.ok(!fs.existsSync(path.join(b.dataDir, 'backups')));

      await b.send('PUT', '/api/system/backup/plaintext-consent', { consent: true });
      const plain = await run();
      assert.deepEqual(JSON.parse(fs.readFileSync(plain, 'utf8')).records['mail-identities'], [{ email: 'ada@example.org' }]);
      assert.equal(fs.statSync(plain).mode & 0o777, 0o600);
      assert.equal((await b.json('/api/system/backup/status')).body.plaintextBackups, 1);

      await b.send('PUT', '/api/system/backup/plaintext-consent', { consent: false });
      await b.send('POST', '/api/system/backup/recovery', { recoveryCode: CODE });
      now += 1;
      const sealed = await run();
      const text = fs.readFileSync(sealed, 'utf8');
      assert.ok(!text.includes('ada@example.org'));
      const box = JSON.parse(text);
      const key = await unwrapKey(CODE, { salt: box.key.salt, wrapped: box.key.wrapped });
      const decipher = crypto.createDecipheriv('aes-256-gcm', key, Buffer.from(box.iv, 'base64'));
      decipher.setAuthTag(Buffer.from(box.tag, 'base64'));
      const records = JSON.parse(Buffer.concat([decipher.update(Buffer.from(box.data, 'base64')), decipher.final()]).toString('utf8'));
      assert.deepEqual(records['mail-identities'], [{ email: 'ada@example.org' }]);
      await assert.rejects(unwrapKey(OTHER, { salt: box.key.salt, wrapped: box.key.wrapped }));

      const del = await b.send('POST', '/api/system/backup/delete-plaintext');
      assert.deepEqual(del.body, { deleted: 1 });
      assert.equal((await b.json('/api/system/backup/status')).body.plaintextBackups, 0);
      assert.deepEqual(fs.readdirSync(path.join(b.dataDir, 'backups')), [path.basename(sealed)]);
    } finally {
      await b.stop();
    }
  });

  test('the schedule runs at start when the last backup is a day old, then once a day', async () => {
    let now = Date.UTC(2026, 2, 1);
    const b = await start({ clock: () => now });
    try {
      await b.send('PUT', '/api/system/backup/plaintext-consent', { consent: true });
      const timers = [];
      const stop = b.backend.startNightly({ setTimer: (fn, ms) => { timers.push({ fn, ms }); return null; } });
      const fire = async () => timers.shift().fn();
      await fire();
      const dir = path.join(b.dataDir, 'backups');
      assert.equal(fs.readdirSync(dir).length, 1);
      assert.equal(timers[0].ms, DAY);
      now += DAY - 1000;
      await fire(); // less than a day since the last one: nothing
      assert.equal(fs.readdirSync(dir).length, 1);
      now += 1000;
      await fire();
      assert.equal(fs.readdirSync(dir).length, 2);
      stop();
    } finally {
      await b.stop();
    }
  });
});
