// Icons: the program serves its favicon, and the UI's emoji icons are drawn with a colour emoji font.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { rawRequest, startBrowser, startProgram } from './harness.mjs';

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await startBrowser();
});

after(async () => {
  await browser?.stop();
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

  test('the lock gate draws its padlock in colour', async () => {
    const set = await rawRequest(program.port, {
      path: '/ipc/identity_set_pin',
      headers: { 'X-Zembra-Bridge': program.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ pin: '2468' }),
    });
    assert.equal(set.status, 200, set.body);
    const page = await browser.context.newPage();
    await page.goto(program.url);
    await page.getByRole('heading', { name: 'ZEMBRA Vault Locked', exact: true }).waitFor();
    // A colour emoji font draws the padlock with saturated pixels; without one it is a grey or white box.
    const coloured = await page.evaluate(async () => {
      await document.fonts.ready;
      const glyph = document.querySelector('.pin-icon').textContent;
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 64;
      const ctx = canvas.getContext('2d');
      ctx.font = `48px ${getComputedStyle(document.querySelector('.pin-icon')).fontFamily}`;
      ctx.textBaseline = 'top';
      ctx.fillStyle = '#ffffff';
      ctx.fillText(glyph, 4, 4);
      const { data } = ctx.getImageData(0, 0, 64, 64);
      let n = 0;
      for (let i = 0; i < data.length; i += 4) {
        const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
        if (a > 128 && Math.max(r, g, b) - Math.min(r, g, b) > 60) n += 1;
      }
      return n;
    });
    assert.ok(coloured > 50, `the padlock has ${coloured} coloured pixels`);
  });
});
