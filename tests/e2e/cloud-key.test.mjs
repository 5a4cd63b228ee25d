// A cloud key saved on Settings → AI & Models reaches chat: the program's chat route follows it. An
// OpenAI-compatible stand-in on loopback (the service's base URL is a setting) answers the question asked on
// the chat page; removing the key sends chat back to the local model.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { closeServer, frame, invokeCommand, limit, startStack, unlockFreshHome, waitForComposer } from './harness.mjs';

const KEY = 'sk-proj-standin-0123456789';
const ANSWER = 'The stand-in service answers: forty-two.';

describe('a key saved in the settings routes chat', () => {
  let stack;
  let service;
  const seen = [];

  before(async () => {
    service = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        seen.push({ path: req.url, authorization: req.headers.authorization, body });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: ANSWER } }] }));
      });
    });
    await new Promise((ok) => service.listen(0, '127.0.0.1', ok));
    stack = await startStack();
  });

  after(async () => {
    await stack?.stop();
    await closeServer(service);
  });

  test('saving an OpenAI key on the AI & Models tab, then asking in chat, is answered by that service', async () => {
    const { program, page } = stack;
    await unlockFreshHome(page, program);
    await invokeCommand(program, 'config_set', { key: 'chat_api_base_url', value: `http://127.0.0.1:${service.address().port}/v1` });
    await page.goto(`${program.origin}/settings?tab=ai`);
    await frame(page).waitFor();
    const field = page.getByLabel('OpenAI (GPT-4o) API key');
    await field.fill(KEY);
    await field.locator('..').getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Configured', { exact: false }).first().waitFor({ timeout: limit(30000) });
    assert.equal(await invokeCommand(program, 'config_get', { key: 'chat_provider' }), 'openai_compat');

    await page.goto(`${program.origin}/chat`);
    await frame(page).waitFor();
    await waitForComposer(page);
    await page.locator('.composer-input').fill('What is the answer?');
    await page.keyboard.press('Enter');
    await page.locator('[data-role="assistant"] .bubble:not(.streaming)').filter({ hasText: ANSWER }).waitFor({ timeout: limit(60000) });
    const asked = seen.find((s) => s.path === '/v1/chat/completions');
    assert.ok(asked, JSON.stringify(seen.map((s) => s.path)));
    assert.equal(asked.authorization, `Bearer ${KEY}`);
    assert.ok(asked.body.includes('What is the answer?'));

    // Removing the key returns chat to the local model.
    await page.goto(`${program.origin}/settings?tab=ai`);
    await frame(page).waitFor();
    await page.getByRole('button', { name: 'Remove OpenAI (GPT-4o) key' }).click();
    await page.getByRole('button', { name: 'Remove OpenAI (GPT-4o) key' }).waitFor({ state: 'detached', timeout: limit(30000) });
    assert.equal(await invokeCommand(program, 'config_get', { key: 'chat_provider' }), 'ollama');
  });
});
