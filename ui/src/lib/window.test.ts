import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Just enough of the DOM for the drag-area handler: elements with attributes, tags and parents.
class FakeElement {
  constructor(public tag: string, public attrs: Record<string, string> = {}, public parent: FakeElement | null = null) {}
  matches(selector: string): boolean {
    return selector.split(',').some((part) => {
      const s = part.trim();
      const attr = /^\[([\w-]+)(?:="([^"]*)")?\]$/.exec(s);
      if (attr) return attr[1] in this.attrs && (attr[2] === undefined || this.attrs[attr[1]] === attr[2]);
      return s === this.tag;
    });
  }
  closest(selector: string): FakeElement | null {
    for (let e: FakeElement | null = this; e; e = e.parent) if (e.matches(selector)) return e;
    return null;
  }
}

class FakeDocument {
  handlers: ((e: unknown) => void)[] = [];
  addEventListener(_: string, fn: (e: unknown) => void) { this.handlers.push(fn); }
  removeEventListener(_: string, fn: (e: unknown) => void) { this.handlers = this.handlers.filter((h) => h !== fn); }
  press(target: unknown, { button = 0, detail = 1 } = {}) { this.handlers.forEach((h) => h({ target, button, detail })); }
}

let messages: unknown[];
let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(() => {
  messages = [];
  fetchMock = vi.fn().mockResolvedValue({ status: 200, json: async () => null });
  vi.stubGlobal('Element', FakeElement);
  vi.stubGlobal('webkit', { messageHandlers: { zembra: { postMessage: (m: unknown) => messages.push(m) } } });
  vi.stubGlobal('sessionStorage', { getItem: () => 'ab'.repeat(32), setItem: () => undefined });
  vi.stubGlobal('location', { hash: '', pathname: '/', search: '' });
  vi.stubGlobal('fetch', fetchMock);
});

afterEach(() => vi.unstubAllGlobals());

describe('installDragAreas', () => {
  it('asks the window to move on a press in a drag area, but not on its controls or elsewhere', async () => {
    const { installDragAreas, DRAG_ATTRIBUTE } = await import('./window');
    const doc = new FakeDocument();
    const strip = new FakeElement('header', { [DRAG_ATTRIBUTE]: '' });
    const title = new FakeElement('span', {}, strip);
    const button = new FakeElement('button', {}, strip);
    const icon = new FakeElement('svg', {}, button);
    const main = new FakeElement('main');
    const remove = installDragAreas(doc as unknown as Document);

    const cases: [unknown, { button?: number; detail?: number }, number][] = [
      [strip, {}, 1],
      [title, {}, 1],
      [button, {}, 0],
      [icon, {}, 0],
      [main, {}, 0],
      [strip, { button: 2 }, 0],
      ['not an element', {}, 0],
    ];
    for (const [target, opts, expected] of cases) {
      messages = [];
      doc.press(target, opts);
      expect(messages.length, String((target as FakeElement).tag ?? target)).toBe(expected);
    }
    expect(fetchMock).not.toHaveBeenCalled();

    // A double click toggles maximize through the bridge instead of starting a move.
    messages = [];
    doc.press(title, { detail: 2 });
    expect(messages).toEqual([]);
    await vi.waitFor(() => expect(fetchMock.mock.calls[0]?.[0]).toBe('/ipc/plugin%3Awindow%7Ctoggle_maximize'), { timeout: 10_000 });

    remove();
    doc.press(strip);
    expect(messages).toEqual([]);
  });

  it('does nothing in a browser without the native window', async () => {
    vi.stubGlobal('webkit', undefined);
    const { installDragAreas, DRAG_ATTRIBUTE } = await import('./window');
    const doc = new FakeDocument();
    installDragAreas(doc as unknown as Document);
    expect(() => doc.press(new FakeElement('header', { [DRAG_ATTRIBUTE]: '' }))).not.toThrow();
  });
});
