// Pages inside the frame, in Chromium against the real program: in-app links choose the settings tab they
// name while Settings is open, one page's styles never reach another, and the wizard's close button leaves
// its progress segments visible.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { frame, startStack, unlockFreshHome } from './harness.mjs';

let stack;
let program;
let page;

before(async () => {
  stack = await startStack();
  ({ program, page } = stack);
  await unlockFreshHome(page, program);
});

after(async () => {
  await stack?.stop();
});

const nav = () => frame(page);
const selectedTab = () => page.locator('[role="tab"][aria-selected="true"]').textContent();

describe('settings tabs follow in-app links', () => {
  test('the sidebar\'s "Google Workspace" selects Integrations while another tab is shown; again after a tab chosen by hand', async () => {
    await nav().getByRole('link', { name: /Settings/ }).click();
    await page.getByRole('tab', { name: /Security/ }).click();
    assert.match(await selectedTab(), /Security/);
    await nav().getByRole('link', { name: /Google Workspace/ }).click();
    await page.waitForFunction(() => /Integrations/.test(document.querySelector('[role="tab"][aria-selected="true"]')?.textContent ?? ''));
    await page.getByRole('tab', { name: /Telegram/ }).click();
    await nav().getByRole('link', { name: /Google Workspace/ }).click();
    await page.waitForFunction(() => /Integrations/.test(document.querySelector('[role="tab"][aria-selected="true"]')?.textContent ?? ''));
  });

  test('the wizard\'s "Open Mail Settings" selects Mail on the open Settings page', async () => {
    await page.getByRole('tab', { name: /Security/ }).click();
    await page.getByRole('button', { name: /Re-run Setup Wizard/ }).click();
    const wizard = page.getByTestId('onboarding');
    await wizard.getByRole('button', { name: 'Next' }).click();
    await wizard.getByRole('link', { name: 'Open Mail Settings' }).click();
    await wizard.waitFor({ state: 'detached' });
    await page.waitForFunction(() => /Mail/.test(document.querySelector('[role="tab"][aria-selected="true"]')?.textContent ?? ''));
  });
});

describe('page styles stay on their page', () => {
  // The computed look of a home banner: what a rule of another page would change.
  const bannerLook = () => page.getByTestId('setup-banner').evaluate((el) => {
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    return { fontSize: s.fontSize, padding: s.padding, display: s.display, justify: s.justifyContent, height: Math.round(r.height) };
  });

  test('the home setup banner looks the same after a visit to Chat; the chat warm-up text is not pushed aside', async () => {
    await nav().getByRole('link', { name: /Dashboard/ }).click();
    await page.getByTestId('setup-banner').waitFor();
    const before = await bannerLook();
    await nav().getByRole('link', { name: /^.?\s*Chat/ }).click();
    const warm = page.getByTestId('model-banner');
    await warm.waitFor();
    // The warm-up banner: its text starts at its left edge, not spread across the row by the home rule.
    const chat = await warm.evaluate((el) => ({ justify: getComputedStyle(el).justifyContent, fontSize: getComputedStyle(el).fontSize }));
    assert.notEqual(chat.justify, 'space-between');
    assert.equal(chat.fontSize, '12px');
    await nav().getByRole('link', { name: /Dashboard/ }).click();
    await page.getByTestId('setup-banner').waitFor();
    assert.deepEqual(await bannerLook(), before);
    assert.notEqual(before.fontSize, '12px');
  });
});

describe('onboarding wizard', () => {
  test('every progress segment is visible: the close button covers none of them', async () => {
    await nav().getByRole('link', { name: /Settings/ }).click();
    await page.getByRole('button', { name: /Re-run Setup Wizard/ }).click();
    const wizard = page.getByTestId('onboarding');
    await wizard.waitFor();
    const report = await wizard.evaluate((root) => {
      const close = root.querySelector('button.close').getBoundingClientRect();
      return [...root.querySelectorAll('.wizard-progress .seg')].map((seg, i) => {
        const r = seg.getBoundingClientRect();
        const overlaps = r.left < close.right && r.right > close.left && r.top < close.bottom && r.bottom > close.top;
        // What a user sees at the segment's two ends and its middle.
        const seen = [r.left + 1, (r.left + r.right) / 2, r.right - 1].every((x) => document.elementFromPoint(x, (r.top + r.bottom) / 2) === seg);
        return { segment: i + 1, overlaps, seen };
      });
    });
    assert.ok(report.length >= 7, JSON.stringify(report));
    assert.deepEqual(report.filter((s) => s.overlaps || !s.seen), []);
    await page.keyboard.press('Escape');
    await wizard.waitFor({ state: 'detached' });
  });
});
