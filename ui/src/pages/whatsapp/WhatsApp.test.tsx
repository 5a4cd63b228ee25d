// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeEventSource, installFakes, json, SECRET, type Fakes } from '../../test/fakes';
import { byText, click, press, render, settle, typeInto, until, type Rendered } from '../../test/render';

let fakes: Fakes;
let view: Rendered | undefined;

const chat = (i: number) => ({ id: `49151000000${String(i).padStart(2, '0')}`, name: `Chat ${i}`, isGroup: false, isPinned: false, isArchived: false, isOnline: false, time: '10:00', lastMsg: `last ${i}`, unread: 0 });
const msg = (i: number, extra: Record<string, unknown> = {}) => ({ id: `m${i}`, _serialized: `false_x_m${i}`, body: `text ${i}`, fromMe: false, timestamp: 1760000000 + i, author: 'x', ack: 3, type: 'chat', reactions: {}, ...extra });

let chatPages: unknown[][];
let messagePages: unknown[][];

async function mount(status = 'CONNECTED', mode = 'business') {
  fakes.routes['GET /api/whatsapp/status'] = () => json(200, { status, mode, personalAvailable: false });
  vi.resetModules();
  const { acquireLocalSecret } = await import('../../lib/localSecret');
  await acquireLocalSecret(true);
  const { default: WhatsAppPage } = await import('./WhatsAppPage');
  view = await render(<WhatsAppPage />);
  await settle(5);
  return view;
}

const requests = (method: string, path: string) => fakes.requests.filter((r) => r.method === method && new URL(r.url).pathname === path);
const event = async (type: string, payload: unknown) => {
  await act(async () => FakeEventSource.emit('message', { type, payload }));
  await settle(5);
};

async function openFirstChat() {
  await click(view!.container.querySelector('.wa-chat-open')!);
  await settle(5);
}

beforeEach(() => {
  sessionStorage.clear();
  chatPages = [[chat(0)]];
  messagePages = [[msg(1)]];
  fakes = installFakes(
    { get_local_secret: () => SECRET, 'plugin:notification|is_permission_granted': () => true, 'plugin:notification|notify': () => null },
    {
      'GET /api/whatsapp/tos-ack': () => json(200, { acked: false }),
      'GET /api/whatsapp/chats': () => json(200, chatPages.shift() ?? []),
      'GET /api/whatsapp/messages/4915100000000': () => json(200, messagePages.shift() ?? []),
      'POST /api/whatsapp/send': () => json(200, { success: true }),
      'POST /api/whatsapp/chats/4915100000000/typing': () => new Response(null, { status: 204 }),
      'DELETE /api/whatsapp/chats/4915100000000/typing': () => new Response(null, { status: 204 }),
      'POST /api/whatsapp/preview': () => json(200, { url: 'x' }),
      'PUT /api/whatsapp/messages/4915100000000/m1': () => json(409, { error: { message: "Editing messages isn't supported by the WhatsApp Cloud API." } }),
      'DELETE /api/whatsapp/messages/4915100000000/m1': () => json(409, { error: { message: "Deleting messages isn't supported by the WhatsApp Cloud API." } }),
    },
  );
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
});

describe('chat list and history paging', () => {
  it.each([
    [20, true],
    [19, false],
  ])('a page of %i chats offers more: %s; never while searching', async (n, more) => {
    chatPages = [Array.from({ length: n }, (_, i) => chat(i))];
    await mount();
    expect(byText(view!.container, 'button', 'Load more chats') !== undefined).toBe(more);
    await typeInto(view!.container.querySelector('input[placeholder="Search chats..."]')!, 'Chat 1');
    expect(byText(view!.container, 'button', 'Load more chats')).toBeUndefined();
  });

  it.each([
    [50, 50, true, true],
    [50, 49, true, false],
  ])('%i messages offer older ones; %i more received leaves the offer %s → %s', async (first, older, before, after) => {
    messagePages = [Array.from({ length: first }, (_, i) => msg(100 + i)), Array.from({ length: older }, (_, i) => msg(i))];
    await mount();
    await openFirstChat();
    expect(byText(view!.container, 'button', 'Load older messages') !== undefined).toBe(before);
    await click(byText(view!.container, 'button', 'Load older messages')!);
    await settle(5);
    const asked = fakes.requests.filter((r) => r.url.includes('/messages/4915100000000?before='));
    expect(asked.map((r) => new URL(r.url).searchParams.get('before'))).toEqual([String(1760000100)]);
    expect(view!.container.querySelectorAll('.wa-msg').length).toBe(first + older);
    expect(byText(view!.container, 'button', 'Load older messages') !== undefined).toBe(after);
  });
});

describe('composer', () => {
  it('three quick keys send three typing-on and one typing-off 3 s after the last', async () => {
    await mount();
    await openFirstChat();
    vi.useFakeTimers();
    const input = view!.container.querySelector<HTMLInputElement>('.wa-input')!;
    for (const t of ['a', 'ab', 'abc']) {
      await typeInto(input, t);
      await vi.advanceTimersByTimeAsync(200);
    }
    await vi.advanceTimersByTimeAsync(2700);
    expect(requests('DELETE', '/api/whatsapp/chats/4915100000000/typing').length).toBe(0);
    await vi.advanceTimersByTimeAsync(200);
    vi.useRealTimers();
    await settle(5);
    expect(requests('POST', '/api/whatsapp/chats/4915100000000/typing').length).toBe(3);
    expect(requests('DELETE', '/api/whatsapp/chats/4915100000000/typing').length).toBe(1);
  });

  it.each([
    ['Edit', 'PUT', 'text 1'],
    ['Delete', 'DELETE', 'text 1'],
  ])('%s refused by the backend puts the list back', async (action, method, body) => {
    messagePages = [[msg(1, { fromMe: true, ack: 1 })]];
    await mount();
    await openFirstChat();
    await click(byText(view!.container, '.wa-msg button', action)!);
    if (action === 'Edit') {
      await typeInto(view!.container.querySelector('.wa-input')!, 'changed');
      await press(view!.container.querySelector('.wa-input')!, 'Enter');
      expect(requests('POST', '/api/whatsapp/send').length).toBe(0);
    }
    await until(() => requests(method, '/api/whatsapp/messages/4915100000000/m1').length === 1, 'the request');
    await settle(5);
    expect(view!.container.querySelector('.wa-msg .wa-text')?.textContent).toBe(body);
  });

  it('previews: the first address only, once per address; an answer without a title is asked again', async () => {
    let titled = false;
    fakes.routes['POST /api/whatsapp/preview'] = (init) => {
      const { url } = JSON.parse(String(init?.body)) as { url: string };
      return json(200, titled ? { url, title: 'A &amp; B' } : { url });
    };
    messagePages = [[msg(1, { body: 'see https://a.test/x and https://b.test/y' }), msg(2, { body: 'again https://a.test/x' })]];
    await mount();
    await openFirstChat();
    const asked = () => fakes.requests.filter((r) => r.url.endsWith('/api/whatsapp/preview')).length;
    expect(asked()).toBe(1);
    titled = true;
    await event('new_message', { ...msg(3, { body: 'https://a.test/x' }), chatId: '4915100000000' });
    await event('new_message', { ...msg(4, { body: 'https://a.test/x' }), chatId: '4915100000000' });
    expect(asked()).toBe(2);
    expect(view!.container.querySelector('.wa-preview strong')?.textContent).toBe('A & B');
  });
});

describe('live events', () => {
  it('a message for another chat only reloads the list; one for the open chat is added once', async () => {
    await mount();
    await openFirstChat();
    const listLoads = () => requests('GET', '/api/whatsapp/chats').length;
    const loadsBefore = listLoads();
    await event('new_message', { ...msg(7), chatId: '4915199999999' });
    expect(listLoads()).toBe(loadsBefore + 1);
    expect(view!.container.querySelectorAll('.wa-msg').length).toBe(1);
    await event('new_message', { ...msg(1), chatId: '4915100000000' });
    await event('new_message', { ...msg(8), chatId: '4915100000000' });
    await event('new_message', { ...msg(8), chatId: '4915100000000' });
    expect(Array.from(view!.container.querySelectorAll('.wa-msg .wa-text')).map((e) => e.textContent)).toEqual(['text 1', 'text 8']);
  });

  it.each([
    ['the answer before the echo', false],
    ['the echo before the answer', true],
  ])('a sent message shows once: %s', async (_, echoFirst) => {
    let answer!: (r: Response) => void;
    fakes.routes['POST /api/whatsapp/send'] = () => new Promise<Response>((r) => (answer = r));
    await mount();
    await openFirstChat();
    await typeInto(view!.container.querySelector<HTMLInputElement>('.wa-input')!, 'hello there');
    await press(view!.container.querySelector('.wa-input')!, 'Enter');
    await until(() => typeof answer === 'function', 'the send');
    const echo = () => event('new_message', { ...msg(9), body: 'hello there', fromMe: true, ack: 1, chatId: '4915100000000' });
    if (echoFirst) await echo();
    await act(async () => answer(json(200, { success: true, id: 'm9' })));
    await settle(5);
    if (!echoFirst) await echo();
    const texts = Array.from(view!.container.querySelectorAll('.wa-msg .wa-text')).map((e) => e.textContent);
    expect(texts).toEqual(['text 1', 'hello there']);
    expect(view!.container.querySelector('.wa-msg.mine')!.getAttribute('data-id')).toBe('m9');
  });

  it('the history of a chat left before it arrived does not fill the chat opened since', async () => {
    chatPages = [[chat(0), chat(1)]];
    let release!: (r: Response) => void;
    fakes.routes['GET /api/whatsapp/messages/4915100000000'] = () => new Promise<Response>((r) => (release = r));
    fakes.routes['GET /api/whatsapp/messages/4915100000001'] = () => json(200, [msg(5, { body: 'from chat 1' })]);
    await mount();
    const opens = view!.container.querySelectorAll('.wa-chat-open');
    await click(opens[0]);
    await click(opens[1]);
    await until(() => view!.text().includes('from chat 1'), 'chat 1');
    await act(async () => release(json(200, [msg(6, { body: 'from chat 0' })])));
    await settle(5);
    expect(view!.text()).not.toContain('from chat 0');
  });

  it('a refused send shows the reason and a Retry that sends it again', async () => {
    let refuse = true;
    fakes.routes['POST /api/whatsapp/send'] = () => (refuse
      ? json(429, { error: { message: 'The daily limit of 250 messages is reached; sending resumes tomorrow.', code: 'LIMIT' } })
      : json(200, { success: true, id: 'm10' }));
    await mount();
    await openFirstChat();
    await typeInto(view!.container.querySelector<HTMLInputElement>('.wa-input')!, 'hi');
    await press(view!.container.querySelector('.wa-input')!, 'Enter');
    await until(() => view!.text().includes('Not sent: The daily limit of 250 messages is reached'), 'the reason');
    expect(view!.container.querySelector('.wa-msg.mine .wa-ack')).toBeNull();
    refuse = false;
    await click(byText(view!.container, 'button', 'Retry')!);
    await until(() => view!.container.querySelector('.wa-msg.mine')!.getAttribute('data-id') === 'm10', 'the sent message');
    expect(view!.text()).not.toContain('Not sent');
    expect(requests('POST', '/api/whatsapp/send').length).toBe(2);
  });

  it.each([
    [2, '✓✓', false],
    [4, '✓✓', true],
    [1, '✓', false],
    [0, '🕐', false],
  ])('an own message at level %i shows %s (blue: %s)', async (ack, mark, blue) => {
    messagePages = [[msg(1, { fromMe: true, ack: 0 })]];
    await mount();
    await openFirstChat();
    await event('message_ack', { id: 'm1', ack });
    const el = view!.container.querySelector('.wa-ack')!;
    expect([el.textContent, el.classList.contains('blue')]).toEqual([mark, blue]);
  });

  it('a message while hidden notifies through the bridge with the chat name and 120 characters', async () => {
    await mount();
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    const long = 'x'.repeat(130);
    await event('new_message', { ...msg(9, { body: long }), chatId: '4915100000000' });
    await event('new_message', { ...msg(10, { fromMe: true }), chatId: '4915100000000' });
    const notes = fakes.calls.filter((c) => c.command === 'plugin:notification|notify');
    expect(notes.map((c) => c.args)).toEqual([{ options: { title: 'Chat 0', body: 'x'.repeat(120) } }]);
  });
});

describe('connection panel', () => {
  it('in business mode while not connected, the panel says where to set it up', async () => {
    await mount('DISCONNECTED', 'business');
    expect(view!.text()).toContain('Business WhatsApp is not connected. Set it up in Settings → WhatsApp.');
    expect(view!.text()).not.toContain('Connected via Meta Cloud API');
  });

  it('without personal linking the panel says so', async () => {
    await mount('DISCONNECTED', 'personal');
    expect(view!.text()).toContain("WhatsApp Personal isn't available yet");
  });
});
