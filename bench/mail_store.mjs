// The mail cache: listing a folder's first page and searching, with 1,000 and with 100,000 cached messages
// (one record per message and the account's index). Prints the times at both sizes and, last, their ratio:
// a list or search that read every message would grow a hundredfold; one that reads the index (kept in
// memory) and the page's messages stays within a few times.
//
//   node bench/mail_store.mjs
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { createStore } = require('../backend/lib/store.js');
const { createMailService } = require('../backend/lib/mail/service.js');

const PAGE = 50;
// ZEMBRA_BENCH_SMOKE=1: one tiny run that only shows the benchmark still works.
const SMOKE = process.env.ZEMBRA_BENCH_SMOKE === '1';
const ROUNDS = SMOKE ? 1 : 20;
const base = fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir();

async function filled(count) {
  const dir = fs.mkdtempSync(path.join(base, 'zembra-bench-mail-'));
  const store = createStore({ dir, secret: 'k'.repeat(96), log: () => undefined });
  const identityId = crypto.randomUUID();
  await store.write('mail-identities', [{ id: identityId, emailAddress: 'me@x.test', imapHost: '127.0.0.1', imapPort: 1 }]);
  const messages = [];
  for (let i = 0; i < count; i += 1) {
    messages.push({
      id: crypto.randomUUID(), identityId, threadId: '', folder: i % 10 === 0 ? 'INBOX.Archive' : 'INBOX', senderEmail: `sender${i % 500}@client.test`,
      subject: `Order ${i}`, bodyPlain: `Hello, this is message ${i} about order ${i}. `.repeat(20), bodyHtml: '', receivedAt: new Date(1_700_000_000_000 + i * 60_000).toISOString(),
      isRead: true, isFlagged: false, senderType: 'UNKNOWN', category: 'CAT_OTHER', labels: [], toRecipients: '[]', cc: '[]', rawHeaders: '{}',
      listUnsubscribe: null, attachments: [], _box: 'INBOX', _uid: i + 1, _messageId: '', _references: [],
    });
  }
  // Written as the former single record: the first read splits it as it would on an upgraded computer.
  await store.write(`mail-cache-${identityId}`, { messages });
  const svc = createMailService({ store, log: () => undefined });
  const t0 = performance.now();
  await svc.list('INBOX', { limit: PAGE });
  const split = performance.now() - t0;
  return { svc, dir, split, probe: messages[Math.floor(count / 2)] };
}

async function timed(fn) {
  await fn();
  const t0 = performance.now();
  for (let r = 0; r < ROUNDS; r += 1) await fn();
  return (performance.now() - t0) / ROUNDS;
}

const result = {};
const SIZES = SMOKE ? [100, 1_000] : [1_000, 100_000];
for (const count of SIZES) {
  const { svc, dir, split, probe } = await filled(count);
  result[count] = {
    list: await timed(() => svc.list('INBOX', { limit: PAGE })),
    search: await timed(() => svc.search(`order ${probe.subject.slice(6)}`)),
    flag: await timed(() => svc.changeCached(probe.identityId, probe.id, (m) => ({ ...m, aiDraft: String(Math.random()) }))),
  };
  console.log(`${count} messages: first read (split) ${split.toFixed(0)} ms; list of ${PAGE} ${result[count].list.toFixed(2)} ms; search ${result[count].search.toFixed(2)} ms; change of one message ${result[count].flag.toFixed(2)} ms`);
  fs.rmSync(dir, { recursive: true, force: true });
}
const [small, large] = SIZES;
const ratio = (k) => (result[large][k] / result[small][k]).toFixed(1);
console.log(`ratio ${large.toLocaleString('en')} / ${small.toLocaleString('en')} messages: list ${ratio('list')}x, search ${ratio('search')}x, change ${ratio('flag')}x`);
