// A new user's first journey, through the UI only: a fresh home gets its PIN, a folder goes into the
// vault through the picker, indexing and embedding finish, the rare word is found on the vault page, a
// question about the folder is answered in the chat by the real llama-server with the tiny model and cites
// the file, the citation opens it (open recorder), and after a reload the conversation is listed and
// reopens with its citation. The folder picker and the open operation are the only stand-ins (test
// settings for the native dialog and the system's default handler).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  frame, makeVaultFolder, openedTargets, startStack, startTinyLlamaServer, unlockFreshHome, waitForComposer, watchStreaming, limit,
} from './harness.mjs';

const RARE = 'zorvendaline';
const SENTENCE = `The harbour keeper relights the ${RARE} beacon on Marrow Point every ninth of November.`;
const QUESTION = `Who relights the ${RARE} beacon on Marrow Point?`;

describe('a new user indexes a folder and asks about it', () => {
  let stack;
  let program;
  let page;
  let files;
  let folder;
  let log;

  before(async () => {
    files = makeVaultFolder('Harbour', {
      'shopping.txt': 'Apples, bread, cheese and coffee for the weekend.\n',
      'setup.md': '# Laptop set-up\n\nHow new colleagues install their printers and mail.\n',
      'beacon.md': `# Who relights the beacon\n\n${SENTENCE}\n\nGulls nest on the old pier.\n`,
    });
    ({ folder, log } = files);
    stack = await startStack({ llama: startTinyLlamaServer, env: { ZEMBRA_TEST_PICK_FOLDER: folder, ZEMBRA_TEST_OPEN_LOG: log } });
    ({ program, page } = stack);
  });

  after(async () => {
    await stack?.stop();
    files?.remove();
  });

  test('fresh home: the PIN is created and confirmed, the frame shows', async () => {
    await unlockFreshHome(page, program);
  });

  test('vault page: the folder added through the picker is ready and fully embedded', async () => {
    await frame(page).getByRole('link', { name: /Vault/ }).first().click();
    await page.getByRole('heading', { name: 'Knowledge Vault', exact: true }).first().waitFor();
    await page.getByTestId('vault-empty').waitFor();
    await page.getByRole('button', { name: 'Add folder to Vault' }).click();
    const row = page.getByTestId('folder-row').filter({ hasText: 'Harbour' });
    await row.getByText('✓ ready').waitFor({ timeout: limit(120000) });
    assert.equal(await row.locator('.vault-doc-count').textContent(), '3 docs');
    // The page reads its figures when it opens and after an indexing run; the embedding tasks finish later,
    // so the user comes back to the page until the tile shows everything embedded.
    const embedded = page.getByTestId('tile-embedded').locator('strong');
    for (let i = 0; i < 60 && (await embedded.textContent()) !== '100%'; i += 1) {
      await page.waitForTimeout(1000);
      await page.reload();
      await page.getByTestId('folder-row').first().waitFor();
    }
    assert.equal(await embedded.textContent(), '100%');
    assert.equal(await page.getByTestId('tile-documents').locator('strong').textContent(), '3');
  });

  // The search is hybrid: with the tiny embedding model other chunks come within the vector branch's
  // distance bound too, so the rare word's file must lead the ranked hits and be the only one marked.
  test('vault page: the rare word finds its file first, with the word marked', async () => {
    await page.getByRole('searchbox', { name: 'Search your knowledge vault' }).fill(RARE);
    const hits = page.getByTestId('vault-hit');
    await hits.first().waitFor({ timeout: limit(30000) });
    assert.equal(await hits.first().locator('.vault-hit-name').textContent(), 'beacon.md');
    assert.deepEqual(await hits.locator('mark').allTextContents(), [RARE]);
    assert.equal(await hits.first().locator('.vault-path').textContent(), join(folder, 'beacon.md'));
  });

  test('chat: the question is answered by the model, streamed, and cites the file', async () => {
    await frame(page).getByRole('link', { name: /Chat/ }).first().click();
    await waitForComposer(page);
    await watchStreaming(page);
    await page.locator('.composer-input').fill(QUESTION);
    await page.keyboard.press('Enter');
    const answer = page.locator('[data-role="assistant"]').filter({ has: page.locator('.bubble:not(.streaming)') });
    await answer.waitFor({ timeout: limit(120000) });
    assert.ok((await answer.locator('.bubble').textContent()).trim().length > 0);
    assert.ok((await page.evaluate(() => window.streamed)).length >= 1, 'no streamed text was shown before the answer');
    // Every source is a file of the vault folder (a local file: its name, and "Open: " with its path).
    const titles = await answer.getByTestId('sources').getByRole('button').evaluateAll((bs) => bs.map((b) => b.title));
    assert.ok(titles.length >= 1 && titles.every((t) => t.startsWith(`Open: ${folder}/`)), JSON.stringify(titles));
    const source = answer.getByTestId('sources').getByRole('button', { name: 'beacon.md' }).first();
    await source.waitFor();
    assert.equal(await source.getAttribute('title'), `Open: ${join(folder, 'beacon.md')}`);
  });

  test('the citation opens the file through the system handler', async () => {
    const answer = page.locator('[data-role="assistant"]');
    await answer.getByTestId('sources').getByRole('button', { name: 'beacon.md' }).first().click();
    assert.deepEqual(await openedTargets(log, 1), [join(folder, 'beacon.md')]);
  });

  test('after a reload the conversation is listed and reopens with its citation', async () => {
    await page.reload();
    await frame(page).waitFor();
    const row = page.getByTestId('conversation').filter({ hasText: QUESTION });
    await row.click();
    await page.locator('[data-testid="message"]').nth(1).waitFor();
    assert.equal((await page.locator('[data-role="user"] .bubble').textContent()).trim(), QUESTION);
    const source = page.locator('[data-role="assistant"]').getByTestId('sources').getByRole('button', { name: 'beacon.md' }).first();
    await source.waitFor();
    await source.click();
    assert.deepEqual(await openedTargets(log, 2), [join(folder, 'beacon.md'), join(folder, 'beacon.md')]);
  });
});
