// Stand-ins at the edge of the page: the program's command bridge and the backend service, both reached
// through fetch, and the event stream. Tests give each command and route a handler.
import { vi } from 'vitest';

export const TOKEN = 'cd'.repeat(32);
export const SECRET = 'e'.repeat(64);

export type CommandHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;
export type RouteHandler = (init: RequestInit | undefined, url: URL) => Response | Promise<Response>;

export function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

export class FakeEventSource {
  static instances: FakeEventSource[] = [];
  listeners = new Map<string, Set<(e: { data: string }) => void>>();
  closed = false;
  constructor(public url: string) {
    FakeEventSource.instances.push(this);
  }
  addEventListener(name: string, fn: (e: { data: string }) => void) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)!.add(fn);
  }
  removeEventListener(name: string, fn: (e: { data: string }) => void) {
    this.listeners.get(name)?.delete(fn);
  }
  close() {
    this.closed = true;
  }
  static emit(name: string, payload: unknown) {
    for (const s of FakeEventSource.instances) if (!s.closed) s.listeners.get(name)?.forEach((fn) => fn({ data: JSON.stringify(payload) }));
  }
}

export interface Fakes {
  commands: Record<string, CommandHandler>;
  routes: Record<string, RouteHandler>;
  calls: { command: string; args: Record<string, unknown> }[];
  requests: { url: string; headers: Headers; method: string }[];
  fetch: ReturnType<typeof vi.fn>;
}

/** Replaces fetch and EventSource. Commands without a handler fail with "Command {} not found"; backend
 *  routes ("GET /status") without one answer 404. */
export function installFakes(commands: Record<string, CommandHandler> = {}, routes: Record<string, RouteHandler> = {}): Fakes {
  FakeEventSource.instances = [];
  const fakes: Fakes = { commands, routes, calls: [], requests: [], fetch: vi.fn() };
  fakes.fetch.mockImplementation(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url, location.href);
    if (init?.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    if (url.pathname.startsWith('/ipc/') && url.host === location.host) {
      const command = decodeURIComponent(url.pathname.slice(5));
      const args = JSON.parse(String(init?.body ?? '{}')) as Record<string, unknown>;
      fakes.calls.push({ command, args });
      if (command === 'plugin:event|listen') {
        // A handler here may hold a registration (its value is ignored): the listener id is the call's number.
        const id = fakes.calls.length;
        await fakes.commands[command]?.(args);
        return json(200, id);
      }
      if (command === 'plugin:event|unlisten') return json(200, null);
      const handler = fakes.commands[command];
      if (!handler) return json(400, `Command ${command} not found`);
      try {
        return json(200, (await handler(args)) ?? null);
      } catch (e) {
        return json(400, String(e));
      }
    }
    const method = (init?.method ?? (input instanceof Request ? input.method : 'GET')).toUpperCase();
    fakes.requests.push({ url: url.href, headers: new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined)), method });
    const route = fakes.routes[`${method} ${url.pathname}`];
    if (!route) return json(404, { error: `no route ${method} ${url.pathname}` });
    return route(init, url);
  });
  vi.stubGlobal('fetch', fakes.fetch);
  vi.stubGlobal('EventSource', FakeEventSource);
  sessionStorage.setItem('zembra_bridge_token', TOKEN);
  return fakes;
}
