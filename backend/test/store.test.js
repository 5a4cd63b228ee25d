'use strict';
const { test, describe, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createStore, StoreError } = require('../lib/store');

const SECRET = 'k'.repeat(96);

describe('sealed record store', () => {
  let root;
  let dir;
  let logged;
  const make = (secret = SECRET) => createStore({ dir, secret, log: (l) => logged.push(l) });
  beforeEach(() => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-store-'));
    dir = path.join(root, 'store');
    logged = [];
  });
  afterEach(() => fs.rmSync(root, { recursive: true, force: true }));

  test('a record reads back, is sealed on disk, 0600 in a 0700 folder, and no temp file stays', async () => {
    const store = make();
    assert.deepEqual(await store.read('settings', { none: true }), { none: true });
    const value = { apiKey: 'sk-secret-value-123', list: [1, 2, 3], name: 'Zoë' };
    await store.write('settings', value);
    assert.deepEqual(await store.read('settings'), value);
    assert.deepEqual(await make().read('settings'), value, 'a new service with the same secret opens it');
    const raw = fs.readFileSync(path.join(dir, 'settings.sealed'), 'utf8');
    assert.ok(!raw.includes('sk-secret-value-123') && !raw.includes('apiKey'), 'nothing in clear');
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.join(dir, 'settings.sealed')).mode & 0o777, 0o600);
    assert.deepEqual(fs.readdirSync(dir), ['settings.sealed']);
  });

  test('damaged, foreign-key and swapped records are reported, never a crash, and left in place', async () => {
    const store = make();
    await store.write('a', { v: 1 });
    await store.write('b', { v: 2 });
    const cases = [
      ['truncated', () => fs.writeFileSync(path.join(dir, 'a.sealed'), '{"format":"zembra-sealed-1","iv":')],
      ['not json', () => fs.writeFileSync(path.join(dir, 'a.sealed'), 'garbage')],
      ['one byte flipped', async () => {
        await store.write('a', { v: 1 });
        const box = JSON.parse(fs.readFileSync(path.join(dir, 'a.sealed'), 'utf8'));
        const data = Buffer.from(box.data, 'base64');
        data[0] ^= 1;
        box.data = data.toString('base64');
        fs.writeFileSync(path.join(dir, 'a.sealed'), JSON.stringify(box));
      }],
      ['another record moved in', () => fs.copyFileSync(path.join(dir, 'b.sealed'), path.join(dir, 'a.sealed'))],
    ];
    for (const [what, damage] of cases) {
      await damage();
      const before = fs.readFileSync(path.join(dir, 'a.sealed'));
      await assert.rejects(store.read('a'), (e) => e instanceof StoreError && e.code === 'STORE_DAMAGED' && e.status === 500, what);
      assert.deepEqual(fs.readFileSync(path.join(dir, 'a.sealed')), before, `${what}: left as it was`);
    }
    await store.write('b', { v: 2 });
    await assert.rejects(make('x'.repeat(96)).read('b'), { code: 'STORE_DAMAGED' });
    assert.ok(logged.length >= 5 && logged.every((l) => !l.includes(SECRET)));
  });

  test('without the storage key nothing is written and records stay closed', async () => {
    await make().write('a', { v: 1 });
    const locked = make('');
    await assert.rejects(locked.write('b', { v: 2 }), { code: 'STORE_LOCKED', status: 503 });
    await assert.rejects(locked.read('a'), { code: 'STORE_LOCKED' });
    assert.equal(await locked.read('none', 'fallback'), 'fallback');
    assert.ok(!fs.existsSync(path.join(dir, 'b.sealed')));
  });

  test('updates to one record are serialised: none is lost', async () => {
    const store = make();
    await Promise.all(Array.from({ length: 25 }, () => store.update('counter', (n) => n + 1, 0)));
    assert.equal(await store.read('counter'), 25);
  });

  test('a failed update leaves the record as it was and later operations still run', async () => {
    const store = make();
    await store.write('r', { v: 1 });
    await assert.rejects(store.update('r', () => { throw new Error('no'); }));
    assert.deepEqual(await store.read('r'), { v: 1 });
  });

  test('record names cannot leave the folder', async () => {
    const store = make();
    for (const name of ['../x', 'a/b', '', '.hidden', 'A']) {
      assert.throws(() => store.read(name), /invalid record name/, name);
    }
  });
});
