import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { describe, expect, it } from 'vitest';

import { CODE_WORDS, errorWords, NOT_FAILURES } from './errorWords';

const repo = fileURLToPath(new URL('../../../', import.meta.url));

function files(dir: string, ext: RegExp): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    if (name === 'node_modules') continue;
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...files(p, ext));
    else if (ext.test(name)) out.push(p);
  }
  return out;
}

// Every code the program puts at the start of an error ("CODE: …") and every code the backend service
// answers with (`new HttpError(status, message, 'CODE')`), read from their sources.
function programCodes(): Set<string> {
  const codes = new Set<string>();
  for (const f of files(join(repo, 'src'), /\.(cpp|h)$/)) {
    for (const m of readFileSync(f, 'utf8').matchAll(/"([A-Z][A-Z0-9]+(?:_[A-Z0-9]+)+): /g)) codes.add(m[1]);
  }
  return codes;
}
function backendCodes(): Set<string> {
  const codes = new Set<string>();
  for (const f of files(join(repo, 'backend', 'lib'), /\.js$/)) {
    for (const m of readFileSync(f, 'utf8').matchAll(/HttpError\([^;]*?'([A-Z][A-Z0-9]+(?:_[A-Z0-9]+)+)'\)/g)) codes.add(m[1]);
  }
  return codes;
}

describe('every code in words', () => {
  const program = [...programCodes()].filter((c) => !NOT_FAILURES.has(c));
  const backend = [...backendCodes()];

  it('the sources were read (the scan finds the codes it must)', () => {
    expect(program).toEqual(expect.arrayContaining(['CLOUD_UNREACHABLE', 'OLLAMA_EMPTY', 'WRONG_PIN', 'RECOVERY_CONFIRM_MISMATCH']));
    expect(backend).toEqual(expect.arrayContaining(['MAIL_UNREACHABLE', 'MAIL_LOGIN']));
  });

  it.each([...program, ...backend])('%s has words of its own, without the code or the raw text', (code) => {
    expect(CODE_WORDS[code], `no words for ${code}`).toBeDefined();
    const raw = `${code}: connect ECONNREFUSED 127.0.0.1:9 (libcurl: Could not resolve host: x.test)`;
    const e = errorWords(raw);
    expect(e.text).not.toContain(code);
    expect(e.text).not.toMatch(/ECONNREFUSED|libcurl|127\.0\.0\.1/);
    expect(e.text.length).toBeGreaterThan(10);
    expect(e.details).toBe(raw);
  });
});

describe('library texts and plain words', () => {
  it.each([
    ['CLOUD_UNREACHABLE: cannot connect: Could not resolve host: api.example.test', /cloud AI service could not be reached: its name could not be found/],
    ['OLLAMA_EMPTY: No content in response.', /empty answer/],
    ['Could not reach imap.example.test:993: getaddrinfo EAI_AGAIN imap.example.test', /^The server imap\.example\.test:993 could not be found/],
    ['Could not reach 127.0.0.1:1: connect ECONNREFUSED 127.0.0.1:1', /^The server 127\.0\.0\.1:1 refused the connection/],
    [{ error: { code: 'MAIL_UNREACHABLE', message: 'Could not reach smtp.x:587: getaddrinfo ENOTFOUND smtp.x' } }, /^The mail server could not be found/],
    [new TypeError('Failed to fetch'), /background service did not answer/],
    ['SOME_NEW_CODE: The folder is full.', /^The folder is full\.$/],
  ])('%o', (raw, words) => {
    const e = errorWords(raw);
    expect(e.text).toMatch(words);
    expect(e.details).not.toBe('');
  });

  it('a sentence that is already words stays as it is, with no details; nothing said gives the fallback', () => {
    expect(errorWords('That contact has no e-mail address.')).toEqual({ cause: 'other', text: 'That contact has no e-mail address.', details: '' });
    expect(errorWords(new Error('')).text).toBe('Something went wrong. Please try again.');
    expect(errorWords(undefined, 'Saving failed.').text).toBe('Saving failed.');
  });
});
