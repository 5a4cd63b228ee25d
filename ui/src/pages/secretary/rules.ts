// The secretary page's rules: document statuses, labels, the signature request's failure texts and the
// word-by-word comparison of two versions.

export type DocumentStatus = 'draft' | 'pending_signature' | 'signed' | 'archived';

export interface Template {
  id: string;
  name: string;
  description: string;
  variables: string[];
}

export interface DocumentSummary {
  id: string;
  title: string;
  createdAt: number;
  signerName?: string | null;
  status: DocumentStatus | string;
}

export interface SecretaryDocument {
  id: string;
  title: string;
  content: string;
  status: DocumentStatus | string;
  signerName?: string | null;
  signedAt?: number | null;
}

export interface Version {
  id: string;
  versionNumber: number;
  createdAt?: number | null;
}

export const STATUS: Record<string, { label: string; tone: string; icon?: string }> = {
  draft: { label: 'Draft', tone: 'grey' },
  pending_signature: { label: 'Pending Signature', tone: 'amber', icon: '🕒' },
  signed: { label: 'Signed', tone: 'green', icon: '✓' },
  archived: { label: 'Archived', tone: 'dim' },
};

export const TEXTS = {
  loadTemplates: 'Could not load templates. Check backend is running.',
  loadDocuments: 'Could not load documents. Check backend is running.',
  create: 'Could not create document — check backend is running.',
  draft: 'AI drafting failed — check backend is running.',
  saveAi: 'Could not save document — check backend is running.',
  save: 'Could not save document — check backend is running.',
  remove: 'Could not delete document — check backend is running.',
  restore: 'Could not restore version — check backend is running.',
  cancelSign: 'Could not cancel the signature request — check backend is running.',
  signDisabled: 'Remote signing is off. Enable it in Settings → Security → Remote signing, then try again.',
  relayUnreachable: "Couldn't reach the signing relay. Check your internet connection and try again.",
  signRefused: 'Could not send signature request.',
  signFailed: 'Could not send signature request — check backend is running.',
};

/** How often the open document's signature is looked for, and how long the copy check mark stays. */
export const SIGN_WATCH_MS = 15_000;
export const COPIED_MS = 2000;
export const AI_TITLE_LENGTH = 60;
export const DIFF_TOKEN_LIMIT = 2000;

/** A variable's label: its name with spaces for underscores. */
export const variableLabel = (name: string) => name.replace(/_/g, ' ');

/** The title of a document saved from an AI draft: the description's first 60 characters. */
export const aiTitle = (description: string) => description.slice(0, AI_TITLE_LENGTH);

/** The action error of a refused signature request, from its answer body (null when unreadable). */
export function signRefusalText(body: unknown): string {
  const error = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined;
  if (error && typeof error === 'object') {
    const { code, message } = error as { code?: unknown; message?: unknown };
    if (code === 'REMOTE_SIGN_DISABLED') return TEXTS.signDisabled;
    if (code === 'RELAY_UNREACHABLE') return TEXTS.relayUnreachable;
    if (typeof message === 'string' && message !== '') return message;
  }
  if (typeof error === 'string' && error !== '') return error;
  return TEXTS.signRefused;
}

/** The message a refused AI request carries, else `fallback`. */
export function refusalMessage(body: unknown, fallback: string): string {
  const error = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined;
  if (typeof error === 'string' && error.trim() !== '') return error;
  if (error && typeof error === 'object') {
    const { message } = error as { message?: unknown };
    if (typeof message === 'string' && message.trim() !== '') return message;
  }
  return fallback;
}

/** A document's HTML as plain text for the comparison. */
export function htmlToPlain(html: string): string {
  return html
    .replace(/<\s*br\s*\/?\s*>/gi, '\n')
    // Blocks end a line: a heading and the paragraph after it are two lines, not one word.
    .replace(/<\/(p|h[1-6]|li|div|blockquote|pre|tr|ul|ol|table|section|article|header|footer)\s*>/gi, '\n')
    .replace(/<[^>]*>/g, '')
    .replace(/\n{2,}/g, '\n')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&nbsp;/g, ' ')
    // Last, so an escaped entity ("&amp;lt;") stays the text it was ("&lt;").
    .replace(/&amp;/g, '&')
    .trim();
}

/** Runs of non-white-space and runs of white space, in order. */
export const tokenize = (text: string): string[] => text.match(/\s+|\S+/g) ?? [];

export type DiffOp = { op: 'keep' | 'add' | 'delete'; text: string };

/** The word-by-word changes from `oldText` to `newText`: a longest common subsequence over the first 2000
 *  tokens of each side; the tokens past that are reported removed, then added. */
export function wordDiff(oldText: string, newText: string, limit = DIFF_TOKEN_LIMIT): DiffOp[] {
  const oldAll = tokenize(oldText);
  const newAll = tokenize(newText);
  const a = oldAll.slice(0, limit);
  const b = newAll.slice(0, limit);
  const n = a.length;
  const m = b.length;
  const width = m + 1;
  const table = new Uint16Array((n + 1) * width);
  for (let i = 1; i <= n; i += 1) {
    for (let j = 1; j <= m; j += 1) {
      table[i * width + j] = a[i - 1] === b[j - 1] ? table[(i - 1) * width + j - 1] + 1 : Math.max(table[(i - 1) * width + j], table[i * width + j - 1]);
    }
  }
  const ops: DiffOp[] = [];
  let i = n;
  let j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && a[i - 1] === b[j - 1]) {
      ops.push({ op: 'keep', text: a[i - 1] });
      i -= 1;
      j -= 1;
    } else if (j > 0 && (i === 0 || table[i * width + j - 1] >= table[(i - 1) * width + j])) {
      ops.push({ op: 'add', text: b[j - 1] });
      j -= 1;
    } else {
      ops.push({ op: 'delete', text: a[i - 1] });
      i -= 1;
    }
  }
  ops.reverse();
  for (const t of oldAll.slice(limit)) ops.push({ op: 'delete', text: t });
  for (const t of newAll.slice(limit)) ops.push({ op: 'add', text: t });
  return ops;
}

/** A Unix time in seconds as the user's date (or date and time). */
export const dateText = (seconds: number) => new Date(seconds * 1000).toLocaleDateString();
export const dateTimeText = (seconds: number) => new Date(seconds * 1000).toLocaleString();
