// Icons: the program serves its favicon, and the UI draws its icons itself: on a browser that sees only a
// plain text font (no emoji, no symbol font), every icon on the pages is one of our drawings and not blank.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { frame, rawRequest, startBrowser, startProgram, typePin } from './harness.mjs';

let program;
let plain;
let serif; // a browser with DejaVu Serif and Noto Color Emoji only

before(async () => {
  program = await startProgram();
  // A browser whose font configuration holds only the plain text fonts: no emoji font, no symbol font.
  const fonts = mkdtempSync(join(tmpdir(), 'zembra-fonts-'));
  writeFileSync(join(fonts, 'fonts.conf'), `<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>${join(fonts, 'cache')}</cachedir></fontconfig>`);
  plain = await startBrowser({ env: { ...process.env, FONTCONFIG_FILE: join(fonts, 'fonts.conf') } });
  const few = mkdtempSync(join(tmpdir(), 'zembra-fonts-few-'));
  const files = join(few, 'files');
  mkdirSync(files);
  for (const f of ['DejaVuSerif.ttf', 'DejaVuSerif-Bold.ttf', 'DejaVuSerif-Italic.ttf', 'DejaVuSerif-BoldItalic.ttf']) symlinkSync(`/usr/share/fonts/truetype/dejavu/${f}`, join(files, f));
  symlinkSync('/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf', join(files, 'NotoColorEmoji.ttf'));
  writeFileSync(join(few, 'fonts.conf'), `<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig><dir>${files}</dir><cachedir>${join(few, 'cache')}</cachedir></fontconfig>`);
  serif = await startBrowser({ env: { ...process.env, FONTCONFIG_FILE: join(few, 'fonts.conf') } });
});

after(async () => {
  await serif?.stop();
  await plain?.stop();
  await program?.stop();
});

describe('icons', () => {
  test('/favicon.ico is an icon, not the home page, and every page links it', async () => {
    const r = await fetch(`${program.origin}/favicon.ico`);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'image/x-icon');
    const bytes = new Uint8Array(await r.arrayBuffer());
    assert.deepEqual([...bytes.slice(0, 4)], [0, 0, 1, 0], 'an ICO header');
    const count = bytes[4] | (bytes[5] << 8);
    const sizes = Array.from({ length: count }, (_, i) => bytes[6 + 16 * i] || 256);
    for (const size of [16, 32, 48]) assert.ok(sizes.includes(size), `a ${size}-pixel image in ${sizes}`);
    for (const route of ['/', '/chat', '/settings', '/vault']) {
      const html = await (await fetch(`${program.origin}${route}`)).text();
      assert.match(html, /<link rel="icon" href="\/favicon.ico"/, route);
    }
  });

  test('every icon is our own drawing, visible without an emoji or symbol font', async () => {
    const set = await rawRequest(program.port, {
      path: '/ipc/identity_set_pin',
      headers: { 'X-Zembra-Bridge': program.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ pin: '2468' }),
    });
    assert.equal(set.status, 200, set.body);
    const page = await plain.context.newPage();
    await page.goto(program.url);
    await page.getByRole('heading', { name: 'ZEMBRA Vault Locked', exact: true }).waitFor();
    const seen = new Set();
    await checkIcons(page, 'the lock gate', seen);
    await typePin(page, '2468');
    await frame(page).waitFor();
    await page.getByTestId('onboarding').waitFor({ timeout: 5000 }).then(() => page.keyboard.press('Escape'), () => undefined);
    for (const route of ['/settings?tab=security', '/nas', '/secretary', '/chat']) {
      await page.goto(`${program.origin}${route}`);
      await frame(page).waitFor();
      await page.waitForTimeout(300);
      await checkIcons(page, route, seen);
    }
    // The symbols of the fault itself were among those checked.
    for (const ch of ['⚿', '⛨', '🖴', '＋']) assert.ok(seen.has(ch), `${ch} among ${[...seen].join(' ')}`);
  });
});

describe('symbols with DejaVu Serif and Noto Color Emoji only', () => {
  const ROUTES = ['/', '/chat', '/mail', '/calendar', '/whatsapp', '/contacts', '/vault', '/health', '/accounting', '/secretary', '/social', '/nas',
    ...['profile', 'team', 'mail', 'whatsapp', 'telegram', 'integrations', 'notifications', 'ai', 'security'].map((t) => `/settings?tab=${t}`)];

  test('every character shown on every page has a glyph in those fonts (measured against a missing glyph)', async () => {
    const page = await serif.context.newPage();
    await page.goto(program.url);
    await page.getByRole('heading', { name: 'ZEMBRA Vault Locked', exact: true }).waitFor();
    const missing = new Map();
    const check = async (where) => {
      for (const ch of await missingGlyphs(page)) if (!missing.has(ch)) missing.set(ch, where);
    };
    await check('the lock gate');
    await typePin(page, '2468');
    await frame(page).waitFor();
    await page.keyboard.press('Control+Space');
    await page.waitForTimeout(200);
    await check('the palette');
    await page.keyboard.press('Escape');
    for (const route of ROUTES) {
      await page.goto(`${program.origin}${route}`);
      await frame(page).waitFor();
      await page.waitForTimeout(300);
      await check(route);
    }
    assert.deepEqual([...missing].map(([ch, where]) => `${ch} (U+${ch.codePointAt(0).toString(16).toUpperCase()}) on ${where}`), []);
  });
});

// The characters of the visible text that the page's fonts cannot draw: each is drawn on a canvas in its
// element's own font and compared, pixel for pixel, with a character no font has (U+E000, drawn as the
// fallback's empty box or nothing at all).
function missingGlyphs(page) {
  return page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 48;
    canvas.height = 48;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (ch, font) => {
      ctx.clearRect(0, 0, 48, 48);
      ctx.font = `32px ${font}`;
      ctx.fillStyle = '#000';
      ctx.textBaseline = 'middle';
      ctx.fillText(ch, 4, 24);
      return ctx.getImageData(0, 0, 48, 48).data.join(',');
    };
    const out = new Set();
    const known = new Map();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.getClientRects().length === 0 || el.closest('textarea, input, [contenteditable], .ui-icon-text')) continue;
      const font = getComputedStyle(el).fontFamily;
      for (const ch of n.nodeValue) {
        const code = ch.codePointAt(0);
        if (code < 0x80 || /\s/u.test(ch) || (code >= 0xfe00 && code <= 0xfe0f) || code === 0x200d) continue;
        const key = `${font}|${ch}`;
        if (!known.has(key)) known.set(key, draw(ch, font) === draw('\uE000', font));
        if (known.get(key)) out.add(ch);
      }
    }
    return [...out];
  });
}

// Symbols that only an emoji or symbol font holds: on a page, each must be one of our drawings.
const FONT_ONLY = /[\u{1F300}-\u{1FAFF}\u26BF\u26E8\u29C9\uFF0B\u2913\u26D3\u2728\u3030]/u;

async function checkIcons(page, where, seen) {
  // No such symbol left as visible text.
  const loose = await page.evaluate((source) => {
    const re = new RegExp(source, 'u');
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!re.test(n.nodeValue) || n.parentElement.closest('.ui-icon-text, textarea, input, [contenteditable]')) continue;
      if (n.parentElement.getClientRects().length === 0) continue;
      out.push(n.nodeValue.trim());
    }
    return out;
  }, FONT_ONLY.source);
  assert.deepEqual(loose, [], `${where}: symbols drawn by a system font`);
  // Each icon's box in view holds a drawing: pixels that differ from its own background (one screenshot).
  const boxes = await page.evaluate(() =>
    [...document.querySelectorAll('.ui-icon')]
      .map((el) => ({ name: el.getAttribute('data-icon'), r: el.getBoundingClientRect() }))
      .filter(({ r }) => r.width >= 4 && r.height >= 4 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth)
      .map(({ name, r }) => ({ name, x: r.left, y: r.top, w: r.width, h: r.height })));
  const png = await page.screenshot();
  const inks = await page.evaluate(async ({ b64, boxes: list }) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const scale = img.width / innerWidth;
    return list.map((b) => {
      const { data, width, height } = ctx.getImageData(Math.round(b.x * scale), Math.round(b.y * scale), Math.max(1, Math.round(b.w * scale)), Math.max(1, Math.round(b.h * scale)));
      const bg = [data[0], data[1], data[2]];
      let n = 0;
      for (let p = 0; p < data.length; p += 4) {
        if (Math.abs(data[p] - bg[0]) + Math.abs(data[p + 1] - bg[1]) + Math.abs(data[p + 2] - bg[2]) > 60) n += 1;
      }
      return n / (width * height);
    });
  }, { b64: png.toString('base64'), boxes });
  boxes.forEach((b, i) => {
    assert.ok(inks[i] > 0.04, `${where}: icon ${b.name} is blank (${(inks[i] * 100).toFixed(1)}% drawn)`);
    seen.add(b.name);
  });
}
