// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeEventSource, installFakes, json, type Fakes } from '../../test/fakes';
import { advance, byText, click, press, render, settle, until, type Rendered } from '../../test/render';
import { BRIEFING_QUESTION, COMMAND_MENU, PENDING_KEY, TIMEOUT_TEXT, type ConversationSummary, type StoredMessage } from './rules';

let fakes: Fakes;
let view: Rendered | undefined;

// ---- an in-memory conversation store behind the backend's routes
interface Conv extends ConversationSummary {
  archived: boolean;
  messages: StoredMessage[];
}
let convs: Conv[];
let createFails: string | null;
let appended: { conv: string; body: Record<string, unknown> }[];
let cuts: { conv: string; from: string }[];

function backendRoute(method: string, path: string): ((init: RequestInit | undefined, url: URL) => Response) | undefined {
  const base = '/api/chat/conversations';
  if (method === 'GET' && path === '/api/system/startup-health' && health) return () => json(200, health);
  if (!path.startsWith(base)) return undefined;
  const rest = path.slice(base.length).split('/').filter(Boolean).map(decodeURIComponent);
  const body = (init: RequestInit | undefined) => JSON.parse(String(init?.body ?? '{}')) as Record<string, unknown>;
  const summary = (c: Conv): ConversationSummary => ({ id: c.id, title: c.title, isPinned: c.isPinned, lastMessageAt: c.lastMessageAt });
  const find = (id: string) => convs.find((c) => c.id === id);
  if (rest.length === 0 && method === 'GET') return () => json(200, { success: true, data: convs.filter((c) => !c.archived).map(summary) });
  if (rest.length === 1 && rest[0] === 'archived' && method === 'GET') return () => json(200, { success: true, data: convs.filter((c) => c.archived).map(summary) });
  if (rest.length === 0 && method === 'POST') {
    return () => {
      if (createFails) return json(503, { success: false, error: createFails });
      const c: Conv = { id: `conv-${convs.length + 1}`, title: 'New conversation', isPinned: false, lastMessageAt: new Date().toISOString(), archived: false, messages: [] };
      convs.unshift(c);
      return json(200, { success: true, data: summary(c) });
    };
  }
  if (rest.length === 0 && method === 'DELETE') {
    return () => {
      convs = convs.filter((c) => c.archived);
      return json(200, { success: true });
    };
  }
  const c = find(rest[0]);
  if (!c) return () => json(404, { success: false, error: 'no such conversation' });
  if (rest.length === 1 && method === 'GET') return () => json(200, { success: true, data: { ...summary(c), messages: c.messages } });
  if (rest.length === 1 && method === 'DELETE') return () => ((convs = convs.filter((x) => x !== c)), json(200, { success: true }));
  if (rest.length === 1 && method === 'PATCH') return (init) => ((c.title = String(body(init).title)), json(200, { success: true }));
  if (rest[1] === 'pin') return (init) => ((c.isPinned = body(init).pinned === true), json(200, { success: true }));
  if (rest[1] === 'archive') return () => ((c.archived = true), json(200, { success: true }));
  if (rest[1] === 'unarchive') return () => ((c.archived = false), json(200, { success: true }));
  if (rest[1] === 'messages' && method === 'POST') {
    return (init) => {
      const b = body(init);
      appended.push({ conv: c.id, body: b });
      if (!c.messages.some((m) => m.id === b.id)) {
        c.messages.push({ id: String(b.id ?? `m${c.messages.length}`), role: b.role as 'user', content: String(b.content), model: (b.model as string) ?? null, citations: (b.citations as []) ?? [], createdAt: new Date().toISOString() });
        if (b.role === 'user' && c.title === 'New conversation') c.title = String(b.content).slice(0, 60).trim();
      }
      return json(200, { success: true });
    };
  }
  if (rest[1] === 'messages' && method === 'DELETE') {
    return (_init, url) => {
      const from = url.searchParams.get('from_id')!;
      cuts.push({ conv: c.id, from });
      const at = c.messages.findIndex((m) => m.id === from);
      if (at >= 0) c.messages = c.messages.slice(0, at);
      return json(200, { success: true });
    };
  }
  return undefined;
}

// ---- the program: readiness, the query with its tokens, and a hand on each answer
let ready: boolean;
let health: Record<string, unknown> | null;
let queries: { args: Record<string, unknown>; answer(v: unknown): void; fail(e: unknown): void }[];

function program() {
  return {
    check_system_readiness: () => ({ bootstrap_model_ready: ready }),
    get_active_model: () => ({ active: 'qwen2.5:3b', override: null, tier_default: 'qwen2.5:3b' }),
    submit_query: (args: Record<string, unknown>) =>
      new Promise((answer, fail) => {
        queries.push({ args, answer, fail });
      }),
    get_pending_response: () => null,
    query_pair_similarity: () => 0.1,
    submit_implicit_feedback: () => null,
    record_learning_event: () => null,
    submit_message_feedback: () => null,
  };
}

beforeEach(() => {
  convs = [];
  createFails = null;
  appended = [];
  cuts = [];
  ready = true;
  health = null;
  queries = [];
  sessionStorage.clear();
  history.replaceState(null, '', '/chat');
  fakes = installFakes(program());
  fakes.routes = new Proxy({} as Fakes['routes'], {
    get: (_t, key: string) => {
      const [method, path] = key.split(' ');
      return backendRoute(method, path);
    },
  });
  vi.spyOn(console, 'error').mockImplementation((...a) => process.env.SHOW_ERRORS && process.stderr.write(a.map(String).join(' ') + '\n'));
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  document.body.innerHTML = '';
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** Mounts the page; under fake timers pass `vi` so that time is advanced instead of waited for. */
async function mountPage(timers?: typeof vi) {
  vi.resetModules();
  const { default: ChatPage } = await import('./ChatPage');
  view = await render(<ChatPage />);
  if (timers) await advance(timers, 5);
  else await settle(5);
  return view;
}

/** Types into the React-controlled composer (a textarea). */
async function typeText(el: HTMLTextAreaElement | HTMLInputElement, value: string) {
  await act(async () => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const $ = (sel: string) => view!.container.querySelector<HTMLElement>(sel);
const input = () => $('.composer-input') as HTMLTextAreaElement;
const bubbles = () => Array.from(view!.container.querySelectorAll<HTMLElement>('[data-testid="message"]')).map((m) => [m.dataset.role, m.querySelector('.bubble')!.textContent]);
const emit = async (event: string, payload: unknown) => {
  FakeEventSource.emit(event, payload);
  await settle(5);
};
const tokenListeners = () => fakes.calls.filter((c) => c.command === 'plugin:event|listen' && c.args.event === 'chat-token').length;

async function ask(text: string, timers?: typeof vi) {
  await typeText(input(), text);
  await press(input(), 'Enter');
  if (timers) await advance(timers, 5);
  else await settle(5);
}

async function untilQueries(n: number) {
  await until(() => queries.length >= n, `${n} submit_query calls`);
}

describe('asking', () => {
  it('a question streams its tokens, ends with the result, and both messages are stored with their ids', async () => {
    await mountPage();
    await ask('What is in my vault?');
    await untilQueries(1);
    const q = queries[0];
    expect(q.args).toEqual({ text: 'What is in my vault?', sessionId: expect.any(String), sessionType: 'chat', stream: false, imageData: null });
    // The conversation was created, put first and titled by the question.
    expect($('[data-testid="conversation"]')?.textContent).toContain('What is in my vault?');
    const pending = JSON.parse(sessionStorage.getItem(PENDING_KEY)!);
    expect(pending).toMatchObject({ sessionId: q.args.sessionId, convId: 'conv-1', userText: 'What is in my vault?', hadAnswer: false });
    // Tokens of another session are not this answer's.
    await emit('chat-token', { q: 'other-session', t: 'nope' });
    await emit('chat-token', { q: q.args.sessionId, t: 'Two ' });
    await emit('chat-token', { q: q.args.sessionId, t: 'files' });
    await settle(40);
    expect(bubbles()).toEqual([
      ['user', 'What is in my vault?'],
      ['assistant', 'Two files'],
    ]);
    expect($('.bubble.assistant.streaming')).not.toBeNull();
    expect($('[aria-label="Stop generating"]')).not.toBeNull();
    const citation = { chunk_id: 3, content: 'c', filename: 'notes.txt', source_path: '/home/u/notes.txt', indexed_by_node_id: null };
    q.answer(JSON.stringify({ response: 'Two files: notes.txt and plan.md', citations: [citation], model: 'tiny' }));
    await settle(10);
    expect(bubbles()).toEqual([
      ['user', 'What is in my vault?'],
      ['assistant', 'Two files: notes.txt and plan.md'],
    ]);
    expect($('.bubble.assistant.streaming')).toBeNull();
    expect($('[data-testid="sources"]')?.textContent).toContain('notes.txt');
    expect(($('.source') as HTMLElement).title).toBe('Open: /home/u/notes.txt');
    expect(sessionStorage.getItem(PENDING_KEY)).toBeNull();
    await until(() => appended.length === 2, 'the answer stored');
    expect(appended.map((a) => a.body)).toEqual([
      { id: expect.any(String), role: 'user', content: 'What is in my vault?' },
      { id: pending.answerId, role: 'assistant', content: 'Two files: notes.txt and plan.md', model: 'tiny', citations: [citation] },
    ]);
    expect(tokenListeners()).toBe(1);
    expect(fakes.calls.filter((c) => c.command === 'plugin:event|unlisten').length).toBeGreaterThan(0);
  });

  it('a plain-text result is the answer, stored without a model; a second question keeps the session and the conversation', async () => {
    await mountPage();
    await ask('one');
    await untilQueries(1);
    queries[0].answer('just text');
    await settle(10);
    await ask('two');
    await untilQueries(2);
    expect(queries[1].args.sessionId).toBe(queries[0].args.sessionId);
    // The second record names the session's newest stored answer as the question went out.
    expect(JSON.parse(sessionStorage.getItem(PENDING_KEY)!)).toMatchObject({ hadAnswer: true, before: null });
    queries[1].answer(JSON.stringify({ response: 'second' }));
    await until(() => appended.length === 4, 'four appends');
    expect(appended[1].body).toEqual({ id: expect.any(String), role: 'assistant', content: 'just text', citations: [] });
    expect(new Set(appended.map((a) => a.conv))).toEqual(new Set(['conv-1']));
    expect(convs.length).toBe(1);
  });

  it.each([
    ['OLLAMA_UNREACHABLE: connection refused', 'AI engine is not ready yet. ZEMBRA will start it automatically — please wait a moment and try again.', 'AI engine is not ready yet. ZEMBRA will start it automatically — please wait a moment and try again.'],
    ['GATE: AUTH_REQUIRED: No active session.', 'AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence.', 'No active session. Unlock the vault to continue.'],
    ['INJECTION_REJECTED: Input contains patterns that violate usage policy.', 'INJECTION_REJECTED: Input contains patterns that violate usage policy.', 'The question was refused because it tries to override ZEMBRA’s instructions.'],
    ['CLOUD_UNREACHABLE: cannot connect: Could not resolve host: api.example.test', 'CLOUD_UNREACHABLE: cannot connect: Could not resolve host: api.example.test', 'The cloud AI service could not be reached: its name could not be found. Check the internet connection.'],
    ['OLLAMA_EMPTY: No content in response.', 'OLLAMA_EMPTY: No content in response.', 'The AI model gave an empty answer. Try asking again.'],
  ])('the error %j is shown in words (the raw %j behind details), the partial answer removed, nothing stored for it', async (error, shown, words) => {
    await mountPage();
    await ask('q');
    await untilQueries(1);
    await emit('chat-token', { q: queries[0].args.sessionId, t: 'part' });
    queries[0].fail(error);
    await settle(10);
    expect($('[data-testid="chat-error"] [data-testid="failure-words"]')?.textContent).toBe(words);
    expect($('[data-testid="chat-error"]')?.textContent).toContain(shown.replace(/^\w+: /, ''));
    expect(bubbles()).toEqual([
      ['user', 'q'],
      ['system', `Error: ${words}`],
    ]);
    expect(appended.length).toBe(1);
    expect(!!$('.unlock-vault')).toBe(shown.includes('AUTH_REQUIRED'));
  });

  it('the 180 s limit: before any token the time-out text; after tokens the streamed text is the answer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    await mountPage(vi);
    await ask('slow', vi);
    await advance(vi, 50);
    expect(queries.length).toBe(1);
    await advance(vi, 180_000);
    expect($('[data-testid="chat-error"]')?.textContent).toContain(TIMEOUT_TEXT);
    expect(bubbles().at(-1)).toEqual(['system', `Error: ${TIMEOUT_TEXT}`]);

    await ask('slow again', vi);
    await advance(vi, 50);
    expect(queries.length).toBe(2);
    FakeEventSource.emit('chat-token', { q: queries[1].args.sessionId, t: 'partial answer' });
    await advance(vi, 180_000);
    expect(bubbles().at(-1)).toEqual(['assistant', 'partial answer']);
    expect(appended.at(-1)?.body).toMatchObject({ role: 'assistant', content: 'partial answer' });
    expect(appended.at(-1)?.body.citations).toBeUndefined();
  });

  it('when the store cannot create the conversation: the error says so, the text goes back, nothing is asked', async () => {
    createFails = 'The service was started without its storage key; nothing can be stored.';
    await mountPage();
    await ask('keep me');
    expect($('[data-testid="chat-error"]')?.textContent).toContain('The conversation could not be created: The service was started without its storage key');
    expect(input().value).toBe('keep me');
    expect(bubbles()).toEqual([]);
    expect(queries.length).toBe(0);
  });

  it('"/" and "?" show the command menu after 400 ms, send and store nothing; "/vault" is a question', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    await mountPage(vi);
    await ask('/', vi);
    expect(bubbles()).toEqual([['user', '/']]);
    await advance(vi, 390);
    expect(bubbles().length).toBe(1);
    await advance(vi, 10);
    expect(bubbles().length).toBe(2);
    expect(view!.container.querySelectorAll('[data-role="assistant"] h1')[0]?.textContent).toBe('ZEMBRA Command Menu');
    expect(COMMAND_MENU.split('\n')[0]).toBe('');
    expect(queries.length + appended.length + convs.length).toBe(0);
    await ask('/vault', vi);
    await advance(vi, 20);
    expect(queries.map((q) => q.args.text)).toEqual(['/vault']);
  });
});

describe('queue and stop', () => {
  it('Stop while the token listener is still being registered: the question never goes out; the next one does, once', async () => {
    let release: () => void = () => undefined;
    fakes.commands['plugin:event|listen'] = (args) =>
      args.event === 'chat-token' && release === noop ? new Promise<void>((r) => (release = r)) : null;
    const noop = release;
    await mountPage();
    await ask('first');
    await until(() => release !== noop, 'the token listener being registered');
    await click($('[aria-label="Stop generating"]')!);
    release();
    await settle(20);
    expect(queries.length).toBe(0);
    expect(sessionStorage.getItem(PENDING_KEY)).toBeNull();
    await ask('second');
    await untilQueries(1);
    await settle(10);
    expect(queries.map((q) => q.args.text)).toEqual(['second']);
  });

  it('a question asked meanwhile waits in the queue and goes when the first ends', async () => {
    await mountPage();
    await ask('first');
    await untilQueries(1);
    await ask('second');
    expect(queries.length).toBe(1);
    queries[0].answer('a1');
    await untilQueries(2);
    expect(queries[1].args.text).toBe('second');
  });

  it('Stop ends the request at once, drops the queue, keeps the partial answer unstored; the next question waits for the stopped one', async () => {
    await mountPage();
    await ask('first');
    await untilQueries(1);
    const session = queries[0].args.sessionId;
    await emit('chat-token', { q: session, t: 'partial' });
    await ask('queued');
    await click($('[aria-label="Stop generating"]')!);
    expect($('[aria-label="Send message"]')).not.toBeNull();
    await emit('chat-token', { q: session, t: ' more' });
    expect(bubbles()).toEqual([
      ['user', 'first'],
      ['assistant', 'partial'],
    ]);
    // A new question waits until the stopped request has returned.
    await ask('after stop');
    await settle(20);
    expect(queries.length).toBe(1);
    queries[0].answer('late answer');
    await untilQueries(2);
    expect(queries[1].args.text).toBe('after stop');
    // The stopped request stored nothing; its late result did not reach the page.
    expect(appended.map((a) => a.body.content)).toEqual(['first', 'after stop']);
    expect(bubbles().map((b) => b[1])).not.toContain('late answer');
    // The new request owns the pending record.
    expect(JSON.parse(sessionStorage.getItem(PENDING_KEY)!).userText).toBe('after stop');
  });
});

describe('switching the view during an answer', () => {
  it('a new chat does not cancel the request: its answer is stored in its conversation and not shown in the new view', async () => {
    await mountPage();
    await ask('first question');
    await untilQueries(1);
    const session = queries[0].args.sessionId;
    await click(byText(view!.container, 'button', '＋ New Chat')!);
    expect(bubbles()).toEqual([]);
    await emit('chat-token', { q: session, t: 'first token' });
    await emit('chat-token', { q: session, t: ' more' });
    expect(bubbles()).toEqual([]);
    queries[0].answer(JSON.stringify({ response: 'the full answer', model: 'tiny' }));
    await until(() => appended.length === 2, 'the answer stored');
    expect(appended[1]).toMatchObject({ conv: 'conv-1', body: { role: 'assistant', content: 'the full answer' } });
    expect(bubbles()).toEqual([]);
    // The next question starts a conversation of its own.
    await ask('second');
    await untilQueries(2);
    expect(queries[1].args.sessionId).not.toBe(session);
    expect(appended[2].conv).toBe('conv-2');
  });

  it('a conversation opened meanwhile shows its own messages only; a failure of the earlier request shows nothing', async () => {
    convs.push({ id: 'c-x', title: 'Other', isPinned: false, lastMessageAt: new Date().toISOString(), archived: false, messages: [{ id: 'o1', role: 'user', content: 'stored question', model: null, citations: null, createdAt: new Date().toISOString() }] });
    await mountPage();
    await ask('asked here');
    await untilQueries(1);
    const row = Array.from(view!.container.querySelectorAll<HTMLElement>('[data-testid="conversation"]')).find((r) => r.textContent?.includes('Other'))!;
    await click(row);
    await settle(10);
    await emit('chat-token', { q: queries[0].args.sessionId, t: 'late token' });
    queries[0].fail('INJECTION_REJECTED: no');
    await settle(10);
    expect(bubbles()).toEqual([['user', 'stored question']]);
    expect($('[data-testid="chat-error"]')).toBeNull();
  });
});

describe('regenerate and edit', () => {
  it('regenerate removes only the last answer, cuts the store at it and asks its question again', async () => {
    await mountPage();
    await ask('question');
    await untilQueries(1);
    queries[0].answer('first answer');
    await until(() => appended.length === 2, 'stored');
    const answerId = appended[1].body.id;
    await click($('[aria-label="Regenerate response"]')!);
    await untilQueries(2);
    expect(bubbles()).toEqual([['user', 'question']]);
    expect(cuts).toEqual([{ conv: 'conv-1', from: answerId }]);
    expect(queries[1].args.text).toBe('question');
    expect(fakes.calls.filter((c) => c.command === 'record_learning_event').map((c) => c.args)).toEqual([{ kind: 'regenerate' }]);
    expect(fakes.calls.filter((c) => c.command === 'submit_implicit_feedback').map((c) => c.args)).toEqual([{ queryText: 'question', positive: false }]);
    queries[1].answer('second answer');
    await until(() => appended.length === 3, 'stored again');
    expect(convs[0].messages.map((m) => m.content)).toEqual(['question', 'second answer']);
  });

  it('edit keeps the messages before the question, cuts the store at it and asks the new text', async () => {
    await mountPage();
    await ask('old text');
    await untilQueries(1);
    queries[0].answer('answer');
    await until(() => appended.length === 2, 'stored');
    await click($('[aria-label="Edit and re-send"]')!);
    const editor = $('.editor textarea') as HTMLTextAreaElement;
    await typeText(editor, '  new text ');
    await click(byText(view!.container, 'button', 'Re-send')!);
    await untilQueries(2);
    expect(cuts).toEqual([{ conv: 'conv-1', from: appended[0].body.id }]);
    expect(queries[1].args.text).toBe('new text');
    expect(bubbles()).toEqual([['user', 'new text']]);
    expect(fakes.calls.filter((c) => c.command === 'submit_implicit_feedback').map((c) => c.args)).toEqual([{ queryText: 'old text', positive: false }]);
  });

  it('only the last finished answer offers regenerate; nothing offers edit or regenerate while answering', async () => {
    await mountPage();
    await ask('a');
    await untilQueries(1);
    queries[0].answer('A');
    await settle(10);
    await ask('b');
    await untilQueries(2);
    expect(view!.container.querySelectorAll('[aria-label="Regenerate response"], [aria-label="Edit and re-send"]').length).toBe(0);
    queries[1].answer('B');
    await settle(10);
    const regen = view!.container.querySelectorAll('[aria-label="Regenerate response"]');
    expect(regen.length).toBe(1);
    expect(regen[0].closest('[data-testid="message"]')?.querySelector('.bubble')?.textContent).toBe('B');
    expect(view!.container.querySelectorAll('[aria-label="Edit and re-send"]').length).toBe(2);
  });
});

describe('recovery of a pending answer', () => {
  const record = (age: number, extra: object = {}) =>
    sessionStorage.setItem(PENDING_KEY, JSON.stringify({ sessionId: 's-old', convId: 'conv-9', userText: 'q', ts: Date.now() - age, answerId: 'ans-1', hadAnswer: false, ...extra }));

  beforeEach(() => {
    convs.push({ id: 'conv-9', title: 'q', isPinned: false, lastMessageAt: new Date().toISOString(), archived: false, messages: [] });
  });

  it('a record 600 s old is used: the question returns with the stored answer, delivered once and stored under its id', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_000_000_000_000);
    record(600_000);
    fakes.commands.get_pending_response = ({ sessionId }) => (sessionId === 's-old' ? { response: 'recovered', citations: [], model: 'tiny' } : null);
    await mountPage();
    await settle(10);
    expect(bubbles()).toEqual([['user', 'q'], ['assistant', 'recovered']]);
    expect(sessionStorage.getItem(PENDING_KEY)).toBeNull();
    await emit('chat-complete', { session_id: 's-old', response: 'recovered', citations: [], model: 'tiny' });
    expect(bubbles().length).toBe(2);
    expect(appended).toEqual([{ conv: 'conv-9', body: { id: 'ans-1', role: 'assistant', content: 'recovered', model: 'tiny', citations: [] } }]);
  });

  it('1 ms older it is deleted and nothing is awaited; a record that is not JSON is deleted', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_000_000_000_000);
    record(600_001);
    await mountPage();
    expect(sessionStorage.getItem(PENDING_KEY)).toBeNull();
    expect(fakes.calls.some((c) => c.command === 'get_pending_response')).toBe(false);
    view!.unmount();
    sessionStorage.setItem(PENDING_KEY, '{broken');
    await mountPage();
    expect(sessionStorage.getItem(PENDING_KEY)).toBeNull();
  });

  // A session asked before: the stored answer is this question's only when it is not the one the session
  // already had when the question went out (kept in the record as "before").
  const HAD_ANSWER: [string, object, string, string[]][] = [
    ['the stored answer is still the earlier one: wait for chat-complete', { before: 'an earlier answer' }, 'an earlier answer', []],
    ['the stored answer is a new one: delivered at once', { before: 'an earlier answer' }, 'the finished answer', ['the finished answer']],
    ['the session had no stored answer before: delivered at once', { before: null }, 'the finished answer', ['the finished answer']],
  ];
  it.each(HAD_ANSWER)('a session that had been asked before, %s', async (_name, extra, stored, shownAtOnce) => {
    record(1000, { hadAnswer: true, ...extra });
    fakes.commands.get_pending_response = ({ sessionId }) => (sessionId === 's-old' ? { response: stored, citations: [] } : null);
    await mountPage();
    await until(() => fakes.calls.some((c) => c.command === 'get_pending_response'), 'the stored answer asked for');
    await settle(5);
    expect(bubbles().map((b) => b[1])).toEqual(['q', ...shownAtOnce]);
    if (shownAtOnce.length === 0) {
      expect(input().disabled).toBe(false);
      await emit('chat-complete', { session_id: 'other', response: 'not this' });
      await emit('chat-complete', { session_id: 's-old', response: 'the right one', citations: [] });
      expect(bubbles()).toEqual([['user', 'q'], ['assistant', 'the right one']]);
    }
    await until(() => appended.length === 1, 'stored');
    expect(appended[0].body).toMatchObject({ id: 'ans-1', content: shownAtOnce[0] ?? 'the right one' });
    expect(sessionStorage.getItem(PENDING_KEY)).toBeNull();
  });

  it('a question typed while the answer is recovered goes out once it is delivered', async () => {
    record(1000, { hadAnswer: true, before: 'an earlier answer' });
    fakes.commands.get_pending_response = () => ({ response: 'an earlier answer' });
    await mountPage();
    await ask('meanwhile');
    await settle(5);
    expect(queries.length).toBe(0);
    await emit('chat-complete', { session_id: 's-old', response: 'recovered', citations: [] });
    await untilQueries(1);
    expect(queries[0].args.text).toBe('meanwhile');
  });

  it('the 300 s time-out ends the recovery', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    record(1000, { hadAnswer: true });
    await mountPage(vi);
    await advance(vi, 299_990);
    expect(sessionStorage.getItem(PENDING_KEY)).not.toBeNull();
    await advance(vi, 10);
    expect(sessionStorage.getItem(PENDING_KEY)).toBeNull();
    FakeEventSource.emit('chat-complete', { session_id: 's-old', response: 'too late' });
    await advance(vi, 5);
    // The question stays; no answer arrives after the time-out.
    expect(bubbles()).toEqual([['user', 'q']]);
  });
});

describe('readiness and entry by address', () => {
  it('until ready: disabled composer with the warming-up banner, a poll every 5 s; "?q=hello" asked once when ready, the address cleaned', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    ready = false;
    history.replaceState(null, '', '/chat?q=hello');
    await mountPage(vi);
    await advance(vi, 10);
    expect(location.search).toBe('');
    expect(input().disabled).toBe(true);
    expect($('[data-testid="model-banner"]')?.textContent).toContain('Warming up AI engine...');
    expect($('[data-testid="welcome"] h2')?.textContent).toBe('Starting Up');
    const polls = () => fakes.calls.filter((c) => c.command === 'check_system_readiness').length;
    expect(polls()).toBe(1);
    await advance(vi, 5000);
    expect(polls()).toBe(2);
    ready = true;
    await advance(vi, 5000);
    await advance(vi, 50);
    expect(queries.map((q) => q.args.text)).toEqual(['hello']);
    await advance(vi, 10_000);
    expect(polls()).toBe(3);
    expect(queries.length).toBe(1);
  });

  it('llama-server answering counts as ready at once, though no bootstrap model was pulled', async () => {
    ready = false;
    health = { db: 'ok', aiPath: 'local', hasApiKey: false, llamaServerRunning: true, ollamaRunning: true };
    await mountPage();
    await until(() => !input().disabled, 'the composer');
    expect($('[data-testid="welcome"] h2')?.textContent).not.toBe('Starting Up');
  });

  it('"?mode=briefing&q=x" asks only the briefing question', async () => {
    history.replaceState(null, '', '/chat?mode=briefing&q=x');
    await mountPage();
    await untilQueries(1);
    await settle(20);
    expect(queries.map((q) => q.args.text)).toEqual([BRIEFING_QUESTION]);
  });

  it('system-status STABILIZING disables the composer again; READY enables it; model-loading shows its banner', async () => {
    await mountPage();
    expect(input().disabled).toBe(false);
    await emit('system-status', 'STABILIZING');
    expect(input().disabled).toBe(true);
    expect($('[data-testid="loading-banner"]')).not.toBeNull();
    await emit('system-status', 'READY');
    expect(input().disabled).toBe(false);
    expect($('[data-testid="loading-banner"]')).toBeNull();
  });

  it('a vision model enables images in the dialog and the tooltip', async () => {
    fakes.commands.get_active_model = () => ({ active: 'LLaVA-phi3' });
    fakes.commands['plugin:dialog|open'] = () => '/home/u/Photo.JPG';
    fakes.commands.read_file_base64 = () => 'QUJD';
    await mountPage();
    await settle(10);
    expect(($('.attach') as HTMLButtonElement).title).toBe('Attach document or image');
    await click($('.attach')!);
    await settle(10);
    expect(fakes.calls.find((c) => c.command === 'plugin:dialog|open')?.args).toEqual({
      multiple: false,
      filters: [{ name: 'Documents & Images', extensions: ['pdf', 'docx', 'txt', 'md', 'csv', 'jpg', 'jpeg', 'png', 'webp', 'gif'] }],
    });
    expect($('[data-testid="attachment"]')?.textContent).toContain('Photo.JPG');
    // The send button works with an attachment and no text: the default question with the image.
    await click($('[aria-label="Send message"]')!);
    await untilQueries(1);
    expect(queries[0].args).toMatchObject({ text: 'Please analyze "Photo.JPG" and tell me about it.', imageData: 'data:image/jpeg;base64,QUJD' });
    expect($('[data-testid="attachment"]')).toBeNull();
  });

  it('a document goes as text in front of the question; the list and the store get the question alone; "/" keeps the attachment', async () => {
    fakes.commands['plugin:dialog|open'] = () => '/home/u/report.pdf';
    fakes.commands.extract_file_text = () => 'PAGE ONE';
    await mountPage();
    expect(($('.attach') as HTMLButtonElement).title).toBe('Attach document (PDF, DOCX, TXT, MD, CSV) — load a vision model to enable images');
    await click($('.attach')!);
    await settle(10);
    expect(fakes.calls.find((c) => c.command === 'plugin:dialog|open')?.args.filters).toEqual([{ name: 'Documents', extensions: ['pdf', 'docx', 'txt', 'md', 'csv'] }]);
    await ask('/');
    expect($('[data-testid="attachment"]')).not.toBeNull();
    await ask('summarise');
    await untilQueries(1);
    expect(queries[0].args.text).toBe('[FILE: report.pdf]\nPAGE ONE\n\nsummarise');
    expect(bubbles().at(-1)).toEqual(['user', 'summarise']);
    expect(appended[0].body.content).toBe('summarise');
  });
});

describe('rephrase feedback', () => {
  it('a different question within 60 s scored 0.9 sends negative feedback for the earlier one; the same text twice sends none', async () => {
    fakes.commands.query_pair_similarity = () => 0.9;
    await mountPage();
    for (const text of ['price of gold', 'price of gold', 'gold price today']) {
      const before = queries.length;
      await ask(text);
      await untilQueries(before + 1);
      queries.at(-1)!.answer('x');
      await settle(10);
    }
    expect(fakes.calls.filter((c) => c.command === 'query_pair_similarity').map((c) => c.args)).toEqual([{ a: 'price of gold', b: 'gold price today' }]);
    expect(fakes.calls.filter((c) => c.command === 'submit_implicit_feedback').map((c) => c.args)).toEqual([{ queryText: 'price of gold', positive: false }]);
  });
});

describe('conversations', () => {
  beforeEach(() => {
    const day = 86_400_000;
    convs.push(
      { id: 'c-a', title: 'Alpha', isPinned: false, lastMessageAt: new Date().toISOString(), archived: false, messages: [{ id: 'm1', role: 'user', content: 'hi', model: null, citations: null, createdAt: new Date().toISOString() }, { id: 'm2', role: 'assistant', content: 'hello **there**', model: 'tiny', citations: [], createdAt: new Date().toISOString() }] },
      { id: 'c-b', title: 'Beta', isPinned: true, lastMessageAt: new Date(Date.now() - 40 * day).toISOString(), archived: false, messages: [] },
      { id: 'c-c', title: 'Gamma', isPinned: false, lastMessageAt: new Date(Date.now() - 3 * day).toISOString(), archived: true, messages: [] },
    );
  });

  it('the sidebar groups, opens a conversation with a new session, renames, pins and deletes the active one', async () => {
    await mountPage();
    await until(() => view!.container.querySelectorAll('[data-testid="conversation"]').length === 2, 'the list');
    expect(Array.from(view!.container.querySelectorAll('.conv-group h3')).map((h) => h.textContent)).toEqual(['📌 Pinned', 'Today']);
    const rows = () => Array.from(view!.container.querySelectorAll<HTMLElement>('[data-testid="conversation"]'));
    await click(rows()[1]);
    await settle(10);
    expect(bubbles()).toEqual([
      ['user', 'hi'],
      ['assistant', 'hello there'],
    ]);
    expect(rows()[1].className).toContain('active');
    // Opening made a new session: the next question uses it with the stored conversation.
    await ask('more');
    await untilQueries(1);
    queries[0].answer('ok');
    await until(() => appended.length === 2, 'stored');
    expect(appended.every((a) => a.conv === 'c-a')).toBe(true);

    // Rename to blanks keeps the title and sends nothing; a real rename is stored.
    await click(rows()[1].querySelector('[aria-label="Conversation options"]')!);
    await click(byText(document.body, '[role="menuitem"]', 'Rename')!);
    const field = view!.container.querySelector<HTMLInputElement>('.rename input')!;
    await typeText(field, '   ');
    await press(field, 'Enter');
    await settle(5);
    // (the page titled it by the question asked in it)
    expect(rows()[1].textContent).toContain('more');
    expect(fakes.requests.filter((r) => r.method === 'PATCH')).toEqual([]);
    await click(rows()[1].querySelector('[aria-label="Conversation options"]')!);
    await click(byText(document.body, '[role="menuitem"]', 'Rename')!);
    await typeText(view!.container.querySelector<HTMLInputElement>('.rename input')!, ' Renamed ');
    await press(view!.container.querySelector<HTMLInputElement>('.rename input')!, 'Enter');
    await settle(10);
    expect(convs.find((c) => c.id === 'c-a')?.title).toBe('Renamed');
    expect(rows()[1].textContent).toContain('Renamed');

    // Delete the active conversation: the view empties and a new session follows.
    const before = queries[0].args.sessionId;
    await click(rows()[1].querySelector('[aria-label="Conversation options"]')!);
    await click(byText(document.body, '[role="menuitem"]', 'Delete')!);
    await settle(10);
    expect(rows().length).toBe(1);
    expect(bubbles()).toEqual([]);
    await ask('fresh');
    await untilQueries(2);
    expect(queries[1].args.sessionId).not.toBe(before);
  });

  it('the history view: tabs with counts, restore an archived one, Clear All only after Confirm, back reloads the sidebar', async () => {
    await mountPage();
    await click(byText(view!.container, 'button', '🕘 View all history')!);
    await until(() => view!.container.querySelectorAll('[data-testid="history-card"]').length === 2, 'the active list');
    const tabs = () => Array.from(view!.container.querySelectorAll('[role="tab"]')).map((t) => t.textContent);
    expect(tabs()).toEqual(['💬 Active (2)', '🗄 Archived (1)']);
    await click(view!.container.querySelectorAll('[role="tab"]')[1]);
    expect($('[data-testid="history-card"]')?.textContent).toContain('3 days ago');
    expect(byText(view!.container, 'button', '⚠ Clear All')).toBeUndefined();
    await click(byText(view!.container, 'button', '↺ Restore')!);
    await settle(10);
    expect(tabs()).toEqual(['💬 Active (3)', '🗄 Archived (0)']);
    expect(view!.text()).toContain('No archived conversations');
    await click(view!.container.querySelectorAll('[role="tab"]')[0]);
    await click(byText(view!.container, 'button', '⚠ Clear All')!);
    expect(view!.text()).toContain('Delete all active?');
    await click(byText(view!.container, 'button', 'Cancel')!);
    expect(convs.length).toBe(3);
    await click(byText(view!.container, 'button', '⚠ Clear All')!);
    await click(byText(view!.container, 'button', 'Confirm')!);
    await settle(10);
    expect(convs.length).toBe(0);
    expect(view!.text()).toContain('No conversations yet');
    await click($('[aria-label="Back to chat"]')!);
    await settle(10);
    expect($('[data-testid="conversation-sidebar"]')?.textContent).toContain('No conversations yet');
  });
});

describe('thought trace in debug mode', () => {
  it('collects steps, shows the summary, and empties them 4 s after COMPLETED', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    history.replaceState(null, '', '/chat?debug=true');
    await mountPage(vi);
    await advance(vi, 10);
    FakeEventSource.emit('thought-trace', { hop_type: 'INTENT_CLASSIFIED', intent: 'SEARCH', confidence: 0.856 });
    FakeEventSource.emit('thought-trace', { hop_type: 'HALLUCINATION_DETECTED', retry_count: 1 });
    await advance(vi, 10);
    expect($('.trace-summary')?.textContent).toBe('— 2 steps · 1 warning');
    await click($('.trace-head')!);
    expect(Array.from(view!.container.querySelectorAll('.trace-step')).map((s) => s.textContent)).toEqual(['0. Intent: SEARCH (86%)', '1. Hallucination detected (retry 1)']);
    FakeEventSource.emit('thought-trace', { hop_type: 'COMPLETED', total_ms: 900, output_tokens: 12 });
    await advance(vi, 3999);
    expect(view!.container.querySelectorAll('.trace-step').length).toBe(3);
    await advance(vi, 1);
    expect($('[data-testid="thought-trace"]')).toBeNull();
  });
});

describe('composer', () => {
  it('the suggestion placeholder moves every 4 s and wraps after the eighth', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    await mountPage(vi);
    await advance(vi, 10);
    expect(input().placeholder).toBe('Search my vault for Q1 contract terms…');
    await advance(vi, 4000);
    expect(input().placeholder).toBe('What is the Bitcoin price right now?');
    await advance(vi, 4000 * 7);
    expect(input().placeholder).toBe('Search my vault for Q1 contract terms…');
  });
});
