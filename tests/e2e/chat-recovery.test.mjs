// Reopening the chat page during an answer, against the real program and a scripted llama-server stand-in
// that holds an answer after its first piece until the test lets it go: the finished answer is shown on
// return and stored once, the page is free for the next question, and Stop pressed while the token
// listener is being registered keeps the question from going out.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { frame, invokeCommand, limit, startScriptedLlama, startStack, unlockFreshHome, waitForComposer } from './harness.mjs';

const ANSWERS = [
  ['first question', 'Answer one.'],
  ['second question', 'Answer two, finished while the page was away.'],
  ['third question', 'Answer three.'],
  ['fifth question', 'Answer five.'],
];
// The question a request is about: its last message (earlier turns ride along in the history).
const asked = (body) => JSON.stringify(body?.messages?.at(-1)?.content ?? '');
const answerTo = (body) => ANSWERS.find(([q]) => asked(body).includes(q))?.[1] ?? 'Some other answer.';

let stack;
let program;
let page;
// The answer to the second question waits after its first piece until `letGo` is called.
let letGo;
const held = new Promise((ok) => { letGo = ok; });

before(async () => {
  const afterFirstPiece = (body) => (asked(body).includes('second question') ? held : undefined);
  stack = await startStack({ llama: () => startScriptedLlama(answerTo, { afterFirstPiece }) });
  ({ program, page } = stack);
});

after(async () => {
  letGo();
  await stack?.stop();
});

const bridge = (command, args) => invokeCommand(program, command, args);

async function openChat() {
  await page.goto(`${program.origin}/chat`);
  await frame(page).waitFor();
  await waitForComposer(page);
}

async function ask(text) {
  await page.locator('.composer-input').fill(text);
  await page.keyboard.press('Enter');
}

const finished = (text) => page.locator('[data-role="assistant"] .bubble:not(.streaming)').filter({ hasText: text });

describe('reopening chat during an answer', () => {
  test('an answer that ended while the page was away is shown on return, the page is free at once, and the store has it', async () => {
    await unlockFreshHome(page, program);
    await openChat();
    await ask('first question');
    await finished('Answer one.').waitFor({ timeout: limit(60000) });
    await ask('second question');
    await page.locator('[data-role="assistant"] .bubble.streaming').waitFor({ timeout: limit(60000) });
    const pending = await page.evaluate(() => JSON.parse(sessionStorage.getItem('zembra_pending_chat')));
    assert.equal(pending.userText, 'second question');
    // Away while the answer ends: it is stored by the program, and its end event reaches no page.
    await page.goto('about:blank');
    letGo();
    for (let i = 0; ; i += 1) {
      const stored = await bridge('get_pending_response', { sessionId: pending.sessionId });
      if (stored?.response === 'Answer two, finished while the page was away.') break;
      assert.ok(i < 300 * limit(1), `the program did not store the second answer: ${JSON.stringify(stored)}`);
      await new Promise((ok) => setTimeout(ok, 100));
    }
    await openChat();
    await finished('Answer two, finished while the page was away.').waitFor({ timeout: limit(15000) });
    // The question returns with its answer.
    const shown = await page.locator('[data-testid="message"] .bubble').allTextContents();
    assert.deepEqual(shown.map((t) => t.trim()), ['second question', 'Answer two, finished while the page was away.']);
    // Free at once: the next question goes out and is answered.
    await ask('third question');
    await finished('Answer three.').waitFor({ timeout: limit(60000) });
    // The conversation of the first two questions holds both answers, the recovered one once.
    await page.getByTestId('conversation').filter({ hasText: 'first question' }).click();
    // The page shown before the click has four messages too: wait for the chosen conversation's first answer.
    const bubbles = page.locator('[data-testid="message"] .bubble');
    await bubbles.filter({ hasText: 'Answer one.' }).waitFor({ timeout: limit(15000) });
    const texts = await bubbles.allTextContents();
    assert.deepEqual(texts.map((t) => t.trim()), ['first question', 'Answer one.', 'second question', 'Answer two, finished while the page was away.']);
  });

  test('Stop pressed while the token listener is being registered: the question never goes out; the next one is asked once', async () => {
    await page.getByRole('button', { name: /New Chat/ }).click();
    const queries = [];
    page.on('request', (r) => {
      if (decodeURIComponent(new URL(r.url()).pathname) === '/ipc/submit_query') queries.push(JSON.parse(r.postData()).text);
    });
    let registering;
    const seen = new Promise((ok) => { registering = ok; });
    let release;
    const released = new Promise((ok) => { release = ok; });
    const isListen = (url) => decodeURIComponent(url.pathname) === '/ipc/plugin:event|listen';
    await page.route(isListen, async (route) => {
      if (JSON.parse(route.request().postData() ?? '{}').event === 'chat-token') {
        registering();
        await released;
      }
      await route.continue();
    });
    await ask('fourth question');
    await seen;
    await page.getByRole('button', { name: 'Stop generating' }).click();
    release();
    await page.waitForTimeout(1500);
    assert.deepEqual(queries, []);
    await page.unroute(isListen);
    await ask('fifth question');
    await finished('Answer five.').waitFor({ timeout: limit(60000) });
    assert.deepEqual(queries, ['fifth question']);
  });
});
