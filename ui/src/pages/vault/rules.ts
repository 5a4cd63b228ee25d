// The vault page's pure rules: figures, texts, highlighting and which hits live on a peer.

export interface VaultStats {
  total_documents: number;
  total_chunks: number;
  total_size_bytes: number;
  indexed_count: number;
  vec_available: boolean;
}

export interface VaultSearchHit {
  chunk_id: number;
  content: string;
  filename: string;
  source_path: string | null;
  indexed_by_node_id: string | null;
  // A connector document whose newer text another device could not send (too large to sync): that
  // device's node id. The text shown is the earlier one.
  too_large_from?: string | null;
}

// What a hit says of a document whose newer text is too large to sync from another device (named as the
// hit's badge names a device: the first 8 characters of its node id).
export function tooLargeText(nodeId: string): string {
  return `Text too large to sync from device ${nodeId.slice(0, 8)}`;
}

// The reply of vault_search: the hits, and whether the keyword index answered alone (no embedding model).
export interface VaultSearchAnswer {
  hits: VaultSearchHit[];
  keyword_only: boolean;
}

export type FolderStatus = 'ready' | 'empty' | 'indexing';

export interface FolderRow {
  path: string;
  name: string;
  docCount: number;
  status: FolderStatus;
}

export interface FailedFile {
  file: string;
  reason: string;
}

export const SAMPLE_VAULTS = [
  { id: 'legal', label: 'Legal', description: 'NDA, service agreement, payment policy' },
  { id: 'engineering', label: 'Engineering', description: 'ADRs, API reference' },
  { id: 'healthcare', label: 'Healthcare', description: 'Clinical procedures, intake policy' },
] as const;
export type Industry = (typeof SAMPLE_VAULTS)[number]['id'];

export const TIMES = { searchDelay: 300, drivePoll: 2000 };
export const DRIVE_POLLS = 60;
export const MIN_QUERY = 3;

export const TEXTS = {
  title: 'Knowledge Vault',
  subtitle: 'Index local folders for private AI search. Files never leave this device.',
  scannedHint:
    'Scanned/image-only PDFs have no text layer and cannot be indexed. Ensure the PDF has embedded text (open it and try selecting text).',
  emptyTitle: 'Index your documents',
  emptyLine:
    'Point ZEMBRA at a folder and it becomes searchable through AI chat. Ask questions, get citations, open source files — all private on this device.',
  removeNote: 'Indexed documents will be soft-deleted. Source files on disk are not affected.',
  privateMode: 'Files are indexed locally. No content is ever uploaded to any server.',
  keywordOnly: 'Keyword search only: the embedding model is not available yet',
  noResultsHint: 'Try different keywords, or check that the relevant folder is indexed in the panel on the left.',
  addFolderFirst: 'Add a folder to build your private AI knowledge base.',
  driveUnavailable: 'Connection status unavailable — the ZEMBRA backend is not responding.',
  driveIdle: 'Index Drive documents locally for private semantic search.',
  driveDirect: 'Files download straight from Google to this device.',
  driveTimedOut: 'Timed out waiting for Google. Try again.',
  driveDisconnectQuestion:
    'Disconnect Google Drive? This revokes ZEMBRA’s access to your Drive everywhere in the app, and indexed Drive documents will be removed from search.',
  indexingFailed: 'Indexing failed.',
  fetchFailed: 'Fetch failed',
};

const UNITS = ['B', 'KB', 'MB', 'GB'];

/** "0 B" for 0 or nothing; otherwise one decimal in B, KB, MB or GB (GB also past a terabyte). */
export function sizeText(bytes: number | null | undefined): string {
  if (!bytes || !(bytes > 0)) return '0 B';
  let unit = 0;
  while (unit < UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit += 1;
  return `${(bytes / 1024 ** unit).toFixed(1)} ${UNITS[unit]}`;
}

/** round(indexed / chunks × 100), or null without chunks (or statistics). */
export function embeddedPercent(stats: VaultStats | null): number | null {
  if (!stats || !stats.total_chunks) return null;
  return Math.round((stats.indexed_count / stats.total_chunks) * 100);
}

export function awaitingEmbedding(stats: VaultStats | null): number {
  return stats ? stats.total_chunks - stats.indexed_count : 0;
}

/** The last path component ("/" and "\" both separate), or the whole path when that is empty. */
export function folderName(path: string): string {
  return path.split(/[\\/]/).pop() || path;
}

/** The file name of a path, as the failed-files list shows it. */
export const fileName = folderName;

export function plural(count: number, word: string, overOne = false): string {
  const many = overOne ? count > 1 : count !== 1;
  return `${count} ${word}${many ? 's' : ''}`;
}

/** Folder rows from the list and the counts (a folder missing from the counts has 0 documents). */
export function folderRows(paths: string[], counts: Record<string, unknown>): FolderRow[] {
  return paths.map((path) => {
    const raw = Object.prototype.hasOwnProperty.call(counts, path) ? Number(counts[path]) : 0;
    const docCount = Number.isFinite(raw) ? raw : 0;
    return { path, name: folderName(path), docCount, status: docCount > 0 ? 'ready' : 'empty' };
  });
}

function escapeRegExp(term: string): string {
  return term.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export interface TextPart {
  text: string;
  mark: boolean;
}

/** The text cut into plain and marked parts: every case-insensitive occurrence of a query term is marked
 *  (terms are the query's words, taken literally). No terms: the text as one plain part. */
/** A stored chunk as a snippet shows it: page breaks and other control characters (which fonts draw as
 *  boxes) become blanks; line feeds and tabs stay. */
export function snippetText(text: string): string {
  // eslint-disable-next-line no-control-regex
  return text.replace(/[\u0000-\u0008\u000b-\u001f\u007f]/g, ' ');
}

export function highlightParts(text: string, query: string): TextPart[] {
  const terms = query.trim().split(/\s+/).filter((t) => t.length > 0);
  if (terms.length === 0 || !text) return [{ text, mark: false }];
  const pattern = new RegExp(`(${terms.map(escapeRegExp).join('|')})`, 'gi');
  return text
    .split(pattern)
    .map((part, i) => ({ text: part, mark: i % 2 === 1 }))
    .filter((p) => p.text.length > 0);
}

/** True when the hit was indexed by another device whose files must be fetched first. */
export function onPeer(hit: Pick<VaultSearchHit, 'indexed_by_node_id'>, nodeId: string | null): boolean {
  return !!hit.indexed_by_node_id && !!nodeId && hit.indexed_by_node_id !== nodeId;
}

/** A failure as the page shows it: its text, else its message, else the fallback. */
export function errorText(e: unknown, fallback: string): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') return (e as { message: string }).message;
  return fallback;
}
