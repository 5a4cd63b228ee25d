import { describe, expect, it } from 'vitest';

import { awaitingEmbedding, embeddedPercent, folderName, folderRows, highlightParts, onPeer, sizeText, snippetText, type VaultStats } from './rules';

const stats = (chunks: number, indexed: number): VaultStats => ({
  total_documents: 1,
  total_chunks: chunks,
  total_size_bytes: 0,
  indexed_count: indexed,
  vec_available: true,
});

describe('vault figures', () => {
  it.each([
    [0, '0 B'],
    [null, '0 B'],
    [undefined, '0 B'],
    [1, '1.0 B'],
    [1023, '1023.0 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 2 - 1, '1024.0 KB'],
    [1024 ** 2, '1.0 MB'],
    [1024 ** 3, '1.0 GB'],
    [1024 ** 4, '1024.0 GB'],
    [5 * 1024 ** 5, '5242880.0 GB'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(sizeText(bytes as number)).toBe(text);
  });

  it('embedded percentage and chunks awaiting embedding', () => {
    expect(embeddedPercent(stats(10, 3))).toBe(30);
    expect(awaitingEmbedding(stats(10, 3))).toBe(7);
    expect(embeddedPercent(stats(3, 2))).toBe(67);
    expect(embeddedPercent(stats(0, 0))).toBeNull();
    expect(awaitingEmbedding(stats(0, 0))).toBe(0);
    expect(embeddedPercent(null)).toBeNull();
    expect(awaitingEmbedding(null)).toBe(0);
  });

  it.each([
    ['/home/me/Docs', 'Docs'],
    ['C:\\Users\\me\\Notes', 'Notes'],
    ['/home/me/Docs/', '/home/me/Docs/'],
    ['Docs', 'Docs'],
  ])('the folder %s is named %s', (path, name) => {
    expect(folderName(path)).toBe(name);
  });

  it('folder rows follow the list; a folder missing from the counts has 0 docs and is empty', () => {
    expect(folderRows(['/b', '/a', '/c'], { '/a': 2, '/b': 0, '/z': 9 })).toEqual([
      { path: '/b', name: 'b', docCount: 0, status: 'empty' },
      { path: '/a', name: 'a', docCount: 2, status: 'ready' },
      { path: '/c', name: 'c', docCount: 0, status: 'empty' },
    ]);
    expect(folderRows(['/a'], { toString: 1 } as Record<string, unknown>)[0].docCount).toBe(0);
  });
});

describe('highlighting', () => {
  const marked = (text: string, query: string) => highlightParts(text, query).map((p) => (p.mark ? `[${p.text}]` : p.text)).join('');
  it.each([
    ['Learn C++ today, c++ too', 'c++', 'Learn [C++] today, [c++] too'],
    ['a.b and axb', 'a.b', '[a.b] and axb'],
    ['Invoice INVOICE invoices', 'invoice', '[Invoice] [INVOICE] [invoice]s'],
    ['Quarterly report for Q3', '  report   q3 ', 'Quarterly [report] for [Q3]'],
    ['(x) [y] {z} ^$ |', '(x) [y] {z} ^$ |', '[(x)] [[y]] [{z}] [^$] [|]'],
    ['plain text', '   ', 'plain text'],
    ['plain text', '', 'plain text'],
    ['', 'abc', ''],
  ])('%s with %s', (text, query, want) => {
    expect(marked(text, query)).toBe(want);
  });
});

describe('peer hits', () => {
  it.each([
    ['', 'me', false],
    [null, 'me', false],
    ['me', 'me', false],
    ['peer', null, false],
    ['peer', 'me', true],
  ])('indexed by %s with this node %s: on a peer %s', (by, node, peer) => {
    expect(onPeer({ indexed_by_node_id: by }, node)).toBe(peer);
  });
});

describe('snippets', () => {
  it('a PDF page break and other control characters show as blanks; line feeds and tabs stay', () => {
    expect(snippetText('Page one text\n\f\nPage two\u0007\tend')).toBe('Page one text\n \nPage two \tend');
  });
});
