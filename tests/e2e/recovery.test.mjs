// A lost vault key, recovered from the lock gate: PIN and a vault document set up, the key entry moved
// out of the credential store, a restart; the gate says why the vault cannot open, takes the recovery
// code, then the PIN, and the document is found again, all in that one run.
import assert from 'node:assert/strict';
import { mkdtempSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { frame, limit, makeVaultFolder, rawRequest, startBrowser, startProgram, typePin, unlockFreshHome } from './harness.mjs';

const PIN = '2468';

describe('vault key recovery from the gate', () => {
  let home;
  let files;
  let program;
  let browser;
  let code;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'zembra-e2e-recovery-'));
    files = makeVaultFolder('Field notes', {
      'pond.txt': `Survey of the upper pond.\n\nThe quillwort grows at its edge, where the reeds thin out and the water is shallow.\n`,
    });
    browser = await startBrowser();
  });

  after(async () => {
    await browser?.stop();
    await program?.stop();
    files?.remove();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  const start = () =>
    startProgram({ home, env: { ZEMBRA_TEST_PICK_FOLDER: files.folder, ZEMBRA_TEST_OPEN_LOG: files.log } });

  const folderRow = (page) => page.getByTestId('folder-row').filter({ hasText: 'Field notes' });
  const folderReady = (page) => folderRow(page).getByText('✓ ready');

  // The indexed folder and its one document, as the vault page lists them when it opens.
  async function findDocument(page) {
    await page.goto(`${program.origin}/vault`);
    await frame(page).waitFor();
    await folderReady(page).waitFor({ timeout: limit(120000) });
    assert.equal(await folderRow(page).locator('.vault-doc-count').textContent(), '1 doc');
    await page.waitForFunction(() => document.querySelector('[data-testid="tile-documents"] strong')?.textContent === '1');
  }

  test('set up: a PIN, a recovery code and an indexed document', async () => {
    program = await start();
    const page = await browser.context.newPage();
    await unlockFreshHome(page, program, PIN);
    const made = await rawRequest(program.port, {
      path: '/ipc/ensure_backup_escrow',
      headers: { 'X-Zembra-Bridge': program.token, 'Content-Type': 'application/json' },
    });
    assert.equal(made.status, 200, made.body);
    code = JSON.parse(made.body);
    assert.equal(code.length, 39);
    const confirmed = await rawRequest(program.port, {
      path: '/ipc/confirm_backup_recovery',
      headers: { 'X-Zembra-Bridge': program.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ lastCharacters: code.slice(-4) }),
    });
    assert.equal(confirmed.status, 200, confirmed.body);
    await page.goto(`${program.origin}/vault`);
    await frame(page).waitFor();
    await page.getByRole('button', { name: 'Add folder to Vault' }).click();
    // The page that asked for the folder stays until it has been indexed: leaving it sooner can leave before
    // the page has sent the folder to index.
    await folderReady(page).waitFor({ timeout: limit(120000) });
    await findDocument(page);
    await page.close();
    assert.equal(await program.stop(), 0);
  });

  test('the key entry gone, the gate explains, takes the recovery code and the PIN; the document is back', async () => {
    const entry = join(home, 'config', 'zembra-ai', 'vault-key.zembra-ai');
    renameSync(entry, `${entry}.moved-away`);
    program = await start();
    const page = await browser.context.newPage();
    await page.goto(program.url);
    await page.getByRole('heading', { name: 'Vault Cannot Open', exact: true }).waitFor();
    const reason = page.getByTestId('vault-failure-reason');
    assert.equal(await reason.getByTestId('failure-words').textContent(),
      'The key that opens your vault is missing on this device. Enter your recovery code to bring it back.');
    assert.match(await reason.locator('code').textContent(), /^VAULT_KEY_MISSING: /);
    assert.doesNotMatch(await page.locator('body').textContent(), /state not managed/);

    await page.getByLabel('Recovery code').fill('0000-0000-0000-0000-0000-0000-0000-0000');
    await page.getByRole('button', { name: 'Restore Vault Key' }).click();
    assert.equal(await page.getByRole('alert').getByTestId('failure-words').textContent(), 'That recovery code is not the right one. Check it for typos.');

    await page.getByLabel('Recovery code').fill(code.toLowerCase());
    await page.getByRole('button', { name: 'Restore Vault Key' }).click();
    await page.getByRole('heading', { name: 'ZEMBRA Vault Locked', exact: true }).waitFor({ timeout: limit(60000) });
    await typePin(page, PIN);
    await frame(page).waitFor();
    await findDocument(page);
    assert.doesNotMatch(await page.locator('body').textContent(), /state not managed/);
  });
});
