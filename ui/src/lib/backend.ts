// Where the program's backend service answers. The program names its origin in every page it serves
// (<meta name="zembra-backend">): the service's port follows the program's setting, so two programs can
// run side by side. A page without the tag (opened from elsewhere) uses the default. Requests go to the
// loopback address 127.0.0.1, where the service listens ("localhost" may resolve to ::1 first).

export const DEFAULT_BACKEND_BASE = 'http://localhost:4003';
const LOOPBACK_ORIGIN = /^http:\/\/(?:localhost|127\.0\.0\.1):([0-9]{1,5})$/;

/** The backend service's origin as the page names it, e.g. "http://localhost:4003"; never ends in "/". */
export function backendBase(doc: Pick<Document, 'querySelector'> | undefined = globalThis.document): string {
  const value = doc?.querySelector('meta[name="zembra-backend"]')?.getAttribute('content') ?? '';
  const match = LOOPBACK_ORIGIN.exec(value);
  if (!match) return DEFAULT_BACKEND_BASE;
  const port = Number(match[1]);
  return port >= 1 && port <= 65535 ? value : DEFAULT_BACKEND_BASE;
}

/** The backend service's port (4003 by default). */
export function backendPort(doc?: Pick<Document, 'querySelector'>): number {
  return Number(new URL(backendBase(doc ?? globalThis.document)).port);
}

const port = backendPort();

/** Where requests to the backend go. */
export const BACKEND_URL = `http://127.0.0.1:${port}`;

/** The host-and-port texts under which a request counts as one to the backend. */
export const BACKEND_HOSTS: readonly string[] = [`localhost:${port}`, `127.0.0.1:${port}`, `[::1]:${port}`];

/** The backend's address of `route` ("/api/…"). */
export function backendUrl(route: string): string {
  return `${BACKEND_URL}${route}`;
}
