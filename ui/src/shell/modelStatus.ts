// The AI engine's failures in words: one mapping for the AI pill, the chat page, onboarding and the
// settings pages. The program's raw error text (codes, URLs, library messages) stays available as the
// details behind the words; the words name the cause.
import type { Failures } from './modelFailure';

export type Cause = 'offline' | 'timeout' | 'not-found' | 'disk' | 'server-down' | 'busy' | 'engine' | 'setup' | 'other';

export interface Explained {
  cause: Cause;
  /** What the user reads first. */
  text: string;
  /** The program's own text, shown on request; empty when the words are the whole message. */
  details: string;
}

/** What the failed thing was: a model download, the model server's start, or setup. */
export type FailureKind = 'pull' | 'engine' | 'setup';

export const OFFLINE_TEXT = 'No internet connection: the model could not be downloaded.';
const SERVER_NOT_RUNNING = 'Ollama is not running. Please ensure Ollama is installed and running, then restart ZEMBRA.';
const PULL_BUSY = 'A model pull is already in progress. Please wait.';

// Causes recognised in a raw error, the first match winning (order matters: a download that could not
// resolve the registry's name is "offline" though its text also says "cannot connect").
const RULES: { cause: Cause; test: RegExp }[] = [
  { cause: 'busy', test: /already in progress/i },
  { cause: 'offline', test: /could not resolve|couldn'?t resolve|cannot resolve|name or service not known|temporary failure in name resolution|network is unreachable|no route to host/i },
  { cause: 'disk', test: /no space left|disk (is )?full|not enough (disk )?space|insufficient (disk|storage)/i },
  { cause: 'timeout', test: /timed out|timeout/i },
  { cause: 'not-found', test: /file does not exist|HTTP 404|manifest unknown/i },
  // The registry could not be reached at all (the local server answered and said so).
  { cause: 'offline', test: /pull model manifest: (cannot connect|connection refused)/i },
  // The local model server itself did not answer.
  { cause: 'server-down', test: /ollama is not running|cannot connect|connection refused|no reply/i },
];

function causeOf(raw: string): Cause {
  for (const r of RULES) if (r.test.test(raw)) return r.cause;
  return 'other';
}

function words(cause: Cause, kind: FailureKind): string {
  switch (cause) {
    case 'offline':
      return kind === 'pull' ? OFFLINE_TEXT : 'No internet connection: the AI engine could not reach what it needs.';
    case 'timeout':
      return kind === 'pull' ? 'The model download timed out: the model registry did not answer in time.' : 'The AI engine did not answer in time.';
    case 'not-found':
      return 'The model could not be downloaded: the registry has no model of that name.';
    case 'disk':
      return 'Not enough disk space: the model could not be downloaded.';
    case 'server-down':
      return 'The local model server is not answering, so the model could not be downloaded.';
    case 'busy':
      return PULL_BUSY;
    case 'engine':
      return 'The AI engine failed to start.';
    case 'setup':
      return 'Setup did not finish.';
    case 'other':
      return kind === 'pull' ? 'The model could not be downloaded.' : kind === 'engine' ? 'The AI engine failed to start.' : 'Setup did not finish.';
  }
}

/** One raw error of the given kind, in words. */
export function explainError(raw: string, kind: FailureKind = 'pull'): Explained {
  const text = raw.trim();
  // The Parts' own sentences stay as they are: they are already words.
  if (text === SERVER_NOT_RUNNING || text === PULL_BUSY) return { cause: text === PULL_BUSY ? 'busy' : 'server-down', text, details: '' };
  let cause = causeOf(text);
  if (cause === 'other' && kind !== 'pull') cause = kind;
  if (kind === 'engine' && cause === 'server-down') cause = 'engine';
  return { cause, text: words(cause, kind), details: text };
}

const kindOfKey = (key: string): FailureKind => (key === 'engine' ? 'engine' : key === 'setup' ? 'setup' : 'pull');

/**
 * The failure list in words: the newest failure names the cause; the details hold every failure's own
 * text (newest first). Null when nothing failed.
 */
export function explainFailures(f: Failures): Explained | null {
  const keys = Object.keys(f);
  if (keys.length === 0) return null;
  const newest = keys[keys.length - 1];
  const e = explainError(stripModel(newest, f[newest]), kindOfKey(newest));
  const all = keys
    .map((k) => f[k])
    .reverse()
    .join(' · ');
  return { ...e, details: all };
}

// A pull failure is kept as "<model>: <error>"; the model name is no part of the cause.
function stripModel(key: string, text: string): string {
  return text.startsWith(`${key}: `) ? text.slice(key.length + 2) : text;
}

/** An error from a command without its leading code ("WRONG_PIN: Incorrect PIN." → "Incorrect PIN."). */
export function withoutCode(text: string): string {
  const m = /^[A-Z][A-Z0-9_]*:\s+(.+)$/s.exec(text.trim());
  return m ? m[1] : text.trim();
}

export const SERVER_LINE = 'Ollama running on port 11434 — model management and embeddings active';

/**
 * The model server's line on the AI settings page while the server answers: the Part's line when a chat
 * model and an embedding model are installed; otherwise what is installed and what is not (with the
 * reported failure's cause first). `installed` is null while the list is unknown.
 */
export function serverLine(
  installed: { chat: number; embedding: number } | null,
  failure: Explained | null,
  chatElsewhere: 'llama-server' | 'cloud' | null = null,
): { text: string; ok: boolean } {
  const cause = failure ? `${failure.text} ` : '';
  if (installed === null) return failure ? { text: `Model server running on port 11434. ${cause}`.trim(), ok: false } : { text: SERVER_LINE, ok: true };
  const { chat, embedding } = installed;
  if (chat > 0 && embedding > 0) return { text: SERVER_LINE, ok: true };
  // Chat that answers through llama-server or a cloud key is active whatever the model server holds.
  if (chatElsewhere && chat === 0) {
    const route = chatElsewhere === 'cloud' ? 'your cloud key' : 'llama-server';
    const emb = embedding > 0 ? 'embeddings are active' : 'no embedding model is downloaded to it';
    return { text: `${cause}Model server running on port 11434 — chat answers through ${route}; ${emb}.`, ok: !failure && embedding > 0 };
  }
  const missing =
    chat === 0 && embedding === 0
      ? 'no model is downloaded yet, so chat and embeddings are not active.'
      : chat === 0
        ? 'no chat model is downloaded yet; embeddings are active.'
        : 'no embedding model is downloaded yet; chat is active, embeddings are not.';
  return { text: `${cause}Model server running on port 11434 — ${missing}`, ok: false };
}
