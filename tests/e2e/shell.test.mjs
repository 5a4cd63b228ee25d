// The real program, headless, in Chromium: the PIN gate the program confirms, the frame with its routes,
// and the backend reached with the secret the program hands out only after unlock.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { rawRequest, startBrowser, startProgram } from './harness.mjs';

let program;
let browser;
let page;

before(async () => {
  program = await startProgram();
  browser = await startBrowser();
  page = await browser.context.newPage();
});

after(async () => {
  await browser?.stop();
  await program?.stop();
});

const backendPort = () => program.backendPort ?? 4003;

async function bridge(command, args = {}) {
  const r = await rawRequest(program.port, {
    path: `/ipc/${encodeURIComponent(command)}`,
    headers: { 'X-Zembra-Bridge': program.token, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  return { status: r.status, body: JSON.parse(r.body) };
}

async function typePin(pin) {
  await page.locator('.pin-input').pressSequentially(pin);
  await page.keyboard.press('Enter');
}

const frame = () => page.getByRole('navigation', { name: 'User Console Navigation' });
const heading = (text) => page.getByRole('heading', { name: text, exact: true });

// Waits until the service answers with the secret (the program starts it in the background).
async function backendUp() {
  const secret = await bridge('get_local_secret');
  assert.equal(secret.status, 200, JSON.stringify(secret.body));
  for (let i = 0; i < 300; i += 1) {
    try {
      const r = await fetch(`http://127.0.0.1:${backendPort()}/status`, { headers: { 'x-zembra-local': secret.body } });
      if (r.status === 200) return;
    } catch {
      // not up yet
    }
    await new Promise((ok) => setTimeout(ok, 100));
  }
  assert.fail('the backend service did not come up');
}

describe('lock gate and frame', () => {
  test('a fresh home asks for a new PIN, takes the confirmation and shows the frame', async () => {
    await page.goto(program.url);
    await heading('Create Vault PIN').waitFor();
    await typePin('2468');
    await heading('Confirm PIN').waitFor();
    await typePin('2468');
    await frame().waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('zembra_session_unlocked')), 'true');
    assert.equal((await bridge('identity_has_pin')).body, 4);
  });

  test('a reload stays unlocked', async () => {
    await backendUp();
    await page.reload();
    await frame().waitFor();
    assert.equal(await page.locator('.pin-screen').count(), 0);
  });

  test('after a lock through the bridge, a reload with the flag still set asks for the PIN', async () => {
    assert.deepEqual(await bridge('identity_lock'), { status: 200, body: true });
    assert.equal((await bridge('get_local_secret')).status, 400);
    await page.reload();
    await heading('ZEMBRA Vault Locked').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('zembra_session_unlocked')), null);
  });

  test('a wrong PIN shows the program text; the right one opens the frame', async () => {
    await typePin('1111');
    await page.getByRole('alert').filter({ hasText: 'WRONG_PIN: Incorrect PIN. 4 attempt(s) remaining before lockout.' }).waitFor();
    await typePin('2468');
    await frame().waitFor();
  });

  test('after unlock the AI pill reached the backend with the secret; no setup overlay once it answered', async () => {
    const pill = page.getByTestId('ai-pill');
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid="ai-pill"]');
      return el && !el.textContent.includes('Checking');
    });
    assert.notEqual(await pill.getAttribute('title'), 'Backend unreachable', await pill.textContent());
    await page.waitForTimeout(2500);
    assert.equal(await page.getByTestId('setup-overlay').count(), 0);
  });

  test('Ctrl+3 opens the Mail placeholder inside the frame; an unknown path shows 404', async () => {
    await page.getByTestId('main-area').click();
    await page.keyboard.press('Control+3');
    await page.waitForURL((u) => new URL(u).pathname === '/mail');
    await page.getByTestId('placeholder').filter({ hasText: 'Not available in this version yet.' }).waitFor();
    assert.match(await page.getByTestId('placeholder').textContent(), /^Mail/);
    assert.equal(await page.locator('a[href="/mail"]').getAttribute('aria-current'), 'page');

    await page.goto(`${program.origin}/no/such/page`);
    await frame().waitFor();
    await page.getByTestId('not-found').filter({ hasText: 'This page could not be found.' }).waitFor();
  });

  test('a route loaded as a page of its own restarts the UI and opens from the session', async () => {
    await page.goto(`${program.origin}/health`);
    await frame().waitFor();
    assert.match(await page.getByTestId('placeholder').textContent(), /^Health/);
  });

  test('the lock button locks the program and the window', async () => {
    await page.getByRole('button', { name: 'Lock ZEMBRA' }).click();
    await heading('ZEMBRA Vault Locked').waitFor();
    assert.equal((await bridge('get_local_secret')).status, 400);
    await typePin('2468');
    await frame().waitFor();
  });
});
