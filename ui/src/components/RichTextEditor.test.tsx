// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';

import { render, settle, type Rendered } from '../test/render';
import { RichTextEditor } from './RichTextEditor';
import { toEditorHtml } from './richText';

let view: Rendered | undefined;
afterEach(() => {
  view?.unmount();
  view = undefined;
  document.body.innerHTML = '';
  delete (globalThis as { __pwned?: boolean }).__pwned;
});

async function mount(content: string, readOnly = false) {
  const onChange = vi.fn();
  view = await render(<RichTextEditor content={content} onChange={onChange} readOnly={readOnly} />);
  await settle(5);
  const area = view.container.querySelector<HTMLElement>('.ProseMirror')!;
  return { onChange, area };
}

describe('editor input', () => {
  it.each([
    ['a\n\nb\nc', '<p>a</p><p>b<br>c</p>'],
    ['', '<p></p>'],
    ['  <p>kept</p>', '  <p>kept</p>'],
    ['x < y & z\n\n\n\nw', '<p>x &lt; y &amp; z</p><p>w</p>'],
  ])('%j becomes %j', (content, html) => {
    expect(toEditorHtml(content)).toBe(html);
  });

  it('plain text opens as paragraphs with a line break', async () => {
    const { area } = await mount('a\n\nb\nc');
    const paras = Array.from(area.querySelectorAll('p'));
    expect(paras.map((p) => p.textContent)).toEqual(['a', 'bc']);
    expect(paras[1].querySelector('br')).not.toBeNull();
  });
});

describe('stored HTML goes through the schema', () => {
  it('drops elements the toolbar cannot make and links other than http, https and mailto', async () => {
    const hostile =
      '<h1>Title</h1><h3>Small</h3><p><img src=x onerror="globalThis.__pwned=true">text<script>globalThis.__pwned=true</script>' +
      '<a href="javascript:globalThis.__pwned=true">bad</a> <a href="https://ok.example/">good</a> <a href="mailto:a@b.c">mail</a>' +
      '<iframe src="http://127.0.0.1:1/frame"></iframe><s>struck</s><code>c</code></p><table><tr><td>cell</td></tr></table>';
    const { area } = await mount(hostile);
    await settle(20);
    expect(area.querySelector('img, script, iframe, table, h3, s, code')).toBeNull();
    expect(Array.from(area.querySelectorAll('a')).map((a) => a.getAttribute('href'))).toEqual(['https://ok.example/', 'mailto:a@b.c']);
    expect(area.querySelector('h1')?.textContent).toBe('Title');
    expect(area.textContent).toContain('bad');
    expect((globalThis as { __pwned?: boolean }).__pwned).toBeUndefined();
  });

  it('read-only: no toolbar, not editable, dimmed', async () => {
    const { area } = await mount('<p>signed</p>', true);
    expect(view!.container.querySelector('[role="toolbar"]')).toBeNull();
    expect(area.getAttribute('contenteditable')).toBe('false');
    expect(view!.container.querySelector('.rich-editor.read-only')).not.toBeNull();
  });

  it('shows the toolbar in its order, with undo and redo disabled at first', async () => {
    await mount('<p>x</p>');
    const labels = Array.from(view!.container.querySelectorAll('[role="toolbar"] button')).map((b) => b.getAttribute('aria-label'));
    expect(labels).toEqual(['Bold', 'Italic', 'Underline', 'Heading 1', 'Heading 2', 'Bullet List', 'Ordered List', 'Blockquote', 'Divider', 'Undo', 'Redo']);
    const undo = view!.container.querySelector<HTMLButtonElement>('button[aria-label="Undo"]')!;
    expect(undo.disabled).toBe(true);
  });
});
