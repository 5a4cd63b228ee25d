'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { start } = require('./helpers');

const CODE = 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789';

test('profile: three short texts and a description, other keys ignored', async (t) => {
  const b = await start();
  t.after(() => b.stop());
  assert.deepEqual((await b.json('/api/profile')).body, { name: '', businessName: '', address: '', description: '' });
  const cases = [
    [{ name: 'x'.repeat(201) }, /^name must be at most 200/],
    [{ businessName: 5 }, /^businessName must be a text/],
    [{ description: 'x'.repeat(4001) }, /^description must be at most 4000/],
  ];
  for (const [body, text] of cases) {
    const r = await b.send('POST', '/api/profile', body);
    assert.equal(r.status, 400);
    assert.match(r.body.error, text);
  }
  assert.equal((await b.send('POST', '/api/profile', { name: 'Ana', description: 'd'.repeat(4000), role: 'admin' })).status, 200);
  assert.equal((await b.send('POST', '/api/profile', { address: 'Main St 1' })).status, 200);
  assert.deepEqual((await b.json('/api/profile')).body, { name: 'Ana', businessName: '', address: 'Main St 1', description: 'd'.repeat(4000) });
});

test('backups: skipped while undecided, listed with their checksum, restore checks the whole file and replaces every record', async (t) => {
  const b = await start();
  t.after(() => b.stop());
  assert.deepEqual((await b.send('POST', '/api/system/backup')).body, { success: true, skipped: true, encrypted: false });
  assert.deepEqual((await b.json('/api/system/backups')).body, []);

  assert.equal((await b.send('POST', '/api/system/backup/recovery', { recoveryCode: CODE })).status, 200);
  assert.equal((await b.send('POST', '/api/profile', { name: 'Before' })).status, 200);
  await b.backend.store.write('mail-rules', [{ id: 'r1' }]);
  const made = await b.send('POST', '/api/system/backup');
  assert.equal(made.body.skipped, false);
  assert.equal(made.body.encrypted, true);
  const [listed] = (await b.json('/api/system/backups')).body;
  const file = path.join(b.dataDir, 'backups', listed.fileName);
  assert.equal(listed.hash, crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex'));
  assert.equal(listed.fileSize, fs.statSync(file).size);
  assert.equal(listed.status, 'COMPLETED');

  // Changes after the backup: one record changed, one added, one removed.
  await b.send('POST', '/api/profile', { name: 'After' });
  await b.backend.store.write('mail-settings', { autoDrafts: false });
  await b.backend.store.remove('mail-rules');

  for (const name of ['../store/profile.sealed', 'encrypted-1.zbk', 42]) {
    assert.equal((await b.send('POST', '/api/system/restore', { fileName: name })).status, 400, String(name));
  }
  // A damaged copy is refused before anything is written.
  const damaged = JSON.parse(fs.readFileSync(file, 'utf8'));
  damaged.data = Buffer.from(damaged.data, 'base64').map((x, i) => (i === 0 ? x ^ 1 : x)).toString('base64');
  const damagedName = `encrypted-${Date.parse(listed.createdAt) + 1}.zbk`;
  fs.writeFileSync(path.join(b.dataDir, 'backups', damagedName), JSON.stringify(damaged));
  assert.equal((await b.send('POST', '/api/system/restore', { fileName: damagedName })).status, 422);
  assert.equal((await b.json('/api/profile')).body.name, 'After', 'nothing written after a failed check');

  const restored = await b.send('POST', '/api/system/restore', { fileName: listed.fileName });
  assert.equal(restored.status, 200);
  assert.equal((await b.json('/api/profile')).body.name, 'Before');
  assert.deepEqual(await b.backend.store.read('mail-rules'), [{ id: 'r1' }]);
  assert.equal(await b.backend.store.read('mail-settings', null), null, 'a record the backup does not hold is removed');
  assert.equal((await b.json('/api/system/backup/status')).body.mode, 'encrypted', 'how backups are kept survives a restore');
});
