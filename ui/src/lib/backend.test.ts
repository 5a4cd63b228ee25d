import { describe, expect, it } from 'vitest';

import { backendBase, backendPort, DEFAULT_BACKEND_BASE } from './backend';

function page(content: string | null) {
  return {
    querySelector: (selector: string) =>
      selector === 'meta[name="zembra-backend"]' && content !== null
        ? ({ getAttribute: (name: string) => (name === 'content' ? content : null) } as unknown as Element)
        : null,
  };
}

describe('backendBase', () => {
  it.each([
    ['http://localhost:4003', 'http://localhost:4003', 4003],
    ['http://localhost:47123', 'http://localhost:47123', 47123],
    ['http://127.0.0.1:5000', 'http://127.0.0.1:5000', 5000],
    // Anything that is not a loopback origin with a port keeps the default.
    ['http://localhost:4003/', DEFAULT_BACKEND_BASE, 4003],
    ['http://example.com:4003', DEFAULT_BACKEND_BASE, 4003],
    ['http://localhost:70000', DEFAULT_BACKEND_BASE, 4003],
    ['', DEFAULT_BACKEND_BASE, 4003],
  ])('meta content %j gives %s', (content, base, port) => {
    expect(backendBase(page(content))).toBe(base);
    expect(backendPort(page(content))).toBe(port);
  });

  it('uses the default when the page names no backend or there is no document', () => {
    expect(backendBase(page(null))).toBe(DEFAULT_BACKEND_BASE);
    expect(backendBase(undefined)).toBe(DEFAULT_BACKEND_BASE);
  });
});
