// @vitest-environment happy-dom
// Page time per streamed token of the chat's message list: with 200 earlier messages on screen, and the
// same stream into an empty conversation (the baseline), side by side in one run. Earlier bubbles are
// memoised, so the ratio stays near 1 (target: at most 1.5). React runs its production build here (the
// runner sets NODE_ENV=production), as in the program's bundle: the development build's checks would
// dominate the figures.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { expect, it } from 'vitest';

import { MessageList } from '../src/pages/chat/MessageList';
import type { DisplayedMessage } from '../src/pages/chat/rules';


// ZEMBRA_BENCH_SMOKE=1: one tiny run that only shows the benchmark still works.
const SMOKE = process.env.ZEMBRA_BENCH_SMOKE === '1';
const TOKENS = SMOKE ? 10 : 200;
const ROUNDS = SMOKE ? 1 : 5;
const noop = () => undefined;

function earlier(n: number): DisplayedMessage[] {
  return Array.from({ length: n }, (_, i) =>
    i % 2 === 0
      ? { id: `q${i}`, role: 'user', content: `Question number ${i} about the quarterly figures?`, citations: [], timestamp: '10:00:00' }
      : {
          id: `a${i}`,
          role: 'assistant',
          content: `## Answer ${i}\n\nThe figures **rose** by ${i} %:\n\n- first point\n- second point\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n\`\`\`js\nconst x = ${i};\n\`\`\``,
          citations: [{ chunk_id: i, filename: `doc${i}.pdf`, source_path: `/home/u/doc${i}.pdf` }],
          timestamp: '10:00:01',
        },
  );
}

/** Milliseconds per streamed token with `before` on screen. */
async function perToken(before: DisplayedMessage[]): Promise<number> {
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  const question: DisplayedMessage = { id: 'q-live', role: 'user', content: 'Tell me more', citations: [], timestamp: '10:01:00' };
  let live: DisplayedMessage = { id: 'a-live', role: 'assistant', content: 'Sure', citations: [], timestamp: '10:01:01', streaming: true };
  const show = () =>
    root.render(
      <MessageList messages={[...before, question, live]} sending welcome="" modelReady intentLabel="CHAT" onRegenerate={noop} onEditMessage={noop} />,
    );
  flushSync(show);
  const start = performance.now();
  for (let i = 0; i < TOKENS; i += 1) {
    live = { ...live, content: `${live.content} word${i}${i % 20 === 0 ? '\n\n' : ''}` };
    flushSync(show);
  }
  const ms = (performance.now() - start) / TOKENS;
  flushSync(() => root.unmount());
  container.remove();
  return ms;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

it('streamed token cost with 200 earlier messages against an empty conversation', async () => {
  const history = earlier(200);
  await perToken([]);
  await perToken(history); // warm-up of both
  const empty: number[] = [];
  const full: number[] = [];
  for (let r = 0; r < ROUNDS; r += 1) {
    empty.push(await perToken([]));
    full.push(await perToken(history));
  }
  const base = median(empty);
  const loaded = median(full);
  console.log(`per token, empty conversation (baseline): ${base.toFixed(3)} ms`);
  console.log(`per token, 200 earlier messages: ${loaded.toFixed(3)} ms`);
  console.log(`ratio streamed token with 200 earlier messages / into an empty conversation: ${(loaded / base).toFixed(2)}`);
  expect(loaded).toBeGreaterThan(0);
}, 600_000);
