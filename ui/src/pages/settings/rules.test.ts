import { describe, expect, it } from 'vitest';

import {
  chatModels,
  confirmsCode,
  crashOptIn,
  deletePlaintextQuestion,
  downloadProgress,
  initialTab,
  learningTile,
  memorySuffix,
  newPinProblem,
  olderPlaintextLine,
  parseTemperature,
  pinDigits,
  promptPreview,
  readableBytes,
  registryRow,
  sizeLabel,
  tierGood,
  tierLabel,
} from './rules';

describe('settings rules', () => {
  it.each([
    ['?tab=system', 'ai'],
    ['?tab=ai', 'ai'],
    ['?tab=security', 'security'],
    ['?tab=nonsense', 'profile'],
    ['', 'profile'],
    ['?tab=SYSTEM', 'profile'],
  ])('%j opens %s', (search, tab) => expect(initialTab(search)).toBe(tab));

  it('chat models leave out embedding models in any case', () => {
    const names = ['llama3.1:8b', 'nomic-EMBED-text', 'all-MiniLM', 'BGE-small', 'mxbai-large', 'qwen2.5:3b', 'bge:m3'];
    expect(chatModels(names.map((name) => ({ name }))).map((m) => m.name)).toEqual(['llama3.1:8b', 'qwen2.5:3b', 'bge:m3']);
  });

  it.each([
    [8192, '8K'],
    [32768, '32K'],
    [131072, '128K'],
    [1536, '2K'],
  ])('size %d reads %s', (size, label) => expect(sizeLabel(size)).toBe(label));

  it.each([
    [1536, ' — about 1.5 GB of memory'],
    [1024, ' — about 1.0 GB of memory'],
    [900, ' — about 900 MB of memory'],
    [null, ''],
  ])('kv_mb %s gives %j', (kv, suffix) => expect(memorySuffix(8192, [{ size: 8192, kv_mb: kv }])).toBe(suffix));

  it('a size without a choice has no suffix', () => expect(memorySuffix(4096, [{ size: 8192, kv_mb: 900 }])).toBe(''));

  it.each([
    [0.5, false, '50%', 'green'],
    [0.49, false, '49%', 'amber'],
    [0.25, true, '25%', 'green'],
    [0.26, true, '26%', 'amber'],
    [null, false, '—', 'grey'],
    [0, true, '0%', 'green'],
  ])('rate %s (lower better %s) reads %s in %s', (rate, lower, text, tone) => expect(learningTile(rate, lower)).toEqual({ text, tone }));

  it.each([
    [0, '0 B'],
    [1536, '1.50 KB'],
    [1023, '1023.00 B'],
    [5 * 1024 ** 3, '5.00 GB'],
  ])('%d bytes read %s', (bytes, text) => expect(readableBytes(bytes)).toBe(text));

  it.each([
    ['mxbai-embed-large', { embedding: true, core: false, switchable: false, deletable: true }],
    ['llama3.1:8b', { embedding: false, core: true, switchable: true, deletable: false }],
    ['nomic-embed-text', { embedding: true, core: true, switchable: false, deletable: false }],
    ['all-MiniLM', { embedding: false, core: false, switchable: true, deletable: true }],
    ['phi3:mini', { embedding: false, core: false, switchable: false, deletable: false }], // the active one
    ['gemma:2b', { embedding: false, core: false, switchable: false, deletable: true }], // loading
  ])('row %s', (name, expected) => expect(registryRow(name, 'phi3:mini', 'gemma:2b')).toMatchObject(expected));

  it.each([
    [0, 0, 0, 8],
    [5, 0, 0, 8],
    [50, 200, 25, 25],
    [1, 8, 13, 12.5],
  ])('progress %d of %d: %d %% with a bar of %d %%', (completed, total, percent, width) =>
    expect(downloadProgress(completed, total)).toEqual({ percent, width }));

  it.each([
    ['', 0.7],
    ['  ', 0.7],
    ['0', 0],
    ['1.3', 1.3],
    ['warm', 0.7],
  ])('temperature %j saves %d', (text, t) => expect(parseTemperature(text)).toBe(t));

  it('a prompt preview is the first 80 characters and "…", also when shorter', () => {
    expect(promptPreview('x'.repeat(30))).toBe(`${'x'.repeat(30)}…`);
    expect(promptPreview('y'.repeat(100))).toBe(`${'y'.repeat(80)}…`);
  });

  it.each([
    ['12a34', '1234'],
    ['1234567', '123456'],
    [' 9 8 ', '98'],
  ])('PIN field %j keeps %j', (typed, kept) => expect(pinDigits(typed)).toBe(kept));

  it.each([
    ['123', '123', 'New PIN must be 4–6 digits.'],
    ['1234', '1235', 'New PINs do not match.'],
    ['1234', '1234', null],
    ['123456', '123456', null],
  ])('new PIN %s / %s: %s', (pin, confirm, problem) => expect(newPinProblem(pin, confirm)).toBe(problem));

  it.each([
    ['true', true],
    ['TRUE', false],
    ['1', false],
    [null, false],
  ])('crash opt-in stored as %j is %s', (stored, on) => expect(crashOptIn(stored)).toBe(on));

  it.each([
    ['9ab2', 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-9AB2', true],
    [' 6789 ', 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789', true],
    ['678', 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-6789', false],
  ])('typed %j confirms the code: %s', (typed, code, ok) => expect(confirmsCode(typed, code)).toBe(ok));

  it('plaintext wording for 1 and 3', () => {
    expect(olderPlaintextLine(1)).toBe("1 older backup on this computer isn't encrypted.");
    expect(olderPlaintextLine(3)).toBe("3 older backups on this computer aren't encrypted.");
    expect(deletePlaintextQuestion(1).startsWith('Delete 1 unencrypted backup?\n\n')).toBe(true);
    expect(deletePlaintextQuestion(3).startsWith('Delete 3 unencrypted backups?\n\n')).toBe(true);
  });

  it.each([
    ['none', 'None', false],
    ['mid', 'Mid', true],
    ['HIGH', 'High', true],
    [undefined, '…', false],
  ])('tier %s shows %s (good %s)', (tier, label, good) => {
    expect(tierLabel(tier)).toBe(label);
    expect(tierGood(tier)).toBe(good);
  });
});
