// The route "/mail": the mail of the connected accounts through the backend service — folders, threads,
// reading, actions, compose, the AI reply, and the tools (rules, backups, AI guidance, contacts vault).
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { RichTextEditor } from '../../components/RichTextEditor';
import { Analytics } from '../../lib/analytics';
import { backendUrl } from '../../lib/backend';
import { invoke } from '../../lib/bridge';
import { askConfirm } from '../../lib/confirm';
import { apiErrorMessage, createBackendEventSource, downloadBackendFile } from '../../lib/http';
import { loadPage, useLocation } from '../../shell/router';
import { ContactsVault } from '../contacts/ContactsVault';
import {
  buildThreads, companyFromAddress, composeStart, folderLabel, formatSize, headerRows, INITIAL_FOLDERS, nameFromAddress, newFolderPath,
  parsePlan, recipients, rowDate, sortThreads, unsubscribeLink, withMessageFolders,
  type ComposeMode, type FolderEntry, type Identity, type Message, type Recommendation, type SortOrder, type Thread,
} from './rules';
import './mail.css';
import { Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

type Tool = 'mail' | 'rules' | 'backups' | 'recommendations' | 'contacts';

interface Attachment { id: string; filename: string; mimeType: string; size: number }
interface Rule { id: string; name: string; field: string; operator: string; value: string; targetFolder: string }
interface Backup { id: string; fileName: string; createdAt: string; fileSize: number; hash: string; status?: string }
interface ContactMatch { firstName?: string; lastName?: string; companyName?: string }

const api = (route: string) => backendUrl(route);
const jsonInit = (method: string, body?: unknown): RequestInit => ({
  method,
  headers: { 'Content-Type': 'application/json' },
  body: body === undefined ? undefined : JSON.stringify(body),
});
const readBody = async (res: Response): Promise<unknown> => res.json().catch(() => ({}));
/** Throws the answer's error text (or the fallback) when the status is not a success. */
async function checked(res: Response, fallback: string): Promise<unknown> {
  const body = await readBody(res);
  if (!res.ok) throw new Error(apiErrorMessage(body, fallback));
  return body;
}
const messageOf = (e: unknown, fallback = 'Something went wrong') => (e instanceof Error && e.message ? e.message : fallback);

export const FIELD_OPTIONS: [string, string][] = [
  ['SENDER_EMAIL', 'Sender Email Address'],
  ['SUBJECT', 'Email Subject'],
  ['BODY', 'Email Body Plaintext'],
  ['SENDER_DOMAIN', 'Sender Email Domain'],
  ['SENDER_TYPE', 'AI Classification (Sender Type)'],
];
export const OPERATOR_OPTIONS: [string, string][] = [
  ['CONTAINS', 'Contains Text'],
  ['EQUALS', 'Equals Exactly'],
  ['MATCHES_REGEX', 'Matches Regex Pattern'],
  ['SEMANTIC_AI', 'Matches Semantic AI Label'],
];
const BULK_ACTIONS: [string, string][] = [['markRead', 'Mark Read'], ['markUnread', 'Mark Unread'], ['archive', 'Archive'], ['delete', 'Delete'], ['flag', 'Flag']];
const SORTS: SortOrder[] = ['date', 'sender', 'subject', 'unread', 'flagged'];
const BYPASSED = 'AI draft bypassed';
const FOLDER_PAGE = 500; // the newest messages of a folder the list shows

/** The editor's HTML as plain text (paragraphs and breaks become line breaks). */
function htmlToText(html: string): string {
  const doc = new DOMParser().parseFromString(html.replace(/<br\s*\/?>/gi, '\n').replace(/<\/(p|li|h[1-6]|blockquote)>/gi, '</$1>\n'), 'text/html');
  return (doc.body.textContent ?? '').replace(/\n+$/, '');
}

const escapeHtml = (t: string) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

function readFileBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(new Error('Could not read the file'));
    reader.readAsDataURL(file);
  });
}

// ---------------------------------------------------------------------------------------------- message body

/** The targets the shell's open rule admits. */
const linked = new WeakSet<Document>(); // frame documents whose links are already handled
const SHELL_OPEN = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;

/** An HTML body in an isolated frame: no scripts, forms, pop-ups or navigation; same-origin only so its
 *  height can be read. */
function HtmlBody({ html }: { html: string }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const [height, setHeight] = useState(300);
  const onLoad = () => {
    const doc = frame.current?.contentDocument;
    const h = doc?.documentElement?.scrollHeight ?? doc?.body?.scrollHeight ?? 0;
    if (h) setHeight(Math.max(300, Math.min(600, h + 20)));
    // A link opens in the default browser through the shell's open rule (web, mailto: and tel: addresses);
    // the frame itself never navigates.
    if (!doc || linked.has(doc)) return;
    linked.add(doc);
    doc.addEventListener('click', (e) => {
      const link = (e.target as Element | null)?.closest?.('a[href]');
      if (!link) return;
      e.preventDefault();
      const href = link.getAttribute('href') ?? '';
      if (SHELL_OPEN.test(href)) invoke('plugin:shell|open', { path: href }).catch(() => undefined);
    });
  };
  // Outside images and other loads are blocked by the frame's own policy; only inline data shows.
  const doc = `<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'"><base target="_blank"></head><body style="background:#fff;color:#111;font-family:sans-serif;margin:8px">${html}</body></html>`;
  return (
    <iframe
      ref={frame}
      title="Message body"
      className="mail-html"
      sandbox="allow-same-origin"
      srcDoc={doc}
      style={{ height, minHeight: 300, maxHeight: 600, background: '#fff' }}
      onLoad={onLoad}
    />
  );
}

function AttachmentList({ messageId, onError }: { messageId: string; onError: (t: string) => void }) {
  const [items, setItems] = useState<Attachment[]>([]);
  useEffect(() => {
    let live = true;
    fetch(api(`/api/mail/messages/${encodeURIComponent(messageId)}/attachments`))
      .then((r) => (r.ok ? r.json() : []))
      .then((v: unknown) => live && setItems(Array.isArray(v) ? (v as Attachment[]) : []))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [messageId]);
  if (items.length === 0) return null;
  const icon = (t: string) => (t.startsWith('image/') ? <Icon ch="🖼" /> : t === 'application/pdf' ? <Icon ch="📕" /> : <Icon ch="📎" />);
  return (
    <div className="mail-attachments">
      <h5>{items.length} Attachment{items.length === 1 ? '' : 's'}</h5>
      {items.map((a) => (
        <button
          key={a.id}
          className="mail-attachment"
          onClick={() => void downloadBackendFile(api(`/api/mail/attachments/${encodeURIComponent(a.id)}/download`), a.filename).catch(() => onError(`Could not download ${a.filename}.`))}
        >
          <span aria-hidden="true">{icon(a.mimeType)}</span> <span>{a.filename}</span> <small>{formatSize(a.size)}</small>
        </button>
      ))}
    </div>
  );
}

function MessageCard({ msg, latest, onError }: { msg: Message; latest: boolean; onError: (t: string) => void }) {
  const [open, setOpen] = useState(latest);
  const [view, setView] = useState<'html' | 'plain'>('html');
  useEffect(() => setOpen(latest), [latest, msg.id]);
  const to = recipients(msg.toRecipients);
  const cc = recipients(msg.cc);
  const when = msg.receivedAt ? new Date(msg.receivedAt) : null;
  const unsubscribe = msg.listUnsubscribe ? unsubscribeLink(msg.listUnsubscribe) : null;
  return (
    <article className={open ? 'mail-card open' : 'mail-card'}>
      <header onClick={() => setOpen(!open)}>
        <span className="mail-avatar" aria-hidden="true">{(msg.senderEmail ?? '?').charAt(0).toUpperCase()}</span>
        <div>
          <strong>{msg.senderEmail}</strong>
          {latest ? <span className="badge">Latest</span> : null}
          <div className="muted">
            {to.length > 0 ? <>To: {to.join(', ')}{cc.length > 0 ? <> · CC: {cc.join(', ')}</> : null}</> : when ? when.toLocaleString() : null}
          </div>
        </div>
        <span className="muted">{when ? when.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) : ''}</span>
      </header>
      {open ? (
        <div className="mail-card-body">
          {msg.bodyHtml ? (
            <div className="mail-view-switch">
              <button className={view === 'html' ? 'active' : ''} onClick={() => setView('html')}>HTML</button>
              <button className={view === 'plain' ? 'active' : ''} onClick={() => setView('plain')}>Plain</button>
            </div>
          ) : null}
          {msg.bodyHtml && view === 'html' ? <HtmlBody html={msg.bodyHtml} /> : <pre className="mail-plain">{msg.bodyPlain || '(No content)'}</pre>}
          <AttachmentList messageId={msg.id} onError={onError} />
          {msg.listUnsubscribe ? (
            <p className="mail-unsubscribe">
              This email has an unsubscribe option.{' '}
              <a href={unsubscribe ?? undefined} target="_blank" rel="noreferrer noopener">Unsubscribe</a>
            </p>
          ) : null}
        </div>
      ) : null}
    </article>
  );
}

// ---------------------------------------------------------------------------------------------- compose

interface ComposeProps {
  mode: ComposeMode;
  source: Message | null;
  identities: Identity[];
  active: Identity | null;
  onClose(): void;
  onSent(): void;
}

const TITLES: Record<ComposeMode, string> = { new: 'New Message', reply: 'Reply', replyAll: 'Reply All', forward: 'Forward Message' };

export function ComposeDialog({ mode, source, identities, active, onClose, onSent }: ComposeProps) {
  const initialIdentity = mode === 'new' ? active : active && identities.some((i) => i.id === active.id) ? active : identities[0] ?? null;
  const [identityId, setIdentityId] = useState(initialIdentity?.id ?? '');
  const identity = identities.find((i) => i.id === identityId) ?? initialIdentity;
  const start = useMemo(() => composeStart(mode, source, active?.emailAddress), [mode, source, active]);
  const [to, setTo] = useState(start.to);
  const [cc, setCc] = useState(start.cc);
  const [bcc, setBcc] = useState('');
  const [showCc, setShowCc] = useState(start.cc !== '');
  const [showBcc, setShowBcc] = useState(false);
  const [subject, setSubject] = useState(start.subject);
  const [html, setHtml] = useState(() => (identity?.signature ? `<p></p><p></p>${identity.signature}` : ''));
  const [attachments, setAttachments] = useState<{ id: string; filename: string }[]>([]);
  const [uploading, setUploading] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState('');

  const attach = async (file: File) => {
    setUploading(true);
    try {
      const base64 = await readFileBase64(file);
      const res = await fetch(api('/api/mail/attachments/upload'), jsonInit('POST', { filename: file.name, mimeType: file.type || 'application/octet-stream', base64 }));
      const body = (await checked(res, 'Upload rejected by the server.')) as { id: string; filename: string };
      setAttachments((list) => [...list, { id: body.id, filename: body.filename }]);
    } catch (e) {
      setError(`Upload failed: ${messageOf(e)}`);
    } finally {
      setUploading(false);
    }
  };

  const send = async () => {
    setError('');
    if (mode !== 'forward' && to.trim() === '') return setError('To address is required');
    if (subject.trim() === '') return setError('Subject is required');
    setSending(true);
    try {
      const bodyHtml = start.quote ? `${html}<pre>${escapeHtml(start.quote)}</pre>` : html;
      const body: Record<string, unknown> = { body: `${htmlToText(html)}${start.quote}`, bodyHtml, subject: subject.trim(), attachmentIds: attachments.map((a) => a.id) };
      if (to.trim()) body.to = to.trim();
      if (cc.trim()) body.cc = cc.trim();
      if (bcc.trim()) body.bcc = bcc.trim();
      if (mode === 'new') body.identityId = identity?.id;
      else {
        body.messageId = source?.id;
        if (mode === 'forward') body.isForward = true;
        if (mode === 'replyAll') body.replyAll = true;
      }
      await checked(await fetch(api('/api/mail/send'), jsonInit('POST', body)), 'Send failed');
      onSent();
    } catch (e) {
      setError(messageOf(e, 'Send failed'));
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="mail-modal" role="dialog" aria-label={TITLES[mode]}>
      <div className="mail-modal-box">
        <h3>{TITLES[mode]}</h3>
        {mode === 'new' && identities.length > 1 ? (
          <label>From
            <select aria-label="From" value={identityId} onChange={(e) => setIdentityId(e.target.value)}>
              {identities.map((i) => <option key={i.id} value={i.id}>{i.emailAddress}</option>)}
            </select>
          </label>
        ) : null}
        <label>To <input aria-label="To" value={to} onChange={(e) => setTo(e.target.value)} /></label>
        <div className="mail-cc-toggles">
          <button type="button" onClick={() => setShowCc(true)}>CC</button>
          <button type="button" onClick={() => setShowBcc(true)}>BCC</button>
        </div>
        {showCc || cc ? <label>CC <input aria-label="CC" value={cc} onChange={(e) => setCc(e.target.value)} /></label> : null}
        {showBcc ? <label>BCC <input aria-label="BCC" value={bcc} onChange={(e) => setBcc(e.target.value)} /></label> : null}
        <label>Subject <input aria-label="Subject" value={subject} onChange={(e) => setSubject(e.target.value)} /></label>
        <RichTextEditor content={html} onChange={setHtml} placeholder="Write your message..." />
        {start.quote ? <pre className="mail-quote">{start.quote}</pre> : null}
        <div className="mail-compose-attachments">
          <label className="button">Attach
            <input type="file" aria-label="Attach" hidden onChange={(e) => { const f = e.target.files?.[0]; if (f) void attach(f); e.target.value = ''; }} />
          </label>
          {attachments.map((a) => (
            <span key={a.id} className="chip">{a.filename} <button aria-label={`Remove ${a.filename}`} onClick={() => setAttachments((l) => l.filter((x) => x.id !== a.id))}>×</button></span>
          ))}
        </div>
        <footer>
          {error ? <span className="mail-error-text" role="alert"><ErrorText error={error} /></span> : null}
          <button onClick={onClose}>Discard</button>
          <button className="primary" disabled={sending || uploading} onClick={() => void send()}>{sending ? 'Sending...' : 'Send'}</button>
        </footer>
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------- the page

export default function MailPage() {
  const loc = useLocation();
  const [tool, setTool] = useState<Tool>('mail');
  const [folders, setFolders] = useState<FolderEntry[]>(INITIAL_FOLDERS);
  const [folder, setFolder] = useState('INBOX');
  const [counts, setCounts] = useState<Record<string, number>>({});
  const [identities, setIdentities] = useState<Identity[]>([]);
  const [identitiesLoaded, setIdentitiesLoaded] = useState(false);
  const [active, setActive] = useState<Identity | null>(null);
  const [messages, setMessages] = useState<Message[]>([]);
  const [loading, setLoading] = useState(false);
  const [search, setSearch] = useState('');
  const [results, setResults] = useState<Message[] | null>(null);
  const [selected, setSelected] = useState<Message | null>(null);
  const [bulk, setBulk] = useState<Set<string>>(new Set());
  const [sort, setSort] = useState<SortOrder>('date');
  const [draft, setDraft] = useState('');
  const [drafting, setDrafting] = useState(false);
  const [sendingReply, setSendingReply] = useState(false);
  const [contact, setContact] = useState<ContactMatch | null>(null);
  const [lookupDone, setLookupDone] = useState(false);
  const [quickName, setQuickName] = useState('');
  const [rules, setRules] = useState<Rule[]>([]);
  const [backups, setBackups] = useState<Backup[]>([]);
  const [recs, setRecs] = useState<Recommendation[]>([]);
  const [error, setError] = useState('');
  const [toast, setToast] = useState('');
  const [notice, setNotice] = useState('');
  const [syncing, setSyncing] = useState(false);
  const [compose, setCompose] = useState<{ mode: ComposeMode; source: Message | null } | null>(null);
  const [headersOpen, setHeadersOpen] = useState(false);
  const [newFolderOpen, setNewFolderOpen] = useState(false);
  const [newFolderName, setNewFolderName] = useState('');
  const triageSent = useRef(false);

  const current = folders.find((f) => f.key === folder) ?? INITIAL_FOLDERS[0];

  useEffect(() => {
    if (!toast) return undefined;
    const t = setTimeout(() => setToast(''), 3000);
    return () => clearTimeout(t);
  }, [toast]);
  useEffect(() => {
    if (!notice) return undefined;
    const t = setTimeout(() => setNotice(''), 5000);
    return () => clearTimeout(t);
  }, [notice]);

  // Opened as "/mail?compose=new": the dialog opens and the parameter leaves the address.
  useEffect(() => {
    const params = new URLSearchParams(loc.search);
    if (params.get('compose') !== 'new') return;
    setCompose({ mode: 'new', source: null });
    params.delete('compose');
    const rest = params.toString();
    history.replaceState(null, '', `/mail${rest ? `?${rest}` : ''}`);
  }, [loc.search]);

  useEffect(() => {
    fetch(api('/api/mail/identities'))
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))))
      .then((list: unknown) => {
        const ids = Array.isArray(list) ? (list as Identity[]) : [];
        setIdentities(ids);
        setActive(ids[0] ?? null);
      })
      .catch(() => console.error('Failed to load identities'))
      .finally(() => setIdentitiesLoaded(true));
  }, []);

  const loadCounts = useCallback(async (entries: FolderEntry[]) => {
    const next: Record<string, number> = {};
    await Promise.all(entries.map(async (f) => {
      try {
        // Only the folder's total is asked for (no messages are read for it).
        const r = await fetch(api(`/api/mail/inbox?folder=${encodeURIComponent(f.pattern)}&limit=0`));
        if (!r.ok) return;
        const total = Number(r.headers.get('X-Total-Count'));
        const v: unknown = await r.json();
        if (r.headers.get('X-Total-Count') !== null && Number.isFinite(total)) next[f.key] = total;
        else if (Array.isArray(v)) next[f.key] = v.length;
      } catch {
        // counts are best effort
      }
    }));
    setCounts((c) => ({ ...c, ...next }));
  }, []);
  const foldersRef = useRef(folders);
  foldersRef.current = folders;
  const reloadCounts = useCallback(() => void loadCounts(foldersRef.current), [loadCounts]);
  useEffect(() => reloadCounts(), [folders, reloadCounts]);

  // Only the newest listing fills the page: a slow answer for a folder left meanwhile is dropped.
  const folderSeq = useRef(0);
  const loadFolder = useCallback(async (pattern?: string) => {
    const p = pattern ?? foldersRef.current.find((f) => f.key === folder)?.pattern ?? 'INBOX';
    const seq = ++folderSeq.current;
    const latest = () => seq === folderSeq.current;
    setLoading(true);
    setError('');
    setSelected(null);
    try {
      const r = await fetch(api(`/api/mail/inbox?folder=${encodeURIComponent(p)}&limit=${FOLDER_PAGE}`));
      const body = await readBody(r);
      if (!latest()) return;
      if (!r.ok) throw new Error(apiErrorMessage(body, 'Fetch failed'));
      const list = Array.isArray(body) ? (body as Message[]) : [];
      setMessages(list);
      setFolders((f) => {
        const next = withMessageFolders(f, list);
        return next.length === f.length ? f : next;
      });
      if (list.length > 0) setSelected((s) => s ?? list[0]);
    } catch (e) {
      if (latest()) setError(messageOf(e, 'Fetch failed'));
    } finally {
      if (latest()) setLoading(false);
    }
  }, [folder]);

  const loadRules = useCallback(async () => {
    if (!active) return;
    try {
      const r = await fetch(api(`/api/mail/rules?identityId=${encodeURIComponent(active.id)}`));
      if (!r.ok) throw new Error();
      const v: unknown = await r.json();
      setRules(Array.isArray(v) ? (v as Rule[]) : []);
    } catch {
      console.error('Failed to load rules');
    }
  }, [active]);
  const loadBackups = useCallback(async () => {
    try {
      const r = await fetch(api('/api/system/backups'));
      if (!r.ok) throw new Error();
      const v: unknown = await r.json();
      setBackups(Array.isArray(v) ? (v as Backup[]) : []);
    } catch {
      console.error('Failed to load backups');
    }
  }, []);
  const loadRecs = useCallback(async () => {
    try {
      const r = await fetch(api('/api/recommendations/pending'));
      if (!r.ok) throw new Error();
      const v = (await r.json()) as { data?: Recommendation[] };
      const list = Array.isArray(v?.data) ? v.data : [];
      setRecs(list);
      if (list.length > 0 && !triageSent.current) {
        triageSent.current = true;
        Analytics.trackEvent('mail_triage_classified', { count: list.length });
      }
    } catch {
      console.error('Failed to load pending recommendations');
    }
  }, []);

  useEffect(() => {
    void loadRecs();
    const t = setInterval(() => void loadRecs(), 30_000);
    return () => clearInterval(t);
  }, [loadRecs]);

  useEffect(() => {
    Analytics.trackEvent('viewed_dashboard', { tab: tool });
    if (tool === 'mail') void loadFolder();
    else if (tool === 'rules') void loadRules();
    else if (tool === 'backups') void loadBackups();
    else if (tool === 'recommendations') void loadRecs();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tool, folder, active?.id]);

  // The new-mail stream, reopened whenever the folder, the tool or the folder list changes.
  const reloadInbox = useRef<() => void>(() => undefined);
  reloadInbox.current = () => {
    reloadCounts();
    if (tool === 'mail' && folder === 'INBOX') void loadFolder();
  };
  useEffect(() => {
    let source: EventSource | null = null;
    let closed = false;
    const onMessage = (e: { data: string }) => {
      let ev: { type?: string; senderEmail?: string; subject?: string };
      try {
        ev = JSON.parse(e.data);
      } catch {
        return;
      }
      if (ev?.type !== 'new_message') return;
      setNotice(`New mail from ${ev.senderEmail ?? ''}: ${ev.subject ?? ''}`);
      reloadInbox.current();
    };
    createBackendEventSource(api('/api/mail/sse'))
      .then((s) => {
        if (closed) return s.close();
        source = s;
        s.addEventListener('message', onMessage as unknown as EventListener);
      })
      .catch(() => undefined);
    return () => {
      closed = true;
      source?.close();
    };
  }, [folder, tool, folders]);

  // Search: 300 ms after the last change of a non-blank text.
  useEffect(() => {
    if (search.trim() === '') {
      setResults(null);
      return undefined;
    }
    let live = true;
    const t = setTimeout(() => {
      fetch(api(`/api/mail/search?q=${encodeURIComponent(search)}`))
        .then((r) => (r.ok ? r.json() : []))
        .then((v: unknown) => live && setResults(Array.isArray(v) ? (v as Message[]) : []))
        .catch(() => live && setResults([]));
    }, 300);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [search]);

  const threads = useMemo(() => sortThreads(buildThreads(results ?? messages), sort), [results, messages, sort]);

  // The AI reply panel follows the selection in the inbox. A draft belongs to the message it was asked for:
  // an answer that arrives after the selection moved on is dropped, and a reply sends only the draft's own
  // message id.
  const selectedId = useRef<string | null>(null);
  selectedId.current = selected?.id ?? null;
  const [draftFor, setDraftFor] = useState<string | null>(null);
  // Each message's draft (as generated, or as the user edited it) is kept while the user looks at other
  // mail, so coming back shows it again instead of a new one; only "Regenerate" replaces it.
  const drafts = useRef(new Map<string, string>());
  const makeDraft = useCallback(async (msg: Message) => {
    setDrafting(true);
    setDraftFor(null);
    setDraft('Analyzing communication context...');
    const still = () => selectedId.current === msg.id;
    try {
      const body = (await checked(await fetch(api('/api/mail/draft'), jsonInit('POST', { messageId: msg.id })), 'Failed')) as { draft?: string };
      drafts.current.set(msg.id, body.draft ?? '');
      if (!still()) return;
      setDraft(body.draft ?? '');
      setDraftFor(msg.id);
    } catch (e) {
      if (!still()) return;
      setDraft(`${BYPASSED}: ${messageOf(e, 'Failed')}`);
    } finally {
      if (still()) setDrafting(false);
    }
  }, []);
  useEffect(() => {
    if (folder !== 'INBOX' || !selected) {
      setDraft('');
      setDraftFor(null);
      setDrafting(false);
      return;
    }
    const kept = drafts.current.get(selected.id);
    if (kept !== undefined) {
      setDraft(kept);
      setDraftFor(selected.id);
      setDrafting(false);
      return;
    }
    void makeDraft(selected);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selected?.id, folder]);

  // The sender panel.
  useEffect(() => {
    setContact(null);
    setLookupDone(false);
    const sender = selected?.senderEmail;
    if (!sender) return undefined;
    setQuickName(nameFromAddress(sender));
    let live = true;
    fetch(api(`/api/contacts/search?email=${encodeURIComponent(sender)}`))
      .then((r) => r.json())
      .then((b: { success?: boolean; data?: ContactMatch }) => live && b?.success && b.data && setContact(b.data))
      .catch(() => console.error('Failed to search contact'))
      .finally(() => live && setLookupDone(true));
    return () => {
      live = false;
    };
  }, [selected?.id, selected?.senderEmail]);

  const patchMessage = (id: string, change: Partial<Message>) => {
    setMessages((list) => list.map((m) => (m.id === id ? { ...m, ...change } : m)));
    setResults((list) => list && list.map((m) => (m.id === id ? { ...m, ...change } : m)));
    setSelected((s) => (s && s.id === id ? { ...s, ...change } : s));
  };

  const setRead = async (msg: Message, isRead: boolean) => {
    const before = msg.isRead;
    patchMessage(msg.id, { isRead });
    try {
      const r = await fetch(api(`/api/mail/messages/${encodeURIComponent(msg.id)}/read`), jsonInit('POST', { isRead }));
      if (!r.ok) throw new Error('Failed to update read state');
      reloadCounts();
    } catch {
      patchMessage(msg.id, { isRead: before });
      setError('Failed to update read state');
    }
  };

  // Flag: shown at once; a refusal puts it back and says why.
  const setFlag = async (msg: Message) => {
    const before = msg.isFlagged === true;
    patchMessage(msg.id, { isFlagged: !before });
    try {
      await checked(await fetch(api(`/api/mail/messages/${encodeURIComponent(msg.id)}/flag`), jsonInit('POST', { flagged: !before })), 'Flag update failed');
    } catch (e) {
      patchMessage(msg.id, { isFlagged: before });
      setError(messageOf(e, 'Flag update failed'));
    }
  };

  const afterAction = (text: string) => {
    setToast(text);
    setSelected(null);
    void loadFolder();
    reloadCounts();
  };

  const runAction = async (progress: string, request: () => Promise<Response>, fallback: string, done: string) => {
    setToast(progress);
    try {
      await checked(await request(), fallback);
      afterAction(done);
    } catch (e) {
      setToast('');
      setError(messageOf(e, fallback));
    }
  };

  const msgPath = (m: Message, action: string) => api(`/api/mail/messages/${encodeURIComponent(m.id)}/${action}`);
  const move = (m: Message, target: string) => runAction(`Moving to ${target}...`, () => fetch(msgPath(m, 'move'), jsonInit('POST', { targetFolder: target })), 'Move failed', 'Message moved.');
  const archive = (m: Message) => runAction('Archiving message locally and on remote host...', () => fetch(msgPath(m, 'archive'), { method: 'POST' }), 'Archive operation failed', 'Message successfully archived.');
  const spam = (m: Message) => runAction('Reporting as spam...', () => fetch(msgPath(m, 'spam'), { method: 'POST' }), 'Spam report failed', 'Reported as spam.');
  const remove = async (m: Message) => {
    if (!(await askConfirm(`Delete "${m.subject || '(no subject)'}"? It moves to the mail server's Trash (deleted for good where the server has none).`))) return;
    await runAction('Deleting...', () => fetch(api(`/api/mail/${encodeURIComponent(m.id)}`), { method: 'DELETE' }), 'Deletion failed', 'Message moved to the Trash.');
  };

  const runBulk = async (action: string) => {
    if (action === 'delete' && !(await askConfirm(`Delete ${bulk.size} selected message${bulk.size === 1 ? '' : 's'}? They move to the mail server's Trash (deleted for good where the server has none).`))) return;
    try {
      await checked(await fetch(api('/api/mail/messages/bulk'), jsonInit('POST', { ids: [...bulk], action })), 'Bulk action failed');
      setBulk(new Set());
      setToast(`Bulk ${action} completed.`);
      void loadFolder();
      reloadCounts();
    } catch (e) {
      setError(messageOf(e, 'Bulk action failed'));
    }
  };

  const syncMailbox = async () => {
    setSyncing(true);
    try {
      await checked(await fetch(api('/api/mail/poll'), { method: 'POST' }), 'Sync failed');
      await loadFolder();
      reloadCounts();
      setToast('Mailbox synchronised.');
    } catch (e) {
      setError(messageOf(e, 'Sync failed'));
    } finally {
      setSyncing(false);
    }
  };

  const selectThread = (t: Thread) => {
    setSelected(t.latest);
    setBulk(new Set());
    if (t.latest.isRead === false) void setRead(t.latest, true);
  };

  const toggleBulk = (t: Thread) => {
    const ids = t.messages.map((m) => m.id);
    setBulk((cur) => {
      const next = new Set(cur);
      if (ids.some((id) => next.has(id))) ids.forEach((id) => next.delete(id));
      else ids.forEach((id) => next.add(id));
      return next;
    });
  };

  const createFolder = async () => {
    const name = newFolderName.trim();
    if (!name || !active) return;
    const path = newFolderPath(name);
    try {
      await checked(await fetch(api('/api/mail/folders'), jsonInit('POST', { identityId: active.id, folderPath: path })), 'Folder creation failed');
      setToast(`Created folder ${path} successfully.`);
      setFolders((f) => (f.some((e) => e.pattern === path) ? f : [...f, { key: path, label: folderLabel(path), pattern: path }]));
      setNewFolderOpen(false);
      setNewFolderName('');
    } catch (e) {
      setError(messageOf(e, 'Folder creation failed'));
    }
  };

  const quickSave = async () => {
    if (!selected?.senderEmail) return;
    const words = quickName.trim().split(/\s+/);
    try {
      const body = (await checked(await fetch(api('/api/contacts'), jsonInit('POST', {
        firstName: words[0] ?? '',
        lastName: words.slice(1).join(' '),
        email: selected.senderEmail,
        companyName: companyFromAddress(selected.senderEmail),
        notes: `Auto-saved by ZEMBRA Triage from email: "${selected.subject ?? ''}"`,
      })), 'Something went wrong. Please try again.')) as { data?: ContactMatch };
      setContact(body.data ?? {});
      setToast('Contact registered successfully.');
    } catch (e) {
      setError(`Quick-add failed: ${messageOf(e)}`);
    }
  };

  const sendReply = async () => {
    if (!selected || draftFor !== selected.id) return;
    setSendingReply(true);
    try {
      const r = await fetch(api('/api/mail/send'), jsonInit('POST', { messageId: draftFor, body: draft }));
      if (!r.ok) throw new Error();
      setToast('Reply transmitted successfully.');
    } catch {
      setError('Transmission failed');
    } finally {
      setSendingReply(false);
    }
  };

  const thread = selected ? (selected.threadId ? messages.filter((m) => m.threadId === selected.threadId).sort((a, b) => Date.parse(String(a.receivedAt)) - Date.parse(String(b.receivedAt))) : [selected]) : [];
  const shownThread = thread.length > 0 ? thread : selected ? [selected] : [];
  const pendingCount = recs.length;

  return (
    <div className="mail-page">
      <aside className="mail-rail">
        <button className="primary" onClick={() => setCompose({ mode: 'new', source: null })}>New Email</button>
        <div className="mail-rail-head">
          <h4>Folders</h4>
          <button aria-label="Add folder" onClick={() => setNewFolderOpen(!newFolderOpen)}>+</button>
        </div>
        {newFolderOpen ? (
          <form onSubmit={(e) => { e.preventDefault(); void createFolder(); }}>
            <input aria-label="Folder name" placeholder="Suppliers, CustomerA..." value={newFolderName} onChange={(e) => setNewFolderName(e.target.value)} />
          </form>
        ) : null}
        {folders.map((f) => (
          <button key={f.key} className={tool === 'mail' && f.key === folder ? 'mail-folder current' : 'mail-folder'} onClick={() => { setTool('mail'); setFolder(f.key); setSearch(''); }}>
            {f.label}{(counts[f.key] ?? 0) > 0 ? <span className="count">{counts[f.key]}</span> : null}
          </button>
        ))}
        <h4>Mail tools</h4>
        <button className={tool === 'rules' ? 'current' : ''} onClick={() => setTool('rules')}>Rules Manager</button>
        <button className={tool === 'backups' ? 'current' : ''} onClick={() => setTool('backups')}>Backup &amp; Recovery</button>
        <button className={tool === 'recommendations' ? 'current' : ''} onClick={() => setTool('recommendations')}>
          AI Guidance{pendingCount > 0 ? <span className="count pulse">{pendingCount}</span> : null}
        </button>
        <button className={tool === 'contacts' ? 'current' : ''} onClick={() => setTool('contacts')}>Contacts Vault</button>
      </aside>

      <section className="mail-main">
        {error ? (
          <div className="mail-error" role="alert">
            <ErrorText error={error} />
            {/decrypted/i.test(error) ? <a href="/settings?tab=mail" onClick={(e) => { e.preventDefault(); loadPage('/settings?tab=mail'); }}>Go to Mail Settings</a> : null}
            <button aria-label="Close error" onClick={() => setError('')}>×</button>
          </div>
        ) : null}
        {toast ? <div className="mail-toast" role="status">{toast}</div> : null}

        {tool === 'mail' ? (
          identitiesLoaded && identities.length === 0 ? (
            <div className="mail-empty">
              <h2>No Email Account Connected</h2>
              <p>Connect an IMAP account to start reading, composing, and organising your mail in ZEMBRA.</p>
              <button className="primary" onClick={() => loadPage('/settings?tab=mail')}>Connect Email Account</button>
            </div>
          ) : (
            <div className="mail-folder-view">
              <div className="mail-list">
                <div className="mail-list-head">
                  <h3>{results !== null ? `Search: ${search}` : current.label}</h3>
                  <button aria-label="Sync mailbox" className={syncing ? 'spin' : ''} onClick={() => void syncMailbox()}>⟳</button>
                </div>
                <input aria-label="Search mail" placeholder="Search mail" value={search} onChange={(e) => setSearch(e.target.value)} />
                <select aria-label="Sort" value={sort} onChange={(e) => setSort(e.target.value as SortOrder)}>
                  {SORTS.map((s) => <option key={s} value={s}>{s}</option>)}
                </select>
                {bulk.size > 0 ? (
                  <div className="mail-bulk" role="toolbar">
                    <span>{bulk.size} selected</span>
                    {BULK_ACTIONS.map(([action, label]) => <button key={action} onClick={() => void runBulk(action)}>{label}</button>)}
                    <button aria-label="Clear selection" onClick={() => setBulk(new Set())}>×</button>
                  </div>
                ) : null}
                {loading ? (
                  Array.from({ length: 5 }, (_, i) => <div key={i} className="mail-row skeleton-row" />)
                ) : threads.length === 0 ? (
                  <p className="muted">No messages in {current.label}</p>
                ) : (
                  threads.map((t) => {
                    const m = t.latest;
                    return (
                      <div key={t.key} className={`mail-row${t.unread ? ' unread' : ''}${selected && t.messages.some((x) => x.id === selected.id) ? ' selected' : ''}`} data-thread={t.key}>
                        <input type="checkbox" aria-label="Select thread" checked={t.messages.some((x) => bulk.has(x.id))} onChange={() => toggleBulk(t)} />
                        <button className="mail-row-open" onClick={() => selectThread(t)}>
                          <span className="sender">{t.unread ? <span className="dot" aria-label="unread" /> : null}{(m.senderEmail ?? '').split('@')[0]}</span>
                          {t.count > 1 ? <span className="badge thread-count">{t.count}</span> : null}
                          <span className="date">{rowDate(m)}</span>
                          <span className="subject">{m.subject}</span>
                          <span className="snippet">{(m.bodyPlain ?? '').replace(/\s+/g, ' ')}</span>
                          {m.senderType && m.senderType !== 'UNKNOWN' ? <span className="badge">{m.senderType}</span> : null}
                          {m.category === 'CAT_ACTION' ? <span className="badge">Action Needed</span> : null}
                          {m.category === 'CAT_URGENT' ? <span className="badge urgent"><Icon ch="🚨" /> URGENT</span> : null}
                          {t.flagged ? <span aria-label="flagged"><Icon ch="★" /></span> : null}
                        </button>
                      </div>
                    );
                  })
                )}
              </div>

              <div className="mail-reading">
                {!selected ? (
                  <div className="mail-empty">
                    {messages.length === 0 ? <><h3>No Messages</h3><p>This folder is empty. Sync to fetch the latest messages.</p></> : <><h3>Select a Message</h3><p>Choose a message from the list to read it here.</p></>}
                    <button onClick={() => void syncMailbox()} disabled={syncing}>{syncing ? 'Syncing...' : 'Sync Now'}</button>
                  </div>
                ) : (
                  <>
                    <div className="mail-actions" role="toolbar" aria-label="Message actions">
                      <button onClick={() => void setRead(selected, !selected.isRead)}>{selected.isRead ? 'Mark Unread' : 'Mark Read'}</button>
                      <button onClick={() => void setFlag(selected)}>{selected.isFlagged ? 'Unflag' : 'Flag'}</button>
                      <select aria-label="Move to" value="" onChange={(e) => e.target.value && void move(selected, e.target.value)}>
                        <option value="">Move to…</option>
                        {folders.filter((f) => f.key !== folder).map((f) => <option key={f.key} value={f.pattern}>{f.label}</option>)}
                      </select>
                      <button onClick={() => void archive(selected)}>Archive</button>
                      <button onClick={() => void spam(selected)}>Report Spam</button>
                      <button onClick={() => void remove(selected)}>Delete</button>
                      {selected.rawHeaders ? <button onClick={() => setHeadersOpen(true)}>View Headers</button> : null}
                      <button onClick={() => setCompose({ mode: 'reply', source: selected })}>Reply</button>
                      <button onClick={() => setCompose({ mode: 'replyAll', source: selected })}>Reply All</button>
                      <button onClick={() => setCompose({ mode: 'forward', source: selected })}>Forward</button>
                    </div>
                    {selected.senderEmail ? (
                      <div className="mail-sender-panel">
                        {contact ? (
                          <span>Contact: {[contact.firstName, contact.lastName].filter(Boolean).join(' ') || 'Unnamed'}{contact.companyName ? ` · ${contact.companyName}` : ''}</span>
                        ) : lookupDone && (selected.senderType === 'CUSTOMER' || selected.senderType === 'SUPPLIER') ? (
                          <span className="mail-quick-save">
                            <input aria-label="Contact name" value={quickName} onChange={(e) => setQuickName(e.target.value)} />
                            <button onClick={() => void quickSave()}>Quick Save</button>
                          </span>
                        ) : null}
                      </div>
                    ) : null}
                    <p className="mail-encrypted">Locally Encrypted at Rest</p>
                    {shownThread.map((m, i) => <MessageCard key={m.id} msg={m} latest={i === shownThread.length - 1} onError={setError} />)}
                  </>
                )}
              </div>

              {folder === 'INBOX' ? (
                <div className="mail-ai">
                  <h4>ZEMBRA Draft</h4>
                  <textarea aria-label="AI reply" placeholder="Select an inbox message to generate a reply..." value={draft} onChange={(e) => {
                    setDraft(e.target.value);
                    if (selected && draftFor === selected.id) drafts.current.set(selected.id, e.target.value);
                  }} />
                  <button disabled={!selected || drafting} onClick={() => selected && void makeDraft(selected)}>Regenerate</button>
                  <button className="primary" disabled={sendingReply || drafting || !selected || draftFor !== selected.id || draft.trim() === '' || draft.includes(BYPASSED)} onClick={() => void sendReply()}>Send Reply</button>
                </div>
              ) : null}
            </div>
          )
        ) : tool === 'rules' ? (
          <RulesTool identity={active} folders={folders} rules={rules} reload={loadRules} onToast={setToast} onError={setError} onApplied={() => void loadFolder()} />
        ) : tool === 'backups' ? (
          <BackupsTool backups={backups} reload={loadBackups} onToast={setToast} onError={setError} />
        ) : tool === 'recommendations' ? (
          <RecommendationsTool recs={recs} reload={() => { void loadRecs(); void loadFolder(); reloadCounts(); }} onToast={setToast} onError={setError} />
        ) : (
          <ContactsVault />
        )}
      </section>

      {notice ? <div className="mail-notice" role="status">{notice}</div> : null}
      {headersOpen && selected?.rawHeaders ? (
        <div className="mail-modal" role="dialog" aria-label="Email Headers" onClick={() => setHeadersOpen(false)}>
          <div className="mail-modal-box" onClick={(e) => e.stopPropagation()}>
            <h3>Email Headers</h3>
            {(() => {
              const rows = headerRows(selected.rawHeaders);
              return rows ? (
                <table><tbody>{rows.map(([k, v]) => <tr key={k}><th>{k}</th><td>{v}</td></tr>)}</tbody></table>
              ) : <p>Could not parse headers.</p>;
            })()}
          </div>
        </div>
      ) : null}
      {compose ? (
        <ComposeDialog
          mode={compose.mode}
          source={compose.source}
          identities={identities}
          active={active}
          onClose={() => setCompose(null)}
          onSent={() => { setCompose(null); setToast('Message sent successfully.'); void loadFolder(); reloadCounts(); }}
        />
      ) : null}
    </div>
  );
}

// ---------------------------------------------------------------------------------------------- tools

interface ToolProps { onToast(t: string): void; onError(t: string): void }

function RulesTool({ identity, folders, rules, reload, onToast, onError, onApplied }: ToolProps & { identity: Identity | null; folders: FolderEntry[]; rules: Rule[]; reload(): Promise<void>; onApplied(): void }) {
  const [name, setName] = useState('');
  const [field, setField] = useState('SENDER_EMAIL');
  const [operator, setOperator] = useState('CONTAINS');
  const [value, setValue] = useState('');
  const [target, setTarget] = useState('INBOX');
  const [busy, setBusy] = useState(false);
  const [applying, setApplying] = useState(false);

  const save = async () => {
    if (!identity || !name.trim() || !value.trim()) return;
    setBusy(true);
    try {
      await checked(await fetch(api('/api/mail/rules'), jsonInit('POST', { identityId: identity.id, name, field, operator, value, targetFolder: target })), 'Failed to save rule');
      onToast('Rule registered successfully.');
      setName('');
      setValue('');
      await reload();
    } catch (e) {
      onError(messageOf(e, 'Failed to save rule'));
    } finally {
      setBusy(false);
    }
  };
  const remove = async (id: string) => {
    try {
      await checked(await fetch(api(`/api/mail/rules/${encodeURIComponent(id)}`), { method: 'DELETE' }), 'Failed to delete rule');
      onToast('Rule deleted successfully.');
      await reload();
    } catch (e) {
      onError(messageOf(e, 'Failed to delete rule'));
    }
  };
  const apply = async () => {
    if (!identity) return;
    setApplying(true);
    try {
      const body = (await checked(await fetch(api('/api/mail/rules/apply'), jsonInit('POST', { identityId: identity.id })), 'Failed to apply rules')) as { processedCount?: number };
      onToast(`Rules execution complete: processed ${body.processedCount ?? 0} messages.`);
      onApplied();
    } catch (e) {
      onError(messageOf(e, 'Failed to apply rules'));
    } finally {
      setApplying(false);
    }
  };
  const label = (list: [string, string][], v: string) => list.find(([k]) => k === v)?.[1] ?? v;
  return (
    <div className="mail-tool">
      <h2>Intelligent Rules Manager</h2>
      <form onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <h3>Add New Rule</h3>
        <label>Rule Name<input required value={name} onChange={(e) => setName(e.target.value)} /></label>
        <label>Target Field<select value={field} onChange={(e) => setField(e.target.value)}>{FIELD_OPTIONS.map(([k, l]) => <option key={k} value={k}>{l}</option>)}</select></label>
        <label>Operator<select value={operator} onChange={(e) => setOperator(e.target.value)}>{OPERATOR_OPTIONS.map(([k, l]) => <option key={k} value={k}>{l}</option>)}</select></label>
        <label>Target Value<input required value={value} placeholder={field === 'SENDER_TYPE' ? 'CUSTOMER or SUPPLIER' : 'e.g. urgent, invoice, @domain.com'} onChange={(e) => setValue(e.target.value)} /></label>
        <label>Target Folder<select value={target} onChange={(e) => setTarget(e.target.value)}>{folders.map((f) => <option key={f.key} value={f.pattern}>{f.label} ({f.pattern})</option>)}</select></label>
        <button type="submit" disabled={busy}>{busy ? 'Registering...' : 'Register Rule'}</button>
      </form>
      <h3>Active Rules Catalog</h3>
      {rules.length === 0 ? <p className="muted">No custom sorting rules configured yet.</p> : rules.map((r) => (
        <div key={r.id} className="mail-rule">
          <strong>{r.name}</strong>
          <span>If {label(FIELD_OPTIONS, r.field)} {r.operator.toLowerCase()} &quot;{r.value}&quot;</span>
          <span>Route Target: {r.targetFolder}</span>
          <button aria-label={`Delete rule ${r.name}`} onClick={() => void remove(r.id)}><Icon ch="🗑" /></button>
        </div>
      ))}
      <button className={applying ? 'spin' : ''} disabled={applying} onClick={() => void apply()}>Apply Rules Now</button>
    </div>
  );
}

function BackupsTool({ backups, reload, onToast, onError }: ToolProps & { backups: Backup[]; reload(): Promise<void> }) {
  const [creating, setCreating] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const create = async () => {
    setCreating(true);
    try {
      const res = await fetch(api('/api/system/backup'), { method: 'POST' });
      const body = (await readBody(res)) as { skipped?: boolean; encrypted?: boolean };
      if (!res.ok) throw new Error(apiErrorMessage(body, 'The backup failed.'));
      if (body.skipped) {
        onError('No backup was made. First choose how backups are kept in Settings → Security → Backup & Recovery.');
        return;
      }
      onToast(body.encrypted ? 'Backup created (encrypted).' : 'Backup created — not encrypted, as you chose in Settings → Security.');
      await reload();
    } catch (e) {
      onError(messageOf(e, 'The backup failed.'));
    } finally {
      setCreating(false);
    }
  };
  const restore = async (b: Backup) => {
    const ok = await askConfirm(`Restore from "${b.fileName}"?\n\nThis replaces your current mail, contacts and settings with the copy in this backup. Anything changed since then is lost.`);
    if (!ok) return;
    setRestoring(true);
    try {
      await checked(await fetch(api('/api/system/restore'), jsonInit('POST', { fileName: b.fileName })), 'Restore failed');
      onToast('State restored successfully! Reloading...');
      setTimeout(() => globalThis.location.reload(), 1500);
    } catch (e) {
      onError(messageOf(e, 'Restore failed'));
      setRestoring(false);
    }
  };
  return (
    <div className="mail-tool">
      <h2>Backups</h2>
      <p>Copies of your mail, contacts and settings.</p>
      <button disabled={creating} onClick={() => void create()}>{creating ? 'Creating Backup...' : 'Create Backup Now'}</button>
      <div className="mail-panel">
        <h3>How backups work</h3>
        <p>Backups are made while you keep working. They are encrypted once you set up a recovery code in the security settings, and none are made until you have chosen there how backups are kept. Restoring one replaces your current mail, contacts and settings.</p>
      </div>
      <h3>Your backups</h3>
      {backups.length === 0 ? <p className="muted">No backups yet.</p> : (
        <table className="mail-backups">
          <thead><tr><th>Filename &amp; Timestamp</th><th>Size</th><th>SHA256 Hash Integrity</th><th>Status</th><th>Actions</th></tr></thead>
          <tbody>
            {backups.map((b) => (
              <tr key={b.id}>
                <td>{b.fileName}<br /><small>{new Date(b.createdAt).toLocaleString()}</small></td>
                <td>{formatSize(b.fileSize, 2)}</td>
                <td title={b.hash}>{b.hash.slice(0, 16)}...</td>
                <td>{b.status || 'COMPLETED'}</td>
                <td><button disabled={restoring} onClick={() => void restore(b)}>Restore State</button></td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function RecommendationsTool({ recs, reload, onToast, onError }: ToolProps & { recs: Recommendation[]; reload(): void }) {
  const act = async (r: Recommendation, action: 'accept' | 'dismiss') => {
    const plan = parsePlan(r.recommendation);
    try {
      const res = await fetch(api(`/api/recommendations/${encodeURIComponent(r.id)}/${action}`), { method: 'POST' });
      const answer = (await readBody(res)) as { data?: { contactCreated?: boolean } };
      if (!res.ok) throw new Error(apiErrorMessage(answer, action === 'accept' ? 'Accept failed' : 'Dismiss failed'));
      if (action === 'accept') {
        Analytics.trackEvent('mail_recommendation_accepted', { folder: plan.folder ?? '', sender_type: r.senderType ?? 'UNKNOWN', contact_created: answer.data?.contactCreated === true });
        onToast('Successfully accepted recommendation. Target folder mapped and CRM details saved!');
      } else {
        Analytics.trackEvent('mail_recommendation_dismissed', { sender_type: r.senderType ?? 'UNKNOWN' });
        onToast('Recommendation dismissed.');
      }
      reload();
    } catch (e) {
      onError(messageOf(e));
    }
  };
  return (
    <div className="mail-tool">
      <h2>AI Guidance &amp; Triage Inbox</h2>
      <button onClick={reload}>Refresh Recommendations</button>
      {recs.length === 0 ? (
        <div className="mail-empty"><h3>Nothing to review</h3><p>ZEMBRA sorts new mail as it arrives.</p></div>
      ) : recs.map((r) => {
        const plan = parsePlan(r.recommendation);
        return (
          <div key={r.id} className="mail-rec">
            <strong>{r.senderType || 'UNKNOWN'} OPPORTUNITY</strong>
            <small>{r.createdAt ? new Date(r.createdAt).toLocaleDateString() : ''}</small>
            <p>Thread: &quot;{r.subject || 'No Subject'}&quot;</p>
            <p>Sender: {r.senderEmail}</p>
            {r.clarifyingQuestion ? <blockquote>“{r.clarifyingQuestion}”</blockquote> : null}
            {plan.folder ? <p><Icon ch="📁" /> Proposed Folder: {plan.folder}</p> : null}
            {plan.contact ? <p><Icon ch="👤" /> CRM Register: Yes ({plan.contact.role ?? ''})</p> : null}
            <button className="primary" onClick={() => void act(r, 'accept')}>Accept &amp; Route</button>
            <button onClick={() => void act(r, 'dismiss')}>Dismiss</button>
          </div>
        );
      })}
    </div>
  );
}
