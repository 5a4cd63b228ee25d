'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');
const { start } = require('./helpers');
const { standIn } = require('./stand_in');
const { safeFetch, addressRefusal, V4_BLOCKS, V6_BLOCKS } = require('../lib/safe_fetch');

// A resolver that gives every name the one address, the way a hostile DNS answer would.
const resolvesTo = (address) => (hostname, options, cb) => cb(null, [{ address, family: address.includes(':') ? 6 : 4 }]);

describe('guarded fetch', () => {
  let site;
  before(async () => {
    site = await standIn(({ path }) => {
      if (path === '/page') return { raw: Buffer.from('<html><head><title>Caf&eacute; &amp; &lt;b&gt;Bar&lt;/b&gt; &#x1F600;</title><meta property="og:image" content="/i.png"></head></html>'), headers: { 'Content-Type': 'text/html' } };
      if (path === '/svg') return { raw: Buffer.from('<svg/>'), headers: { 'Content-Type': 'image/svg+xml' } };
      if (path === '/png') return { raw: Buffer.from('PNG'), headers: { 'Content-Type': 'image/png' } };
      if (path === '/big') return { raw: Buffer.alloc(1024 * 1024 + 1, 0x61), headers: { 'Content-Type': 'text/html' } };
      if (path === '/to-private') return { status: 302, raw: Buffer.alloc(0), headers: { Location: 'http://10.0.0.1/x' } };
      if (path.startsWith('/hop')) return { status: 302, raw: Buffer.alloc(0), headers: { Location: `/hop${Number(path.slice(4)) + 1}` } };
      return { status: 404, json: {} };
    });
  });
  after(async () => site.close());

  test('addresses that may not be fetched', () => {
    const cases = [
      ['127.0.0.1', 'loopback'], ['::1', 'loopback'], ['::ffff:127.0.0.1', 'loopback'], ['::ffff:7f00:1', 'loopback'],
      ['10.0.0.1', 'private'], ['172.16.5.4', 'private'], ['192.168.1.1', 'private'], ['fd00::1', 'private'], ['::ffff:10.1.2.3', 'private'], ['64:ff9b::a00:1', 'private'],
      ['169.254.169.254', 'link-local'], ['fe80::1', 'link-local'], ['0.0.0.0', 'unspecified'], ['::', 'unspecified'], ['224.0.0.1', 'multicast or reserved'],
      ['93.184.216.34', null], ['2606:2800:220:1:248:1893:25c8:1946', null], ['172.32.0.1', null],
    ];
    for (const [address, why] of cases) assert.equal(addressRefusal(address), why, address);
  });

  // The desktop program's crawl rule (its web search) and this service's guarded fetch refuse one set of
  // addresses: the program's block table and its own table of cases are read from its sources.
  test('the refused set is the desktop program\'s crawl rule', () => {
    const root = path.join(__dirname, '..', '..');
    const rule = fs.readFileSync(path.join(root, 'src/web_search/web_search.cpp'), 'utf8');
    const v4 = [...rule.matchAll(/\{0x([0-9A-F]{8})u, (\d+)\},/g)].map(([, hex, bits]) => {
      const n = parseInt(hex, 16);
      return `${n >>> 24}.${(n >>> 16) & 255}.${(n >>> 8) & 255}.${n & 255}/${bits}`;
    });
    assert.ok(v4.length >= 10, 'the program\'s IPv4 table was found');
    assert.deepEqual(v4.sort(), V4_BLOCKS.map(([c]) => c).filter((c) => c !== '127.0.0.0/8').sort());
    const v6 = [...rule.matchAll(/if \(prefix6\(b, \{([^}]*)\}, (\d+)\)\) return false;/g)].map(([, bytes, bits]) => {
      const list = bytes.split(',').map((x) => parseInt(x.trim(), x.trim().startsWith('0x') ? 16 : 10));
      while (list.length < 16) list.push(0);
      const groups = [];
      for (let i = 0; i < 16; i += 2) groups.push(((list[i] << 8) | list[i + 1]).toString(16));
      return `${groups.join(':').replace(/(^|:)0(:0)+$/, '::').replace(/^0::$/, '::')}/${bits}`;
    });
    assert.ok(v6.length >= 8, 'the program\'s IPv6 table was found');
    const norm = (cidr) => {
      const [a, bits] = cidr.split('/');
      return `${new URL(`http://[${a}]/`).hostname}/${bits}`;
    };
    assert.deepEqual(v6.map(norm).sort(), V6_BLOCKS.map(([c]) => norm(c)).sort());

    const table = fs.readFileSync(path.join(root, 'tests/web_search/page_text_test.cpp'), 'utf8');
    const start = table.indexOf('TEST(PageText, PublicAddresses)');
    const cases = [...table.slice(start, table.indexOf('for (const auto& c', start)).matchAll(/\{"([^"]+)", (true|false), (true|false)\}/g)];
    assert.ok(cases.length >= 40, 'the program\'s cases were found');
    for (const [, address, strict, withLoopback] of cases) {
      const why = addressRefusal(address);
      assert.equal(why === null, strict === 'true', `${address}: ${why}`);
      assert.equal(why === null || why === 'loopback', withLoopback === 'true', `${address} with loopback allowed: ${why}`);
    }
    // First and last address of each block, and the address just past the block where that is public.
    for (const [cidr] of V4_BLOCKS) {
      const [net, bits] = cidr.split('/');
      const n = net.split('.').reduce((a, x) => a * 256 + Number(x), 0);
      const last = n + 2 ** (32 - Number(bits)) - 1;
      const text = (x) => [24, 16, 8, 0].map((sh) => Math.floor(x / 2 ** sh) % 256).join('.');
      assert.notEqual(addressRefusal(text(n)), null, text(n));
      assert.notEqual(addressRefusal(text(last)), null, text(last));
      assert.notEqual(addressRefusal(`::ffff:${text(last)}`), null, `::ffff:${text(last)}`);
    }
  });

  test('names resolving to refused addresses, and refused literals, are not connected', async () => {
    const port = new URL(site.base).port;
    for (const address of ['127.0.0.1', '::1', '10.0.0.1', '169.254.169.254']) {
      await assert.rejects(safeFetch(`http://preview.test:${port}/page`, { lookup: resolvesTo(address) }), { code: 'ADDRESS_REFUSED' }, address);
    }
    for (const url of [`${site.base}/page`, `http://[::1]:${port}/page`, `http://[::ffff:127.0.0.1]:${port}/page`]) {
      await assert.rejects(safeFetch(url), { code: 'ADDRESS_REFUSED' }, url);
    }
    const before = site.received.length;
    await assert.rejects(safeFetch('http://10.0.0.1/', { allowLoopback: true }), { code: 'ADDRESS_REFUSED' });
    await assert.rejects(safeFetch(`http://preview.test:${port}/to-private`, { lookup: resolvesTo('127.0.0.1'), allowLoopback: true }), { code: 'ADDRESS_REFUSED' });
    assert.equal(site.received.length - before, 1); // the redirect was asked, its target never
    for (const url of ['file:///etc/passwd', 'ftp://example.com/', 'gopher://x/']) await assert.rejects(safeFetch(url), { status: 400 });
  });

  test('loopback let through for tests: redirects, types and sizes still checked', async () => {
    const opts = { allowLoopback: true };
    const redirectToLoopback = await standIn(() => ({ status: 301, raw: Buffer.alloc(0), headers: { Location: `${site.base}/page` } }));
    // With loopback refused, a public-looking name redirected to loopback is refused at the redirect.
    await assert.rejects(safeFetch(`http://public.test:${new URL(redirectToLoopback.base).port}/`, { lookup: resolvesTo('127.0.0.1') }), { code: 'ADDRESS_REFUSED' });
    await redirectToLoopback.close();
    assert.equal((await safeFetch(`${site.base}/png`, { kind: 'image', ...opts })).body.toString(), 'PNG');
    await assert.rejects(safeFetch(`${site.base}/svg`, { kind: 'image', ...opts }), { status: 415 });
    await assert.rejects(safeFetch(`${site.base}/page`, { kind: 'image', ...opts }), { status: 415 });
    await assert.rejects(safeFetch(`${site.base}/big`, opts), { status: 413 });
    assert.equal((await safeFetch(`${site.base}/hop1`, opts).catch((e) => e)).message, 'Too many redirects.');
  });

  test('a preview gives the title as text, through the service', async () => {
    const b = await start({ env: { ZEMBRA_FETCH_ALLOW_LOOPBACK: '1' } });
    try {
      const r = await b.send('POST', '/api/whatsapp/preview', { url: `${site.base}/page` });
      assert.deepEqual(r.body, { url: `${site.base}/page`, title: 'Café & <b>Bar</b> 😀', image: `${site.base}/i.png` });
      assert.equal((await b.send('POST', '/api/whatsapp/preview', { url: 'javascript:alert(1)' })).body.error.field, 'url');
      const img = await b.req(`/api/whatsapp/proxy-image?url=${encodeURIComponent(`${site.base}/png`)}`);
      assert.deepEqual([img.status, img.headers.get('content-type'), img.headers.get('x-content-type-options')], [200, 'image/png', 'nosniff']);
      assert.equal((await b.req(`/api/whatsapp/proxy-image?url=${encodeURIComponent(`${site.base}/svg`)}`)).status, 415);
    } finally {
      await b.stop();
    }
    const strict = await start({ env: {} });
    try {
      assert.equal((await strict.send('POST', '/api/whatsapp/preview', { url: `${site.base}/page` })).body.error.code, 'ADDRESS_REFUSED');
    } finally {
      await strict.stop();
    }
  });
});

describe('Telegram and the notification preferences', () => {
  const TOKEN = '123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw-x';
  let telegram;
  let b;
  let logged = '';
  const origError = console.error;
  before(async () => {
    telegram = await standIn(({ path }) => {
      if (path === `/bot${TOKEN}/getMe`) return { json: { ok: true, result: { id: 123456789, is_bot: true, username: 'zembra_test_bot' } } };
      if (path === `/bot${TOKEN}/getChat?chat_id=-100200300`) return { json: { ok: true, result: { id: -100200300, type: 'group' } } };
      if (path.includes('getChat')) return { status: 400, json: { ok: false, description: 'Bad Request: chat not found' } };
      return { status: 401, json: { ok: false, description: 'Unauthorized' } };
    });
    console.error = (...args) => { logged += args.join(' '); };
    b = await start({ env: { ZEMBRA_TELEGRAM_API_URL: telegram.base } });
  });
  after(async () => {
    console.error = origError;
    await b.stop();
    await telegram.close();
  });

  test('connect checks the token and the chat with the Bot API; disconnect forgets', async () => {
    const cases = [
      [{ botToken: 'not-a-token', chatId: '-100200300' }, 400, 'botToken'],
      [{ botToken: TOKEN, chatId: '12a' }, 400, 'chatId'],
      [{ botToken: TOKEN, chatId: '' }, 400, 'chatId'],
      [{ botToken: TOKEN.replace(/x$/, 'y'), chatId: '-100200300' }, 400, undefined],
      [{ botToken: TOKEN, chatId: '555' }, 400, undefined],
    ];
    for (const [body, status, field] of cases) {
      const r = await b.send('POST', '/api/telegram/connect', body);
      assert.equal(r.status, status, JSON.stringify(body));
      if (field) assert.equal(r.body.error.field, field);
    }
    assert.deepEqual((await b.json('/api/telegram/status')).body, { status: 'DISCONNECTED', chatId: null });
    assert.equal((await b.send('POST', '/api/telegram/connect', { botToken: TOKEN, chatId: '-100200300' })).status, 200);
    assert.deepEqual((await b.json('/api/telegram/status')).body, { status: 'CONNECTED', chatId: '-100200300' });
    assert.equal((await b.send('POST', '/api/telegram/disconnect')).status, 200);
    assert.deepEqual((await b.json('/api/telegram/status')).body, { status: 'DISCONNECTED', chatId: null });
    assert.ok(!logged.includes(TOKEN));
  });

  test('a refusal and an unreachable Telegram read differently', async () => {
    const refused = await b.send('POST', '/api/telegram/connect', { botToken: TOKEN.replace(/x$/, 'y'), chatId: '-100200300' });
    assert.equal(refused.status, 400);
    assert.match(refused.body.error, /^Telegram refused the bot token: Unauthorized/);
    const offline = await start({ env: { ZEMBRA_TELEGRAM_API_URL: 'http://127.0.0.1:1' } });
    try {
      const r = await offline.send('POST', '/api/telegram/connect', { botToken: TOKEN, chatId: '-100200300' });
      assert.equal(r.status, 502);
      assert.match(r.body.error, /^Telegram could not be reached, so the bot token was not checked\. (It answered \d+\. )?Check the internet connection and try again\.$/);
      assert.equal(r.body.error.match(/could not be reached/g).length, 1, 'the reason said once');
      assert.doesNotMatch(r.body.error, /refused/);
    } finally {
      await offline.stop();
    }
  });

  test('notification preferences: defaults, checks, kept', async () => {
    assert.deepEqual((await b.json('/api/system/notification-prefs')).body, { enabled: false, recipient: '', events: ['urgent_mail'], primaryChannel: 'whatsapp' });
    const good = { enabled: true, recipient: '+4915112345678', events: ['deal_stage', 'urgent_mail'], primaryChannel: 'telegram' };
    for (const [body, field] of [[{ ...good, enabled: 1 }, 'enabled'], [{ ...good, recipient: '4915112345678' }, 'recipient'], [{ ...good, recipient: '+49 151' }, 'recipient'], [{ ...good, events: ['other'] }, 'events'], [{ ...good, primaryChannel: 'sms' }, 'primaryChannel']]) {
      assert.equal((await b.send('PUT', '/api/system/notification-prefs', body)).body.error.field, field);
    }
    assert.equal((await b.send('PUT', '/api/system/notification-prefs', good)).status, 200);
    assert.deepEqual((await b.json('/api/system/notification-prefs')).body, { ...good, events: ['urgent_mail', 'deal_stage'] });
  });
});
