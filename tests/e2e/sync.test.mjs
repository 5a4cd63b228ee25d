// Replication turned on by the real program: once the first PIN is set (and again at each unlock) the
// replicated tables are marked (once over the life of the database) and the window hears "sync-activated".
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { limit, startProgram } from './harness.mjs';

const home = mkdtempSync(join(tmpdir(), 'zembra-e2e-sync-'));
after(() => rmSync(home, { recursive: true, force: true }));

async function call(program, command, args) {
  const r = await fetch(`${program.origin}/ipc/${command}`, {
    method: 'POST',
    headers: { 'X-Zembra-Bridge': program.token, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  return { status: r.status, body: await r.text() };
}

// Resolves with the data of the first event `name` on the program's event stream.
function nextEvent(program, name) {
  const controller = new AbortController();
  const opened = fetch(`${program.origin}/events?bridge=${program.token}`, { signal: controller.signal });
  const seen = (async () => {
    const reader = (await opened).body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error('event stream ended');
      text += decoder.decode(value, { stream: true });
      const m = new RegExp(`event: ${name}\\ndata: (.*)\\n`).exec(text);
      if (m) {
        controller.abort();
        return m[1];
      }
    }
  })();
  return { opened, seen };
}

// The "[crsql]" messages of the program's log, in order, as "LEVEL message".
function crsqlLines() {
  const dir = join(home, 'data', 'com.vovureva.app', 'logs');
  if (!existsSync(dir)) return [];
  const out = [];
  for (const f of readdirSync(dir).sort()) {
    for (const line of readFileSync(join(dir, f), 'utf8').split('\n')) {
      if (!line.trim()) continue;
      const record = JSON.parse(line);
      const message = record.fields?.message ?? '';
      if (message.startsWith('[crsql]')) out.push(`${record.level} ${message}`);
    }
  }
  return out;
}

async function waitFor(check, what) {
  const end = Date.now() + limit(20000);
  for (;;) {
    if (check()) return;
    if (Date.now() > end) throw new Error(`not seen within the time: ${what}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

test('the first PIN marks the three tables and sends sync-activated; an unlock and the next start skip them', async () => {
  const first = await startProgram({ home });
  try {
    const event = nextEvent(first, 'sync-activated');
    await event.opened;
    assert.equal((await call(first, 'identity_set_pin', { pin: '2468' })).status, 200);
    assert.equal(await event.seen, '{}');
    // The contacts table is not in this database: it is passed over without a line.
    const expected = ['INFO [crsql] vault_documents marked as CRR', 'INFO [crsql] documents marked as CRR',
      'INFO [crsql] document_chunks marked as CRR'];
    await waitFor(() => crsqlLines().length >= 3, 'three [crsql] lines');
    assert.deepEqual(crsqlLines(), expected);
    // An unlock in the same run starts it again: the marks are skipped (at debug level, not logged here).
    const again = nextEvent(first, 'sync-activated');
    await again.opened;
    assert.equal((await call(first, 'identity_unlock', { pin: '2468' })).status, 200);
    assert.equal(await again.seen, '{}');
    assert.deepEqual(crsqlLines(), expected);
  } finally {
    await first.stop();
  }

  const second = await startProgram({ home, env: { ZEMBRA_LOG: 'debug' } });
  try {
    const event = nextEvent(second, 'sync-activated');
    await event.opened;
    assert.equal((await call(second, 'identity_unlock', { pin: '2468' })).status, 200);
    assert.equal(await event.seen, '{}');
    await waitFor(() => crsqlLines().length >= 6, 'three more [crsql] lines');
    assert.deepEqual(crsqlLines().slice(3), [
      'DEBUG [crsql] vault_documents already marked as CRR — skipping',
      'DEBUG [crsql] documents already marked as CRR — skipping',
      'DEBUG [crsql] document_chunks already marked as CRR — skipping']);
  } finally {
    await second.stop();
  }
});
