// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, type Fakes } from '../../test/fakes';
import { click, render, settle, type Rendered } from '../../test/render';
import { MessageList } from './MessageList';
import type { DisplayedMessage } from './rules';

let fakes: Fakes;
let view: Rendered | undefined;
let clipboard: string[];
let clipboardFails: boolean;

beforeEach(() => {
  fakes = installFakes({ submit_message_feedback: () => null, submit_implicit_feedback: () => null, 'plugin:shell|open': () => null });
  clipboard = [];
  clipboardFails = false;
  vi.stubGlobal('navigator', {
    clipboard: {
      writeText: async (t: string) => {
        if (clipboardFails) throw new Error('denied');
        clipboard.push(t);
      },
    },
  });
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.unstubAllGlobals();
});

const noop = () => undefined;
const msg = (m: Partial<DisplayedMessage> & Pick<DisplayedMessage, 'role' | 'content'>): DisplayedMessage => ({ citations: [], timestamp: '10:00', ...m });

async function show(messages: DisplayedMessage[], opts: { sending?: boolean; intent?: string | null } = {}) {
  view = await render(
    <MessageList messages={messages} sending={opts.sending ?? false} welcome="W" modelReady intentLabel={opts.intent ?? null} onRegenerate={noop} onEditMessage={noop} />,
  );
}
const feedback = (command: string) => fakes.calls.filter((c) => c.command === command).map((c) => c.args);
const button = (name: string, nth = 0) => view!.container.querySelectorAll<HTMLButtonElement>(`[aria-label="${name}"]`)[nth];

describe('message bubbles', () => {
  it('the first copy of an answer sends positive implicit feedback once; a thumbs choice disables both and is sent once', async () => {
    await show([msg({ id: 'q', role: 'user', content: 'the question' }), msg({ id: 'a', role: 'assistant', content: 'the answer' })]);
    await click(button('Copy message', 1));
    await settle(5);
    expect(clipboard).toEqual(['the answer']);
    expect(button('Copied', 0)).toBeDefined();
    await click(button('Copied', 0));
    await settle(5);
    expect(feedback('submit_implicit_feedback')).toEqual([{ queryText: 'the question', positive: true }]);
    await click(button('Bad response'));
    await click(button('Good response'));
    await settle(5);
    expect(feedback('submit_message_feedback')).toEqual([{ queryText: 'the question', positive: false }]);
    expect(button('Good response').disabled && button('Bad response').disabled).toBe(true);
    expect(button('Bad response').getAttribute('aria-pressed')).toBe('true');
  });

  it('after a thumbs choice a copy sends no implicit feedback; a failed copy shows no check and sends nothing', async () => {
    await show([msg({ id: 'q', role: 'user', content: 'q' }), msg({ id: 'a', role: 'assistant', content: 'a' })]);
    await click(button('Good response'));
    await click(button('Copy message', 1));
    await settle(5);
    expect(feedback('submit_implicit_feedback')).toEqual([]);
    view!.unmount();
    clipboardFails = true;
    await show([msg({ id: 'q', role: 'user', content: 'q' }), msg({ id: 'a', role: 'assistant', content: 'a' })]);
    await click(button('Copy message', 1));
    await settle(5);
    expect(button('Copied')).toBeUndefined();
    expect(feedback('submit_implicit_feedback')).toEqual([]);
  });

  it('an answer with no question before it has no thumbs; sources show web hosts without "www." and file names, each file once', async () => {
    await show([
      msg({
        id: 'a',
        role: 'assistant',
        content: 'delivered',
        citations: [
          { chunk_id: 1, filename: 'page.html', source_path: 'https://www.example.org/x' },
          { chunk_id: 2, filename: 'notes.txt', source_path: '/home/u/notes.txt' },
          { chunk_id: 4, filename: 'notes.txt', source_path: '/home/u/notes.txt' },
          { chunk_id: 3, filename: 'nopath.md', source_path: '' },
          { chunk_id: 5, filename: 'notes.txt', source_path: '/home/u/notes.txt' },
        ],
      }),
    ]);
    expect(button('Good response')).toBeUndefined();
    const sources = Array.from(view!.container.querySelectorAll<HTMLButtonElement>('.source'));
    expect(sources.map((s) => [s.querySelector('.source-label')?.textContent, s.title])).toEqual([
      ['example.org', 'page.html\nhttps://www.example.org/x'],
      ['notes.txt', 'Open: /home/u/notes.txt'],
      ['nopath.md', 'Open: nopath.md'],
    ]);
    for (const s of sources) await click(s);
    await settle(5);
    expect(fakes.calls.filter((c) => c.command === 'plugin:shell|open').map((c) => c.args.path)).toEqual(['https://www.example.org/x', '/home/u/notes.txt']);
  });

  it('editing to the same text or to blanks only closes the editor', async () => {
    const onEdit = vi.fn();
    view = await render(<MessageList messages={[msg({ id: 'q', role: 'user', content: 'same' })]} sending={false} welcome="" modelReady intentLabel={null} onRegenerate={noop} onEditMessage={onEdit} />);
    for (const text of ['same', '   ']) {
      await click(button('Edit and re-send'));
      const area = view.container.querySelector<HTMLTextAreaElement>('.editor textarea')!;
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, text);
      area.dispatchEvent(new Event('input', { bubbles: true }));
      await settle(1);
      const resend = Array.from(view.container.querySelectorAll('button')).find((b) => b.textContent === 'Re-send')!;
      await click(resend);
      expect(view.container.querySelector('.editor')).toBeNull();
    }
    expect(onEdit).not.toHaveBeenCalled();
  });

  it.each([
    ['SEARCH', 'Searching web…'],
    ['ACTION', 'Running action…'],
    ['CHAT', 'Generating…'],
    ['OVERLAY_CREATION', 'Thinking…'],
    [null, 'Thinking…'],
  ])('the activity chip for %s reads %s', async (intent, text) => {
    await show([msg({ role: 'user', content: 'q' })], { sending: true, intent });
    expect(view!.container.querySelector('[data-testid="activity-chip"]')?.textContent).toContain(text);
  });

  it('a streaming answer has no actions and no sources', async () => {
    await show([msg({ id: 'q', role: 'user', content: 'q' }), msg({ id: 'a', role: 'assistant', content: 'part', streaming: true, citations: [{ chunk_id: 1, filename: 'f' }] })], { sending: true });
    const answer = view!.container.querySelectorAll('[data-testid="message"]')[1];
    expect(answer.querySelector('.msg-actions')).toBeNull();
    expect(answer.querySelector('[data-testid="sources"]')).toBeNull();
  });
});
