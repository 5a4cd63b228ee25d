// Status tells the truth, against the real program with its model registry at a closed port: every model
// pull fails, and the AI pill and the chat page say so with the program's own error text instead of
// "Starting Up — ready shortly" for ever or a pill flipping between "Unavailable" and "Downloading…".
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { frame, limit, startStack, unlockFreshHome } from './harness.mjs';

let stack;
let program;
let page;

before(async () => {
  stack = await startStack();
  ({ program, page } = stack);
});

after(async () => {
  await stack?.stop();
});

const pillLabel = () => page.getByTestId('ai-pill').getAttribute('aria-label');

describe('every model pull failing', () => {
  test('the pill shows the failure with the program\'s own text and keeps it while other pulls run and fail', async () => {
    await unlockFreshHome(page, program);
    await page.waitForFunction(() => document.querySelector('[data-testid="ai-pill"]')?.textContent?.includes('AI: Failed'), null,
      { timeout: limit(120000) });
    const label = await pillLabel();
    // The pull's own failure (from the model server), not only the watchdog's summary.
    assert.match(label, /^AI: Failed — qwen2\.5:3b: OLLAMA_PULL_ERR: /);
    // Sampled through the next pull cycle (the watchdog retries every 30 s): never a state that hides it.
    const seen = new Set();
    for (let i = 0; i < 70; i += 1) {
      seen.add((await page.getByTestId('ai-pill').textContent()).trim().replace(/^\W+/, ''));
      await page.waitForTimeout(500);
    }
    assert.deepEqual([...seen], ['AI: Failed']);
  });

  test('chat shows the failed state with that text instead of "Starting Up"', async () => {
    await frame(page).getByRole('link', { name: /Chat/ }).first().click();
    const banner = page.getByTestId('model-banner');
    await banner.waitFor();
    assert.match(await banner.textContent(), /AI engine failed: .*OLLAMA_PULL_ERR: /);
    assert.equal(await page.locator('[data-testid="welcome"] h2').textContent(), 'AI Engine Failed');
    assert.match(await page.locator('[data-testid="welcome"] p').textContent(), /OLLAMA_PULL_ERR: /);
  });
});
