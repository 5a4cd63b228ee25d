import { describe, expect, it } from 'vitest';

import { aiTitle, htmlToPlain, signRefusalText, TEXTS, tokenize, variableLabel, wordDiff } from './rules';

describe('word comparison', () => {
  it('"the cat" to "the dog": keep, keep, delete, add', () => {
    expect(wordDiff('the cat', 'the dog')).toEqual([
      { op: 'keep', text: 'the' },
      { op: 'keep', text: ' ' },
      { op: 'delete', text: 'cat' },
      { op: 'add', text: 'dog' },
    ]);
  });

  it.each([
    ['', 'a b', ['add:a', 'add: ', 'add:b']],
    ['a b', '', ['delete:a', 'delete: ', 'delete:b']],
    ['a  b', 'a b', ['keep:a', 'delete:  ', 'add: ', 'keep:b']],
    ['one two three', 'one three', ['keep:one', 'delete: ', 'delete:two', 'keep: ', 'keep:three']],
  ])('%j to %j', (a, b, ops) => {
    expect(wordDiff(a, b).map((o) => `${o.op}:${o.text}`)).toEqual(ops);
  });

  it('a side of 3,000 tokens: the tokens past 2,000 are reported removed, then added', () => {
    const text = 'w '.repeat(1500).trim() + ' z';
    expect(tokenize(text)).toHaveLength(3001);
    const ops = wordDiff(text, text);
    expect(ops.slice(0, 2000).every((o) => o.op === 'keep')).toBe(true);
    expect(ops.slice(2000, 3001).every((o) => o.op === 'delete')).toBe(true);
    expect(ops.slice(3001).every((o) => o.op === 'add')).toBe(true);
    expect(ops.at(-1)).toEqual({ op: 'add', text: 'z' });
    expect(ops).toHaveLength(2000 + 1001 + 1001);
  });

  it.each([
    ['<p>a</p><p>b<BR/>c</p>', 'a\nb\nc'],
    ['<h1>T</h1><p>x &amp;lt; y &lt;b&gt; &quot;q&quot;&nbsp;z</p>', 'T\nx &lt; y <b> "q" z'],
    ['<h2>Service Agreement</h2><p>This Service Agreement</p><ol><li>1. Services</li></ol><p>The Provider</p>', 'Service Agreement\nThis Service Agreement\n1. Services\nThe Provider'],
    ['<div>a</div><blockquote>b</blockquote><table><tr><td>c</td></tr></table>', 'a\nb\nc'],
    ['<p>line<br >two</p>', 'line\ntwo'],
  ])('%j as text is %j', (html, text) => {
    expect(htmlToPlain(html)).toBe(text);
  });
});

describe('labels and titles', () => {
  it('a variable is labelled with spaces for underscores', () => {
    expect(variableLabel('company_name')).toBe('company name');
  });
  it('an AI draft of a 100-character description is titled with its first 60', () => {
    const d = 'x'.repeat(50) + 'y'.repeat(50);
    expect(aiTitle(d)).toBe('x'.repeat(50) + 'y'.repeat(10));
  });
});

describe('refused signature requests', () => {
  it.each([
    [{ error: { code: 'REMOTE_SIGN_DISABLED', message: 'off' } }, TEXTS.signDisabled],
    [{ error: { code: 'RELAY_UNREACHABLE', message: 'down' } }, TEXTS.relayUnreachable],
    [{ error: { code: 'RELAY_REFUSED', message: 'The signing relay refused the request.' } }, 'The signing relay refused the request.'],
    [{ error: 'signerEmail must be an e-mail address.' }, 'signerEmail must be an e-mail address.'],
    [{ error: {} }, TEXTS.signRefused],
    [null, TEXTS.signRefused],
  ])('%j gives %j', (body, text) => {
    expect(signRefusalText(body)).toBe(text);
  });
});
