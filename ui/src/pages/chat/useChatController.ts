// The chat page's controller: what the page shows, the sending road with its queue and stop, the answer
// recovery, regenerate and edit, the readiness gate, the address parameters, the command menu and the
// conversation operations. Views get its state and operations and hold nothing of their own.
import { fetchStartupHealth } from '../../shell/AiPill';
import { errorWords } from '../../shell/errorWords';
import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent, type RefObject } from 'react';

import { invoke, listen, type UnlistenFn } from '../../lib/bridge';
import { apiErrorMessage } from '../../lib/http';
import {
  attachmentName,
  attachmentType,
  BRIEFING_QUESTION,
  COMMAND_MENU,
  defaultQuestion,
  DOCUMENT_FILTER,
  errorDisplayText,
  imageDataUri,
  isVisionModel,
  parseResult,
  PENDING_KEY,
  pendingUsable,
  readPending,
  REPHRASE_THRESHOLD,
  timeOfDay,
  TIMES,
  titleFrom,
  VISION_FILTER,
  type ChatAttachment,
  type Citation,
  type ConversationSummary,
  type DisplayedMessage,
  type PendingChatRecord,
  type TraceStep,
} from './rules';
import { conversationStore as store } from './store';

const uuid = () => crypto.randomUUID();
const nowText = () => timeOfDay(new Date());
const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

interface SendOptions {
  skipUserMessage?: boolean;
  attachmentContext?: string;
  imageData?: string | null;
}

interface Request {
  stopped: boolean;
  sessionId: string;
  answerId: string;
  unlisten: UnlistenFn | null;
  buffer: string;
  tokens: boolean;
  frame: number | null;
  /** Settles when its submit_query has returned (set once the question went out). */
  returned?: Promise<void>;
  /** The view it was asked in: a new chat or another conversation opened meanwhile shows none of it. */
  view: number;
}

export interface ChatController {
  conversations: ConversationSummary[];
  messages: DisplayedMessage[];
  input: string;
  sending: boolean;
  isStreaming: boolean;
  error: string;
  hops: TraceStep[];
  traceOpen: boolean;
  debugMode: boolean;
  modelReady: boolean;
  modelLoading: boolean;
  modelDownloading: boolean;
  queuedCount: number;
  activeConvId: string | null;
  renamingId: string | null;
  renameValue: string;
  sessionId: string;
  attachment: ChatAttachment | null;
  visionEnabled: boolean;
  inputRef: RefObject<HTMLTextAreaElement | null>;
  send(e?: FormEvent): void;
  sendText(text: string, options?: SendOptions): Promise<void>;
  stopStream(): void;
  startNewChat(): void;
  loadConversation(id: string): Promise<void>;
  deleteConversation(id: string): Promise<void>;
  archiveConversation(id: string): Promise<void>;
  pinConversation(id: string, pinned: boolean): Promise<void>;
  startRename(conv: ConversationSummary): void;
  commitRename(id: string): Promise<void>;
  persistMessage(convId: string, role: 'user' | 'assistant', content: string, model?: string, citations?: Citation[], id?: string): Promise<void>;
  regenerate(): Promise<void>;
  editMessage(index: number, id: string | undefined, text: string): Promise<void>;
  handleAttach(): Promise<void>;
  clearAttachment(): void;
  fetchConversations(): Promise<void>;
  setInput(v: string): void;
  setTraceOpen(v: boolean): void;
  setRenamingId(v: string | null): void;
  setRenameValue(v: string): void;
}

/** The address query values the page was opened with ("mode", "q"). */
function readEntry(): { mode: string | null; q: string | null } {
  const params = new URLSearchParams(globalThis.location?.search ?? '');
  return { mode: params.get('mode'), q: params.get('q') };
}

export function useChatController(): ChatController {
  const [conversations, setConversations] = useState<ConversationSummary[]>([]);
  const [messages, setMessages] = useState<DisplayedMessage[]>([]);
  const [input, setInput] = useState('');
  const [sending, setSendingState] = useState(false);
  const [isStreaming, setIsStreaming] = useState(false);
  const [error, setError] = useState('');
  const [hops, setHops] = useState<TraceStep[]>([]);
  const [traceOpen, setTraceOpen] = useState(false);
  const [debugMode] = useState(() => (globalThis.location?.search ?? '').includes('debug=true'));
  const [modelReady, setModelReady] = useState(false);
  const [modelLoading, setModelLoading] = useState(false);
  const [modelDownloading, setModelDownloading] = useState(false);
  const [queuedCount, setQueuedCount] = useState(0);
  const [activeConvId, setActiveConvIdState] = useState<string | null>(null);
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [renameValue, setRenameValue] = useState('');
  const [sessionId, setSessionIdState] = useState(uuid);
  const [attachment, setAttachment] = useState<ChatAttachment | null>(null);
  const [visionEnabled, setVisionEnabled] = useState(false);

  const inputRef = useRef<HTMLTextAreaElement | null>(null);
  const live = useRef(true);
  const sendingRef = useRef(false);
  const activeConvRef = useRef<string | null>(null);
  const sessionRef = useRef(sessionId);
  const sessionAsked = useRef(false); // a question of this session reached the pipeline
  const current = useRef<Request | null>(null);
  const view = useRef(0); // changes with every new chat, opened conversation or removal of the shown one
  const stoppedRun = useRef<Promise<void> | null>(null); // the stopped request until its submit_query returned
  const queue = useRef<string[]>([]);
  const lastQuestion = useRef<{ text: string; at: number } | null>(null);
  const inputText = useRef('');
  const attachmentRef = useRef<ChatAttachment | null>(null);
  const entry = useRef(readEntry());
  const entryDone = useRef(false);
  const hopsTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const sendTextRef = useRef<ChatController['sendText']>(async () => undefined);

  const setSending = (v: boolean) => {
    sendingRef.current = v;
    setSendingState(v);
  };
  const setActiveConvId = (v: string | null) => {
    activeConvRef.current = v;
    setActiveConvIdState(v);
  };
  const newSession = () => {
    const id = uuid();
    sessionRef.current = id;
    sessionAsked.current = false;
    setSessionIdState(id);
  };
  const focusInput = () => inputRef.current?.focus();
  const resetInputHeight = () => {
    if (inputRef.current) inputRef.current.style.height = '';
  };
  const updateInput = useCallback((v: string) => {
    inputText.current = v;
    setInput(v);
  }, []);
  const setAttachmentBoth = (a: ChatAttachment | null) => {
    attachmentRef.current = a;
    setAttachment(a);
  };
  const clearHops = () => {
    for (const t of hopsTimers.current) clearTimeout(t);
    hopsTimers.current.clear();
    setHops([]);
  };

  const addMessage = (m: DisplayedMessage) => setMessages((list) => [...list, m]);

  const persistMessage = useCallback<ChatController['persistMessage']>(async (convId, role, content, model, citations, id) => {
    try {
      const body: { id?: string; role: string; content: string; model?: string; citations?: Citation[] } = { role, content };
      if (id) body.id = id;
      if (model !== undefined) body.model = model;
      if (citations !== undefined) body.citations = citations;
      const answer = await store.append(convId, body);
      if (answer.success && role === 'user') {
        setConversations((list) =>
          list.map((c) => (c.id === convId ? { ...c, title: titleFrom(content, c.title), lastMessageAt: new Date().toISOString() } : c)),
        );
      }
    } catch {
      // the store keeps what it had
    }
  }, []);

  const fetchConversations = useCallback(async () => {
    try {
      const answer = await store.listActive();
      if (answer.success && Array.isArray(answer.data) && live.current) setConversations(answer.data);
    } catch {
      // the list stays as it was
    }
  }, []);

  // Takes the next queued question once nothing runs (and no stopped request is still out).
  const drainQueue = () => {
    if (sendingRef.current || stoppedRun.current || queue.current.length === 0) {
      if (!sendingRef.current && queue.current.length === 0 && live.current) focusInput();
      return;
    }
    const next = queue.current.shift()!;
    setQueuedCount(queue.current.length);
    void sendTextRef.current(next);
  };

  const sendText = useCallback<ChatController['sendText']>(async (text, options = {}) => {
    const request: Request = { stopped: false, sessionId: sessionRef.current, answerId: uuid(), unlisten: null, buffer: '', tokens: false, frame: null, view: view.current };
    // Whether the request may still change what the page shows.
    const shown = () => !request.stopped && view.current === request.view;
    current.current = request;
    setError('');
    clearHops();
    setSending(true);
    setIsStreaming(true);
    const questionId = uuid();
    if (!options.skipUserMessage) {
      addMessage({ id: questionId, role: 'user', content: text, citations: [], timestamp: nowText() });
      const last = lastQuestion.current;
      const at = Date.now();
      if (last && last.text !== text && at - last.at < TIMES.rephraseWindow) {
        invoke<unknown>('query_pair_similarity', { a: last.text, b: text }).then(
          (score) => {
            if (typeof score === 'number' && score >= REPHRASE_THRESHOLD) {
              quiet(invoke('submit_implicit_feedback', { queryText: last.text, positive: false }));
            }
          },
          () => undefined,
        );
      }
      lastQuestion.current = { text, at };
    }

    const isCurrent = () => current.current === request;
    const finishUnsent = () => {
      if (isCurrent()) {
        current.current = null;
        setSending(false);
        setIsStreaming(false);
      }
    };

    // The conversation: the active one, or a new one in the store.
    let convId = activeConvRef.current;
    if (!convId) {
      let created: ConversationSummary | undefined;
      let failure = 'The conversation could not be created.';
      try {
        const answer = await store.create();
        if (answer.success && answer.data?.id) created = answer.data;
        else failure = `The conversation could not be created: ${apiErrorMessage(answer)}`;
      } catch (e) {
        failure = `The conversation could not be created: ${e instanceof Error ? e.message : String(e)}`;
      }
      if (!created) {
        // Nothing is sent: the question goes back into the input.
        if (shown()) {
          setError(failure);
          if (!options.skipUserMessage) {
            setMessages((list) => list.filter((m) => m.id !== questionId));
            updateInput(text);
          }
        }
        finishUnsent();
        drainQueue();
        return;
      }
      convId = created.id;
      if (view.current === request.view) setActiveConvId(convId);
      setConversations((list) => [created!, ...list.filter((c) => c.id !== created!.id)]);
    }
    if (!options.skipUserMessage) await persistMessage(convId, 'user', text, undefined, undefined, questionId);

    // A stopped request's tokens carry the same session id: nothing goes out before it has returned.
    while (stoppedRun.current && !request.stopped) await stoppedRun.current;
    // Stopped before it went out: nothing is asked.
    if (request.stopped) return;

    // The session's newest stored answer as this question goes out: a recovery on a reopened page tells
    // this question's answer from it.
    const hadAnswer = sessionAsked.current;
    let before: string | null = null;
    if (hadAnswer) {
      try {
        const newest = await invoke<{ response?: unknown } | null>('get_pending_response', { sessionId: request.sessionId });
        before = typeof newest?.response === 'string' ? newest.response : null;
      } catch {
        before = null;
      }
      if (request.stopped) return;
    }

    const record: PendingChatRecord = {
      sessionId: request.sessionId,
      convId,
      userText: text,
      ts: Date.now(),
      answerId: request.answerId,
      hadAnswer,
      before,
    };
    sessionStorage.setItem(PENDING_KEY, JSON.stringify(record));
    const dropOwnRecord = () => {
      const pending = readPending(sessionStorage.getItem(PENDING_KEY));
      if (pending && pending !== 'invalid' && pending.answerId === request.answerId) sessionStorage.removeItem(PENDING_KEY);
    };
    const prompt = options.attachmentContext ? `${options.attachmentContext}\n\n${text}` : text;

    const copyBuffer = () => {
      request.frame = null;
      const content = request.buffer;
      setMessages((list) => list.map((m) => (m.id === request.answerId && m.streaming ? { ...m, content } : m)));
    };
    try {
      request.unlisten = await listen<{ q?: string; t?: string }>('chat-token', ({ payload }) => {
        if (request.stopped || payload?.q !== request.sessionId || typeof payload.t !== 'string') return;
        if (!request.tokens) {
          request.tokens = true;
          request.buffer = payload.t;
          if (shown()) addMessage({ id: request.answerId, role: 'assistant', content: payload.t, citations: [], timestamp: nowText(), streaming: true });
          return;
        }
        request.buffer += payload.t;
        if (request.frame === null && shown()) request.frame = requestAnimationFrame(copyBuffer);
      });
    } catch {
      request.unlisten = null; // answers still come as the command's result
    }
    // Stopped while the listener was being registered: the question does not go out.
    if (request.stopped) {
      request.unlisten?.();
      request.unlisten = null;
      dropOwnRecord();
      return;
    }

    let answer = '';
    let model: string | undefined;
    let citations: Citation[] | undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timedOut = Symbol('timeout');
    sessionAsked.current = true;
    const query = invoke<unknown>('submit_query', {
      text: prompt,
      sessionId: request.sessionId,
      sessionType: 'chat',
      stream: false,
      imageData: options.imageData ?? null,
    });
    request.returned = query.then(
      () => undefined,
      () => undefined,
    );
    try {
      const result = await Promise.race([query, new Promise<typeof timedOut>((r) => (timer = setTimeout(() => r(timedOut), TIMES.requestTimeout)))]);
      if (result === timedOut) {
        if (!request.tokens) throw timedOut;
        // The streamed text is the answer.
        answer = request.buffer;
        if (shown()) {
          if (request.frame !== null) cancelAnimationFrame(request.frame);
          request.frame = null;
          setMessages((list) => list.map((m) => (m.id === request.answerId ? { ...m, content: answer, streaming: false } : m)));
        }
      } else {
        const parsed = parseResult(result);
        answer = parsed.answer;
        citations = parsed.citations;
        model = parsed.model;
        if (shown()) {
          if (request.frame !== null) cancelAnimationFrame(request.frame);
          request.frame = null;
          const done = { content: answer, citations, streaming: false };
          if (request.tokens) setMessages((list) => list.map((m) => (m.id === request.answerId ? { ...m, ...done } : m)));
          else addMessage({ id: request.answerId, role: 'assistant', content: answer, citations, timestamp: nowText() });
        }
      }
    } catch (e) {
      answer = '';
      if (shown()) {
        const shown = errorDisplayText(e === timedOut ? undefined : e, e === timedOut);
        setError(shown);
        setMessages((list) => [
          ...list.filter((m) => m.id !== request.answerId),
          { role: 'system', content: `Error: ${errorWords(shown).text}`, citations: [], timestamp: nowText() },
        ]);
      }
    } finally {
      clearTimeout(timer);
      if (request.frame !== null) cancelAnimationFrame(request.frame);
      request.frame = null;
      request.buffer = '';
      request.unlisten?.();
      request.unlisten = null;
      // Only its own pending record.
      dropOwnRecord();
    }
    // Stopped: Stop already ended the visible request; it stores nothing and leaves later requests alone.
    if (request.stopped) return;
    current.current = null;
    setSending(false);
    setIsStreaming(false);
    if (answer) void persistMessage(convId, 'assistant', answer, model, citations, request.answerId);
    drainQueue();
  }, [persistMessage, updateInput]);
  sendTextRef.current = sendText;

  const stopStream = useCallback(() => {
    const request = current.current;
    if (request) {
      request.stopped = true;
      if (request.frame !== null) cancelAnimationFrame(request.frame);
      request.frame = null;
      request.buffer = '';
      request.unlisten?.();
      request.unlisten = null;
      current.current = null;
      // Until its submit_query returns (at most the request's time limit), the next question waits.
      if (request.returned) {
        let bound: ReturnType<typeof setTimeout> | undefined;
        const run: Promise<void> = Promise.race([request.returned, new Promise<void>((r) => (bound = setTimeout(r, TIMES.requestTimeout)))]).then(() => {
          clearTimeout(bound);
          if (stoppedRun.current === run) stoppedRun.current = null;
          drainQueue();
        });
        stoppedRun.current = run;
      }
    }
    setIsStreaming(false);
    setSending(false);
    queue.current = [];
    setQueuedCount(0);
    focusInput();
  }, []);

  const send = useCallback((e?: FormEvent) => {
    e?.preventDefault();
    const text = inputText.current.trim();
    const att = attachmentRef.current;
    if (!text && !att) return;
    updateInput('');
    resetInputHeight();
    if (text === '/' || text === '?') {
      addMessage({ role: 'user', content: text, citations: [], timestamp: nowText() });
      setTimeout(() => {
        if (live.current) addMessage({ role: 'assistant', content: COMMAND_MENU, citations: [], timestamp: nowText() });
      }, TIMES.menuDelay);
      return;
    }
    void (async () => {
      let question = text;
      let context: string | undefined;
      let image: string | null = null;
      if (att) {
        if (!question) question = defaultQuestion(att.name);
        if (att.type === 'document') {
          try {
            const extracted = await invoke<string>('extract_file_text', { path: att.path });
            context = `[FILE: ${att.name}]\n${extracted}`;
          } catch {
            context = undefined;
          }
        } else {
          image = att.dataUri ?? null;
        }
        setAttachmentBoth(null);
      }
      if (sendingRef.current || stoppedRun.current) {
        queue.current.push(question);
        setQueuedCount(queue.current.length);
        return;
      }
      await sendTextRef.current(question, { attachmentContext: context, imageData: image });
    })();
  }, [updateInput]);

  const startNewChat = useCallback(() => {
    view.current += 1;
    setMessages([]);
    setActiveConvId(null);
    newSession();
    updateInput('');
    setError('');
    clearHops();
    focusInput();
  }, [updateInput]);

  const loadConversation = useCallback(async (id: string) => {
    try {
      const answer = await store.load(id);
      if (!answer.success || !Array.isArray(answer.data?.messages) || !live.current) return;
      view.current += 1;
      setMessages(
        answer.data.messages.map((m) => ({
          id: m.id,
          role: m.role,
          content: m.content,
          model: m.model ?? undefined,
          citations: Array.isArray(m.citations) ? m.citations : [],
          timestamp: timeOfDay(m.createdAt),
        })),
      );
      setActiveConvId(id);
      newSession();
      setError('');
      clearHops();
    } catch {
      // nothing changes
    }
  }, []);

  const forget = (id: string) => {
    setConversations((list) => list.filter((c) => c.id !== id));
    if (activeConvRef.current === id) {
      view.current += 1;
      setActiveConvId(null);
      setMessages([]);
      newSession();
    }
  };

  const deleteConversation = useCallback(async (id: string) => {
    try {
      await store.remove(id);
    } catch {
      return;
    }
    forget(id);
  }, []);

  const archiveConversation = useCallback(async (id: string) => {
    try {
      await store.archive(id);
    } catch {
      return;
    }
    forget(id);
  }, []);

  const pinConversation = useCallback(async (id: string, pinned: boolean) => {
    try {
      await store.pin(id, pinned);
    } catch {
      return;
    }
    setConversations((list) => list.map((c) => (c.id === id ? { ...c, isPinned: pinned } : c)));
  }, []);

  const startRename = useCallback((conv: ConversationSummary) => {
    setRenamingId(conv.id);
    setRenameValue(conv.title);
  }, []);

  const renameRef = useRef(renameValue);
  renameRef.current = renameValue;
  const commitRename = useCallback(async (id: string) => {
    const value = renameRef.current.trim();
    if (!value) {
      setRenamingId(null);
      return;
    }
    try {
      await store.rename(id, value);
      setConversations((list) => list.map((c) => (c.id === id ? { ...c, title: value } : c)));
    } catch {
      // the title stays
    } finally {
      setRenamingId(null);
    }
  }, []);

  const messagesRef = useRef(messages);
  messagesRef.current = messages;

  const regenerate = useCallback(async () => {
    if (sendingRef.current) return;
    const list = messagesRef.current;
    let a = -1;
    for (let i = list.length - 1; i >= 0; i -= 1) {
      if (list[i].role === 'assistant' && !list[i].streaming) {
        a = i;
        break;
      }
    }
    if (a < 0) return;
    let q = -1;
    for (let i = a - 1; i >= 0; i -= 1) {
      if (list[i].role === 'user') {
        q = i;
        break;
      }
    }
    if (q < 0) return;
    const answer = list[a];
    const question = list[q].content;
    quiet(invoke('record_learning_event', { kind: 'regenerate' }));
    quiet(invoke('submit_implicit_feedback', { queryText: question, positive: false }));
    setMessages((l) => l.filter((m) => m !== answer));
    const conv = activeConvRef.current;
    if (conv && answer.id) {
      try {
        await store.cutFrom(conv, answer.id);
      } catch {
        // the stored answer stays
      }
    }
    await sendTextRef.current(question, { skipUserMessage: true });
  }, []);

  const editMessage = useCallback(async (index: number, id: string | undefined, text: string) => {
    if (sendingRef.current || !text.trim()) return;
    const trimmed = text.trim();
    const old = messagesRef.current[index]?.content;
    if (old && old !== trimmed) quiet(invoke('submit_implicit_feedback', { queryText: old, positive: false }));
    setMessages((l) => l.slice(0, index));
    const conv = activeConvRef.current;
    if (conv && id) {
      try {
        await store.cutFrom(conv, id);
      } catch {
        // the stored conversation stays
      }
    }
    await sendTextRef.current(trimmed);
  }, []);

  const handleAttach = useCallback(async () => {
    try {
      const filter = visionRef.current ? VISION_FILTER : DOCUMENT_FILTER;
      const path = await invoke<unknown>('plugin:dialog|open', { multiple: false, filters: [filter] });
      if (typeof path !== 'string' || !path) return;
      const name = attachmentName(path);
      const type = attachmentType(name);
      let dataUri: string | undefined;
      if (type === 'image') dataUri = imageDataUri(name, await invoke<string>('read_file_base64', { path }));
      setAttachmentBoth({ path, name, type, dataUri });
    } catch {
      // the attachment stays as it was
    }
  }, []);

  const clearAttachment = useCallback(() => setAttachmentBoth(null), []);

  const visionRef = useRef(visionEnabled);
  visionRef.current = visionEnabled;

  // ---- page start
  useEffect(() => {
    live.current = true;
    const offs: UnlistenFn[] = [];
    const timers = new Set<ReturnType<typeof setTimeout>>();
    let closed = false;
    const later = (fn: () => void, ms: number) => {
      const t = setTimeout(() => {
        timers.delete(t);
        fn();
      }, ms);
      timers.add(t);
      return t;
    };
    const subscribe = (event: string, fn: (payload: unknown) => void) => {
      listen<unknown>(event, ({ payload }) => !closed && fn(payload)).then(
        (off) => (closed ? off() : offs.push(off)),
        () => undefined,
      );
    };

    void fetchConversations();

    const detectVision = () =>
      invoke<{ active?: string }>('get_active_model').then(
        (m) => !closed && setVisionEnabled(isVisionModel(m?.active)),
        () => undefined,
      );
    const poll = () => {
      // With a cloud key chosen in the settings, chat answers through that service: no local model needed.
      // llama-server answering (as the backend's health check and the AI pill see it) is ready too.
      Promise.all([
        invoke<{ bootstrap_model_ready?: boolean }>('check_system_readiness'),
        invoke<string | null>('config_get', { key: 'chat_provider' }).catch(() => null),
        fetchStartupHealth(3000),
      ]).then(
        ([r, provider, health]) => {
          if (closed) return;
          if (r?.bootstrap_model_ready === true || health?.llamaServerRunning === true) {
            setModelReady(true);
            void detectVision();
          } else if (provider === 'claude' || provider === 'openai_compat') {
            setModelReady(true);
          } else later(poll, TIMES.readinessPoll);
        },
        () => !closed && later(poll, TIMES.readinessPoll),
      );
    };
    poll();

    let loadingGuard: ReturnType<typeof setTimeout> | null = null;
    subscribe('model-loading', () => {
      setModelLoading(true);
      if (loadingGuard) clearTimeout(loadingGuard);
      loadingGuard = later(() => setModelLoading(false), TIMES.modelLoadingGuard);
    });
    subscribe('model-ready', () => {
      if (loadingGuard) clearTimeout(loadingGuard);
      setModelLoading(false);
      setModelReady(true);
      void detectVision();
    });
    subscribe('model-download-progress', (p) => setModelDownloading(!(p as { done?: boolean })?.done));
    subscribe('system-status', (p) => {
      if (p === 'READY') {
        setModelLoading(false);
        setModelReady(true);
      } else if (p === 'STABILIZING') {
        setModelLoading(true);
        setModelReady(false);
      }
    });

    // Recovery of an answer that was being produced when the page closed.
    const pending = readPending(sessionStorage.getItem(PENDING_KEY));
    if (pending === 'invalid') sessionStorage.removeItem(PENDING_KEY);
    else if (pending && !pendingUsable(pending, Date.now())) sessionStorage.removeItem(PENDING_KEY);
    else if (pending) {
      setSending(true);
      // The question comes back with its answer: it was on the screen when the page closed.
      if (typeof pending.userText === 'string' && pending.userText !== '') {
        setMessages((list) => {
          const last = list[list.length - 1];
          if (last && last.role === 'user' && last.content === pending.userText) return list;
          return [...list, { role: 'user', content: pending.userText, citations: [], timestamp: nowText() }];
        });
      }
      let delivered = false;
      let off: UnlistenFn | null = null;
      const end = () => {
        clearTimeout(timeout);
        off?.();
        off = null;
      };
      const deliver = (r: { response?: unknown; citations?: unknown; model?: unknown }) => {
        if (delivered || closed) return;
        delivered = true;
        end();
        const id = pending.answerId ?? uuid();
        const content = typeof r.response === 'string' ? r.response : '';
        const citations = Array.isArray(r.citations) ? (r.citations as Citation[]) : [];
        addMessage({ id, role: 'assistant', content, citations, timestamp: nowText() });
        setSending(false);
        sessionStorage.removeItem(PENDING_KEY);
        void persistMessage(pending.convId, 'assistant', content, typeof r.model === 'string' ? r.model : undefined, citations, id);
        drainQueue();
      };
      const timeout = later(() => {
        if (delivered) return;
        delivered = true;
        end();
        setSending(false);
        sessionStorage.removeItem(PENDING_KEY);
        drainQueue();
      }, TIMES.recoveryTimeout);
      // The live end first, then the stored answer: an answer that ends in between is caught either way.
      // The newest stored answer of the session is this question's unless it is the one the session
      // already had when the question went out.
      const askStored = () => {
        if (delivered || closed) return;
        invoke<{ response?: unknown } | null>('get_pending_response', { sessionId: pending.sessionId }).then(
          (r) => {
            if (!r || typeof r !== 'object') return;
            if (pending.hadAnswer && r.response === (pending.before ?? undefined)) return;
            deliver(r);
          },
          () => undefined,
        );
      };
      listen<{ session_id?: string; response?: unknown; citations?: unknown; model?: unknown }>('chat-complete', ({ payload }) => {
        if (payload?.session_id === pending.sessionId) deliver(payload);
      }).then(
        (u) => {
          if (closed || delivered) u();
          else off = u;
          askStored();
        },
        () => askStored(),
      );
      offs.push(() => {
        end();
      });
    }

    subscribe('thought-trace', (step) => {
      if (!step || typeof step !== 'object') return;
      const s = step as TraceStep;
      setHops((h) => [...h, s]);
      if (s.hop_type === 'COMPLETED') {
        // Empties the steps collected up to now; steps of a later question stay.
        const t = later(() => {
          hopsTimers.current.delete(t);
          setHops((h) => h.slice(h.indexOf(s) + 1));
        }, TIMES.hopsClear);
        hopsTimers.current.add(t);
      }
    });

    focusInput();
    const { mode, q } = entry.current;
    if (mode !== null || q !== null) history.replaceState(history.state, '', location.pathname);

    return () => {
      closed = true;
      live.current = false;
      for (const t of timers) clearTimeout(t);
      if (loadingGuard) clearTimeout(loadingGuard);
      for (const off of offs) off();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Questions from the address wait for the model, once.
  useEffect(() => {
    if (!modelReady || entryDone.current) return;
    entryDone.current = true;
    const { mode, q } = entry.current;
    if (mode === 'briefing') void sendTextRef.current(BRIEFING_QUESTION);
    else if (q) void sendTextRef.current(q);
  }, [modelReady]);

  return useMemo(
    () => ({
      conversations,
      messages,
      input,
      sending,
      isStreaming,
      error,
      hops,
      traceOpen,
      debugMode,
      modelReady,
      modelLoading,
      modelDownloading,
      queuedCount,
      activeConvId,
      renamingId,
      renameValue,
      sessionId,
      attachment,
      visionEnabled,
      inputRef,
      send,
      sendText,
      stopStream,
      startNewChat,
      loadConversation,
      deleteConversation,
      archiveConversation,
      pinConversation,
      startRename,
      commitRename,
      persistMessage,
      regenerate,
      editMessage,
      handleAttach,
      clearAttachment,
      fetchConversations,
      setInput: updateInput,
      setTraceOpen,
      setRenamingId,
      setRenameValue,
    }),
    [
      conversations, messages, input, sending, isStreaming, error, hops, traceOpen, debugMode, modelReady, modelLoading,
      modelDownloading, queuedCount, activeConvId, renamingId, renameValue, sessionId, attachment, visionEnabled, send,
      sendText, stopStream, startNewChat, loadConversation, deleteConversation, archiveConversation, pinConversation,
      startRename, commitRename, persistMessage, regenerate, editMessage, handleAttach, clearAttachment, fetchConversations,
      updateInput,
    ],
  );
}
