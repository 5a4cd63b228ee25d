// NAS search: 100,000 indexed file names searched through the backend's route (a loopback request, the
// in-memory index) against filtering the same array in this process, in one run. Prints both times and
// their ratio; the route should stay within twice the plain filter.
//
//   node bench/nas_search.mjs
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { createBackend } = require('../backend/lib/server.js');

// ZEMBRA_BENCH_SMOKE=1: one tiny run that only shows the benchmark still works.
const SMOKE = process.env.ZEMBRA_BENCH_SMOKE === '1';
const FILES = SMOKE ? 1_000 : 100_000;
const ROUNDS = SMOKE ? 1 : 40;
const SECRET = 'b'.repeat(64);
const QUERIES = ['report-0042', 'zzz-none', 'INVOICE-77', '.pdf'];

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-bench-nas-'));
const backend = createBackend({ secret: SECRET, dataDir, storeSecret: 'c'.repeat(96), env: {} });
const words = ['report', 'invoice', 'photo', 'notes', 'budget', 'plan'];
const exts = ['pdf', 'docx', 'jpg', 'txt', 'xlsx'];
const files = Array.from({ length: FILES }, (_, i) => ({
  relativePath: `folder-${i % 97}/${words[i % words.length]}-${String(i).padStart(5, '0')}.${exts[i % exts.length]}`,
  sizeBytes: i,
  modifiedAt: 1_700_000_000 + i,
}));
const id = '00000000-0000-4000-8000-000000000001';
await backend.store.write('nas-sources', [{ id, kind: 'local', label: 'Bench', path: '/bench', enabled: true, totalFiles: FILES, lastScannedAt: 1 }]);
await backend.store.write(`nas-index-${id}`, files);
const addr = await backend.listen(0, '127.0.0.1');
const base = `http://127.0.0.1:${addr.port}`;

const search = async (q) => {
  const res = await fetch(`${base}/api/nas/search?q=${encodeURIComponent(q)}`, { headers: { 'x-zembra-local': SECRET } });
  return (await res.json()).length;
};
// The plain filter: the same question over the same array, names lower-cased once up front as the route does.
const names = files.map((f) => f.relativePath.slice(f.relativePath.lastIndexOf('/') + 1).toLowerCase());
const filter = (q) => {
  const needle = q.toLowerCase();
  const hits = [];
  for (let i = 0; i < names.length && hits.length < 500; i += 1) if (names[i].includes(needle)) hits.push(files[i]);
  return hits.length;
};

for (const q of QUERIES) {
  const [a, b] = [await search(q), filter(q)];
  if (a !== b) throw new Error(`the route found ${a} for "${q}", the filter ${b}`);
}
const time = async (fn) => {
  const start = process.hrtime.bigint();
  for (let r = 0; r < ROUNDS; r += 1) for (const q of QUERIES) await fn(q);
  return Number(process.hrtime.bigint() - start) / 1e6 / (ROUNDS * QUERIES.length);
};
const plain = await time(async (q) => filter(q));
const route = await time(search);
await backend.close();
fs.rmSync(dataDir, { recursive: true, force: true });
console.log(`nas search over ${FILES} names: route ${route.toFixed(2)} ms, in-process filter ${plain.toFixed(2)} ms, ratio ${(route / plain).toFixed(2)} (target <= 2)`);
