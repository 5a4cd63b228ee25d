import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const TOKEN = 'ab'.repeat(32);

class MemoryStorage {
  private items = new Map<string, string>();
  getItem(k: string) { return this.items.get(k) ?? null; }
  setItem(k: string, v: string) { this.items.set(k, v); }
  removeItem(k: string) { this.items.delete(k); }
}

class FakeEventSource {
  static instances: FakeEventSource[] = [];
  listeners = new Map<string, Set<(e: { data: string }) => void>>();
  closed = false;
  constructor(public url: string) { FakeEventSource.instances.push(this); }
  addEventListener(name: string, fn: (e: { data: string }) => void) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)!.add(fn);
  }
  removeEventListener(name: string, fn: (e: { data: string }) => void) { this.listeners.get(name)?.delete(fn); }
  close() { this.closed = true; }
  fire(name: string, data: string) { this.listeners.get(name)?.forEach((fn) => fn({ data })); }
}

function reply(status: number, body: unknown) {
  return { status, json: async () => body } as Response;
}

let bridge: typeof import('./bridge');
let fetchMock: ReturnType<typeof vi.fn>;
let replaced: string[];

beforeEach(async () => {
  vi.resetModules();
  FakeEventSource.instances = [];
  replaced = [];
  fetchMock = vi.fn();
  vi.stubGlobal('sessionStorage', new MemoryStorage());
  vi.stubGlobal('location', { hash: `#bridge=${TOKEN}`, pathname: '/chat', search: '?q=1' });
  vi.stubGlobal('history', { replaceState: (_s: unknown, _t: string, url: string) => replaced.push(url) });
  vi.stubGlobal('fetch', fetchMock);
  vi.stubGlobal('EventSource', FakeEventSource);
  bridge = await import('./bridge');
});

afterEach(() => vi.unstubAllGlobals());

describe('bridgeToken', () => {
  it('moves the token from the fragment into sessionStorage and drops the fragment', () => {
    expect(bridge.bridgeToken()).toBe(TOKEN);
    expect(sessionStorage.getItem('zembra_bridge_token')).toBe(TOKEN);
    expect(replaced).toEqual(['/chat?q=1']);
    // A later page of the same tab has no fragment and reads the stored token.
    (location as { hash: string }).hash = '';
    expect(bridge.bridgeToken()).toBe(TOKEN);
  });

  it.each([
    ['#bridge=short', null],
    ['#other=1', null],
    [`#x=1&bridge=${TOKEN}`, TOKEN],
    [`#bridge=${TOKEN.toUpperCase()}`, null],
  ])('fragment %s gives %s', (hash, expected) => {
    (location as { hash: string }).hash = hash;
    expect(bridge.bridgeToken()).toBe(expected);
  });
});

describe('invoke', () => {
  it('posts the arguments with the token to /ipc/<command> and resolves with the result', async () => {
    fetchMock.mockResolvedValue(reply(200, 'Hello, Ada! You are running ZEMBRA AI.'));
    await expect(bridge.invoke('greet', { name: 'Ada' })).resolves.toBe('Hello, Ada! You are running ZEMBRA AI.');
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/ipc/greet');
    expect(init.method).toBe('POST');
    expect(init.headers['X-Zembra-Bridge']).toBe(TOKEN);
    expect(JSON.parse(init.body)).toEqual({ name: 'Ada' });
  });

  it('encodes plugin command names into one path segment', async () => {
    fetchMock.mockResolvedValue(reply(200, null));
    await bridge.invoke('plugin:window|minimize');
    expect(fetchMock.mock.calls[0][0]).toBe('/ipc/plugin%3Awindow%7Cminimize');
  });

  it.each([
    [reply(400, 'Command nope not found'), 'Command nope not found'],
    [reply(400, { weird: true }), 'command nope failed'],
    [reply(403, 'forbidden'), 'bridge refused the call (HTTP 403)'],
  ])('rejects with the error text (%#)', async (response, text) => {
    fetchMock.mockResolvedValue(response);
    await expect(bridge.invoke('nope')).rejects.toBe(text);
  });

  it('rejects without calling out when the page has no token', async () => {
    (location as { hash: string }).hash = '';
    await expect(bridge.invoke('greet', { name: 'x' })).rejects.toMatch(/without its access token/);
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe('listen', () => {
  it('shares one event stream, delivers parsed payloads and closes the stream after the last unlisten', async () => {
    fetchMock.mockResolvedValueOnce(reply(200, 1)).mockResolvedValueOnce(reply(200, 2)).mockResolvedValue(reply(200, null));
    const seen: unknown[] = [];
    const un1 = await bridge.listen<{ phase: string }>('setup-status', (e) => seen.push(['a', e.payload]));
    const un2 = await bridge.listen<number>('chat-token', (e) => seen.push(['b', e.payload, e.id]));
    expect(FakeEventSource.instances).toHaveLength(1);
    const source = FakeEventSource.instances[0];
    expect(source.url).toBe(`/events?bridge=${TOKEN}`);
    source.fire('setup-status', '{"phase":"starting"}');
    source.fire('chat-token', '7');
    source.fire('chat-token', 'not json');
    expect(seen).toEqual([['a', { phase: 'starting' }], ['b', 7, 2]]);
    un1();
    un1();
    expect(source.closed).toBe(false);
    un2();
    expect(source.closed).toBe(true);
    source.fire('setup-status', '{"phase":"late"}');
    expect(seen).toHaveLength(2);
    const commands = fetchMock.mock.calls.map((c) => c[0]);
    expect(commands.filter((c) => c === '/ipc/plugin%3Aevent%7Cunlisten')).toHaveLength(2);
  });

  it('fails when the program refuses the subscription', async () => {
    fetchMock.mockResolvedValue(reply(400, 'Command plugin:event|listen not allowed by ACL'));
    await expect(bridge.listen('x', () => undefined)).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    expect(FakeEventSource.instances).toHaveLength(0);
  });
});
