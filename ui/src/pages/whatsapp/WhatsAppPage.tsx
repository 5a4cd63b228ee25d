// The route "/whatsapp": one WhatsApp account through the backend service — the connection panel, chats,
// one open chat with its history, status updates and broadcasts, following the live event stream.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';

import { PageTitle } from '../../components/PageTitle';
import { Analytics } from '../../lib/analytics';
import { backendUrl } from '../../lib/backend';
import { invoke } from '../../lib/bridge';
import { apiErrorMessage, createBackendEventSource, useBackendObjectUrl } from '../../lib/http';
import { ackMark, CHAT_PAGE, clockTime, dateHeading, decodeEntities, firstUrl, MESSAGE_PAGE, QUICK_REACTIONS, TYPING_OFF_MS, visibleChats, type Chat, type Message, type Preview } from './rules';
import './whatsapp.css';
import { Glyphs, Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

const EmojiPicker = lazy(() => import('emoji-picker-react'));

type Status = 'DISCONNECTED' | 'QR_READY' | 'CONNECTING' | 'CONNECTED' | 'ERROR';
type Tab = 'chats' | 'status' | 'broadcast';

const wa = (route: string) => backendUrl(`/api/whatsapp${route}`);
const jsonInit = (method: string, body?: unknown): RequestInit => ({ method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
const chatPath = (id: string) => encodeURIComponent(id);
const quietly = (p: Promise<unknown>) => p.catch(() => undefined);

interface StatusUpdate {
  id: string;
  name: string;
  status: string;
  timestamp: number;
}

// The desktop notification of a message that arrived while the window is hidden: through the program's
// notification service (the bridge), asked for permission once when undecided.
async function notifyDesktop(title: string, body: string) {
  try {
    let granted = await invoke<boolean>('plugin:notification|is_permission_granted');
    if (!granted) granted = (await invoke<string>('plugin:notification|request_permission')) === 'granted';
    if (!granted) return;
    await invoke('plugin:notification|notify', { options: { title, body: body.slice(0, 120) } });
  } catch {
    // failures are ignored
  }
}

function Avatar({ chat, large = false }: { chat: Chat | null; large?: boolean }) {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    setUrl(null);
    if (!chat || chat.isGroup) return;
    let live = true;
    fetch(wa(`/contacts/${chatPath(chat.id)}/avatar`))
      .then((r) => (r.ok ? r.json() : null))
      .then((b: { url?: string } | null) => live && b?.url && setUrl(b.url))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [chat?.id, chat?.isGroup]);
  const src = useBackendObjectUrl(url ? wa(`/proxy-image?url=${encodeURIComponent(url)}`) : null);
  const cls = large ? 'wa-avatar large' : 'wa-avatar';
  if (src) return <img className={cls} src={src} alt="" />;
  return <span className={cls} aria-hidden="true">{chat?.isGroup ? <Icon ch="👥" /> : <Icon ch="👤" />}</span>;
}

function PreviewCard({ preview }: { preview: Preview }) {
  const image = useBackendObjectUrl(preview.image ? wa(`/proxy-image?url=${encodeURIComponent(preview.image)}`) : null);
  const [hidden, setHidden] = useState(false);
  const open = () => {
    invoke('plugin:shell|open', { path: preview.url }).catch(() => window.open(preview.url, '_blank'));
  };
  return (
    <button className="wa-preview" onClick={open}>
      {image && !hidden ? <img src={image} alt="" onError={() => setHidden(true)} /> : null}
      <strong>{decodeEntities(preview.title ?? '')}</strong>
      {preview.description ? <span>{preview.description}</span> : null}
      <small>{preview.url}</small>
    </button>
  );
}

function Media({ message }: { message: Message }) {
  const [ref, setRef] = useState<{ mediaPath: string; mimetype: string; filename: string } | null>(message.mediaPath ? { mediaPath: message.mediaPath, mimetype: message.mimetype ?? '', filename: message.filename ?? '' } : null);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const load = useCallback(async () => {
    if (!message._serialized) return;
    setBusy(true);
    setFailed(false);
    try {
      const r = await fetch(wa(`/message-media/${encodeURIComponent(message._serialized)}`));
      const b = (await r.json()) as { mediaPath?: string; mimetype?: string; filename?: string };
      if (!r.ok || !b.mediaPath) throw new Error('no media');
      setRef({ mediaPath: b.mediaPath, mimetype: b.mimetype ?? '', filename: b.filename ?? '' });
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  }, [message._serialized]);
  useEffect(() => {
    if (!ref && (message.type === 'image' || message.type === 'sticker') && message._serialized) void load();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const file = useBackendObjectUrl(ref ? wa(`/media/${encodeURIComponent(ref.mediaPath)}`) : null);
  if (!ref) {
    if (busy) return <span className="muted">Loading media…</span>;
    if (failed) return <button onClick={() => void load()}>Couldn't load this — try again</button>;
    const label = message.type === 'ptt' || message.type === 'audio' ? 'Show voice message' : message.type === 'video' ? 'Show video' : message.type === 'image' ? 'Show photo' : 'Show file';
    return <button onClick={() => void load()}>{label}</button>;
  }
  if (!file) return <span className="muted">Loading media…</span>;
  const type = ref.mimetype;
  if (type.startsWith('image/')) return <img className="wa-image" src={file} alt={ref.filename || 'image'} onClick={() => window.open(file, '_blank')} />;
  if (type.startsWith('video/')) return <video src={file} controls />;
  if (type.startsWith('audio/')) return <audio src={file} controls />;
  return <a href={file} download={ref.filename || 'file'}>{ref.filename || 'Download file'}</a>;
}

export default function WhatsAppPage() {
  const [status, setStatus] = useState<Status>('DISCONNECTED');
  const [qr, setQr] = useState('');
  const [mode, setMode] = useState<'personal' | 'business'>('personal');
  const [personalAvailable, setPersonalAvailable] = useState(true);
  const [acked, setAcked] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState('');
  const [chats, setChats] = useState<Chat[]>([]);
  const [nextOffset, setNextOffset] = useState(0);
  const [moreChats, setMoreChats] = useState(true);
  const [chatError, setChatError] = useState('');
  const [search, setSearch] = useState('');
  const [showArchived, setShowArchived] = useState(false);
  const [open, setOpen] = useState<Chat | null>(null);
  const [messages, setMessages] = useState<Message[]>([]);
  const optSeq = useRef(0);
  const openChatId = useRef<string | null>(null);
  const [olderExist, setOlderExist] = useState(true);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [typingChat, setTypingChat] = useState<string | null>(null);
  const [previews, setPreviews] = useState<Record<string, Preview>>({});
  const [groupInfo, setGroupInfo] = useState<{ description?: string; participants: { id: string; name: string; isAdmin: boolean; isSuperAdmin: boolean }[] } | null>(null);
  const [groupOpen, setGroupOpen] = useState(false);
  const [text, setText] = useState('');
  const [replyTo, setReplyTo] = useState<Message | null>(null);
  const [editing, setEditing] = useState<Message | null>(null);
  const [emojiOpen, setEmojiOpen] = useState(false);
  const [forwarding, setForwarding] = useState<Message | null>(null);
  const [forwardSearch, setForwardSearch] = useState('');
  const [tab, setTab] = useState<Tab>('chats');
  const [updates, setUpdates] = useState<StatusUpdate[]>([]);
  const [statusText, setStatusText] = useState('');
  const [statusFile, setStatusFile] = useState<File | null>(null);
  const [broadcastText, setBroadcastText] = useState('');
  const [recipients, setRecipients] = useState<string[]>([]);
  const [broadcastResult, setBroadcastResult] = useState('');
  const [noticeOpen, setNoticeOpen] = useState(false);
  const [noticeTicked, setNoticeTicked] = useState(false);
  const [reacting, setReacting] = useState<string | null>(null);
  const [verifying, setVerifying] = useState(false);

  const typingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const asked = useRef(new Set<string>());
  const fileInput = useRef<HTMLInputElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  // The handlers of the event stream read the latest state through these.
  const live = useRef({ open, chats, mode, messages });
  live.current = { open, chats, mode, messages };

  const fetchPreview = useCallback((body: string) => {
    const url = firstUrl(body);
    if (!url || asked.current.has(url)) return;
    asked.current.add(url);
    fetch(wa('/preview'), jsonInit('POST', { url }))
      .then((r) => (r.ok ? r.json() : null))
      .then((p: Preview | null) => {
        if (p && p.title) setPreviews((all) => ({ ...all, [url]: p }));
        else asked.current.delete(url);
      })
      .catch(() => asked.current.delete(url));
  }, []);

  const loadChats = useCallback(async (offset: number, replace: boolean) => {
    let res: Response;
    try {
      res = await fetch(wa(`/chats?offset=${offset}`));
    } catch {
      setChatError("Couldn't reach ZEMBRA's background service.");
      return;
    }
    const body: unknown = await res.json().catch(() => null);
    if (!res.ok || !Array.isArray(body)) {
      const err = body && typeof body === 'object' ? (body as { error?: { message?: string } }).error : undefined;
      setChatError(err && typeof err === 'object' && err.message ? err.message : "Couldn't load your chats.");
      return;
    }
    setChatError('');
    setChats((old) => (replace ? (body as Chat[]) : [...old, ...(body as Chat[])]));
    setMoreChats(body.length === CHAT_PAGE);
    setNextOffset(offset + body.length);
  }, []);

  const fetchStatus = useCallback(async (onlyStatus: boolean) => {
    try {
      const r = await fetch(wa('/status'));
      const b = (await r.json()) as { status?: Status; qr?: string; mode?: 'personal' | 'business'; personalAvailable?: boolean };
      if (b.status) setStatus(b.status);
      if (onlyStatus) return;
      setQr(b.qr ?? '');
      if (b.mode) setMode(b.mode);
      setPersonalAvailable(b.personalAvailable !== false);
    } catch {
      // ignored
    }
  }, []);

  // Opening the page: status, notice, the event stream (polling the status while it is down).
  useEffect(() => {
    void fetchStatus(false);
    fetch(wa('/tos-ack'))
      .then((r) => r.json())
      .then((b: { acked?: boolean }) => setAcked(Boolean(b.acked)))
      .catch(() => undefined);
    let source: EventSource | null = null;
    let poll: ReturnType<typeof setInterval> | null = null;
    let closed = false;
    const stopPoll = () => {
      if (poll) clearInterval(poll);
      poll = null;
    };
    createBackendEventSource(wa('/events')).then(
      (s) => {
        if (closed) {
          s.close();
          return;
        }
        source = s;
        s.addEventListener('message', (e: MessageEvent<string>) => {
          let event: { type?: string; payload?: Record<string, unknown> };
          try {
            event = JSON.parse(e.data);
          } catch {
            return;
          }
          handleEvent(event.type ?? '', event.payload ?? {});
        });
        s.addEventListener('error', () => {
          if (!poll) poll = setInterval(() => void fetchStatus(true), 5000);
        });
        s.addEventListener('open', stopPoll);
      },
      () => undefined,
    );
    return () => {
      closed = true;
      stopPoll();
      source?.close();
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  function handleEvent(type: string, p: Record<string, unknown>) {
    const cur = live.current;
    if (type === 'status_change') {
      const next = String(p.status ?? '') as Status;
      setStatus(next);
      if (next === 'QR_READY') {
        fetch(wa('/status'))
          .then((r) => r.json())
          .then((b: { qr?: string }) => b.qr && setQr(b.qr))
          .catch(() => undefined);
      }
      if (next === 'CONNECTED') {
        setQr('');
        Analytics.trackEvent('whatsapp_connected', { mode: cur.mode });
      }
    } else if (type === 'new_message') {
      const chatId = String(p.chatId ?? '');
      const fromMe = Boolean(p.fromMe);
      const body = String(p.body ?? '');
      if (!fromMe && document.visibilityState === 'hidden') {
        const name = cur.chats.find((c) => c.id === chatId)?.name || chatId;
        void notifyDesktop(name, body);
      }
      if (cur.open && cur.open.id === chatId) {
        const id = String(p.id ?? '');
        setMessages((list) =>
          list.some((m) => m.id === id)
            ? list
            : [...list, { id, _serialized: p._serialized as string | undefined, body, fromMe, timestamp: Number(p.timestamp) || Math.floor(Date.now() / 1000), author: chatId, authorName: '', ack: fromMe ? 1 : 3, hasMedia: Boolean(p.hasMedia), mediaPath: (p.mediaPath as string) || '', mimetype: (p.mimetype as string) || '', filename: (p.filename as string) || '', type: (p.type as string) || 'chat', hasQuotedMsg: false, quotedMsg: null, reactions: {} }],
        );
        fetchPreview(body);
      }
      void loadChats(0, true);
    } else if (type === 'message_ack') {
      setMessages((list) => list.map((m) => (m.id === p.id ? { ...m, ack: Number(p.ack) } : m)));
    } else if (type === 'reaction') {
      setMessages((list) => list.map((m) => (m._serialized === p.msgId ? { ...m, reactions: (p.reactions as Record<string, number>) ?? {} } : m)));
    } else if (type === 'typing_start') {
      setTypingChat(String(p.chatId ?? ''));
    } else if (type === 'typing_stop') {
      setTypingChat(null);
    }
  }

  useEffect(() => {
    if (status === 'CONNECTED') void loadChats(0, true);
  }, [status, loadChats]);

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ behavior: 'smooth' });
  }, [messages]);

  useEffect(() => {
    if (tab === 'status' && status === 'CONNECTED') void loadUpdates();
  }, [tab, status]); // eslint-disable-line react-hooks/exhaustive-deps

  async function loadUpdates() {
    try {
      const r = await fetch(wa('/status-updates'));
      const b: unknown = await r.json();
      if (Array.isArray(b)) setUpdates(b as StatusUpdate[]);
    } catch {
      // ignored
    }
  }

  // The chat whose history the view shows: an answer for a chat left meanwhile is dropped.
  async function openChat(chat: Chat) {
    openChatId.current = chat.id;
    setOpen(chat);
    setMessages([]);
    setReplyTo(null);
    setGroupOpen(false);
    setOlderExist(true);
    let list: Message[] = [];
    try {
      const r = await fetch(wa(`/messages/${chatPath(chat.id)}`));
      const b: unknown = await r.json();
      if (Array.isArray(b)) list = b as Message[];
    } catch {
      list = [];
    }
    if (openChatId.current !== chat.id) return;
    setMessages(list);
    setOlderExist(list.length === MESSAGE_PAGE);
    if (chat.isGroup) {
      fetch(wa(`/chats/${chatPath(chat.id)}/info`))
        .then((r) => (r.ok ? r.json() : null))
        .then((b) => openChatId.current === chat.id && setGroupInfo(b))
        .catch(() => undefined);
    } else setGroupInfo(null);
    for (const m of list) fetchPreview(m.body ?? '');
  }

  async function loadOlder() {
    if (!open || messages.length === 0 || loadingOlder) return;
    setLoadingOlder(true);
    const chatId = open.id;
    try {
      const r = await fetch(wa(`/messages/${chatPath(chatId)}?before=${messages[0].timestamp}`));
      const b: unknown = await r.json();
      const older = Array.isArray(b) ? (b as Message[]) : [];
      if (openChatId.current !== chatId) return;
      setMessages((list) => [...older, ...list]);
      setOlderExist(older.length === MESSAGE_PAGE);
    } catch {
      // ignored
    } finally {
      setLoadingOlder(false);
    }
  }

  function send() {
    if (!open || !text.trim()) return;
    const body = text;
    if (editing) {
      const before = messages;
      const target = editing;
      setMessages((list) => list.map((m) => (m.id === target.id ? { ...m, body } : m)));
      // The list is put back when the backend does not take the edit.
      fetch(wa(`/messages/${chatPath(open.id)}/${encodeURIComponent(target.id)}`), jsonInit('PUT', { newBody: body }))
        .then((r) => {
          if (!r.ok) setMessages(before);
        })
        .catch(() => setMessages(before));
      setEditing(null);
    } else {
      const quoted = replyTo;
      const temp: Message = { id: `opt-${Date.now()}-${(optSeq.current += 1)}`, body, fromMe: true, timestamp: Math.floor(Date.now() / 1000), author: 'me', ack: 0, type: 'chat', hasQuotedMsg: Boolean(quoted), quotedMsg: quoted ? { id: quoted.id, body: quoted.body, fromMe: quoted.fromMe, author: quoted.author, type: quoted.type } : null, reactions: {} };
      setMessages((list) => [...list, temp]);
      void deliver(open.id, temp, quoted?.id);
    }
    setText('');
    setReplyTo(null);
    setEmojiOpen(false);
    fetchPreview(body);
  }

  // Sends the page's temporary entry; the answer's id replaces it (or drops it when the echo of the sent
  // message came first), and a refusal stays on it with the reason and a Retry.
  async function deliver(chatId: string, temp: Message, quotedId?: string) {
    let failed: string | null = null;
    let id = '';
    try {
      const r = await fetch(wa('/send'), jsonInit('POST', { to: chatId, message: temp.body, ...(quotedId ? { quotedMessageId: quotedId } : {}) }));
      const body: unknown = await r.json().catch(() => null);
      if (!r.ok) failed = apiErrorMessage(body, `The message was not sent (${r.status}).`);
      else id = String((body as { id?: unknown } | null)?.id ?? '');
    } catch {
      failed = 'The message was not sent: the backend did not answer.';
    }
    if (openChatId.current !== chatId) return;
    setMessages((list) => {
      if (failed !== null) return list.map((m) => (m.id === temp.id ? { ...m, failed: failed as string } : m));
      if (!id) return list.map((m) => (m.id === temp.id ? { ...m, ack: 1 } : m));
      if (list.some((m) => m.id === id)) return list.filter((m) => m.id !== temp.id);
      return list.map((m) => (m.id === temp.id ? { ...m, id, ack: Math.max(m.ack, 1) } : m));
    });
  }

  function retry(m: Message) {
    if (!open) return;
    const again: Message = { ...m, failed: undefined, ack: 0 };
    setMessages((list) => list.map((x) => (x.id === m.id ? again : x)));
    void deliver(open.id, again, m.quotedMsg?.id);
  }

  function typed(value: string) {
    setText(value);
    if (!open) return;
    if (typingTimer.current) clearTimeout(typingTimer.current);
    const route = wa(`/chats/${chatPath(open.id)}/typing`);
    void quietly(fetch(route, { method: 'POST' }));
    typingTimer.current = setTimeout(() => void quietly(fetch(route, { method: 'DELETE' })), TYPING_OFF_MS);
  }

  async function sendFile(file: File) {
    if (!open) return;
    const form = new FormData();
    form.append('file', file);
    form.append('to', open.id);
    await quietly(fetch(wa('/send-media'), { method: 'POST', body: form }));
    if (fileInput.current) fileInput.current.value = '';
  }

  const messageRoute = (m: Message, tail = '') => wa(`/messages/${chatPath(open!.id)}/${encodeURIComponent(m.id)}${tail}`);

  function react(m: Message, emoji: string) {
    void quietly(fetch(messageRoute(m, '/react'), jsonInit('POST', { emoji })));
    setReacting(null);
  }

  function star(m: Message) {
    void quietly(fetch(messageRoute(m, '/star'), jsonInit('POST', { starred: !m.isStarred })));
    setMessages((list) => list.map((x) => (x.id === m.id ? { ...x, isStarred: !m.isStarred } : x)));
  }

  function remove(m: Message) {
    const before = messages;
    setMessages((list) => list.filter((x) => x.id !== m.id));
    fetch(messageRoute(m), { method: 'DELETE' })
      .then((r) => {
        if (!r.ok) setMessages(before);
      })
      .catch(() => setMessages(before));
  }

  function flipChat(chat: Chat, what: 'pin' | 'archive') {
    const body = what === 'pin' ? { pinned: !chat.isPinned } : { archived: !chat.isArchived };
    void quietly(fetch(wa(`/chats/${chatPath(chat.id)}/${what}`), jsonInit('POST', body)));
    setChats((list) => list.map((c) => (c.id === chat.id ? (what === 'pin' ? { ...c, isPinned: !c.isPinned } : { ...c, isArchived: !c.isArchived }) : c)));
  }

  async function initialize() {
    setConnectError('');
    setConnecting(true);
    try {
      const r = await fetch(wa('/initialize'), { method: 'POST' });
      if (!r.ok) {
        const b: unknown = await r.json().catch(() => null);
        const err = b && typeof b === 'object' ? (b as { error?: { message?: string } }).error : undefined;
        setConnectError(err && typeof err === 'object' && err.message ? err.message : 'Could not connect WhatsApp.');
      }
    } catch (e) {
      setConnectError(e instanceof Error && e.message ? e.message : 'Could not connect WhatsApp.');
    } finally {
      setConnecting(false);
    }
  }

  async function reverify() {
    setVerifying(true);
    await quietly(fetch(wa('/initialize'), { method: 'POST' }));
    await fetchStatus(true);
    setVerifying(false);
  }

  async function logout() {
    await quietly(fetch(wa('/logout'), { method: 'POST' }));
    setStatus('DISCONNECTED');
    setChats([]);
    setMessages([]);
    openChatId.current = null;
    setOpen(null);
  }

  const shown = visibleChats(chats, search, showArchived);
  const archivedCount = chats.filter((c) => c.isArchived).length;

  function connectionPanel() {
    if (mode === 'business') {
      return (
        <div className="wa-connect">
          <h3>Business WhatsApp</h3>
          <p>{status === 'CONNECTING' ? 'Verifying Meta token…' : status === 'ERROR' ? 'Token verification failed. Check Cloud API settings.' : 'Business WhatsApp is not connected. Set it up in Settings → WhatsApp.'}</p>
          {status !== 'CONNECTING' ? <button onClick={() => void reverify()}>{verifying ? 'Verifying…' : 'Re-verify Token'}</button> : null}
        </div>
      );
    }
    if (status === 'QR_READY' && qr) {
      return (
        <div className="wa-connect">
          <img src={qr} alt="QR code" />
          <p>Scan with your phone to connect.</p>
        </div>
      );
    }
    if (status === 'CONNECTING') return <div className="wa-connect"><span className="spinner" aria-hidden="true" /> Phone connected — finalising session...</div>;
    if (!personalAvailable) {
      return (
        <div className="wa-connect">
          <h3>WhatsApp Personal isn't available yet</h3>
          <p>Linking a personal number is not available in this version of ZEMBRA. Telegram works today for messages and alerts (Settings → Telegram), and a business number can be set up in Settings → WhatsApp.</p>
        </div>
      );
    }
    if (connecting) return <div className="wa-connect"><span className="spinner" aria-hidden="true" /> Checking connection...</div>;
    return (
      <div className="wa-connect">
        <h3>Connect WhatsApp <span className="badge">Beta</span></h3>
        <p>Manage your messages from ZEMBRA.</p>
        {connectError ? <p role="alert" className="wa-error"><ErrorText error={connectError} /></p> : null}
        <button
          onClick={() => {
            if (acked) void initialize();
            else {
              setNoticeTicked(false);
              setNoticeOpen(true);
            }
          }}
        >
          Connect
        </button>
      </div>
    );
  }

  let lastHeading = '';
  return (
    <div className="wa-page">
      <PageTitle title="WhatsApp Manager" subtitle="Your WhatsApp messages, on this computer." />
      <div className="wa-body">
        <aside className="wa-left">
          <header className="wa-left-head">
            <strong>WhatsApp</strong>
            {mode === 'business' ? <span className="badge">Official API</span> : null}
            {status === 'CONNECTED' ? <button aria-label="Log out" onClick={() => void logout()}>⎋</button> : null}
          </header>
          {status !== 'CONNECTED' ? (
            connectionPanel()
          ) : (
            <>
              <div className="wa-tabs" role="tablist">
                {([['chats', '💬 Chats'], ['status', '🌐 Status'], ['broadcast', '📣 Broadcast']] as const).map(([id, label]) => (
                  <button key={id} role="tab" aria-selected={tab === id} onClick={() => setTab(id)}><Glyphs text={label} /></button>
                ))}
              </div>
              {tab === 'chats' ? (
                <div className="wa-chats">
                  <input placeholder="Search chats..." value={search} onChange={(e) => setSearch(e.target.value)} />
                  {chatError ? (
                    <div role="alert" className="wa-error">
                      <ErrorText error={chatError} /> <button onClick={() => void loadChats(0, true)}>Try again</button>
                    </div>
                  ) : null}
                  <ul>
                    {shown.map((c) => (
                      <li key={c.id} className={open?.id === c.id ? 'wa-chat current' : 'wa-chat'}>
                        <button className="wa-chat-open" onClick={() => void openChat(c)}>
                          <Avatar chat={c} />
                          {c.isPinned ? <span aria-label="Pinned"><Icon ch="📌" /></span> : null}
                          {c.isGroup ? <span aria-label="Group"><Icon ch="👥" /></span> : null}
                          <span className="wa-chat-name">{c.name}</span>
                          <span className="wa-chat-time">{c.time}</span>
                          <span className="wa-chat-last">{c.lastMsg}</span>
                          {c.unread > 0 ? <span className="wa-unread">{c.unread}</span> : null}
                        </button>
                        <span className="wa-chat-actions">
                          <button onClick={() => flipChat(c, 'pin')}>{c.isPinned ? 'Unpin' : 'Pin'}</button>
                          <button onClick={() => flipChat(c, 'archive')}>{c.isArchived ? 'Unarchive' : 'Archive'}</button>
                        </span>
                      </li>
                    ))}
                  </ul>
                  {moreChats && search === '' ? <button onClick={() => void loadChats(nextOffset, false)}>Load more chats</button> : null}
                  {archivedCount > 0 ? <button onClick={() => setShowArchived((v) => !v)}>{showArchived ? `Hide ${archivedCount} archived` : `Show ${archivedCount} archived`}</button> : null}
                </div>
              ) : tab === 'status' ? (
                <div className="wa-status">
                  <h4>Post Status</h4>
                  <input placeholder="What's on your mind?" value={statusText} onChange={(e) => setStatusText(e.target.value)} />
                  <button
                    onClick={() => {
                      if (!statusText.trim()) return;
                      void quietly(fetch(wa('/status-updates/text'), jsonInit('POST', { text: statusText })));
                      setStatusText('');
                    }}
                  >
                    Post
                  </button>
                  <label className="wa-file">
                    Media
                    <input type="file" accept="image/*,video/*" onChange={(e) => setStatusFile(e.target.files?.[0] ?? null)} />
                  </label>
                  {statusFile ? <span>{statusFile.name}</span> : null}
                  {statusFile ? (
                    <button
                      onClick={() => {
                        const form = new FormData();
                        form.append('file', statusFile);
                        void quietly(fetch(wa('/status-updates/media'), { method: 'POST', body: form }));
                        setStatusFile(null);
                      }}
                    >
                      Post Media
                    </button>
                  ) : null}
                  <h4>Contacts <button onClick={() => void loadUpdates()}>Refresh</button></h4>
                  {updates.filter((u) => u.status).length === 0 ? <p className="muted">No status updates</p> : null}
                  {updates.filter((u) => u.status).map((u) => (
                    <div key={u.id} className="wa-update"><strong>{u.name}</strong> {u.status} <small>{clockTime(u.timestamp)}</small></div>
                  ))}
                </div>
              ) : (
                <div className="wa-broadcast">
                  <h4>Broadcast Message</h4>
                  <textarea placeholder="Type your broadcast message..." value={broadcastText} onChange={(e) => setBroadcastText(e.target.value)} />
                  <p>Select recipients from chat list ({recipients.length} selected)</p>
                  {chats.filter((c) => !c.isGroup).map((c) => (
                    <label key={c.id}>
                      <input type="checkbox" checked={recipients.includes(c.id)} onChange={() => setRecipients((r) => (r.includes(c.id) ? r.filter((x) => x !== c.id) : [...r, c.id]))} /> {c.name}
                    </label>
                  ))}
                  <button
                    onClick={async () => {
                      if (!broadcastText.trim() || recipients.length === 0) return;
                      try {
                        const r = await fetch(wa('/broadcast'), jsonInit('POST', { recipients, message: broadcastText }));
                        const b = (await r.json()) as { sent?: number; failed?: number };
                        setBroadcastResult(`Sent: ${b.sent ?? 0} | Failed: ${b.failed ?? 0}`);
                        setBroadcastText('');
                        setRecipients([]);
                      } catch {
                        // ignored
                      }
                    }}
                  >
                    Send Broadcast
                  </button>
                  {broadcastResult ? <p>{broadcastResult}</p> : null}
                </div>
              )}
            </>
          )}
        </aside>
        <section className="wa-right">
          {!open ? (
            <div className="wa-empty">
              <h3>Select a Chat</h3>
              <p>Select a chat to see history and reply from ZEMBRA.</p>
            </div>
          ) : (
            <>
              <header className="wa-chat-head">
                <Avatar chat={open} large />
                <strong>{open.name}</strong>
                <span className="muted">{typingChat === open.id ? 'Typing…' : open.isOnline ? 'Online' : 'Offline'}</span>
                {open.isGroup ? <button onClick={() => setGroupOpen((v) => !v)}>Group Info</button> : null}
              </header>
              <div className="wa-messages">
                {olderExist ? <button onClick={() => void loadOlder()}>{loadingOlder ? '⟳ ' : ''}Load older messages</button> : null}
                {messages.map((m) => {
                  const heading = dateHeading(m.timestamp);
                  const showHeading = heading !== lastHeading;
                  lastHeading = heading;
                  const url = firstUrl(m.body ?? '');
                  const preview = url ? previews[url] : undefined;
                  const mark = ackMark(m.ack);
                  return (
                    <div key={m.id}>
                      {showHeading ? <div className="wa-date">{heading}</div> : null}
                      <div className={m.fromMe ? 'wa-msg mine' : 'wa-msg'} tabIndex={0} data-id={m.id}>
                        {!m.fromMe && m.authorName ? <div className="wa-author">{m.authorName}</div> : null}
                        {m.hasQuotedMsg && m.quotedMsg ? (
                          <div className="wa-quote">
                            <strong>{m.quotedMsg.fromMe ? 'You' : m.quotedMsg.author}</strong>
                            <span>{m.quotedMsg.body}</span>
                          </div>
                        ) : null}
                        {m.hasMedia ? <Media message={m} /> : null}
                        {m.body ? <div className="wa-text">{m.body}</div> : null}
                        {preview ? <PreviewCard preview={preview} /> : null}
                        <div className="wa-meta">
                          {m.isStarred ? <span aria-label="Starred"><Icon ch="★" /></span> : null}
                          <span>{clockTime(m.timestamp)}</span>
                          {m.fromMe && !m.failed ? <span className={mark.blue ? 'wa-ack blue' : 'wa-ack'} aria-label={mark.label}><Glyphs text={mark.text} /></span> : null}
                        </div>
                        {m.failed ? (
                          <div className="wa-failed" role="alert">
                            <span>Not sent: <ErrorText error={m.failed} /></span>
                            <button onClick={() => retry(m)}>Retry</button>
                          </div>
                        ) : null}
                        {m.reactions && Object.keys(m.reactions).length > 0 ? (
                          <div className="wa-reactions">
                            {Object.entries(m.reactions).map(([emoji, count]) => (
                              <button key={emoji} onClick={() => react(m, emoji)}>{emoji} {count}</button>
                            ))}
                          </div>
                        ) : null}
                        <div className="wa-actions">
                          <button aria-label="React" onClick={() => setReacting(reacting === m.id ? null : m.id)}>☺</button>
                          {reacting === m.id ? QUICK_REACTIONS.map((e) => <button key={e} onClick={() => react(m, e)}>{e}</button>) : null}
                          <button onClick={() => setReplyTo(m)}>Reply</button>
                          <button onClick={() => { setForwardSearch(''); setForwarding(m); }}>Forward</button>
                          <button onClick={() => star(m)}>{m.isStarred ? 'Unstar' : 'Star'}</button>
                          {m.fromMe ? <button onClick={() => { setEditing(m); setText(m.body); }}>Edit</button> : null}
                          {m.fromMe ? <button onClick={() => remove(m)}>Delete</button> : null}
                        </div>
                      </div>
                    </div>
                  );
                })}
                <div ref={endRef} />
              </div>
              <footer className="wa-composer">
                {editing || replyTo ? (
                  <div className="wa-banner">
                    <strong>{editing ? 'Editing' : replyTo!.fromMe ? 'Replying to yourself' : `Replying to ${open.name}`}</strong>
                    <span>{(editing ?? replyTo)!.body}</span>
                    <button aria-label="Cancel" onClick={() => { setReplyTo(null); setEditing(null); setText(''); }}><Icon ch="✕" /></button>
                  </div>
                ) : null}
                {emojiOpen ? (
                  <Suspense fallback={null}>
                    <EmojiPicker
                      theme={'dark' as never}
                      emojiStyle={'native' as never}
                      height={350}
                      width={300}
                      onEmojiClick={(e: { emoji: string }) => {
                        setText((t) => t + e.emoji);
                        setEmojiOpen(false);
                      }}
                    />
                  </Suspense>
                ) : null}
                <button aria-label="Emoji" onClick={() => setEmojiOpen((v) => !v)}>☺</button>
                <button aria-label="Attach a file" onClick={() => fileInput.current?.click()}><Icon ch="📎" /></button>
                <input ref={fileInput} type="file" hidden onChange={(e) => e.target.files?.[0] && void sendFile(e.target.files[0])} />
                <input
                  className="wa-input"
                  placeholder={editing ? 'Edit message...' : 'Type a message...'}
                  value={text}
                  onChange={(e) => typed(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && !e.shiftKey) {
                      e.preventDefault();
                      send();
                    }
                  }}
                />
                <button aria-label="Send" onClick={send}><Icon ch="➤" /></button>
              </footer>
            </>
          )}
          {groupOpen && groupInfo ? (
            <aside className="wa-group">
              <h4>Group Info</h4>
              {groupInfo.description ? <><h5>Description</h5><p>{groupInfo.description}</p></> : null}
              <h5>{groupInfo.participants.length} Participants</h5>
              {groupInfo.participants.map((p) => (
                <div key={p.id}>{p.name} {p.isSuperAdmin ? 'Owner' : p.isAdmin ? 'Admin' : ''}</div>
              ))}
            </aside>
          ) : null}
        </section>
      </div>
      {forwarding ? (
        <div role="dialog" aria-label="Forward Message" className="wa-dialog">
          <h3>Forward Message</h3>
          <p>{forwarding.body}</p>
          <button aria-label="Close" onClick={() => setForwarding(null)}><Icon ch="✕" /></button>
          <input placeholder="Search chats..." value={forwardSearch} onChange={(e) => setForwardSearch(e.target.value)} />
          {chats.filter((c) => c.name.toLowerCase().includes(forwardSearch.toLowerCase())).map((c) => (
            <button
              key={c.id}
              onClick={() => {
                void quietly(fetch(messageRoute(forwarding, '/forward'), jsonInit('POST', { toChatId: c.id })));
                setForwarding(null);
              }}
            >
              {c.name}
            </button>
          ))}
        </div>
      ) : null}
      {noticeOpen ? (
        <div role="dialog" aria-label="WhatsApp Personal (Beta) Notice" className="wa-dialog">
          <h3>WhatsApp Personal (Beta) Notice</h3>
          <p>This integration uses an unofficial WhatsApp client library (whatsapp-web.js). It is intended for personal productivity on a single account you own and control.</p>
          <ul>
            <li>WhatsApp's Terms of Service prohibit automated or bulk messaging. Do not use this for spam or unsolicited outreach.</li>
            <li>Your account may be restricted or banned if WhatsApp detects automation. ZEMBRA bears no liability for account actions.</li>
            <li>Beta: it runs WhatsApp Web in Microsoft Edge in the background, and may stop working when WhatsApp changes WhatsApp Web, until ZEMBRA is updated.</li>
          </ul>
          <label>
            <input type="checkbox" checked={noticeTicked} onChange={(e) => setNoticeTicked(e.target.checked)} /> I understand this is an unofficial integration for personal use only, and I accept full responsibility for my account.
          </label>
          <button onClick={() => setNoticeOpen(false)}>Cancel</button>
          <button
            disabled={!noticeTicked}
            onClick={async () => {
              setNoticeOpen(false);
              await quietly(fetch(wa('/tos-ack'), { method: 'POST' }));
              setAcked(true);
              void initialize();
            }}
          >
            Connect
          </button>
        </div>
      ) : null}
    </div>
  );
}
