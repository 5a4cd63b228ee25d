'use strict';
const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start } = require('./helpers');
const { standIn, modelStandIn, CLOSED } = require('./standins');

const API = '/api/addons/secretary';
const HOSTILE = '<img src=x onerror=alert(1)><script>alert(2)</script>';

function filesUnder(dir) {
  return fs.readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f)).filter((f) => fs.statSync(f).isFile());
}

describe('secretary documents', () => {
  let b;
  beforeEach(async () => {
    if (b) await b.stop();
    b = await start();
  });
  after(async () => b.stop());

  const create = (body) => b.send('POST', `${API}/documents`, body);
  const nda = (over = {}) => create({ templateType: 'nda', title: 'NDA', variables: {}, ...over });

  test('the shipped templates and their variables', async () => {
    const { status, body } = await b.json(`${API}/templates`);
    assert.equal(status, 200);
    assert.deepEqual(body.map((t) => [t.id, t.name]), [
      ['nda', 'Non-Disclosure Agreement'],
      ['service_agreement', 'Service Agreement'],
      ['offer_letter', 'Offer Letter'],
    ]);
    assert.deepEqual(body[0].variables, ['disclosing_party', 'receiving_party', 'effective_date', 'term_months']);
  });

  test('variables go into the HTML escaped; the title is kept as given', async () => {
    const made = await nda({ title: HOSTILE, variables: { disclosing_party: HOSTILE, term_months: '12 & "more"' } });
    assert.equal(made.status, 200);
    const doc = (await b.json(`${API}/documents/${made.body.id}`)).body;
    assert.equal(doc.title, HOSTILE);
    assert.equal(doc.status, 'draft');
    assert.ok(!doc.content.includes('<img') && !doc.content.includes('<script'), doc.content);
    assert.ok(doc.content.includes('&lt;img src=x onerror=alert(1)&gt;&lt;script&gt;'));
    assert.ok(doc.content.includes('12 &amp; &quot;more&quot; months'));
  });

  const refusals = [
    ['unknown template', { templateType: 'lease', title: 'x', variables: {} }, 'templateType'],
    ['unknown variable', { templateType: 'nda', title: 'x', variables: { landlord: 'y' } }, 'variables.landlord'],
    ['value not a text', { templateType: 'nda', title: 'x', variables: { term_months: 12 } }, 'variables.term_months'],
    ['blank title', { templateType: 'nda', title: '  ', variables: {} }, 'title'],
    ['title over 200 characters', { templateType: 'nda', title: 'x'.repeat(201), variables: {} }, 'title'],
    ['variables not an object', { templateType: 'nda', title: 'x', variables: ['a'] }, 'variables'],
  ];
  for (const [name, body, field] of refusals) {
    test(`create refused: ${name}`, async () => {
      const { status, body: answer } = await create(body);
      assert.equal(status, 400);
      assert.match(answer.error, new RegExp(`^${field.replace('.', '\\.')}\\b`));
      assert.deepEqual((await b.json(`${API}/documents`)).body, []);
    });
  }

  test('every save and restore is a new version; versions oldest first; delete takes them along', async () => {
    const { id } = (await nda()).body;
    assert.equal((await b.send('PUT', `${API}/documents/${id}`, { content: '<p>second</p>' })).body.versionNumber, 2);
    let versions = (await b.json(`${API}/documents/${id}/versions`)).body;
    assert.deepEqual(versions.map((v) => v.versionNumber), [1, 2]);
    const restored = await b.send('POST', `${API}/documents/${id}/versions/${versions[0].id}/restore`);
    assert.equal(restored.status, 200);
    assert.match(restored.body.content, /Non-Disclosure Agreement/);
    versions = (await b.json(`${API}/documents/${id}/versions`)).body;
    assert.deepEqual(versions.map((v) => v.versionNumber), [1, 2, 3]);
    assert.equal((await b.json(`${API}/documents/${id}/versions/${versions[1].id}`)).body.content, '<p>second</p>');
    assert.equal((await b.json(`${API}/documents/${id}`)).body.content, restored.body.content);

    assert.equal((await b.send('DELETE', `${API}/documents/${id}`)).status, 200);
    assert.equal((await b.json(`${API}/documents/${id}/versions`)).status, 404);
    assert.ok(!filesUnder(b.dataDir).some((f) => f.includes(id)), 'the versions record is gone');
  });

  test('a title and its content are sealed on disk', async () => {
    const marker = 'zq-marker-7731';
    const { id } = (await nda({ title: `Deal ${marker}` })).body;
    await b.send('PUT', `${API}/documents/${id}`, { content: `<p>${marker}</p>` });
    for (const f of filesUnder(b.dataDir)) assert.ok(!fs.readFileSync(f, 'latin1').includes(marker), f);
  });

  test('unknown ids answer 404', async () => {
    const { id } = (await nda()).body;
    const missing = '00000000-0000-4000-8000-000000000000';
    for (const [method, p, body] of [
      ['GET', `${API}/documents/${missing}`],
      ['GET', `${API}/documents/not-an-id`],
      ['PUT', `${API}/documents/${missing}`, { content: 'x' }],
      ['DELETE', `${API}/documents/${missing}`],
      ['GET', `${API}/documents/${id}/versions/${missing}`],
      ['POST', `${API}/documents/${id}/versions/${missing}/restore`],
      ['GET', `${API}/documents/${missing}/remote-sign-status`],
    ]) {
      assert.equal((await b.send(method, p, body)).status, 404, `${method} ${p}`);
    }
  });

  test('a content that is not a text is refused and stores nothing', async () => {
    const { id } = (await nda()).body;
    const { status, body } = await b.send('PUT', `${API}/documents/${id}`, { content: 5 });
    assert.equal(status, 400);
    assert.match(body.error, /^content/);
    assert.equal((await b.json(`${API}/documents/${id}/versions`)).body.length, 1);
  });
});

describe('secretary AI drafting', () => {
  test('the model writes the draft; a model that does not answer is AI_UNAVAILABLE', async () => {
    const model = await modelStandIn('NON-DISCLOSURE AGREEMENT\n\n1. Terms');
    const b = await start({ llamaServerUrl: model.base, settings: { chatModel: 'tiny-chat' } });
    try {
      const ok = await b.send('POST', `${API}/draft`, { description: 'An NDA with Ada', templateType: 'nda' });
      assert.deepEqual(ok, { status: 200, body: { draft: 'NON-DISCLOSURE AGREEMENT\n\n1. Terms' } });
      const asked = JSON.parse(model.received[0].body.toString('utf8'));
      assert.equal(asked.model, 'tiny-chat');
      assert.equal(asked.messages.at(-1).content, 'An NDA with Ada');
      assert.equal((await b.send('POST', `${API}/draft`, { description: 'x', templateType: 'lease' })).status, 400);
      assert.equal((await b.send('POST', `${API}/draft`, { description: ' ' })).status, 400);
    } finally {
      await b.stop();
      await model.stop();
    }
    const down = await start({ llamaServerUrl: CLOSED });
    try {
      assert.deepEqual(await down.send('POST', `${API}/draft`, { description: 'An NDA' }), {
        status: 503,
        body: { error: { code: 'AI_UNAVAILABLE', message: 'The local AI model is not running.' } },
      });
      // With a cloud key saved (chat answers through the cloud) the refusal says the drafts use the local model only.
      assert.equal((await down.send('PUT', '/api/system/ai-config', { provider: 'anthropic', key: 'sk-ant-test-1234' })).status, 200);
      assert.deepEqual(await down.send('POST', `${API}/draft`, { description: 'An NDA' }), {
        status: 503,
        body: { error: { code: 'AI_UNAVAILABLE', message: 'The local AI model is not running. Drafts and suggestions here are made by the local model only; the cloud key that chat uses is not used for them.' } },
      });
    } finally {
      await down.stop();
    }
  });
});

describe('secretary remote signing', () => {
  let relay;
  let relayState;
  let b;
  before(async () => {
    relay = await standIn((r) => {
      if (relayState.fail) return { status: 503, json: {} };
      if (r.method === 'POST' && r.path === '/sign-requests') return { json: { id: 'sr-1', signLink: 'https://sign.example/s/sr-1?otp=9' } };
      if (r.method === 'GET' && r.path === '/sign-requests/sr-1') {
        return { json: relayState.signed ? { signed: true, signedAt: 1767225600, signerName: 'Ada Lovelace' } : { signed: false } };
      }
      return undefined;
    });
  });
  beforeEach(async () => {
    relayState = { signed: false, fail: false };
    relay.received.length = 0;
    if (b) await b.stop();
    b = await start({ settings: { signRelayUrl: relay.base } });
  });
  after(async () => {
    await b.stop();
    await relay.stop();
  });

  const newDoc = async () => (await b.send('POST', `${API}/documents`, { templateType: 'nda', title: 'Pact <b>', variables: { receiving_party: 'Ada' } })).body.id;
  const consent = (enabled) => b.send('PUT', `${API}/remote-sign-consent`, { enabled });
  const ask = (id, body = { signerName: 'Ada', signerEmail: 'ada@example.org' }) => b.send('POST', `${API}/documents/${id}/sign-request`, body);

  test('without consent the request is refused and nothing leaves the computer', async () => {
    const id = await newDoc();
    const { status, body } = await ask(id);
    assert.equal(status, 403);
    assert.equal(body.error.code, 'REMOTE_SIGN_DISABLED');
    assert.equal(relay.received.length, 0);
    assert.equal((await b.json(`${API}/documents/${id}`)).body.status, 'draft');
  });

  const badSigners = [
    ['no e-mail', { signerName: 'Ada', signerEmail: '' }, 'signerEmail'],
    ['not an address', { signerName: 'Ada', signerEmail: 'ada at example' }, 'signerEmail'],
    ['two addresses', { signerName: 'Ada', signerEmail: 'a@b.c, d@e.f' }, 'signerEmail'],
    ['blank name', { signerName: ' ', signerEmail: 'ada@example.org' }, 'signerName'],
  ];
  for (const [name, body, field] of badSigners) {
    test(`signer refused: ${name}`, async () => {
      await consent(true);
      const id = await newDoc();
      const answer = await ask(id, body);
      assert.equal(answer.status, 400);
      assert.match(answer.body.error, new RegExp(`^${field}`));
      assert.equal(relay.received.length, 0);
    });
  }

  test('with consent: the relay gets the document, the document awaits and then holds the signature', async () => {
    await consent(true);
    const id = await newDoc();
    const doc = (await b.json(`${API}/documents/${id}`)).body;
    assert.deepEqual(await ask(id), { status: 200, body: { signLink: 'https://sign.example/s/sr-1?otp=9' } });
    const sent = JSON.parse(relay.calls('POST', '/sign-requests')[0].body.toString('utf8'));
    assert.deepEqual(sent, { title: 'Pact <b>', html: doc.content, signerName: 'Ada', signerEmail: 'ada@example.org', expiresInHours: 48 });
    assert.equal((await b.json(`${API}/documents/${id}`)).body.status, 'pending_signature');
    // While it waits, nothing the signer did not see can get into it.
    const v0 = (await b.json(`${API}/documents/${id}/versions`)).body[0].id;
    for (const [method, route, body] of [['PUT', `${API}/documents/${id}`, { content: 'changed' }], ['PUT', `${API}/documents/${id}`, { title: 'Other' }], ['POST', `${API}/documents/${id}/versions/${v0}/restore`]]) {
      const r = await b.send(method, route, body);
      assert.deepEqual([r.status, r.body.error.code], [409, 'PENDING_SIGNATURE'], `${method} ${route}`);
      assert.match(r.body.error.message, /waiting for a signature/);
    }

    assert.deepEqual((await b.json(`${API}/documents/${id}/remote-sign-status`)).body, { signed: false });
    relayState.signed = true;
    assert.equal((await b.json(`${API}/documents/${id}/remote-sign-status`)).body.signed, true);
    const signed = (await b.json(`${API}/documents/${id}`)).body;
    assert.deepEqual([signed.status, signed.signedAt, signed.signerName], ['signed', 1767225600, 'Ada Lovelace']);

    const v1 = (await b.json(`${API}/documents/${id}/versions`)).body[0].id;
    assert.equal((await b.send('PUT', `${API}/documents/${id}`, { content: 'changed' })).status, 409);
    assert.equal((await b.send('POST', `${API}/documents/${id}/versions/${v1}/restore`)).status, 409);
    assert.equal((await b.json(`${API}/documents/${id}`)).body.content, doc.content);
  });

  test('a pending request can be cancelled; the document is then a draft that saves again', async () => {
    await consent(true);
    const id = await newDoc();
    assert.equal((await b.send('DELETE', `${API}/documents/${id}/sign-request`)).status, 409, 'nothing pending yet');
    assert.equal((await ask(id)).status, 200);
    assert.equal((await b.send('DELETE', `${API}/documents/${id}/sign-request`)).status, 200);
    const doc = (await b.json(`${API}/documents/${id}`)).body;
    assert.deepEqual([doc.status, doc.signerName], ['draft', undefined]);
    assert.equal((await b.send('PUT', `${API}/documents/${id}`, { content: 'new text' })).status, 200);
    assert.deepEqual((await b.json(`${API}/documents/${id}/remote-sign-status`)).body, { signed: false });
  });

  test('a relay that fails or cannot be reached is RELAY_UNREACHABLE and changes nothing', async () => {
    await consent(true);
    const id = await newDoc();
    relayState.fail = true;
    const failed = await ask(id);
    assert.equal(failed.status, 502);
    assert.equal(failed.body.error.code, 'RELAY_UNREACHABLE');
    assert.equal((await b.json(`${API}/documents/${id}`)).body.status, 'draft');

    const offline = await start({ settings: { signRelayUrl: CLOSED }, dataDir: b.dataDir });
    try {
      await offline.send('PUT', `${API}/remote-sign-consent`, { enabled: true });
      const answer = await offline.send('POST', `${API}/documents/${id}/sign-request`, { signerName: 'Ada', signerEmail: 'ada@example.org' });
      assert.equal(answer.status, 502);
      assert.equal(answer.body.error.code, 'RELAY_UNREACHABLE');
    } finally {
      await offline.stop();
    }
  });
});
