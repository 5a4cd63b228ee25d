// The settings forms are laid out like the other settings tabs: each field's label above its input, the
// inputs aligned under their labels and inside the panel, no label or input over another, and the
// WhatsApp wizard's steps shown once each; checked at a wide and a narrow window (screenshots kept in
// ZEMBRA_SHOTS when set).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { frame, startStack, unlockFreshHome } from './harness.mjs';

let stack;

before(async () => {
  stack = await startStack();
});

after(async () => {
  await stack?.stop();
});

/** Label-text and control boxes of every visible field in the settings panel, and the panel's box. */
function measure() {
  const panel = document.querySelector('.settings-panel').getBoundingClientRect();
  const fields = [];
  for (const label of document.querySelectorAll('.settings-panel label')) {
    const control = label.querySelector('input:not([type="checkbox"]):not([type="radio"]), textarea, select');
    if (!control || control.getClientRects().length === 0) continue;
    // The label's text: what comes before the control inside the label (its text nodes and elements).
    const rects = [];
    for (const node of label.childNodes) {
      if (node === control || node.contains?.(control)) break;
      if (node.nodeType === Node.TEXT_NODE) {
        if (!node.nodeValue.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        rects.push(range.getBoundingClientRect());
      } else if (node.nodeType === Node.ELEMENT_NODE && node.getClientRects().length > 0) {
        rects.push(node.getBoundingClientRect());
      }
    }
    if (rects.length === 0) continue;
    const text = { left: Math.min(...rects.map((r) => r.left)), top: Math.min(...rects.map((r) => r.top)), right: Math.max(...rects.map((r) => r.right)), bottom: Math.max(...rects.map((r) => r.bottom)) };
    const c = control.getBoundingClientRect();
    fields.push({ name: label.textContent.trim().slice(0, 40), text: [text.left, text.top, text.right, text.bottom], control: [c.left, c.top, c.right, c.bottom] });
  }
  const steps = [...document.querySelectorAll('.settings-panel ol')].map((ol) => getComputedStyle(ol.querySelector('li') ?? ol).listStyleType);
  return { panel: [panel.left, panel.top, panel.right, panel.bottom], fields, steps };
}

const overlap = (a, b) => a[0] < b[2] - 0.5 && b[0] < a[2] - 0.5 && a[1] < b[3] - 0.5 && b[1] < a[3] - 0.5;

describe('settings forms', () => {
  test('Profile and WhatsApp: labels above aligned inputs, nothing overlapping, at two widths; Notifications without a number says so', async () => {
    const { program, page } = stack;
    await unlockFreshHome(page, program);
    for (const width of [1280, 860]) {
      await page.setViewportSize({ width, height: 900 });
      for (const tab of ['profile', 'whatsapp', 'notifications']) {
        await page.goto(`${program.origin}/settings?tab=${tab}`);
        await frame(page).waitFor();
        if (tab === 'notifications') {
          // No WhatsApp number is connected on a fresh home: the page says so and has no form to measure.
          await page.getByTestId('notifications-unavailable').waitFor();
          continue;
        }
        await page.locator('.settings-panel label input, .settings-panel label textarea').first().waitFor();
        await page.waitForTimeout(200);
        if (process.env.ZEMBRA_SHOTS) await page.screenshot({ path: join(process.env.ZEMBRA_SHOTS, `${tab}-${width}.png`), fullPage: true });
        const m = await page.evaluate(measure);
        const where = `${tab} at ${width} px`;
        assert.ok(m.fields.length > 0, `${where}: no fields`);
        const boxes = m.fields.flatMap((f) => [{ what: `label "${f.name}"`, box: f.text }, { what: `input "${f.name}"`, box: f.control }]);
        for (let i = 0; i < boxes.length; i += 1) {
          for (let j = i + 1; j < boxes.length; j += 1) {
            assert.ok(!overlap(boxes[i].box, boxes[j].box), `${where}: ${boxes[i].what} overlaps ${boxes[j].what}`);
          }
        }
        for (const f of m.fields) {
          assert.ok(f.control[1] >= f.text[3] - 1, `${where}: "${f.name}": the input is not below its label`);
          assert.ok(Math.abs(f.control[0] - f.text[0]) <= 2, `${where}: "${f.name}": the input is not aligned under its label`);
          assert.ok(f.control[2] <= m.panel[2] + 1, `${where}: "${f.name}": the input leaves the panel`);
        }
        for (const style of m.steps) assert.equal(style, 'none', `${where}: a numbered list shows its own numbers beside the steps`);
      }
    }
  });
});
