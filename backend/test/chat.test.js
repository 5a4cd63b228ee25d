'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { start } = require('./helpers');

const BASE = '/api/chat/conversations';

// Everything under the folder, as bytes: no conversation text may be there in clear.
function allBytes(dir) {
  let out = '';
  for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) out += fs.readFileSync(path.join(e.parentPath ?? e.path, e.name), 'latin1');
  }
  return out;
}

describe('conversation store', () => {
  let b;
  let now = Date.parse('2026-03-01T10:00:00Z');
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-chat-test-'));
  before(async () => { b = await start({ dataDir, clock: () => now }); });
  after(async () => {
    await b.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });

  const create = async () => (await b.send('POST', BASE, {})).body.data;
  const append = (id, msg) => b.send('POST', `${BASE}/${id}/messages`, msg);
  const load = async (id) => (await b.json(`${BASE}/${id}`)).body.data;

  test('a conversation is created, titled by its first question, and survives a restart, sealed on disk', async () => {
    const conv = await create();
    assert.match(conv.id, /^[0-9a-f-]{36}$/);
    assert.deepEqual(Object.keys(conv), ['id', 'title', 'isPinned', 'lastMessageAt']);
    assert.equal(conv.isPinned, false);
    const question = `   What is the capital of the distant mountain kingdom of the far north?  `;
    now += 1000;
    assert.deepEqual(await append(conv.id, { id: 'q-1', role: 'user', content: question }), { status: 200, body: { success: true, data: { id: 'q-1', added: true } } });
    now += 1000;
    const citation = { chunk_id: 7, content: 'chunk text', filename: 'atlas.pdf', source_path: '/home/u/atlas.pdf', indexed_by_node_id: null };
    await append(conv.id, { id: 'a-1', role: 'assistant', content: 'Northhold, a secret word', model: 'tiny', citations: [citation] });
    now += 1000;
    await append(conv.id, { role: 'user', content: 'a second question' });

    const listed = (await b.json(BASE)).body;
    assert.equal(listed.success, true);
    const entry = listed.data.find((c) => c.id === conv.id);
    assert.equal(entry.title, question.slice(0, 60).trim());
    assert.equal(entry.lastMessageAt, new Date(now).toISOString());

    const loaded = await load(conv.id);
    assert.deepEqual(loaded.messages.map((m) => [m.id.length > 0, m.role, m.content, m.model]), [
      [true, 'user', question, null],
      [true, 'assistant', 'Northhold, a secret word', 'tiny'],
      [true, 'user', 'a second question', null],
    ]);
    assert.deepEqual(loaded.messages[1].citations, [citation]);
    assert.deepEqual(loaded.messages[0].citations, []);
    assert.equal(loaded.messages[1].createdAt, new Date(now - 1000).toISOString());
    assert.ok(!allBytes(dataDir).includes('secret word'));
    assert.ok(!allBytes(dataDir).includes('mountain kingdom'));

    await b.backend.close();
    b = await start({ dataDir, clock: () => now });
    assert.equal((await load(conv.id)).messages.length, 3);
    assert.equal((await b.json(BASE)).body.data.find((c) => c.id === conv.id).title, question.slice(0, 60).trim());
  });

  test('an id the conversation holds is stored once; a cut removes from that message to the end', async () => {
    const conv = await create();
    for (const [id, role] of [['m1', 'user'], ['m2', 'assistant'], ['m3', 'user'], ['m4', 'assistant']]) {
      await append(conv.id, { id, role, content: `text ${id}` });
    }
    assert.deepEqual((await append(conv.id, { id: 'm4', role: 'assistant', content: 'again' })).body, { success: true, data: { id: 'm4', added: false } });
    assert.deepEqual((await load(conv.id)).messages.map((m) => m.content), ['text m1', 'text m2', 'text m3', 'text m4']);
    const cut = await b.send('DELETE', `${BASE}/${conv.id}/messages?from_id=${encodeURIComponent('m3')}`);
    assert.deepEqual(cut, { status: 200, body: { success: true, data: { removed: 2 } } });
    assert.deepEqual((await load(conv.id)).messages.map((m) => m.id), ['m1', 'm2']);
    const unknown = await b.send('DELETE', `${BASE}/${conv.id}/messages?from_id=nope`);
    assert.equal(unknown.status, 404);
    assert.equal(unknown.body.success, false);
    assert.equal((await load(conv.id)).messages.length, 2);
  });

  test('rename holds against later questions; pin, archive, restore, delete and delete-all-active', async () => {
    const a = await create();
    const c = await create();
    const renamed = await b.send('PATCH', `${BASE}/${a.id}`, { title: '  Trip plans  ' });
    assert.equal(renamed.body.data.title, 'Trip plans');
    await append(a.id, { role: 'user', content: 'first question after the rename' });
    assert.equal((await b.json(BASE)).body.data.find((x) => x.id === a.id).title, 'Trip plans');
    assert.equal((await b.send('PATCH', `${BASE}/${a.id}/pin`, { pinned: true })).body.data.isPinned, true);
    assert.equal((await b.send('POST', `${BASE}/${a.id}/archive`)).status, 200);
    assert.ok(!(await b.json(BASE)).body.data.some((x) => x.id === a.id));
    assert.ok((await b.json(`${BASE}/archived`)).body.data.some((x) => x.id === a.id));
    // Clearing the active ones leaves the archived ones.
    assert.equal((await b.send('DELETE', BASE)).body.success, true);
    assert.deepEqual((await b.json(BASE)).body.data, []);
    assert.equal((await b.json(`${BASE}/${c.id}`)).status, 404);
    assert.equal((await b.send('POST', `${BASE}/${a.id}/unarchive`)).status, 200);
    assert.deepEqual((await b.json(BASE)).body.data.map((x) => [x.id, x.title, x.isPinned]), [[a.id, 'Trip plans', true]]);
    assert.equal((await b.send('DELETE', `${BASE}/${a.id}`)).body.success, true);
    assert.equal((await b.json(`${BASE}/${a.id}`)).status, 404);
    assert.ok(!fs.readdirSync(path.join(dataDir, 'store')).some((n) => n.includes(a.id) || n.includes(c.id)));
  });

  test('unknown ids answer 404 and bad bodies 400, with success false, and nothing is stored', async () => {
    const conv = await create();
    await append(conv.id, { id: 'keep', role: 'user', content: 'kept' });
    const missing = '00000000-0000-4000-8000-000000000000';
    for (const [method, p, body] of [
      ['GET', `${BASE}/${missing}`],
      ['GET', `${BASE}/..%2F..%2Fetc`],
      ['PATCH', `${BASE}/${missing}`, { title: 'x' }],
      ['PATCH', `${BASE}/${missing}/pin`, { pinned: true }],
      ['POST', `${BASE}/${missing}/archive`],
      ['POST', `${BASE}/${missing}/unarchive`],
      ['DELETE', `${BASE}/${missing}`],
      ['POST', `${BASE}/${missing}/messages`, { role: 'user', content: 'x' }],
      ['DELETE', `${BASE}/${missing}/messages?from_id=a`],
    ]) {
      const r = await b.send(method, p, body);
      assert.equal(r.status, 404, `${method} ${p}`);
      assert.equal(r.body.success, false, `${method} ${p}`);
      assert.equal(typeof r.body.error, 'string');
    }
    for (const [method, p, body] of [
      ['POST', `${BASE}/${conv.id}/messages`, { role: 'admin', content: 'x' }],
      ['POST', `${BASE}/${conv.id}/messages`, { role: 'user' }],
      ['POST', `${BASE}/${conv.id}/messages`, { role: 'user', content: 5 }],
      ['POST', `${BASE}/${conv.id}/messages`, { role: 'assistant', content: 'x', citations: 'none' }],
      ['POST', `${BASE}/${conv.id}/messages`, { role: 'assistant', content: 'x', model: 3 }],
      ['POST', `${BASE}/${conv.id}/messages`, { id: 'x'.repeat(101), role: 'user', content: 'x' }],
      ['POST', `${BASE}/${conv.id}/messages`, [1, 2]],
      ['POST', BASE, [1]],
      ['PATCH', `${BASE}/${conv.id}`, { title: '   ' }],
      ['PATCH', `${BASE}/${conv.id}/pin`, { pinned: 'yes' }],
      ['DELETE', `${BASE}/${conv.id}/messages`],
    ]) {
      const r = await b.send(method, p, body);
      assert.equal(r.status, 400, `${method} ${p} ${JSON.stringify(body)}`);
      assert.equal(r.body.success, false);
    }
    const broken = await b.req(`${BASE}/${conv.id}/messages`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{"role":' });
    assert.equal(broken.status, 400);
    assert.deepEqual((await load(conv.id)).messages.map((m) => m.id), ['keep']);
  });

  test('concurrent appends to one conversation are all kept, in arrival order of their writes', async () => {
    const conv = await create();
    await Promise.all(Array.from({ length: 20 }, (_, i) => append(conv.id, { id: `c${i}`, role: 'user', content: `n${i}` })));
    const ids = (await load(conv.id)).messages.map((m) => m.id);
    assert.equal(ids.length, 20);
    assert.equal(new Set(ids).size, 20);
  });

  test('without the secret nothing is answered', async () => {
    const r = await fetch(`${b.base}${BASE}`);
    assert.equal(r.status, 401);
  });
});
