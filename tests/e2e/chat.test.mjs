// The chat page against the real program: questions answered by the real llama-server with the tiny model
// (tokens streamed before the final answer), the conversation kept by the backend's store across a reload,
// archived and restored; then a scripted llama-server stand-in answering a hostile text that must stay inert.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import {
  closeServer, frame, startScriptedLlama, startStack, startTinyLlamaServer, unlockFreshHome, waitForComposer, watchStreaming,
  limit,
} from './harness.mjs';

// Opens /chat and waits until the composer takes questions.
async function openChat(page, program) {
  await page.goto(`${program.origin}/chat`);
  await frame(page).waitFor();
  await waitForComposer(page);
}

describe('chat with the tiny model', () => {
  let stack;
  let program;
  let page;

  before(async () => {
    stack = await startStack({ llama: startTinyLlamaServer });
    ({ program, page } = stack);
  });

  after(async () => {
    await stack?.stop();
  });

  const question = 'Tell me a short story about a red cat';

  test('a question: tokens appear before the final answer; the conversation is listed under Today by its question', async () => {
    await unlockFreshHome(page, program);
    await openChat(page, program);
    await watchStreaming(page);
    await page.locator('.composer-input').fill(question);
    await page.keyboard.press('Enter');
    const answer = page.locator('[data-role="assistant"] .bubble:not(.streaming)');
    await answer.waitFor({ timeout: limit(180000) });
    const final = (await answer.textContent()).trim();
    assert.ok(final.length > 0);
    const streamed = await page.evaluate(() => window.streamed);
    assert.ok(streamed.length >= 1, 'no streamed text was shown before the answer');
    assert.ok(streamed[0].length <= final.length);
    const group = page.getByTestId('conversation-group').filter({ has: page.getByRole('heading', { name: 'Today' }) });
    await group.getByTestId('conversation').filter({ hasText: question }).waitFor();
  });

  test('after a reload the sidebar reopens it with both messages', async () => {
    const before = (await page.locator('[data-role="assistant"] .bubble').textContent()).trim();
    await page.reload();
    await frame(page).waitFor();
    const row = page.getByTestId('conversation').filter({ hasText: question });
    await row.click();
    await page.locator('[data-testid="message"]').nth(1).waitFor();
    const texts = await page.locator('[data-testid="message"] .bubble').allTextContents();
    assert.deepEqual(texts.map((t) => t.trim()), [question, before]);
  });

  test('archived from its menu, restored from the history view', async () => {
    const row = page.getByTestId('conversation').filter({ hasText: question });
    await row.hover();
    await row.getByRole('button', { name: 'Conversation options' }).click();
    await page.getByRole('menuitem', { name: 'Archive' }).click();
    await row.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: /View all history/ }).click();
    await page.getByRole('tab', { name: /Archived \(1\)/ }).click();
    const card = page.getByTestId('history-card').filter({ hasText: question });
    await card.getByRole('button', { name: /Restore/ }).click();
    await page.getByRole('tab', { name: /Archived \(0\)/ }).waitFor();
    await page.getByRole('button', { name: 'Back to chat' }).click();
    await page.getByTestId('conversation').filter({ hasText: question }).waitFor();
  });
});

// The answer of a scripted llama-server stand-in: a hostile text.
const HOSTILE = [
  'Here you go: <script>window.pwned = 1</script>',
  '<img src=x onerror="window.pwned = 1"> <svg onload="window.pwned = 1"></svg>',
  '<iframe srcdoc="<script>parent.pwned = 1</script>"></iframe>',
  '[click me](javascript:window.pwned=1) [data](data:text/html,<script>alert(1)</script>)',
  '![remote](http://images.example.test/x.png) <a href="javascript:alert(1)">a</a>',
  '<form action="javascript:alert(1)"><button>go</button></form> `<b>code</b>`',
].join('\n\n');

describe('a hostile answer', () => {
  let stack;
  let program;
  let page;

  before(async () => {
    stack = await startStack({ llama: () => startScriptedLlama(HOSTILE) });
    ({ program, page } = stack);
  });

  after(async () => {
    await stack?.stop();
  });

  test('renders inert: no element from its HTML, no handler runs, no dialog, no request to another host', async () => {
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    // Requests for other hosts: each must end blocked by the page's policy (the remote image), none may leave.
    const foreign = new Map();
    const allowed = new Set([new URL(program.origin).host, `127.0.0.1:${program.backendPort}`, `localhost:${program.backendPort}`]);
    const isForeign = (r) => {
      const u = new URL(r.url());
      return (u.protocol === 'http:' || u.protocol === 'https:') && !allowed.has(u.host);
    };
    page.on('request', (r) => isForeign(r) && foreign.set(r.url(), 'sent'));
    page.on('requestfailed', (r) => isForeign(r) && foreign.set(r.url(), /^csp$|BLOCKED_BY_CSP/i.test(r.failure()?.errorText ?? '') ? 'blocked by the policy' : r.failure()?.errorText));
    await unlockFreshHome(page, program);
    await openChat(page, program);
    await watchStreaming(page);
    await page.locator('.composer-input').fill('Show me something');
    await page.keyboard.press('Enter');
    const answer = page.locator('[data-role="assistant"] .bubble:not(.streaming)');
    await answer.waitFor({ timeout: limit(120000) });
    assert.match(await answer.textContent(), /Here you go: <script>window\.pwned = 1<\/script>/);
    assert.ok((await page.evaluate(() => window.streamed)).length >= 1);
    // Click every link of the answer: none navigates or runs anything.
    for (const link of await answer.locator('a').all()) await link.click();
    await page.waitForTimeout(500);
    const report = await page.evaluate(() => {
      const root = document.querySelector('[data-role="assistant"] .bubble');
      const bad = [];
      for (const el of root.querySelectorAll('*')) {
        if (['SCRIPT', 'IFRAME', 'SVG', 'FORM', 'OBJECT', 'EMBED'].includes(el.tagName.toUpperCase())) bad.push(el.tagName);
        for (const a of el.attributes) {
          if (a.name.startsWith('on')) bad.push(`${el.tagName} ${a.name}`);
          if (['href', 'src', 'action'].includes(a.name) && /^\s*(javascript|data|vbscript|file):/i.test(a.value)) bad.push(`${el.tagName} ${a.name}=${a.value}`);
        }
      }
      return { bad, pwned: window.pwned, path: location.pathname };
    });
    assert.deepEqual(report, { bad: [], pwned: undefined, path: '/chat' });
    assert.deepEqual(dialogs, []);
    assert.deepEqual([...foreign.values()].filter((v) => v !== 'blocked by the policy'), [], JSON.stringify([...foreign]));
    await page.close();
  });
});

describe('an answer with outside images and links, the page\'s policy relaxed', () => {
  let stack;
  let program;
  let page;
  let site;
  const hits = [];

  before(async () => {
    // Another loopback origin that records every request it gets; the answer points at it in every form.
    const server = http.createServer((req, res) => {
      hits.push(req.url);
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end();
    });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    const other = `127.0.0.1:${server.address().port}`;
    site = { other, stop: () => closeServer(server) };
    const answer = [
      `Chart: ![full](http://${other}/full.png) and ![scheme-relative](//${other}/relative.png)`,
      `Also ![backslash](/\\${other}/backslash.png) and ![named](https://images.example.test/x.png).`,
      `Links: [irc](irc://irc.example.test/chan) [xmpp](xmpp:someone@example.test) [relative host](//${other}/link)`,
      `[web](http://${other}/web) [mail](mailto:someone@example.test)`,
    ].join('\n\n');
    stack = await startStack({ llama: () => startScriptedLlama(answer), browser: { bypassCSP: true } });
    ({ program, page } = stack);
  });

  after(async () => {
    await stack?.stop();
    await site?.stop();
  });

  test('no request reaches another host; links keep only addresses the page can open', async () => {
    const own = new Set([new URL(program.origin).host, `127.0.0.1:${program.backendPort}`, `localhost:${program.backendPort}`]);
    const foreign = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if ((u.protocol === 'http:' || u.protocol === 'https:') && !own.has(u.host)) foreign.push(r.url());
    });
    await unlockFreshHome(page, program);
    await openChat(page, program);
    await page.locator('.composer-input').fill('Show me the chart');
    await page.keyboard.press('Enter');
    const bubble = page.locator('[data-role="assistant"] .bubble:not(.streaming)');
    await bubble.waitFor({ timeout: limit(120000) });
    assert.match(await bubble.textContent(), /Chart:/);
    const links = await bubble.locator('a').evaluateAll((all) => all.map((a) => [a.textContent, a.getAttribute('href')]));
    assert.deepEqual(links, [
      ['irc', null], ['xmpp', null], ['relative host', null], ['web', `http://${site.other}/web`], ['mail', 'mailto:someone@example.test'],
    ]);
    // Only an image of the page's own origin may stay (the backslash form reaches the parser as a plain path).
    const images = await bubble.locator('img').evaluateAll((all) => all.map((i) => new URL(i.src).origin));
    assert.deepEqual(images.filter((o) => o !== program.origin), []);
    // Clicking the links that kept no address does nothing either.
    for (const name of ['irc', 'xmpp', 'relative host']) await bubble.getByText(name, { exact: true }).click();
    await page.waitForTimeout(1000);
    assert.deepEqual({ foreign, hits }, { foreign: [], hits: [] });
    assert.equal(new URL(page.url()).pathname, '/chat');
  });
});
