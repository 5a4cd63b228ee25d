// The mail page's rules without a screen: threads, their order, folder entries, sizes, the compose dialog's
// starting values and the sender panel's suggestions.

export interface Identity {
  id: string;
  emailAddress: string;
  signature?: string | null;
}

export interface Message {
  id: string;
  threadId?: string | null;
  folder?: string | null;
  senderEmail?: string | null;
  subject?: string | null;
  bodyPlain?: string | null;
  bodyHtml?: string | null;
  receivedAt?: string | number | null;
  isRead?: boolean;
  isFlagged?: boolean;
  senderType?: string | null;
  category?: string | null;
  toRecipients?: string | null;
  cc?: string | null;
  rawHeaders?: string | null;
  listUnsubscribe?: string | null;
}

export interface Thread {
  key: string;
  messages: Message[];
  latest: Message;
  count: number;
  unread: boolean;
  flagged: boolean;
}

export interface FolderEntry {
  key: string;
  label: string;
  pattern: string;
}

export type SortOrder = 'date' | 'sender' | 'subject' | 'unread' | 'flagged';
export type ComposeMode = 'new' | 'reply' | 'replyAll' | 'forward';

export const INITIAL_FOLDERS: FolderEntry[] = [
  { key: 'INBOX', label: 'Inbox', pattern: 'INBOX' },
  { key: 'INBOX.Sent', label: 'Sent', pattern: 'INBOX.Sent' },
  { key: 'INBOX.Archive', label: 'Archive', pattern: 'INBOX.Archive' },
  { key: 'INBOX.Trash', label: 'Trash', pattern: 'INBOX.Trash' },
];

const time = (m: Message): number => {
  const v = m.receivedAt;
  if (v === null || v === undefined || v === '') return 0;
  const t = typeof v === 'number' ? v : Date.parse(v);
  return Number.isFinite(t) ? t : 0;
};

/** Threads of the messages: by `threadId`, else one per message; oldest first inside. */
export function buildThreads(messages: Message[]): Thread[] {
  const groups = new Map<string, Message[]>();
  for (const m of messages) {
    const key = m.threadId ? m.threadId : `single-${m.id}`;
    const list = groups.get(key);
    if (list) list.push(m);
    else groups.set(key, [m]);
  }
  return [...groups.entries()].map(([key, list]) => {
    const sorted = [...list].sort((a, b) => time(a) - time(b));
    return {
      key,
      messages: sorted,
      latest: sorted[sorted.length - 1],
      count: sorted.length,
      unread: sorted.some((m) => m.isRead === false),
      flagged: sorted.some((m) => m.isFlagged === true),
    };
  });
}

const byDate = (a: Thread, b: Thread) => time(b.latest) - time(a.latest);

/** The threads in the chosen order (a stable sort: ties keep date order for unread and flagged). */
export function sortThreads(threads: Thread[], order: SortOrder): Thread[] {
  const list = [...threads];
  switch (order) {
    case 'unread':
      return list.sort((a, b) => Number(b.unread) - Number(a.unread) || byDate(a, b));
    case 'flagged':
      return list.sort((a, b) => Number(b.flagged) - Number(a.flagged) || byDate(a, b));
    case 'sender':
      return list.sort((a, b) => (a.latest.senderEmail ?? '').localeCompare(b.latest.senderEmail ?? ''));
    case 'subject':
      return list.sort((a, b) => (a.latest.subject ?? '').localeCompare(b.latest.subject ?? ''));
    default:
      return list.sort(byDate);
  }
}

export const folderLabel = (pattern: string) => pattern.replace(/^INBOX\./, '');

/** The folder list with an entry added for every folder the messages name that it lacks. */
export function withMessageFolders(folders: FolderEntry[], messages: Message[]): FolderEntry[] {
  const out = [...folders];
  for (const m of messages) {
    const f = m.folder;
    if (!f || out.some((e) => e.pattern === f)) continue;
    out.push({ key: f, label: folderLabel(f), pattern: f });
  }
  return out;
}

/** The path a new folder is created under. */
export const newFolderPath = (name: string) => (name.startsWith('INBOX.') ? name : `INBOX.${name}`);

/** 0 → "0 B"; 1536 → "1.5 KB" (one decimal, trailing zeros dropped); `decimals` 2 for backups. */
export function formatSize(bytes: number, decimals = 1): string {
  if (!bytes) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  const i = Math.min(units.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = Number((bytes / 1024 ** i).toFixed(decimals));
  return `${value} ${units[i]}`;
}

function jsonList(text: string | null | undefined): string[] {
  if (!text) return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export const recipients = jsonList;

export interface ComposeStart {
  to: string;
  cc: string;
  subject: string;
  quote: string;
}

const prefixed = (prefix: string, subject: string) => (subject.startsWith(prefix) ? subject : `${prefix}${subject}`);

/** The compose dialog's first values for a mode and the message answered (none for a new one). */
export function composeStart(mode: ComposeMode, msg: Message | null, ownAddress: string | undefined): ComposeStart {
  if (mode === 'new' || !msg) return { to: '', cc: '', subject: '', quote: '' };
  const subject = msg.subject ?? '';
  if (mode === 'forward') {
    const quote = msg.bodyPlain
      ? `\n\n---------- Forwarded message ----------\nFrom: ${msg.senderEmail ?? ''}\nSubject: ${subject}\n\n${msg.bodyPlain}`
      : '';
    return { to: '', cc: '', subject: prefixed('Fwd: ', subject), quote };
  }
  const own = (ownAddress ?? '').toLowerCase();
  const cc = mode === 'replyAll'
    ? [...jsonList(msg.toRecipients), ...jsonList(msg.cc)].filter((a) => a.toLowerCase() !== own).join(', ')
    : '';
  return { to: msg.senderEmail ?? '', cc, subject: prefixed('Re: ', subject), quote: '' };
}

/** The quick-save name of an address: its local part split at ".", "_" and "-", each piece capitalised. */
export function nameFromAddress(address: string): string {
  const local = address.split('@')[0] ?? '';
  return local.split(/[._-]+/).filter(Boolean).map((p) => p[0].toUpperCase() + p.slice(1)).join(' ');
}

/** The company of an address: the first label of its domain in upper case. */
export function companyFromAddress(address: string): string {
  const domain = address.split('@')[1] ?? '';
  return (domain.split('.')[0] ?? '').toUpperCase();
}

/** The first http(s) address of a List-Unsubscribe value (up to "," or ">"), or null. */
export function unsubscribeLink(header: string | null | undefined): string | null {
  if (!header) return null;
  const m = /https?:\/\/[^,>\s]+/i.exec(header);
  return m ? m[0] : null;
}

/** The rows of the raw-headers dialog, or null when the text does not parse. */
export function headerRows(text: string): [string, string][] | null {
  try {
    const v: unknown = JSON.parse(text);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
    return Object.entries(v as Record<string, unknown>).map(([k, x]) => [k, typeof x === 'string' ? x : JSON.stringify(x)]);
  } catch {
    return null;
  }
}

/** A list row's date: hours and minutes today, else the short month and day; "Recent" when missing. */
export function rowDate(m: Message, now = new Date()): string {
  const t = time(m);
  if (!t) return 'Recent';
  const d = new Date(t);
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  return d.toLocaleDateString([], { month: 'short', day: 'numeric' });
}

export interface Recommendation {
  id: string;
  senderType?: string | null;
  createdAt?: string | null;
  subject?: string | null;
  senderEmail?: string | null;
  clarifyingQuestion?: string | null;
  recommendation?: string | null;
}

export interface RecommendationPlan {
  action?: string;
  folder?: string;
  contact?: { role?: string } | null;
}

export function parsePlan(text: string | null | undefined): RecommendationPlan {
  try {
    const v: unknown = JSON.parse(text ?? '');
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as RecommendationPlan) : {};
  } catch {
    return {};
  }
}
