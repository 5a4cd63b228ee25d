// The real program, headless, in Chromium: the PIN gate the program confirms, the frame with its routes,
// and the backend reached with the secret the program hands out only after unlock.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { frame, rawRequest, startBrowser, startProgram, typePin, limit, watchText } from './harness.mjs';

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
    await typePin(page, '2468');
    await heading('Confirm PIN').waitFor();
    await typePin(page, '2468');
    await frame(page).waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('zembra_session_unlocked')), 'true');
    assert.equal((await bridge('identity_has_pin')).body, 4);
    // Nothing is set up yet: the onboarding wizard opens; Escape closes it for this window.
    await page.getByTestId('onboarding').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('onboarding').waitFor({ state: 'detached' });
  });

  test('a reload stays unlocked', async () => {
    await backendUp();
    await page.reload();
    await frame(page).waitFor();
    assert.equal(await page.locator('.pin-screen').count(), 0);
  });

  test('after a lock through the bridge, a reload with the flag still set asks for the PIN', async () => {
    assert.deepEqual(await bridge('identity_lock'), { status: 200, body: true });
    assert.equal((await bridge('get_local_secret')).status, 400);
    await page.reload();
    await heading('ZEMBRA Vault Locked').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('zembra_session_unlocked')), null);
  });

  test('a wrong PIN shows the program text without its code; the right one opens the frame', async () => {
    await typePin(page, '1111');
    const alert = page.getByRole('alert').filter({ hasText: 'Incorrect PIN. 4 attempt(s) remaining before lockout.' });
    await alert.waitFor();
    assert.doesNotMatch(await alert.textContent(), /WRONG_PIN/);
    await typePin(page, '2468');
    await frame(page).waitFor();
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

  test('Ctrl+3 opens the Mail page inside the frame; an unknown path shows 404', async () => {
    await page.getByTestId('main-area').click();
    await page.keyboard.press('Control+3');
    await page.waitForURL((u) => new URL(u).pathname === '/mail');
    await page.locator('.mail-page').waitFor();
    assert.equal(await page.locator('a[href="/mail"]').getAttribute('aria-current'), 'page');

    await page.goto(`${program.origin}/no/such/page`);
    await frame(page).waitFor();
    await page.getByTestId('not-found').filter({ hasText: 'This page could not be found.' }).waitFor();
  });

  test('home greets by the local hour and shows the storage the backend measures; its health tile opens /health in the app', async () => {
    const secret = (await bridge('get_local_secret')).body;
    const measure = async () => (await (await fetch(`http://127.0.0.1:${backendPort()}/api/system/storage`, { headers: { 'x-zembra-local': secret } })).json()).usedMb;
    const before = await measure();
    await page.goto(`${program.origin}/`);
    await frame(page).waitFor();
    const greetingText = await page.getByTestId('greeting').textContent();
    const hour = await page.evaluate(() => new Date().getHours());
    const expected = hour < 12 ? 'Good Morning.' : hour < 18 ? 'Good Afternoon.' : 'Good Evening.';
    assert.ok(greetingText.startsWith(expected), greetingText);
    const storage = page.getByTestId('storage').locator('strong');
    await page.waitForFunction(() => /MB$/.test(document.querySelector('[data-testid="storage"] strong')?.textContent ?? ''));
    const shown = Number((await storage.textContent()).replace(' MB', ''));
    const after = await measure();
    // The vault's own bytes: the database files and the vault folder of the program's data folder (the
    // database grows a little while the page loads), not the disk's usage.
    const slack = 2;
    assert.ok(shown >= Math.min(before, after) - slack && shown <= Math.max(before, after) + slack,
      `shown ${shown} MB, measured ${before} MB before and ${after} MB after`);
    const appData = join(program.home, 'data', 'com.zembra.desktop');
    const own = ['zembra.db', 'zembra.db-wal', 'zembra.db-shm'].reduce((n, f) => n + (statSync(join(appData, f), { throwIfNoEntry: false })?.size ?? 0), 0);
    assert.ok(Math.abs(shown - own / (1024 * 1024)) <= slack, `shown ${shown} MB, the database files hold ${own} bytes`);
    // Against this backend: no mail, WhatsApp not available.
    assert.equal(await page.getByTestId('conn-Mail').locator('.status-text').textContent(), 'Not Linked');
    assert.equal(await page.getByTestId('conn-WhatsApp').locator('.status-text').textContent(), 'Not available');

    const pill = await page.getByTestId('ai-pill').elementHandle();
    await page.getByTestId('health-tile').click();
    await page.waitForURL((u) => new URL(u).pathname === '/health');
    await heading('System Health').waitFor();
    assert.ok(await pill.evaluate((el) => el.isConnected), 'the frame stayed');
  });

  test('/health as a page of its own: CPU and RAM with one decimal, updating; the services of this run', async () => {
    await page.goto(`${program.origin}/health`);
    await frame(page).waitFor();
    await heading('System Health').waitFor();
    const cpu = page.getByTestId('health-CPU').locator('strong');
    const ram = page.getByTestId('health-RAM').locator('strong');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="services"] .chip').length === 5);
    const samples = new Set();
    for (let i = 0; i < 4; i += 1) {
      const c = await cpu.textContent();
      assert.match(c, /^\d+\.\d%$/);
      assert.match(await ram.textContent(), /^\d+\.\d%$/);
      samples.add(await page.evaluate(() => Array.from(document.querySelectorAll('[data-testid="cpu-chart"] .bar')).map((b) => b.title).join()));
      await page.waitForTimeout(2200);
    }
    assert.ok(samples.size > 1, 'the chart moves with each reading');
    const chips = await page.locator('[data-testid="services"] .chip').allTextContents();
    assert.ok(chips.includes('✓ Backend'), chips.join());
    assert.ok(chips.includes('✓ Database'), chips.join());
    assert.ok(chips.includes('✕ llama-server'), chips.join());
  });

  test('after a folder is indexed through the bridge, home shows the Vault row Ready and the Vault activity with its count', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'zembra-e2e-vault-'));
    try {
      writeFileSync(join(folder, 'figures.txt'), 'The quarterly figures for the north region were reviewed in March.\n');
      writeFileSync(join(folder, 'shed.md'), '# Notes\n\nThe garden shed needs a new roof before the winter comes.\n');
      const indexed = await bridge('vault_index_folder', { path: folder });
      assert.equal(indexed.status, 200, JSON.stringify(indexed.body));
      await page.goto(`${program.origin}/`);
      await frame(page).waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid="conn-Vault"] .status-text')?.textContent === 'Ready');
      const activity = await page.getByTestId('activity').allTextContents();
      assert.ok(activity.some((t) => t.includes('Vault') && t.includes('2 documents indexed and searchable')), activity.join(' | '));
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test('the lock button locks the program and the window', async () => {
    await page.getByRole('button', { name: 'Lock ZEMBRA' }).click();
    await heading('ZEMBRA Vault Locked').waitFor();
    assert.equal((await bridge('get_local_secret')).status, 400);
    await typePin(page, '2468');
    await frame(page).waitFor();
  });
});

describe('settings', () => {
  test('"?tab=system" opens AI & Models; the registry shows the program readiness', async () => {
    await page.goto(`${program.origin}/settings?tab=system`);
    await frame(page).waitFor();
    assert.equal(await page.locator('[role="tab"][aria-selected="true"]').textContent(), '▣ AI & Models ›');
    await page.getByRole('button', { name: 'Model Registry' }).click();
    const ready = await bridge('check_system_readiness');
    assert.equal(ready.status, 200, JSON.stringify(ready.body));
    const tier = ready.body.gpu_tier;
    const shownTier = tier.slice(0, 1).toUpperCase() + tier.slice(1).toLowerCase();
    await page.getByTestId('tile-Inference Profile').filter({ hasText: shownTier }).waitFor();
    const storage = await page.getByTestId('tile-Free Storage').locator('strong').textContent();
    assert.match(storage, /\d+\.\d\d (B|KB|MB|GB|TB)$/);
  });

  test('a saved cloud key comes back as a mask only', async () => {
    await page.getByRole('button', { name: 'Engine & Keys' }).click();
    const key = 'sk-ant-e2e-secret-0123456789wxyz';
    await page.getByLabel('Anthropic (Claude) API key').fill(key);
    await page.getByTestId('key-anthropic').getByRole('button', { name: 'Save' }).click();
    await page.getByTestId('engine-feedback').filter({ hasText: 'Anthropic key saved.' }).waitFor();
    await page.getByTestId('key-anthropic').filter({ hasText: 'Configured — sk-ant-…wxyz' }).waitFor();
    assert.equal(await page.getByLabel('Anthropic (Claude) API key').inputValue(), '');
    const secret = (await bridge('get_local_secret')).body;
    const config = await (await fetch(`http://127.0.0.1:${backendPort()}/api/system/ai-config`, { headers: { 'x-zembra-local': secret } })).text();
    assert.ok(!config.includes('secret-0123'), config);
  });

  test('a PIN changed on the Security tab is the one the gate takes after a lock', async () => {
    await page.goto(`${program.origin}/settings?tab=security`);
    await frame(page).waitFor();
    await page.getByRole('button', { name: 'Change PIN' }).click();
    await page.getByLabel('Current PIN').fill('2468');
    await page.getByLabel('New PIN (4–6 digits)').fill('13579');
    await page.getByLabel('Confirm New PIN').fill('13579');
    const changed = await watchText(page, 'PIN changed successfully.');
    await page.getByRole('button', { name: 'Save New PIN' }).click();
    await changed();
    await page.getByRole('button', { name: 'Lock ZEMBRA' }).click();
    await heading('ZEMBRA Vault Locked').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.pin-box').length > 0);
    assert.equal(await page.locator('.pin-box').count(), 5);
    await typePin(page, '13579');
    await frame(page).waitFor();
  });

  test('a recovery code is shown once, hidden after its last four characters, and the backups turn encrypted', async () => {
    await page.goto(`${program.origin}/settings?tab=security#backup`);
    await frame(page).waitFor();
    const block = page.getByTestId('backup-block');
    // A code shown and the page left before it was typed back: recovery is not set up, here nor at home.
    await block.getByRole('button', { name: 'Set up recovery code' }).click();
    await block.getByTestId('new-code').waitFor();
    await page.goto(`${program.origin}/`);
    await frame(page).waitFor();
    await page.getByTestId('backup-reminder').getByText("ZEMBRA isn't backing up your data yet.", { exact: false }).waitFor();
    assert.equal((await bridge('backup_recovery_status')).body, false);
    await page.goto(`${program.origin}/settings?tab=security#backup`);
    await frame(page).waitFor();
    await block.getByRole('button', { name: 'Set up recovery code' }).waitFor();
    assert.ok(!(await block.textContent()).includes('Recovery is set up'));

    await block.getByRole('button', { name: 'Set up recovery code' }).click();
    const code = (await block.getByTestId('new-code').locator('code').textContent()).trim();
    assert.match(code, /^([0-9A-Z]{4}-){7}[0-9A-Z]{4}$/);
    await block.getByLabel('Last 4 characters').fill(code.slice(-4).toLowerCase());
    await block.getByRole('button', { name: "I've saved my recovery code" }).click();
    await block.getByTestId('new-code').waitFor({ state: 'detached' });
    assert.ok(!(await block.textContent()).includes(code));
    await block.getByText('Nightly backups are encrypted, including photos and attachments.').waitFor();
    await block.getByText('Recovery is set up.', { exact: false }).waitFor();
    assert.equal((await bridge('backup_recovery_status')).body, true);
  });

  test('"Create local backup" shows "Saved: " and the archive name', async () => {
    const block = page.getByTestId('backup-block');
    await block.getByRole('button', { name: 'Create local backup' }).click();
    await block.getByTestId('backup-result').waitFor({ timeout: limit(120000) });
    const text = await block.getByTestId('backup-result').textContent();
    assert.match(text, /^Saved: \S+/);
  });
});
