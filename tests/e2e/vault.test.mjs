// The vault page against the real program (no fake bridge): a generated folder added through the picker
// setting, its indexing progress and failed file, the statistics, a search for a rare word with the word
// marked, opening the hit and "/vault?file=" through the open recorder, the Drive card against the real
// backend, and the folder's removal.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { frame, makeVaultFolder, openedTargets, startStack, unlockFreshHome, limit } from './harness.mjs';

const RARE = 'quixotrelline';

/** A one-page PDF whose text layer holds `text` (Helvetica, no compression). */
function pdfWithText(text) {
  const stream = Buffer.from(`BT /F1 18 Tf 72 700 Td (${text}) Tj ET`);
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out);
}

describe('vault page', () => {
  let stack;
  let program;
  let page;
  let files;
  let folder;
  let log;

  before(async () => {
    files = makeVaultFolder('Research', {
      'notes.txt': 'Meeting notes about the quarterly budget and the hiring plan.\n',
      'guide.md': '# Onboarding guide\n\nHow new colleagues set up their laptops.\n',
      'report.pdf': pdfWithText(`The ${RARE} clause governs every renewal.`),
      'broken.pdf': Buffer.from('this is not a PDF at all, only bytes that claim to be one'),
    });
    ({ folder, log } = files);
    stack = await startStack({ env: { ZEMBRA_TEST_PICK_FOLDER: folder, ZEMBRA_TEST_OPEN_LOG: log } });
    ({ program, page } = stack);
    // Every shown progress panel is recorded from inside the page, so a fast run cannot hide it.
    await page.addInitScript(() => {
      window.progressSeen = [];
      const watch = () =>
        new MutationObserver(() => {
          const panel = document.querySelector('[data-testid="vault-progress"]');
          if (panel && window.progressSeen.at(-1) !== panel.textContent) window.progressSeen.push(panel.textContent);
        }).observe(document.documentElement, { subtree: true, childList: true, characterData: true });
      if (document.documentElement) watch();
      else document.addEventListener('DOMContentLoaded', watch);
    });
  });

  after(async () => {
    await stack?.stop();
    files?.remove();
  });

  const tile = (name) => page.getByTestId(`tile-${name}`).locator('strong');

  test('a fresh vault: empty state, zero figures, the Drive card not connected', async () => {
    await unlockFreshHome(page, program);
    await page.goto(`${program.origin}/vault`);
    await frame(page).waitFor();
    await page.getByRole('heading', { name: 'Knowledge Vault', exact: true }).first().waitFor();
    await page.getByTestId('vault-empty').waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid="tile-size"] strong')?.textContent === '0 B');
    assert.equal(await tile('documents').textContent(), '0');
    const driveLine = page.getByTestId('drive-line');
    // The backend starts in the background: until it answers, the card offers " Retry" (the page refresh).
    for (let i = 0; i < 120; i += 1) {
      const line = await driveLine.textContent();
      if (line === 'Index Drive documents locally for private semantic search.') break;
      if (line?.startsWith('Connection status unavailable')) await page.getByRole('button', { name: 'Retry' }).click();
      await new Promise((ok) => setTimeout(ok, 500));
    }
    assert.equal(await driveLine.textContent(), 'Index Drive documents locally for private semantic search.');
    await page.getByRole('button', { name: 'Connect Drive' }).click();
    await page.getByTestId('drive-message').waitFor();
    assert.equal(await page.getByTestId('drive-message').textContent(),
      'Connection failed: Google sign-in is not available in this build of ZEMBRA (no Google OAuth client is configured).');
  });

  test('adding the folder: progress seen, the row ready with its count, figures, the unreadable file named', async () => {
    await page.getByRole('button', { name: 'Add folder to Vault' }).click();
    const row = page.getByTestId('folder-row').filter({ hasText: 'Research' });
    await row.getByText('✓ ready').waitFor({ timeout: limit(120000) });
    assert.equal(await row.locator('.vault-doc-count').textContent(), '3 docs');
    assert.equal(await row.locator('.vault-path').textContent(), folder);
    const seen = await page.evaluate(() => window.progressSeen);
    assert.ok(seen.length >= 1, 'the progress panel was never shown');
    assert.ok(seen.every((t) => t.startsWith('Indexing Research')), JSON.stringify(seen));
    await page.getByTestId('vault-progress').waitFor({ state: 'detached' });
    assert.equal(await tile('documents').textContent(), '3');
    assert.notEqual(await tile('chunks').textContent(), '0');
    assert.notEqual(await tile('size').textContent(), '0 B');
    const failed = page.getByTestId('failed-files');
    await failed.waitFor();
    const text = await failed.textContent();
    assert.match(text, /1 file could not be indexed/);
    assert.match(text, /broken\.pdf — /);
  });

  test('typing the rare word shows its hit with the word marked; its open button reaches the open recorder', async () => {
    await page.getByRole('searchbox', { name: 'Search your knowledge vault' }).fill(RARE);
    const hit = page.getByTestId('vault-hit').filter({ hasText: 'report.pdf' });
    await hit.waitFor({ timeout: limit(60000) });
    assert.deepEqual(await hit.locator('mark').allTextContents(), [RARE]);
    assert.equal(await hit.locator('.vault-path').textContent(), join(folder, 'report.pdf'));
    await hit.getByRole('button', { name: 'Open file' }).click();
    assert.deepEqual(await openedTargets(log, 1), [join(folder, 'report.pdf')]);
  });

  test('"/vault?file=" opens that file once and drops the parameter', async () => {
    await page.goto(`${program.origin}/vault?file=${encodeURIComponent(join(folder, 'notes.txt'))}`);
    await frame(page).waitFor();
    assert.deepEqual(await openedTargets(log, 2), [join(folder, 'report.pdf'), join(folder, 'notes.txt')]);
    await page.waitForFunction(() => location.search === '');
    assert.equal(new URL(page.url()).pathname, '/vault');
    // A file outside every vault folder is refused by the program: the recorder gets nothing more.
    await page.goto(`${program.origin}/vault?file=${encodeURIComponent(log)}`);
    await page.getByTestId('folder-row').first().waitFor();
    await new Promise((ok) => setTimeout(ok, 500));
    assert.equal(readFileSync(log, 'utf8').split('\n').filter(Boolean).length, 2);
  });

  test('removing the folder through the inline confirmation empties the list and the figures', async () => {
    const row = page.getByTestId('folder-row').filter({ hasText: 'Research' });
    await row.getByRole('button', { name: 'Remove Research from vault' }).click();
    await page.getByText('Indexed documents will be soft-deleted. Source files on disk are not affected.').waitFor();
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await page.getByTestId('vault-empty').waitFor();
    assert.equal(await page.getByTestId('folder-row').count(), 0);
    await page.waitForFunction(() => document.querySelector('[data-testid="tile-documents"] strong')?.textContent === '0');
    assert.equal(await tile('size').textContent(), '0 B');
  });
});

// Offline, before the embedding model has arrived: the model folder is empty and the model hub is a closed
// port. The folder still indexes, and the search answers from the keyword index with one line saying so.
describe('vault page without an embedding model', () => {
  let stack;
  let files;
  let emptyModels;

  before(async () => {
    files = makeVaultFolder('Offline', { 'reservoir.txt': 'The Brightwater reservoir report lists every inspection.\n' });
    emptyModels = mkdtempSync(join(tmpdir(), 'zembra-no-model-'));
    stack = await startStack({ env: { ZEMBRA_TEST_PICK_FOLDER: files.folder, ZEMBRA_TEST_OPEN_LOG: files.log, ZEMBRA_MODEL_DIR: emptyModels } });
  });

  after(async () => {
    await stack?.stop();
    files?.remove();
    rmSync(emptyModels, { recursive: true, force: true });
  });

  test('a keyword hit is shown with "Keyword search only", not "No results"', async () => {
    const { program, page } = stack;
    await unlockFreshHome(page, program);
    await page.goto(`${program.origin}/vault`);
    await frame(page).waitFor();
    await page.getByRole('button', { name: 'Add folder to Vault' }).click();
    await page.getByTestId('folder-row').filter({ hasText: 'Offline' }).getByText('✓ ready').waitFor({ timeout: limit(120000) });
    await page.getByRole('searchbox', { name: 'Search your knowledge vault' }).fill('Brightwater');
    const hit = page.getByTestId('vault-hit').filter({ hasText: 'reservoir.txt' });
    await hit.waitFor({ timeout: limit(60000) });
    assert.equal(await page.getByTestId('vault-keyword-only').textContent(), 'Keyword search only: the embedding model is not available yet');
    assert.equal(await page.getByTestId('vault-no-results').count(), 0);
    assert.equal(await page.getByTestId('vault-search-error').count(), 0);
  });
});
