// Where the program's backend service answers. The program names its origin in every page it serves
// (<meta name="zembra-backend">): the service's port follows the program's setting, so two programs can
// run side by side. A page without the tag (opened from elsewhere) uses the default.

export const DEFAULT_BACKEND_BASE = 'http://localhost:4003';
const LOOPBACK_ORIGIN = /^http:\/\/(?:localhost|127\.0\.0\.1):([0-9]{1,5})$/;

/** The backend service's origin, e.g. "http://localhost:4003"; never ends in "/". */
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
