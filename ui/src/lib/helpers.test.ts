// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeEventSource, installFakes, json, SECRET, type Fakes } from '../test/fakes';

let fakes: Fakes;
let secret: typeof import('./localSecret');

beforeEach(async () => {
  vi.resetModules();
  sessionStorage.clear();
  localStorage.clear();
  fakes = installFakes({ get_local_secret: () => SECRET });
  secret = await import('./localSecret');
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('local secret', () => {
  it('a backend request made at page load waits for the secret, then carries it; other ports never do', async () => {
    secret.installLocalSecret();
    fakes.routes['GET /status'] = () => json(200, { status: 'ok' });
    const early = fetch('http://127.0.0.1:4003/status');
    const others = ['http://127.0.0.1:11434/api/tags', 'http://localhost:8080/health', 'http://127.0.0.1:3004/x', 'not a url at all://'];
    await Promise.allSettled(others.map((u) => fetch(u)));
    expect(fakes.requests.map((r) => r.headers.get('x-zembra-local'))).toEqual([null, null, null, null]);
    await Promise.resolve();
    expect(fakes.requests.some((r) => r.url.includes(':4003'))).toBe(false);

    expect(await secret.acquireLocalSecret(false)).toBe(true);
    expect((await early).status).toBe(200);
    const last = fakes.requests.at(-1)!;
    expect(last.url).toBe('http://127.0.0.1:4003/status');
    expect(last.headers.get('x-zembra-local')).toBe(SECRET);
    for (const host of ['localhost:4003', '[::1]:4003']) {
      await fetch(`http://${host}/api/x`);
      expect(fakes.requests.at(-1)!.headers.get('x-zembra-local')).toBe(SECRET);
    }
  });

  it('a request object keeps its headers; headers in the options take their place', async () => {
    await secret.acquireLocalSecret(true);
    await fetch(new Request('http://127.0.0.1:4003/a', { headers: { 'x-own': '1' } }));
    expect(fakes.requests.at(-1)!.headers.get('x-own')).toBe('1');
    expect(fakes.requests.at(-1)!.headers.get('x-zembra-local')).toBe(SECRET);
    await fetch(new Request('http://127.0.0.1:4003/a', { headers: { 'x-own': '1' } }), { headers: { 'x-opt': '2' } });
    expect(fakes.requests.at(-1)!.headers.get('x-own')).toBe(null);
    expect(fakes.requests.at(-1)!.headers.get('x-opt')).toBe('2');
    expect(fakes.requests.at(-1)!.headers.get('x-zembra-local')).toBe(SECRET);
  });

  it('a refusal keeps requests waiting unless told to settle; settled without a secret they go bare', async () => {
    fakes.commands.get_local_secret = () => {
      throw 'VAULT_LOCKED: The vault is locked. Call identity_unlock first.';
    };
    expect(await secret.acquireLocalSecret(false)).toBe(false);
    let sent = false;
    const pending = fetch('http://127.0.0.1:4003/x').then(() => (sent = true));
    await new Promise((r) => setTimeout(r, 10));
    expect(sent).toBe(false);
    expect(await secret.acquireLocalSecret(true)).toBe(false);
    await pending;
    expect(fakes.requests.at(-1)!.headers.get('x-zembra-local')).toBe(null);
    expect(await secret.localSecretValue()).toBe(null);
  });

  it('forgotten on lock: later requests wait for the next unlock', async () => {
    await secret.acquireLocalSecret(true);
    secret.forgetLocalSecret();
    let sent = false;
    const pending = fetch('http://127.0.0.1:4003/x').then(() => (sent = true));
    await new Promise((r) => setTimeout(r, 10));
    expect(sent).toBe(false);
    await secret.acquireLocalSecret(true);
    await pending;
    expect(fakes.requests.at(-1)!.headers.get('x-zembra-local')).toBe(SECRET);
  });
});

describe('apiErrorMessage', async () => {
  const { apiErrorMessage } = await import('./http');
  it.each([
    [{ error: 'Name is required.' }, 'Name is required.'],
    [{ error: '   ' }, 'Fallback'],
    [{ error: { code: 'NOT_CONNECTED' } }, 'NOT_CONNECTED'],
    [{ error: { message: 'Drive is off.', code: 'NOT_CONNECTED' } }, 'Drive is off.'],
    [{ error: { message: ' ', code: ' ' } }, 'Fallback'],
    [{}, 'Fallback'],
    [null, 'Fallback'],
    ['text body', 'Fallback'],
  ])('%o reads %j', (body, text) => expect(apiErrorMessage(body, 'Fallback')).toBe(text));
  it('the default fallback', () => expect(apiErrorMessage({})).toBe('Something went wrong. Please try again.'));
});

describe('event streams, downloads and time limits', () => {
  it.each([
    ['http://127.0.0.1:4003/api/mail/stream?since=1', SECRET, `http://127.0.0.1:4003/api/mail/stream?since=1&ls=${SECRET}`],
    ['http://127.0.0.1:4003/api/mail/stream', SECRET, `http://127.0.0.1:4003/api/mail/stream?ls=${SECRET}`],
    ['http://127.0.0.1:4003/api/mail/stream?since=1', null, 'http://127.0.0.1:4003/api/mail/stream?since=1'],
  ])('createBackendEventSource(%s) with secret %s opens %s', async (url, value, opened) => {
    if (value) await secret.acquireLocalSecret(true);
    else {
      fakes.commands.get_local_secret = () => {
        throw 'AUTH_REQUIRED: x';
      };
      await secret.acquireLocalSecret(true);
    }
    const { createBackendEventSource } = await import('./http');
    const source = (await createBackendEventSource(url)) as unknown as FakeEventSource;
    expect(source.url).toBe(opened);
  });

  it.each([
    [null, undefined],
    ['attachment', undefined],
    ['attachment; filename="report.pdf"', 'report.pdf'],
    ['attachment; filename=plain.txt', 'plain.txt'],
    ["attachment; filename*=UTF-8''Z%C3%BCrich%20notes.txt", 'Zürich notes.txt'],
    ['attachment; filename="a%20b.txt"', 'a b.txt'],
  ])('Content-Disposition %j names %j', async (header, name) => {
    const { contentDispositionName } = await import('./http');
    expect(contentDispositionName(header)).toBe(name);
  });

  it('a download without a name anywhere is saved as "download"; a failure rejects with its status', async () => {
    await secret.acquireLocalSecret(true);
    const { downloadBackendFile } = await import('./http');
    const clicked: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this.download);
    });
    vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:x');
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => undefined);
    fakes.routes['GET /file'] = () => new Response('bytes', { status: 200 });
    fakes.routes['GET /named'] = () => new Response('bytes', { status: 200, headers: { 'Content-Disposition': 'attachment; filename="n.txt"' } });
    fakes.routes['GET /gone'] = () => new Response('', { status: 410 });
    await downloadBackendFile('http://127.0.0.1:4003/file');
    await downloadBackendFile('http://127.0.0.1:4003/named');
    await downloadBackendFile('http://127.0.0.1:4003/named', 'given.txt');
    expect(clicked).toEqual(['download', 'n.txt', 'given.txt']);
    expect(revoke).toHaveBeenCalledTimes(3);
    await expect(downloadBackendFile('http://127.0.0.1:4003/gone')).rejects.toThrow('Request failed (410)');
    expect(fakes.requests[0].headers.get('x-zembra-local')).toBe(SECRET);
  });

  it('fetchWithTimeout aborts when the limit passes first', async () => {
    const { fetchWithTimeout } = await import('./http');
    await secret.acquireLocalSecret(true);
    fakes.routes['GET /slow'] = (init) =>
      new Promise((_, fail) => init?.signal?.addEventListener('abort', () => fail(new DOMException('aborted', 'AbortError'))));
    fakes.routes['GET /fast'] = () => json(200, {});
    vi.useFakeTimers();
    const slow = fetchWithTimeout('http://127.0.0.1:4003/slow', 3000);
    const caught = slow.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(2999);
    await vi.advanceTimersByTimeAsync(1);
    expect(String(await caught)).toMatch(/abort/i);
    expect((await fetchWithTimeout('http://127.0.0.1:4003/fast', 3000)).status).toBe(200);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('telemetry', () => {
  it.each([
    ['  ada@example.org  ', 'ada@example.org'],
    ['bob@mail.example.com', 'bob@mail.example.com'],
  ])('a text property %j is relayed as anon_ plus the hash of %j', async (value, trimmed) => {
    const { sanitize, fnv1a } = await import('./analytics');
    expect(sanitize({ who: value, n: 3 })).toEqual({ who: `anon_${fnv1a(trimmed)}`, n: 3 });
  });

  it.each([
    ['', '811c9dc5'],
    ['a', 'e40c292c'],
    ['foobar', 'bf9cf968'],
  ])('FNV-1a of %j is %s', async (text, hash) => {
    const { fnv1a } = await import('./analytics');
    expect(fnv1a(text)).toBe(hash);
  });

  it.each([['no at sign.here'], ['name@nodot'], [' padded ']])('%j is not hashed, only trimmed', async (value) => {
    const { sanitize } = await import('./analytics');
    expect(sanitize({ v: value })).toEqual({ v: value.trim() });
  });

  it('off: nothing is sent but the console group is written; on: one relay with the sanitised copy', async () => {
    const { Analytics } = await import('./analytics');
    const group = vi.spyOn(console, 'groupCollapsed').mockImplementation(() => undefined);
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(console, 'groupEnd').mockImplementation(() => undefined);
    await secret.acquireLocalSecret(true);
    fakes.routes['POST /api/system/telemetry-relay'] = () => json(202, {});
    Analytics.trackEvent('viewed_dashboard', { tab: 'overview' });
    await new Promise((r) => setTimeout(r, 0));
    expect(group).toHaveBeenCalledWith('[Telemetry Event] viewed_dashboard');
    expect(fakes.requests).toEqual([]);
    Analytics.setEnabled(true);
    expect(localStorage.getItem('zembra_telemetry_enabled')).toBe('true');
    Analytics.trackEvent('contact_created', { email: 'x@y.z' });
    await vi.waitFor(() => expect(fakes.requests.length).toBe(1), { timeout: 10_000 });
    const sent = fakes.fetch.mock.calls.at(-1)![1] as RequestInit;
    const body = JSON.parse(String(sent.body));
    expect(body.event).toBe('contact_created');
    expect(body.properties.email).toMatch(/^anon_[0-9a-f]+$/);
    expect(new Date(body.timestamp).toISOString()).toBe(body.timestamp);
  });
});

describe('backup helpers', () => {
  it('a wrong recovery code resolves false and announces nothing; a right one announces', async () => {
    await secret.acquireLocalSecret(true);
    const { verifyRecoveryCode, BACKUP_CHANGED } = await import('./backup');
    let announced = 0;
    window.addEventListener(BACKUP_CHANGED, () => (announced += 1));
    fakes.routes['POST /api/system/backup/recovery/verify'] = (init) =>
      json(200, { ok: JSON.parse(String(init?.body)).recoveryCode === 'RIGHT' });
    expect(await verifyRecoveryCode('WRONG')).toBe(false);
    expect(announced).toBe(0);
    expect(await verifyRecoveryCode('RIGHT')).toBe(true);
    expect(announced).toBe(1);
  });

  it('failures: "Backup request failed (status)", and null for the status', async () => {
    await secret.acquireLocalSecret(true);
    const backup = await import('./backup');
    fakes.routes['GET /api/system/backup/status'] = () => new Response('not json', { status: 200 });
    expect(await backup.getBackupStatus()).toBe(null);
    fakes.routes['GET /api/system/backup/status'] = () => json(500, { error: 'x' });
    expect(await backup.getBackupStatus()).toBe(null);
    await expect(backup.remindLater()).rejects.toThrow('Backup request failed (404)');
    await expect(backup.setPlaintextConsent(true)).rejects.toThrow('Backup request failed (404)');
    fakes.routes['POST /api/system/backup/delete-plaintext'] = () => json(200, { deleted: 3 });
    expect(await backup.deletePlaintextBackups()).toBe(3);
  });
});

describe('askConfirm', () => {
  it('outside the desktop window the browser confirms', async () => {
    const { askConfirm } = await import('./confirm');
    const confirm = vi.fn().mockReturnValueOnce(true).mockReturnValueOnce(false);
    vi.stubGlobal('confirm', confirm);
    expect(await askConfirm('Delete?')).toBe(true);
    expect(await askConfirm('Delete?')).toBe(false);
    expect(fakes.calls.filter((c) => c.command.startsWith('plugin:dialog'))).toEqual([]);
  });

  it('inside the desktop window the native dialog decides; its failure counts as no', async () => {
    vi.stubGlobal('webkit', { messageHandlers: { zembra: { postMessage: () => undefined } } });
    const { askConfirm } = await import('./confirm');
    fakes.commands['plugin:dialog|message'] = () => true;
    expect(await askConfirm('Delete?')).toBe(true);
    fakes.commands['plugin:dialog|message'] = () => false;
    expect(await askConfirm('Delete?')).toBe(false);
    fakes.commands['plugin:dialog|message'] = () => {
      throw 'no window';
    };
    expect(await askConfirm('Delete?')).toBe(false);
  });
});

describe('backend address', () => {
  it.each([
    ['http://localhost:4003', 'http://127.0.0.1:4003'],
    ['http://localhost:41234', 'http://127.0.0.1:41234'],
    ['not a url', 'http://127.0.0.1:4003'],
  ])('a page naming %s sends to %s, and counts that port as the backend', async (content, base) => {
    const meta = document.createElement('meta');
    meta.name = 'zembra-backend';
    meta.content = content;
    document.head.appendChild(meta);
    try {
      vi.resetModules();
      const backend = await import('./backend');
      expect(backend.BACKEND_URL).toBe(base);
      expect(backend.BACKEND_HOSTS).toContain(new URL(base).host);
      expect(backend.BACKEND_HOSTS).toContain(`localhost:${new URL(base).port}`);
    } finally {
      meta.remove();
    }
  });
});
