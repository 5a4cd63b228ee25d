'use strict';
// A folder of the test's own for the sanitizers' reports of the programs a test starts (the sanitizer build
// sets ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS): `env` keeps those options and adds `log_path`, so a
// report never mixes into an output under test; `reports()` returns what was written ('' when nothing).
// In the ordinary build the programs ignore the options and nothing is written.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function sanitizerLog() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-sanitizer-'));
  const log = `log_path=${path.join(dir, 'report')}`;
  const env = {};
  for (const name of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) {
    env[name] = process.env[name] ? `${process.env[name]}:${log}` : log;
  }
  const reports = () => fs.readdirSync(dir)
    .map((name) => `== ${name}\n${fs.readFileSync(path.join(dir, name), 'utf8')}`).join('');
  const remove = () => fs.rmSync(dir, { recursive: true, force: true });
  return { env, reports, remove };
}

module.exports = { sanitizerLog };
