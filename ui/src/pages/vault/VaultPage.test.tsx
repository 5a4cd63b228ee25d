// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeEventSource, installFakes, type Fakes } from '../../test/fakes';
import { advance, byText, click, render, settle, typeInto, until, type Rendered } from '../../test/render';
import type { VaultSearchAnswer, VaultSearchHit, VaultStats } from './rules';

let fakes: Fakes;
let view: Rendered | undefined;

// ---- the program's vault, as the commands see it
let stats: VaultStats;
let folders: string[];
let counts: Record<string, number>;
let nodeId: string | null;
let driveStatus: () => unknown;
let connectors: { id: string; connector_type: string }[];
let deadTasks: { task_type: string; status: string; dead_letter_reason: string | null; error_msg: string | null }[];

function program(): Fakes['commands'] {
  return {
    vault_list_folders: () => folders,
    vault_get_stats: () => stats,
    vault_folder_counts: () => counts,
    get_node_id: () => {
      if (nodeId === null) throw 'NOT_IMPLEMENTED: get_node_id';
      return nodeId;
    },
    gdrive_connection_status: () => driveStatus(),
    connector_list: () => connectors,
    task_list: (args: { statusFilter?: string }) => (args.statusFilter === 'DEAD_LETTER' ? deadTasks : []),
    'plugin:shell|open': () => null,
  };
}

const hit = (over: Partial<VaultSearchHit> = {}): VaultSearchHit => ({
  chunk_id: 1,
  content: 'The zephyrine clause applies.',
  filename: 'plan.md',
  source_path: '/docs/plan.md',
  indexed_by_node_id: '',
  ...over,
});
const answer = (hits: VaultSearchHit[], keywordOnly = false): VaultSearchAnswer => ({ hits, keyword_only: keywordOnly });

beforeEach(() => {
  stats = { total_documents: 0, total_chunks: 0, total_size_bytes: 0, indexed_count: 0, vec_available: true };
  folders = [];
  counts = {};
  nodeId = null;
  driveStatus = () => ({ connected: false, email: null });
  connectors = [];
  deadTasks = [];
  sessionStorage.clear();
  history.replaceState(null, '', '/vault');
  fakes = installFakes(program());
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  document.body.innerHTML = '';
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function mountPage(timers?: typeof vi) {
  vi.resetModules();
  const { default: VaultPage } = await import('./VaultPage');
  view = await render(<VaultPage />);
  if (timers) await advance(timers, 5);
  else await settle(5);
  return view;
}

const q = <T extends Element = HTMLElement>(sel: string) => view!.container.querySelector<T & HTMLElement>(sel);
const qa = (sel: string) => Array.from(view!.container.querySelectorAll<HTMLElement>(sel));
const tile = (name: string) => q(`[data-testid="tile-${name}"] strong`)?.textContent;
const button = (name: string) => qa('button').find((b) => b.getAttribute('aria-label') === name || b.textContent?.trim() === name);
const calls = (command: string) => fakes.calls.filter((c) => c.command === command);
const searchBox = () => q<HTMLInputElement>('input[type="search"]')!;
const emit = async (payload: unknown) => {
  FakeEventSource.emit('vault-indexing', payload);
  await settle(5);
};

describe('figures and folders', () => {
  it('shows dashes before the statistics arrive and the figures after', async () => {
    let answer!: (v: unknown) => void;
    fakes.commands.vault_get_stats = () => new Promise((r) => (answer = r));
    await mountPage();
    expect([tile('documents'), tile('chunks'), tile('size'), tile('embedded')]).toEqual(['0', '0', '—', '—']);
    answer({ total_documents: 4, total_chunks: 10, total_size_bytes: 1536, indexed_count: 3, vec_available: true });
    await settle(5);
    expect([tile('documents'), tile('chunks'), tile('size'), tile('embedded')]).toEqual(['4', '10', '1.5 KB', '30%']);
    expect(q('[data-testid="awaiting-notice"]')!.textContent).toContain('7 chunks awaiting embedding');
    expect(q('[data-testid="awaiting-notice"]')!.textContent).toContain('AI search improves once embedding completes.');
    expect(view!.text()).toContain('4 documents indexed. Type at least 3 characters to search.');
    expect(view!.text()).toContain('1.5 KB · ✓ 30% embedded');
  });

  it.each([
    [0, 0, '0 B', '—', false],
    [1023, 5, '1023.0 B', '100%', false],
    [1024 ** 4 * 2, 5, '2048.0 GB', '100%', false],
  ])('size %s with %s chunks: %s, %s, notice %s', async (size, chunks, sizeText, embedded, notice) => {
    stats = { total_documents: 1, total_chunks: chunks, total_size_bytes: size, indexed_count: chunks, vec_available: true };
    await mountPage();
    expect(tile('size')).toBe(sizeText);
    expect(tile('embedded')).toBe(embedded);
    expect(q('[data-testid="awaiting-notice"]') !== null).toBe(notice);
  });

  it('rows follow the list; a folder missing from the counts has 0 docs and is empty', async () => {
    folders = ['/home/me/Docs', 'C:\\Work\\Notes', '/srv/one'];
    counts = { '/home/me/Docs': 12, '/srv/one': 1 };
    stats = { total_documents: 13, total_chunks: 20, total_size_bytes: 10, indexed_count: 20, vec_available: true };
    await mountPage();
    const rows = qa('[data-testid="folder-row"]').map((r) => [r.querySelector('strong')!.textContent, r.querySelector('[data-testid="folder-status"]')!.textContent]);
    expect(rows).toEqual([
      ['Docs', '✓ ready12 docs'],
      ['Notes', '○ empty0 docs'],
      ['one', '✓ ready1 doc'],
    ]);
    expect(button('Refresh Docs — pick up new files')).toBeDefined();
    expect(button('Remove Notes from vault')).toBeDefined();
    expect(q('[data-testid="vault-empty"]')).toBeNull();
  });

  it('a failed folder list or statistics call keeps what the page showed; failed counts and node id are tolerated', async () => {
    folders = ['/a'];
    counts = { '/a': 2 };
    fakes.commands.vault_folder_counts = () => {
      throw 'boom';
    };
    await mountPage();
    expect(qa('[data-testid="folder-row"]').length).toBe(1);
    expect(view!.text()).toContain('○ empty0 docs');
    fakes.commands.vault_list_folders = () => {
      throw 'DB locked';
    };
    folders = [];
    await emit({ queued: 0, skipped: 0, done: true, failed: [] });
    expect(qa('[data-testid="folder-row"]').length).toBe(1);
  });
});

describe('indexing', () => {
  it('a cancelled picker changes nothing; a picker failure is ignored', async () => {
    fakes.commands.pick_vault_folder = () => null;
    await mountPage();
    await click(button('Add a Folder')!);
    fakes.commands.pick_vault_folder = () => {
      throw 'dialogs need the program\'s window';
    };
    await click(button('Add folder to Vault')!);
    await settle(5);
    expect(calls('vault_index_folder')).toEqual([]);
    expect(q('[data-testid="vault-empty"]')).not.toBeNull();
    expect(q('[data-testid="index-error"]')).toBeNull();
  });

  it('adding a folder: a row in indexing, the progress panel from the events, ready after the final event', async () => {
    fakes.commands.pick_vault_folder = () => '/home/me/Contracts';
    let finish!: (v: unknown) => void;
    fakes.commands.vault_index_folder = () => new Promise((r) => (finish = r));
    await mountPage();
    await click(button('Add folder to Vault')!);
    await settle(5);
    expect(calls('vault_index_folder').map((c) => c.args)).toEqual([{ path: '/home/me/Contracts' }]);
    expect(view!.text()).toContain('↻ indexing');
    expect(q('[data-testid="vault-progress"]')!.textContent).toBe('Indexing Contracts0 queued · 0 skipped');
    expect(button('Add folder to Vault')!.hasAttribute('disabled')).toBe(true);
    await emit({ queued: 3, skipped: 1, done: false });
    expect(q('[data-testid="vault-progress"]')!.textContent).toBe('Indexing Contracts3 queued · 1 skipped');
    folders = ['/home/me/Contracts'];
    counts = { '/home/me/Contracts': 3 };
    await emit({ queued: 3, skipped: 1, done: true, failed: [{ file: '/home/me/Contracts/scan.pdf', reason: 'no text layer' }] });
    finish({ queued: 3, skipped: 1 });
    await settle(5);
    expect(q('[data-testid="vault-progress"]')).toBeNull();
    expect(view!.text()).toContain('✓ ready3 docs');
    expect(button('Add folder to Vault')!.hasAttribute('disabled')).toBe(false);
    expect(q('[data-testid="failed-files"]')!.textContent).toContain('1 file could not be indexed');
    expect(q('[data-testid="failed-files"]')!.textContent).toContain('scan.pdf — no text layer');
    expect(q('[data-testid="failed-files"]')!.textContent).toContain('Scanned/image-only PDFs have no text layer');
  });

  it('the page-open refresh answering after the one of a finished run does not put its older figures back', async () => {
    fakes.commands.pick_vault_folder = () => '/home/me/Harbour';
    // The opening refresh's counts hang until the run is over, then answer what was stored at that moment.
    let answerOpening!: (v: unknown) => void;
    fakes.commands.vault_folder_counts = () => new Promise((r) => (answerOpening = r));
    await mountPage();
    folders = ['/home/me/Harbour'];
    await click(button('Add folder to Vault')!);
    fakes.commands.vault_folder_counts = () => ({ '/home/me/Harbour': 3 });
    await emit({ queued: 3, skipped: 0, done: true });
    expect(view!.text()).toContain('✓ ready3 docs');
    answerOpening({ '/home/me/Harbour': 0 });
    await settle(5);
    expect(view!.text()).toContain('✓ ready3 docs');
    expect(qa('[data-testid="folder-row"]')).toHaveLength(1);
  });

  it('an empty failed list leaves the earlier alert until it is dismissed', async () => {
    await mountPage();
    await emit({ done: true, failed: [{ file: 'C:\\a\\one.txt', reason: 'r1' }, { file: '/b/two.txt', reason: 'r2' }] });
    expect(q('[data-testid="failed-files"]')!.textContent).toContain('2 files could not be indexed');
    expect(q('[data-testid="failed-files"]')!.textContent).toContain('one.txt — r1');
    await emit({ done: true, failed: [] });
    await emit({ done: true });
    expect(q('[data-testid="failed-files"]')).not.toBeNull();
    await click(button('Dismiss failed files')!);
    expect(q('[data-testid="failed-files"]')).toBeNull();
  });

  it('a refused folder shows its reason and its new row goes again; a listed folder gets no second row', async () => {
    folders = ['/docs'];
    counts = { '/docs': 1 };
    fakes.commands.pick_vault_folder = () => '/nope';
    fakes.commands.vault_index_folder = ({ path }) => {
      if (path === '/nope') throw "PATH_NOT_FOUND: '/nope' is not a valid directory.";
      return new Promise(() => undefined);
    };
    await mountPage();
    await click(button('Add folder to Vault')!);
    await settle(5);
    expect(q('[data-testid="index-error"]')!.textContent).toContain("Folder not indexed");
    expect(q('[data-testid="index-error"]')!.textContent).toContain("PATH_NOT_FOUND: '/nope' is not a valid directory.");
    expect(qa('[data-testid="folder-row"]').length).toBe(1);
    expect(q('[data-testid="vault-progress"]')).toBeNull();
    await click(button('Dismiss')!);
    expect(q('[data-testid="index-error"]')).toBeNull();
    fakes.commands.pick_vault_folder = () => '/docs';
    await click(button('Add folder to Vault')!);
    await settle(5);
    expect(qa('[data-testid="folder-row"]').length).toBe(1);
    // A first indexing runs: the row's refresh is disabled and so are the add buttons.
    expect(button('Refresh docs — pick up new files')!.hasAttribute('disabled')).toBe(true);
  });

  it('a refresh shows its own label and leaves the add button usable; a refused refresh keeps the row', async () => {
    folders = ['/docs', '/more'];
    counts = { '/docs': 1, '/more': 2 };
    fakes.commands.vault_index_folder = ({ path }) => {
      if (path === '/more') throw 'VAULT_LOCKED: unlock first';
      return new Promise(() => undefined);
    };
    await mountPage();
    await click(button('Refresh docs — pick up new files')!);
    expect(q('[data-testid="vault-progress"]')!.textContent).toBe('Refreshing docs0 queued · 0 skipped');
    expect(button('Refresh docs — pick up new files')!.hasAttribute('disabled')).toBe(true);
    expect(button('Add folder to Vault')!.hasAttribute('disabled')).toBe(false);
    await click(button('Refresh more — pick up new files')!);
    await settle(5);
    expect(q('[data-testid="index-error"]')!.textContent).toContain('VAULT_LOCKED: unlock first');
    expect(q('[data-testid="vault-progress"]')).toBeNull();
    expect(qa('[data-testid="folder-row"]').length).toBe(2);
  });

  it('sample vaults: chooser, disabled while loading, refresh at the end', async () => {
    let finish!: (v: unknown) => void;
    fakes.commands.vault_index_demo = () => new Promise((r) => (finish = r));
    await mountPage();
    await click(button('Try demo vault — no files needed')!);
    expect(q('[data-testid="sample-chooser"]')!.textContent).toContain('Choose a sample vault');
    expect(q('[data-testid="sample-chooser"]')!.textContent).toContain('LegalNDA, service agreement, payment policy');
    await click(qa('[data-testid="sample-chooser"] button')[1]);
    expect(calls('vault_index_demo').map((c) => c.args)).toEqual([{ industry: 'engineering' }]);
    expect(q('[data-testid="vault-progress"]')!.textContent).toBe('Loading engineering demo0 queued · 0 skipped');
    expect(button('Add folder to Vault')!.hasAttribute('disabled')).toBe(true);
    const before = calls('vault_list_folders').length;
    folders = ['/opt/zembra/resources/demo_vault/engineering'];
    finish({ queued: 4, skipped: 0 });
    await settle(5);
    expect(calls('vault_list_folders').length).toBe(before + 1);
    expect(q('[data-testid="vault-progress"]')).toBeNull();
    expect(qa('[data-testid="folder-row"]').length).toBe(1);
  });
});

describe('removal, re-embed and purge', () => {
  it('removal asks inline; Cancel keeps the row, Remove calls with the path and refreshes', async () => {
    folders = ['/docs'];
    counts = { '/docs': 2 };
    fakes.commands.vault_remove_folder = () => 2;
    await mountPage();
    await click(button('Remove docs from vault')!);
    expect(view!.text()).toContain('Remove "docs"?');
    expect(view!.text()).toContain('Indexed documents will be soft-deleted. Source files on disk are not affected.');
    await click(button('Cancel')!);
    expect(calls('vault_remove_folder')).toEqual([]);
    await click(button('Remove docs from vault')!);
    folders = [];
    await click(byText(view!.container, 'button', 'Remove')!);
    await settle(5);
    expect(calls('vault_remove_folder').map((c) => c.args)).toEqual([{ folder: '/docs' }]);
    expect(qa('[data-testid="folder-row"]').length).toBe(0);
  });

  it('embedding given up on for good is told as failed with its reason in words; Retry queues it again and the notice goes', async () => {
    stats = { total_documents: 2, total_chunks: 10, total_size_bytes: 1, indexed_count: 0, vec_available: true };
    const reason = 'EMBED: all backends unavailable for doc 4 (tried Ollama, llama-server, ONNX)';
    deadTasks = [
      { task_type: 'EMBED_DOCUMENT', status: 'DEAD_LETTER', dead_letter_reason: 'Failed after 3 attempts', error_msg: reason },
      { task_type: 'EMBED_DOCUMENT', status: 'DEAD_LETTER', dead_letter_reason: 'Failed after 3 attempts', error_msg: reason },
      { task_type: 'WEB_SEARCH', status: 'DEAD_LETTER', dead_letter_reason: 'x', error_msg: 'x' },
    ];
    fakes.commands.vault_reset_embeddings = () => 2;
    await mountPage();
    const notice = () => q('[data-testid="embed-failed-notice"]');
    await until(() => notice() !== null, 'the failure');
    expect(notice()!.textContent).toContain('Embedding failed for 2 documents');
    expect(notice()!.querySelector('[data-testid="failure-words"]')!.textContent).toMatch(/^No embedding engine was available/);
    expect(notice()!.querySelector('[data-testid="failure-details"]')!.textContent).toContain(reason);
    expect(q('[data-testid="awaiting-notice"]')).toBe(null);
    expect(q('[data-testid="vault-idle"]')!.textContent).toContain('✕ 0% embedded — embedding failed');
    await click(button('Retry embedding')!);
    await settle(5);
    expect(calls('vault_reset_embeddings').length).toBe(1);
    expect(notice()).toBe(null);
    expect(q('[data-testid="reembed-count"]')!.textContent).toBe('2 tasks queued');
    // A task given up on again is seen without reopening the page.
    const before = calls('vault_get_stats').length;
    FakeEventSource.emit('task-dead-letter', { task_id: 't1' });
    FakeEventSource.emit('task-dead-letter', { task_id: 't2' });
    await until(() => notice() !== null, 'the failure again');
    expect(calls('vault_get_stats').length).toBe(before + 1); // one refresh for both
  });

  it('re-embed shows the queued count without a refresh; purge shows its count and refreshes', async () => {
    stats = { total_documents: 1, total_chunks: 10, total_size_bytes: 1, indexed_count: 3, vec_available: true };
    fakes.commands.vault_reset_embeddings = () => 7;
    fakes.commands.vault_purge_stale = () => 1;
    await mountPage();
    const refreshes = calls('vault_get_stats').length;
    await click(button('Re-embed')!);
    await settle(5);
    expect(q('[data-testid="reembed-count"]')!.textContent).toBe('7 tasks queued');
    expect(calls('vault_get_stats').length).toBe(refreshes);
    await click(button('Remove deleted files from index')!);
    await settle(5);
    expect(q('[data-testid="purge-count"]')!.textContent).toBe('1 stale document removed');
    expect(calls('vault_get_stats').length).toBe(refreshes + 1);
    fakes.commands.vault_purge_stale = () => 3;
    await click(button('Remove deleted files from index')!);
    await settle(5);
    expect(q('[data-testid="purge-count"]')!.textContent).toBe('3 stale documents removed');
  });

  it('the purge button is shown only with documents', async () => {
    await mountPage();
    expect(button('Remove deleted files from index')).toBeUndefined();
  });
});

describe('search as you type', () => {
  it('no search up to 2 characters; one search 300 ms after the last keystroke; back to 2 empties at once', async () => {
    vi.useFakeTimers();
    fakes.commands.vault_search = ({ query }) => answer([hit({ content: `about ${String(query)}` })]);
    await mountPage(vi);
    await typeInto(searchBox(), 'ab');
    await advance(vi, 1000);
    expect(calls('vault_search')).toEqual([]);
    await typeInto(searchBox(), 'abc');
    await advance(vi, 200);
    await typeInto(searchBox(), 'abcd');
    await advance(vi, 299);
    expect(calls('vault_search')).toEqual([]);
    await advance(vi, 1);
    await advance(vi, 5);
    expect(calls('vault_search').map((c) => c.args)).toEqual([{ query: 'abcd' }]);
    expect(view!.text()).toContain('1 result — ranked by relevance');
    await typeInto(searchBox(), 'ab');
    expect(qa('[data-testid="vault-hit"]').length).toBe(0);
    await advance(vi, 1000);
    expect(calls('vault_search').length).toBe(1);
  });

  it('a query of blanks goes as typed and its hits are shown without highlights', async () => {
    fakes.commands.vault_search = () => answer([hit(), hit({ chunk_id: 2 })]);
    await mountPage();
    await typeInto(searchBox(), '    ');
    await until(() => calls('vault_search').length === 1, 'the search');
    await settle(5);
    expect(calls('vault_search')[0].args).toEqual({ query: '    ' });
    expect(view!.text()).toContain('2 results — ranked by relevance');
    expect(qa('mark').length).toBe(0);
  });

  it('"c++" marks the literal text in name and content, any case; markup in a hit stays text', async () => {
    fakes.commands.vault_search = () => answer([
      hit({ filename: 'C++ notes.md', content: 'Modern c++ and C++20 <img src=x onerror="window.__x=1"> cxx' }),
    ]);
    await mountPage();
    await typeInto(searchBox(), 'c++');
    await until(() => qa('mark').length > 0, 'highlights');
    expect(qa('mark').map((m) => m.textContent)).toEqual(['C++', 'c++', 'C++']);
    expect(q('.vault-hit img')).toBeNull();
    expect(q('.vault-hit-content')!.textContent).toContain('<img src=x onerror="window.__x=1">');
  });

  it('no results: the text in quotes and the hint; a failed search keeps the previous results and says why', async () => {
    let fail = false;
    fakes.commands.vault_search = ({ query }) => {
      if (fail) throw 'Embedding failed: ONNX model load: no model';
      return answer(query === 'zzz' ? [] : [hit()]);
    };
    await mountPage();
    await typeInto(searchBox(), 'zzz');
    await until(() => calls('vault_search').length === 1, 'the search');
    await settle(5);
    expect(q('[data-testid="vault-no-results"]')!.textContent).toBe(
      'No results for "zzz"Try different keywords, or check that the relevant folder is indexed in the panel on the left.',
    );
    await typeInto(searchBox(), 'plan');
    await until(() => qa('[data-testid="vault-hit"]').length === 1, 'a hit');
    fail = true;
    await typeInto(searchBox(), 'plans');
    await until(() => calls('vault_search').length === 3, 'the failing search');
    await settle(5);
    expect(qa('[data-testid="vault-hit"]').length).toBe(1);
    expect(q('[data-testid="vault-search-error"]')!.textContent).toBe('Embedding failed: ONNX model load: no model');
    // The next answer clears the reason.
    fail = false;
    await typeInto(searchBox(), 'plan');
    await until(() => q('[data-testid="vault-search-error"]') === null, 'the reason cleared');
  });

  it('a document whose newer text is too large to sync from another device says so; others say nothing', async () => {
    fakes.commands.vault_search = () => answer([
      hit({ filename: 'Plan, first draft', source_path: 'connector:c1/plan', indexed_by_node_id: '7f3a9c21-5d4e', too_large_from: '7f3a9c21-5d4e' }),
      hit({ chunk_id: 2, filename: 'notes.md' }),
    ]);
    await mountPage();
    await typeInto(searchBox(), 'plan');
    await until(() => qa('[data-testid="vault-hit"]').length === 2, 'the hits');
    const words = qa('[data-testid="vault-too-large"]').map((p) => p.textContent);
    expect(words).toEqual(['Text too large to sync from device 7f3a9c21']);
    expect(qa('[data-testid="vault-hit"]')[0].contains(q('[data-testid="vault-too-large"]'))).toBe(true);
  });

  it('keyword hits without an embedding model are shown with one line saying so', async () => {
    fakes.commands.vault_search = ({ query }) => answer(query === 'brightwater' ? [hit({ filename: 'bw.txt' })] : [], true);
    await mountPage();
    await typeInto(searchBox(), 'brightwater');
    await until(() => qa('[data-testid="vault-hit"]').length === 1, 'the keyword hit');
    expect(q('[data-testid="vault-keyword-only"]')!.textContent).toBe(
      'Keyword search only: the embedding model is not available yet');
    await typeInto(searchBox(), 'nothing here');
    await until(() => q('[data-testid="vault-no-results"]') !== null, 'no results');
    expect(q('[data-testid="vault-keyword-only"]')).not.toBeNull();
    fakes.commands.vault_search = () => answer([hit()]);
    await typeInto(searchBox(), 'with a model');
    await until(() => q('[data-testid="vault-keyword-only"]') === null, 'the line gone once the model answers');
  });

  it('a reply for a query the user has typed past is dropped, whenever it arrives', async () => {
    const pending: ((v: unknown) => void)[] = [];
    fakes.commands.vault_search = () => new Promise((r) => pending.push(r));
    await mountPage();
    await typeInto(searchBox(), 'first');
    await until(() => pending.length === 1, 'first search');
    await typeInto(searchBox(), 'second');
    await until(() => pending.length === 2, 'second search');
    pending[1](answer([hit({ filename: 'second.md' })]));
    await settle(5);
    pending[0](answer([hit({ filename: 'first.md' }), hit({ chunk_id: 3, filename: 'other.md' })]));
    await settle(5);
    expect(qa('.vault-hit-name').map((n) => n.textContent)).toEqual(['second.md']);
  });
});

describe('opening hits', () => {
  async function searchFor(hits: VaultSearchHit[]) {
    fakes.commands.vault_search = () => answer(hits);
    await typeInto(searchBox(), 'zephyrine');
    await until(() => qa('[data-testid="vault-hit"]').length === hits.length, 'the hits');
  }
  const openButtons = () => qa('.vault-open');

  it('an empty node id, this device\'s id, or no known id of this device: the local path opens', async () => {
    nodeId = 'node-me';
    await mountPage();
    await searchFor([hit({ indexed_by_node_id: '' }), hit({ chunk_id: 2, source_path: '/docs/b.md', indexed_by_node_id: 'node-me' })]);
    for (const b of openButtons()) {
      expect(b.getAttribute('title')).toBe('Open file');
      await click(b);
    }
    await settle(5);
    expect(calls('plugin:shell|open').map((c) => c.args)).toEqual([{ path: '/docs/plan.md' }, { path: '/docs/b.md' }]);
    expect(calls('request_file_from_peer')).toEqual([]);
  });

  it('while this device\'s node id is unknown a hit from another device opens locally', async () => {
    await mountPage();
    await searchFor([hit({ indexed_by_node_id: 'peer-node-123456' })]);
    expect(q('.vault-badge')).toBeNull();
    await click(openButtons()[0]);
    await settle(5);
    expect(calls('plugin:shell|open').map((c) => c.args)).toEqual([{ path: '/docs/plan.md' }]);
  });

  it('a peer\'s hit: badge, fetch then open the received copy; a failure is kept per path and retried', async () => {
    nodeId = 'node-me';
    let reachable = false;
    let release!: () => void;
    fakes.commands.request_file_from_peer = async ({ nodeId: peer }) => {
      await new Promise<void>((r) => (release = r));
      if (!reachable) throw `peer '${String(peer)}' not currently reachable on LAN`;
      return '/run/zembra_p2p_recv/plan.md';
    };
    await mountPage();
    await searchFor([hit({ indexed_by_node_id: 'peer-node-123456' })]);
    expect(q('.vault-badge')!.textContent).toBe('Remote: peer-nod');
    expect(q('.vault-badge')!.getAttribute('title')).toBe('Indexed by peer node peer-node-123456');
    expect(q('.vault-hit')!.className).toContain('remote');
    expect(openButtons()[0].getAttribute('title')).toBe('Fetch from peer & open');
    await click(openButtons()[0]);
    expect(openButtons()[0].getAttribute('title')).toBe('Fetching from peer…');
    expect(openButtons()[0].hasAttribute('disabled')).toBe(true);
    release();
    await settle(5);
    expect(openButtons()[0].getAttribute('title')).toBe("Fetch failed: peer 'peer-node-123456' not currently reachable on LAN");
    expect(calls('plugin:shell|open')).toEqual([]);
    reachable = true;
    await click(openButtons()[0]);
    release();
    await settle(5);
    expect(calls('request_file_from_peer').map((c) => c.args)).toEqual([
      { nodeId: 'peer-node-123456', sourcePath: '/docs/plan.md' },
      { nodeId: 'peer-node-123456', sourcePath: '/docs/plan.md' },
    ]);
    expect(calls('plugin:shell|open').map((c) => c.args)).toEqual([{ path: '/run/zembra_p2p_recv/plan.md' }]);
    expect(openButtons()[0].getAttribute('title')).toBe('Fetch from peer & open');
  });

  it('"/vault?file=" opens that path once and drops the parameter', async () => {
    history.replaceState(null, '', `/vault?file=${encodeURIComponent('/docs/a b.pdf')}`);
    await mountPage();
    expect(calls('plugin:shell|open').map((c) => c.args)).toEqual([{ path: '/docs/a b.pdf' }]);
    expect(location.pathname + location.search).toBe('/vault');
    view!.unmount();
    view = undefined;
    await mountPage();
    expect(calls('plugin:shell|open').length).toBe(1);
  });
});

describe('Google Drive card', () => {
  it('not connected: the idle line; connect fails with the backend\'s text', async () => {
    fakes.commands.gdrive_connect = () => {
      throw 'Google Drive is not connected in this version of ZEMBRA.';
    };
    await mountPage();
    expect(q('[data-testid="drive-line"]')!.textContent).toBe('Index Drive documents locally for private semantic search.');
    await click(button('Connect Drive')!);
    await settle(5);
    expect(q('[data-testid="drive-message"]')!.textContent).toBe('Connection failed: Google Drive is not connected in this version of ZEMBRA.');
    expect(button('Connect Drive')!.hasAttribute('disabled')).toBe(false);
  });

  it('connected at the 5th poll: "Connected as" about 10 s after the click and a gdrive connector created', async () => {
    vi.useFakeTimers();
    let polls = 0;
    let connecting = false;
    fakes.commands.gdrive_connect = () => {
      connecting = true;
      return null;
    };
    driveStatus = () => {
      if (!connecting) return { connected: false, email: null };
      polls += 1;
      if (polls === 2) throw 'Backend unreachable: timed out';
      return polls >= 5 ? { connected: true, email: 'ada@example.org' } : { connected: false, email: null };
    };
    fakes.commands.connector_create = () => null;
    await mountPage(vi);
    await click(button('Connect Drive')!);
    expect(button('Waiting for Google…')!.hasAttribute('disabled')).toBe(true);
    await advance(vi, 9990);
    expect(polls).toBe(4);
    expect(q('[data-testid="drive-line"]')!.textContent).toBe('Index Drive documents locally for private semantic search.');
    await advance(vi, 20);
    await advance(vi, 5);
    expect(polls).toBe(5);
    expect(q('[data-testid="drive-line"]')!.textContent).toBe('Connected as ada@example.org');
    expect(view!.text()).toContain('Files download straight from Google to this device.');
    const created = calls('connector_create').map((c) => c.args.params as Record<string, unknown>);
    expect(created.length).toBe(1);
    expect(created[0]).toMatchObject({ connector_type: 'gdrive', display_name: 'Google Drive (ada@example.org)', credentials_json: null, root_path: 'root' });
    expect(String(created[0].id)).toMatch(/^[0-9a-f-]{36}$/);
    expect(button('Sync now')).toBeDefined();
    await advance(vi, 10000);
    expect(polls).toBe(5);
  });

  it('an existing gdrive connector is reused; no connection within 60 polls times out', async () => {
    vi.useFakeTimers();
    fakes.commands.gdrive_connect = () => null;
    await mountPage(vi);
    await click(button('Connect Drive')!);
    await advance(vi, 60 * 2000 + 10);
    expect(calls('gdrive_connection_status').length).toBe(1 + 60);
    expect(q('[data-testid="drive-message"]')!.textContent).toBe('Timed out waiting for Google. Try again.');
    connectors = [{ id: 'c-1', connector_type: 'nas_smb' }, { id: 'c-2', connector_type: 'gdrive' }];
    driveStatus = () => ({ connected: true, email: null });
    await click(button('Connect Drive')!);
    await advance(vi, 2010);
    expect(q('[data-testid="drive-line"]')!.textContent).toBe('Connected as Google Drive');
    expect(calls('connector_create')).toEqual([]);
    fakes.commands.connector_sync_now = () => 'COMPLETE';
    await click(button('Sync now')!);
    await advance(vi, 5);
    expect(calls('connector_sync_now').map((c) => c.args)).toEqual([{ id: 'c-2' }]);
    expect(q('[data-testid="drive-message"]')!.textContent).toBe('COMPLETE');
  });

  it('a declined disconnect calls nothing; a confirmed one unlinks, deletes the connector and refreshes', async () => {
    driveStatus = () => ({ connected: true, email: 'ada@example.org' });
    connectors = [{ id: 'c-9', connector_type: 'gdrive' }];
    fakes.commands.gdrive_disconnect = () => {
      driveStatus = () => ({ connected: false, email: null });
      return null;
    };
    fakes.commands.connector_delete = () => null;
    const confirm = vi.fn(() => false);
    vi.stubGlobal('confirm', confirm);
    await mountPage();
    expect(q('[data-testid="drive-line"]')!.textContent).toBe('Connected as ada@example.org');
    await click(button('⏏ Disconnect')!);
    await settle(5);
    expect(confirm).toHaveBeenCalledWith(
      'Disconnect Google Drive? This revokes ZEMBRA’s access to your Drive everywhere in the app, and indexed Drive documents will be removed from search.',
    );
    expect(calls('gdrive_disconnect')).toEqual([]);
    expect(calls('connector_delete')).toEqual([]);
    confirm.mockReturnValue(true);
    await click(button('⏏ Disconnect')!);
    await settle(5);
    expect(calls('gdrive_disconnect').length).toBe(1);
    expect(calls('connector_delete').map((c) => c.args)).toEqual([{ id: 'c-9' }]);
    expect(q('[data-testid="drive-line"]')!.textContent).toBe('Index Drive documents locally for private semantic search.');
  });

  it('a failed status read: the unavailable line and Retry, which runs the page refresh', async () => {
    driveStatus = () => {
      throw 'Backend unreachable: connection refused';
    };
    await mountPage();
    expect(q('[data-testid="drive-line"]')!.textContent).toBe('Connection status unavailable — the ZEMBRA backend is not responding.');
    driveStatus = () => ({ connected: true, email: 'x@y.z' });
    const before = calls('vault_list_folders').length;
    await click(button('↻ Retry')!);
    await settle(5);
    expect(calls('vault_list_folders').length).toBe(before + 1);
    expect(q('[data-testid="drive-line"]')!.textContent).toBe('Connected as x@y.z');
    expect(button('Index this Drive')).toBeDefined();
  });
});
