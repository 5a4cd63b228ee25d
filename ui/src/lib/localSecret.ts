// The per-run secret of the backend service. Every request to the backend waits for it and carries it
// in "x-zembra-local". The program hands it out only while the session is unlocked (or no PIN is set),
// so the lock gate asks for it once it opens; requests made before then wait. It lives in memory only
// and is forgotten on lock.
import { BACKEND_HOSTS } from './backend';

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

interface State {
  installed: boolean;
  secret: string | null;
  ready: Promise<void>;
  settle: () => void;
  settled: boolean;
}

function pending(): Pick<State, 'ready' | 'settle' | 'settled'> {
  let settle!: () => void;
  const ready = new Promise<void>((ok) => (settle = ok));
  return { ready, settle, settled: false };
}

const state: State = { installed: false, secret: null, ...pending() };

const defaultInvoke: Invoke = async (command, args) => (await import('./bridge')).invoke(command, args);

function isBackendRequest(input: RequestInfo | URL): boolean {
  let text: string;
  if (typeof input === 'string') text = input;
  else if (input instanceof URL) text = input.href;
  else text = (input as Request).url;
  try {
    return BACKEND_HOSTS.includes(new URL(text, globalThis.location?.href).host);
  } catch {
    return false;
  }
}

/** Wraps the page's fetch once so that backend requests wait for the secret and carry it. */
export function installLocalSecret(): void {
  if (state.installed) return;
  state.installed = true;
  const original = globalThis.fetch.bind(globalThis);
  globalThis.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    if (!isBackendRequest(input)) return original(input, init);
    await state.ready;
    const secret = state.secret;
    if (secret === null) return original(input, init);
    const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined));
    headers.set('x-zembra-local', secret);
    return original(input, { ...init, headers });
  };
}

/** Asks the program for the secret. Resolves true and releases the waiting requests when it answers;
 *  when it refuses, resolves false and, with `settleOnFailure`, lets requests go without the header. */
export async function acquireLocalSecret(settleOnFailure: boolean, invoke: Invoke = defaultInvoke): Promise<boolean> {
  installLocalSecret();
  try {
    const value = await invoke<string>('get_local_secret');
    state.secret = typeof value === 'string' ? value : null;
  } catch {
    state.secret = null;
    if (!settleOnFailure) return false;
  }
  if (!state.settled) {
    state.settled = true;
    state.settle();
  }
  return state.secret !== null;
}

/** Forgets the secret (on lock): later backend requests wait for the next unlock. */
export function forgetLocalSecret(): void {
  state.secret = null;
  if (state.settled) Object.assign(state, pending());
}

/** The secret once it is known (null when the program refused it). */
export async function localSecretValue(): Promise<string | null> {
  installLocalSecret();
  await state.ready;
  return state.secret;
}
