'use strict';
const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { start } = require('./helpers');
const { standIn, modelStandIn } = require('./standins');
const { imageType, splitCaptions, INSTAGRAM_NEEDS_PUBLIC_URL } = require('../lib/routes/social');
const { parseMultipart } = require('../lib/multipart');

const API = '/api/addons/social';
const FB_TOKEN = 'EAAB-facebook-token-5521';
const LI_TOKEN = 'AQV-linkedin-token-8812';
const PNG = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(64, 7)]);
const PDF = Buffer.from('%PDF-1.7\n1 0 obj <<>> endobj\n');

// Console output of the service while a test runs (what the program writes to backend.log).
function captureLog() {
  const lines = [];
  const saved = { log: console.log, error: console.error, warn: console.warn };
  for (const k of Object.keys(saved)) console[k] = (...a) => lines.push(a.join(' '));
  return { lines, restore: () => Object.assign(console, saved) };
}

function filesUnder(dir) {
  return fs.readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f)).filter((f) => fs.statSync(f).isFile());
}

// The Graph API and LinkedIn in one stand-in: Graph under /graph, LinkedIn's sign-in under /li-auth and its
// API under /li-api.
function platforms() {
  const state = { figures: { likes: { summary: { total_count: 4 } }, comments: { summary: { total_count: 2 } } } };
  return standIn((r) => {
    const auth = r.headers.authorization;
    if (r.path === '/graph/me') {
      if (auth !== `Bearer ${FB_TOKEN}`) return { status: 400, json: { error: { message: 'Invalid OAuth access token.', type: 'OAuthException' } } };
      return r.query.get('fields') === 'id,name'
        ? { json: { id: '1020', name: 'Bakery <b>Page</b>' } }
        : { json: { instagram_business_account: { id: '1784', username: 'bakery_ig' }, id: '1020' } };
    }
    if (r.method === 'POST' && r.path === '/graph/1020/feed') return { json: { id: '1020_77' } };
    if (r.method === 'POST' && r.path === '/graph/1020/photos') return { json: { id: '88', post_id: '1020_88' } };
    if (r.method === 'GET' && /^\/graph\/1020_\d+$/.test(r.path)) return { json: state.figures };
    if (r.method === 'GET' && /^\/graph\/1020_\d+\/insights$/.test(r.path)) {
      return { json: { data: [{ name: 'post_impressions', values: [{ value: 130 }] }] } };
    }
    if (r.method === 'POST' && r.path === '/li-auth/accessToken') {
      const form = new URLSearchParams(r.text);
      if (form.get('code') !== 'good-code') return { status: 400, json: { error: 'invalid_grant' } };
      return { json: { access_token: LI_TOKEN, expires_in: 5184000 } };
    }
    if (r.path === '/li-api/v2/userinfo' && auth === `Bearer ${LI_TOKEN}`) return { json: { sub: 'Zx81', name: 'Ada Lovelace' } };
    if (r.method === 'POST' && r.path === '/li-api/rest/images') {
      return { json: { value: { uploadUrl: `http://127.0.0.1:${r.headers.host.split(':')[1]}/li-api/upload/1`, image: 'urn:li:image:C1' } } };
    }
    if (r.method === 'PUT' && r.path === '/li-api/upload/1') return { status: 201, text: '' };
    if (r.method === 'POST' && r.path === '/li-api/rest/posts') return { status: 201, headers: { 'x-restli-id': 'urn:li:share:555' }, text: '' };
    return undefined;
  }).then((s) => Object.assign(s, { state }));
}

function form(fields, image) {
  const f = new FormData();
  for (const [k, v] of Object.entries(fields)) f.set(k, v);
  if (image) f.set('image', new Blob([image.data]), image.name);
  return f;
}

describe('social service', () => {
  let p;
  let b;
  let log;
  let clock;
  before(async () => {
    p = await platforms();
  });
  beforeEach(async () => {
    if (b) await b.stop();
    p.received.length = 0;
    clock = Date.parse('2026-03-10T12:00:00Z');
    b = await start({
      clock: () => clock,
      settings: {
        metaGraphUrl: `${p.base}/graph`,
        linkedinAuthUrl: `${p.base}/li-auth`,
        linkedinApiUrl: `${p.base}/li-api`,
        linkedinClientId: 'client-1',
        linkedinClientSecret: 'client-secret-1',
        linkedinRedirectUri: 'http://localhost:4003/api/addons/social/oauth/linkedin/callback',
      },
    });
  });
  after(async () => {
    await b.stop();
    await p.stop();
  });

  const connect = (over = {}) => b.send('POST', `${API}/accounts`, { platform: 'facebook', accountId: '1020', accountName: 'Bakery', accessToken: FB_TOKEN, ...over });
  const post = (fields, image) => b.req(`${API}/posts`, { method: 'POST', body: form(fields, image) }).then(async (r) => ({ status: r.status, body: await r.json() }));
  const posts = async () => (await b.json(`${API}/posts`)).body;

  test('accounts: tokens are kept sealed and never answered or logged; the same account again replaces its token', async () => {
    log = captureLog();
    try {
      const first = await connect();
      assert.equal(first.status, 200);
      const again = await connect({ accessToken: `${FB_TOKEN}-new`, accountName: 'Bakery 2' });
      assert.equal(again.body.id, first.body.id);
      const list = await b.json(`${API}/accounts`);
      assert.equal(list.body.length, 1);
      assert.equal(list.body[0].accountName, 'Bakery 2');
      const status = await b.json(`${API}/oauth/status`);
      for (const text of [JSON.stringify(first.body), JSON.stringify(list.body), JSON.stringify(status.body)]) assert.ok(!text.includes(FB_TOKEN));
      for (const f of filesUnder(b.dataDir)) assert.ok(!fs.readFileSync(f, 'latin1').includes(FB_TOKEN), f);
      // The replaced token is the one a publish uses.
      const made = await post({ platformAccountId: first.body.id, platform: 'facebook', caption: 'hi' });
      await b.send('POST', `${API}/posts/${made.body.id}/publish`);
      assert.equal(new URLSearchParams(p.calls('POST', '/graph/1020/feed')[0].text).get('access_token'), `${FB_TOKEN}-new`);
    } finally {
      log.restore();
    }
    assert.ok(!log.lines.join('\n').includes(FB_TOKEN));
  });

  const badAccounts = [
    ['unknown platform', { platform: 'myspace' }, 'platform'],
    ['no account id', { accountId: '' }, 'accountId'],
    ['name over 200 characters', { accountName: 'n'.repeat(201) }, 'accountName'],
    ['no token', { accessToken: '' }, 'accessToken'],
    ['token with a line break', { accessToken: 'a\nb' }, 'accessToken'],
    ['expiry not a time', { tokenExpiresAt: 'soon' }, 'tokenExpiresAt'],
  ];
  for (const [name, over, field] of badAccounts) {
    test(`account refused: ${name}`, async () => {
      const { status, body } = await connect(over);
      assert.equal(status, 400);
      assert.match(body.error, new RegExp(`^${field}`));
      assert.deepEqual((await b.json(`${API}/accounts`)).body, []);
    });
  }

  test('Meta token check: page and Instagram account from Graph; a refused token shows Graph\'s reason', async () => {
    assert.deepEqual(await b.send('POST', `${API}/oauth/meta/verify`, { platform: 'facebook', accessToken: FB_TOKEN }),
      { status: 200, body: { accountId: '1020', accountName: 'Bakery <b>Page</b>' } });
    assert.deepEqual(await b.send('POST', `${API}/oauth/meta/verify`, { platform: 'instagram', accessToken: FB_TOKEN }),
      { status: 200, body: { accountId: '1784', accountName: 'bakery_ig' } });
    assert.deepEqual(await b.send('POST', `${API}/oauth/meta/verify`, { platform: 'facebook', accessToken: 'wrong' }),
      { status: 400, body: { error: 'Invalid OAuth access token.' } });
    // The token rides in a header, never in the address.
    for (const r of p.received) assert.ok(!r.query.toString().includes(FB_TOKEN));
  });

  test('LinkedIn without client settings: the link route says so', async () => {
    const plain = await start();
    try {
      assert.deepEqual(await plain.json(`${API}/oauth/linkedin/url`),
        { status: 503, body: { error: 'LinkedIn sign-in is not available in this build of ZEMBRA (no LinkedIn OAuth client is configured).' } });
    } finally {
      await plain.stop();
    }
  });

  test('LinkedIn sign-in: only a known state, once; the callback needs no local secret', async () => {
    const { url } = (await b.json(`${API}/oauth/linkedin/url`)).body;
    const auth = new URL(url);
    assert.equal(auth.origin + auth.pathname, `${p.base}/li-auth/authorization`);
    assert.equal(auth.searchParams.get('client_id'), 'client-1');
    const state = auth.searchParams.get('state');
    assert.match(state, /^[0-9a-f]{48}$/);
    const callback = (query) => fetch(`${b.base}${API}/oauth/linkedin/callback?${query}`, { redirect: 'manual' }).then((r) => [r.status, r.headers.get('location')]);

    log = captureLog();
    try {
      assert.deepEqual(await callback('code=good-code&state=forged'), [302, 'http://127.0.0.1:5173/social?social_error=invalid_state']);
      assert.equal(p.received.length, 0, 'nothing asked of LinkedIn for an unknown state');
      assert.deepEqual(await callback(`code=good-code&state=${state}`), [302, 'http://127.0.0.1:5173/social?social_connected=linkedin']);
      assert.deepEqual(await callback(`code=good-code&state=${state}`), [302, 'http://127.0.0.1:5173/social?social_error=invalid_state']);
    } finally {
      log.restore();
    }
    const exchange = new URLSearchParams(p.calls('POST', '/li-auth/accessToken')[0].text);
    assert.deepEqual([exchange.get('code'), exchange.get('client_secret'), exchange.get('redirect_uri')],
      ['good-code', 'client-secret-1', 'http://localhost:4003/api/addons/social/oauth/linkedin/callback']);
    const accounts = (await b.json(`${API}/oauth/status`)).body.accounts;
    assert.deepEqual(accounts.map((a) => [a.platform, a.accountId, a.accountName, a.tokenExpiresAt]),
      [['linkedin', 'urn:li:person:Zx81', 'Ada Lovelace', '2026-05-09T12:00:00.000Z']]);
    assert.ok(!JSON.stringify(accounts).includes(LI_TOKEN));
    assert.ok(!log.lines.join('\n').includes(LI_TOKEN));
  });

  const signInEnds = [
    ['the user declined', (s) => `error=user_cancelled_authorize&state=${s}`, 'social_error=linkedin_denied'],
    ['a code LinkedIn refuses', (s) => `code=bad-code&state=${s}`, 'social_error=linkedin_failed'],
    ['a state older than ten minutes', (s) => `code=good-code&state=${s}`, 'social_error=invalid_state', 10 * 60 * 1000 + 1],
  ];
  for (const [name, query, outcome, later = 0] of signInEnds) {
    test(`LinkedIn sign-in ends with ${outcome}: ${name}`, async () => {
      const state = new URL((await b.json(`${API}/oauth/linkedin/url`)).body.url).searchParams.get('state');
      clock += later;
      const r = await fetch(`${b.base}${API}/oauth/linkedin/callback?${query(state)}`, { redirect: 'manual' });
      assert.equal(r.headers.get('location'), `http://127.0.0.1:5173/social?${outcome}`);
      assert.deepEqual((await b.json(`${API}/accounts`)).body, []);
    });
  }

  test('posts: what is refused stores nothing', async () => {
    const account = (await connect()).body.id;
    const cases = [
      ['unknown account', { platformAccountId: 'nope', caption: 'x' }, null, 400, /^platformAccountId/],
      ['past schedule', { platformAccountId: account, caption: 'x', scheduledAt: '2026-03-10T11:59:00Z' }, null, 400, /^scheduledAt/],
      ['blank caption', { platformAccountId: account, caption: ' ' }, null, 400, /^caption/],
      ['caption over 63,206 characters', { platformAccountId: account, caption: 'x'.repeat(63207) }, null, 400, /^caption/],
      ['a PDF named .png', { platformAccountId: account, caption: 'x' }, { data: PDF, name: 'photo.png' }, 400, /^image/],
      ['a 9 MiB picture', { platformAccountId: account, caption: 'x' }, { data: Buffer.concat([PNG, Buffer.alloc(9 * 1024 * 1024)]), name: 'big.png' }, 413, /large/],
    ];
    for (const [name, fields, image, status, error] of cases) {
      const answer = await post(fields, image);
      assert.equal(answer.status, status, name);
      assert.match(answer.body.error, error, name);
    }
    assert.deepEqual(await posts(), []);
    assert.ok(!filesUnder(b.dataDir).some((f) => f.includes('social-image')));
  });

  test('publish now: Facebook with and without a picture, LinkedIn through its upload', async () => {
    const fb = (await connect()).body.id;
    const li = (await connect({ platform: 'linkedin', accountId: 'urn:li:person:Zx81', accessToken: LI_TOKEN })).body.id;
    const withImage = (await post({ platformAccountId: fb, platform: 'facebook', caption: '<script>x</script> fresh bread' }, { data: PNG, name: 'a.png' })).body;
    const plain = (await post({ platformAccountId: fb, caption: 'plain' })).body;
    const linked = (await post({ platformAccountId: li, caption: 'on LinkedIn' }, { data: PNG, name: 'a.png' })).body;
    assert.deepEqual([withImage.status, withImage.hasImage], ['DRAFT', true]);

    for (const x of [withImage, plain, linked]) {
      const done = await b.send('POST', `${API}/posts/${x.id}/publish`);
      assert.equal(done.body.status, 'PUBLISHED', JSON.stringify(done.body));
      assert.equal(done.body.publishedAt, '2026-03-10T12:00:00.000Z');
    }
    const photo = p.calls('POST', '/graph/1020/photos')[0];
    assert.ok(photo.text.includes('<script>x</script> fresh bread'));
    assert.ok(photo.body.includes(PNG), 'the picture is sent as it was stored');
    assert.equal(new URLSearchParams(p.calls('POST', '/graph/1020/feed')[0].text).get('message'), 'plain');
    assert.ok(p.calls('PUT', '/li-api/upload/1')[0].body.equals(PNG));
    const share = JSON.parse(p.calls('POST', '/li-api/rest/posts')[0].text);
    assert.deepEqual([share.author, share.commentary, share.content.media.id], ['urn:li:person:Zx81', 'on LinkedIn', 'urn:li:image:C1']);
    assert.equal((await b.send('POST', `${API}/posts/${plain.id}/publish`)).status, 409);
  });

  test('publishing fails with the reason kept: Instagram, a caption over the platform\'s limit', async () => {
    const ig = (await connect({ platform: 'instagram', accountId: '1784' })).body.id;
    const li = (await connect({ platform: 'linkedin', accountId: 'urn:li:person:Zx81', accessToken: LI_TOKEN })).body.id;
    // Instagram is refused when the post is saved, scheduled or not, with the reason publishing would give.
    for (const scheduledAt of [undefined, new Date(clock + 3_600_000).toISOString()]) {
      const refused = await post({ platformAccountId: ig, caption: 'hello', ...(scheduledAt ? { scheduledAt } : {}) });
      assert.deepEqual([refused.status, refused.body.error], [409, { message: INSTAGRAM_NEEDS_PUBLIC_URL, code: 'INSTAGRAM_NEEDS_PUBLIC_URL' }]);
    }
    assert.deepEqual((await b.json(`${API}/posts`)).body.filter((x) => x.platform === 'instagram'), []);
    for (const [account, caption, reason] of [[li, 'x'.repeat(3001), /LinkedIn allows \(3,000 characters\)/]]) {
      const made = (await post({ platformAccountId: account, caption })).body;
      const done = (await b.send('POST', `${API}/posts/${made.id}/publish`)).body;
      assert.equal(done.status, 'FAILED');
      if (typeof reason === 'string') assert.equal(done.error, reason);
      else assert.match(done.error, reason);
    }
    assert.equal(p.calls('POST', '/li-api/rest/posts').length, 0);
  });

  test('figures only for published posts; one the platform does not report is null', async () => {
    const fb = (await connect()).body.id;
    const made = (await post({ platformAccountId: fb, caption: 'x' })).body;
    assert.equal((await b.json(`${API}/posts/${made.id}/analytics`)).status, 409);
    await b.send('POST', `${API}/posts/${made.id}/publish`);
    assert.deepEqual((await b.json(`${API}/posts/${made.id}/analytics`)).body, { impressions: 130, likes: 4, comments: 2, shares: null });
  });

  test('a post that fell due while the service was stopped is published at start', async () => {
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-social-test-'));
    const settings = { metaGraphUrl: `${p.base}/graph` };
    const first = await start({ clock: () => clock, dataDir, settings });
    let second;
    try {
      const fb = (await first.send('POST', `${API}/accounts`, { platform: 'facebook', accountId: '1020', accessToken: FB_TOKEN })).body.id;
      const made = await first.req(`${API}/posts`, { method: 'POST', body: form({ platformAccountId: fb, caption: 'later', scheduledAt: '2026-03-10T13:00:00Z' }) });
      assert.equal((await made.json()).status, 'SCHEDULED');
      await first.stop();
      clock = Date.parse('2026-03-10T14:00:00Z');
      second = await start({ clock: () => clock, dataDir, settings });
      const status = async () => (await second.json(`${API}/posts`)).body[0];
      for (let i = 0; i < 200 && (await status()).status === 'SCHEDULED'; i += 1) await new Promise((r) => setTimeout(r, 10));
      const after = await status();
      assert.deepEqual([after.status, after.publishedAt], ['PUBLISHED', '2026-03-10T14:00:00.000Z']);
      assert.equal(new URLSearchParams(p.calls('POST', '/graph/1020/feed')[0].text).get('message'), 'later');
    } finally {
      await second?.stop();
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });

  test('every route but the sign-in callback needs the local secret', async () => {
    for (const route of ['/accounts', '/posts', '/oauth/status', '/oauth/linkedin/url']) {
      assert.equal((await fetch(`${b.base}${API}${route}`)).status, 401, route);
    }
  });
});

describe('social captions', () => {
  test('three captions from the model, the platform named in the request to it', async () => {
    const model = await modelStandIn('1. Fresh bread!\n---\n2. Warm loaves <3\n---\n3. Come by');
    const b = await start({ llamaServerUrl: model.base });
    try {
      const { status, body } = await b.send('POST', `${API}/captions`, { description: 'bread', platform: 'linkedin' });
      assert.equal(status, 200);
      assert.deepEqual(body.captions, ['Fresh bread!', 'Warm loaves <3', 'Come by']);
      assert.match(JSON.parse(model.received[0].text).messages[0].content, /LinkedIn/);
      assert.equal((await b.send('POST', `${API}/captions`, { description: '' })).status, 400);
    } finally {
      await b.stop();
      await model.stop();
    }
  });
});

describe('reading pictures and forms', () => {
  const kinds = [
    ['JPEG', Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0]), 'image/jpeg'],
    ['PNG', PNG, 'image/png'],
    ['GIF', Buffer.from('GIF89a....'), 'image/gif'],
    ['WebP', Buffer.from('RIFF\x10\x00\x00\x00WEBPVP8 ', 'latin1'), 'image/webp'],
    ['PDF', PDF, null],
    ['RIFF that is not WebP', Buffer.from('RIFF\x10\x00\x00\x00WAVEfmt ', 'latin1'), null],
    ['empty', Buffer.alloc(0), null],
  ];
  for (const [name, bytes, type] of kinds) test(`picture type by its bytes: ${name}`, () => assert.equal(imageType(bytes), type));

  test('captions split on dashes, else on blank lines', () => {
    assert.deepEqual(splitCaptions('a\n---\nb\n---\nc\n---\nd'), ['a', 'b', 'c']);
    assert.deepEqual(splitCaptions('Option 1: a\n\nOption 2: b'), ['a', 'b']);
  });

  test('a form\'s fields and files; malformed forms are refused', () => {
    const body = Buffer.from('--XY\r\nContent-Disposition: form-data; name="caption"\r\n\r\nline1\r\n--not\r\n--XY\r\n' +
      'Content-Disposition: form-data; name="image"; filename="a \\"b\\".png"\r\nContent-Type: image/png\r\n\r\n\x89PNG\r\n--XY--\r\n', 'latin1');
    const { fields, files } = parseMultipart(body, 'XY');
    assert.equal(fields.caption, 'line1\r\n--not');
    assert.equal(files.image.filename, 'a "b".png');
    assert.ok(files.image.data.equals(Buffer.from('\x89PNG', 'latin1')));
    for (const broken of ['--XY\r\nno headers end', '--XY\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XY--', 'nothing']) {
      assert.throws(() => parseMultipart(Buffer.from(broken), 'XY'), (e) => e.status === 400, broken);
    }
  });
});

describe('social scheduler and outside answers', () => {
  test('the timer publishes a post once it falls due while the service runs', async () => {
    let clock = Date.parse('2026-03-10T12:00:00Z');
    const graph = await standIn((r) => (r.method === 'POST' && r.path === '/1020/feed' ? { json: { id: '1020_5' } } : undefined));
    const b = await start({ clock: () => clock, settings: { metaGraphUrl: graph.base, schedulerIntervalMs: 20 } });
    try {
      const fb = (await b.send('POST', `${API}/accounts`, { platform: 'facebook', accountId: '1020', accessToken: FB_TOKEN })).body.id;
      await b.req(`${API}/posts`, { method: 'POST', body: form({ platformAccountId: fb, caption: 'soon', scheduledAt: '2026-03-10T12:01:00Z' }) });
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(graph.received.length, 0, 'nothing published before its time');
      clock += 2 * 60 * 1000;
      for (let i = 0; i < 200 && (await b.json(`${API}/posts`)).body[0].status === 'SCHEDULED'; i += 1) await new Promise((r) => setTimeout(r, 10));
      assert.equal((await b.json(`${API}/posts`)).body[0].status, 'PUBLISHED');
      assert.equal(graph.calls('POST', '/1020/feed').length, 1);
    } finally {
      await b.stop();
      await graph.stop();
    }
  });

  test('an outside answer past its size cap counts as no answer', async () => {
    const graph = await standIn(() => ({ text: JSON.stringify({ id: '1', name: 'x'.repeat(3 * 1024 * 1024) }) }));
    const b = await start({ settings: { metaGraphUrl: graph.base } });
    try {
      assert.deepEqual(await b.send('POST', `${API}/oauth/meta/verify`, { platform: 'facebook', accessToken: FB_TOKEN }),
        { status: 502, body: { error: 'Meta could not be reached.' } });
    } finally {
      await b.stop();
      await graph.stop();
    }
  });
});
