// The UI's side of the command/event bridge: commands are POSTed to /ipc/<command> with the per-run
// token; events arrive on one shared event stream. A failed command rejects with its error text.

export const TOKEN_KEY = 'zembra_bridge_token';
const TOKEN_IN_FRAGMENT = /(?:^#|&)bridge=([0-9a-f]{64})(?:&|$)/;

/** The bridge token: from the address fragment (moved into sessionStorage and removed from the address),
 *  else from sessionStorage. Null when the page was opened without one. */
export function bridgeToken(): string | null {
  const match = TOKEN_IN_FRAGMENT.exec(globalThis.location?.hash ?? '');
  if (match) {
    sessionStorage.setItem(TOKEN_KEY, match[1]);
    globalThis.history?.replaceState(null, '', location.pathname + location.search);
    return match[1];
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

/** Runs a command of the program (or a "plugin:…" command of the platform layer). */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const token = bridgeToken();
  if (!token) throw 'bridge unavailable: this page was opened without its access token';
  let response: Response;
  try {
    response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Zembra-Bridge': token },
      body: JSON.stringify(args),
    });
  } catch (e) {
    throw `bridge unreachable: ${e instanceof Error ? e.message : String(e)}`;
  }
  if (response.status === 200) return (await response.json()) as T;
  if (response.status === 400) {
    const body: unknown = await response.json().catch(() => null);
    throw typeof body === 'string' ? body : `command ${command} failed`;
  }
  throw `bridge refused the call (HTTP ${response.status})`;
}

export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

let stream: EventSource | null = null;
let streamUsers = 0;

function openStream(token: string): EventSource {
  if (!stream) stream = new EventSource(`/events?bridge=${encodeURIComponent(token)}`);
  streamUsers += 1;
  return stream;
}

function releaseStream(): void {
  streamUsers -= 1;
  if (streamUsers <= 0 && stream) {
    stream.close();
    stream = null;
    streamUsers = 0;
  }
}

/** Calls `handler` for every event `event` the program emits until the returned function is called. */
export async function listen<T>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<UnlistenFn> {
  const token = bridgeToken();
  if (!token) throw 'bridge unavailable: this page was opened without its access token';
  const id = await invoke<number>('plugin:event|listen', { event, target: { kind: 'Any' } });
  const source = openStream(token);
  const onMessage = (message: MessageEvent<string>) => {
    let payload: T;
    try {
      payload = JSON.parse(message.data) as T;
    } catch {
      return;
    }
    handler({ event, id, payload });
  };
  source.addEventListener(event, onMessage as EventListener);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    source.removeEventListener(event, onMessage as EventListener);
    releaseStream();
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => undefined);
  };
}
