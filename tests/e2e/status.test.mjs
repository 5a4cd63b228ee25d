// Status tells the truth, against the real program with its model registry at a closed port: every model
// pull fails, and the AI pill, onboarding, the chat page and the AI settings say why in words (the
// program's own error text behind "details") instead of "Starting Up — ready shortly" for ever, a pill
// flipping between "Unavailable" and "Downloading…", install advice, or "embeddings active".
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { frame, limit, startStack, unlockFreshHome } from './harness.mjs';

let stack;
let program;
let page;
const dialogs = [];

before(async () => {
  stack = await startStack();
  ({ program, page } = stack);
});

after(async () => {
  await stack?.stop();
});

const pillLabel = () => page.getByTestId('ai-pill').getAttribute('aria-label');

const OFFLINE = 'No internet connection: the model could not be downloaded.';

describe('every model pull failing (the registry cannot be reached, as on a machine offline)', () => {
  test('the pill shows the cause in words and keeps it while other pulls run and fail', async () => {
    // Errors belong in the page: a browser dialog fails the test.
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await unlockFreshHome(page, program);
    await page.waitForFunction(() => document.querySelector('[data-testid="ai-pill"]')?.textContent?.includes('AI: Failed'), null,
      { timeout: limit(120000) });
    assert.equal(await pillLabel(), `AI: Failed — ${OFFLINE}`);
    // Sampled through the next pull cycle (the watchdog retries every 30 s): never a state that hides it.
    const seen = new Set();
    for (let i = 0; i < 70; i += 1) {
      seen.add((await page.getByTestId('ai-pill').textContent()).trim().replace(/^\W+/, ''));
      await page.waitForTimeout(500);
    }
    assert.deepEqual([...seen], ['AI: Failed']);
  });

  test('onboarding\'s AI step says the machine is offline instead of advising an install', async () => {
    await page.evaluate(() => globalThis.dispatchEvent(new Event('zembra-open-onboarding')));
    const wizard = page.getByTestId('onboarding');
    await wizard.waitFor();
    for (let i = 0; i < 4; i += 1) await wizard.locator('footer button.primary').click();
    await page.getByRole('heading', { name: /Configure AI/ }).waitFor();
    const text = await wizard.locator('.wizard > p').first().textContent();
    assert.match(text, /^No internet connection: the local AI model could not be downloaded\./);
    assert.doesNotMatch(text, /Install Ollama/);
    await page.keyboard.press('Escape');
    await wizard.waitFor({ state: 'detached' });
  });

  test('chat shows the cause in words, the program\'s text behind "details"', async () => {
    await frame(page).getByRole('link', { name: /Chat/ }).first().click();
    const banner = page.getByTestId('model-banner');
    await banner.waitFor();
    assert.equal(await banner.getByTestId('failure-words').textContent(), OFFLINE);
    assert.equal(await page.locator('[data-testid="welcome"] h2').textContent(), 'AI Model Not Available');
    const details = page.locator('[data-testid="welcome"] [data-testid="failure-details"]');
    assert.equal(await details.locator('code').isVisible(), false);
    await details.locator('summary').click();
    assert.match(await details.locator('code').textContent(), /qwen2\.5:3b: OLLAMA_PULL_ERR: pull model manifest: /);
  });

  test('the AI settings say what the model server holds, and a failed download is told in the page', async () => {
    await page.goto(`${program.origin}/settings?tab=ai`);
    await frame(page).waitFor();
    await page.getByRole('heading', { name: 'AI Engine' }).waitFor();
    const line = page.getByTestId('server-line');
    await line.waitFor({ timeout: limit(15000) });
    const text = await line.textContent();
    assert.match(text, /no model is downloaded yet, so chat and embeddings are not active/);
    assert.doesNotMatch(text, /embeddings active/);

    await page.getByRole('button', { name: 'Model Registry' }).click();
    await page.getByRole('button', { name: /Download Bootstrap Model/ }).click();
    const error = page.getByTestId('registry-error');
    await error.waitFor({ timeout: limit(60000) });
    // The watchdog's own retry may hold the pull lock: then the page says so, in the program's words.
    assert.match(await error.getByTestId('failure-words').textContent(), /^Download failed: (No internet connection: the model could not be downloaded|A model pull is already in progress\. Please wait)\.$/);
    assert.deepEqual(dialogs, []);
  });
});
