// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, type Fakes } from '../../test/fakes';
import { click, render, settle, type Rendered } from '../../test/render';
import { imageAddress, linkAddress, MarkdownMessage } from './MarkdownMessage';

let view: Rendered | undefined;
let fakes: Fakes;

beforeEach(() => {
  fakes = installFakes({ 'plugin:shell|open': () => null });
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.unstubAllGlobals();
  delete (window as { pwned?: unknown }).pwned;
});

const ALLOWED = /^(https?:|ircs?:|mailto:|xmpp:)/i;

// Hostile answer texts: none may create an element from its raw HTML, run a handler, or keep a refused
// address scheme.
const HOSTILE: [string, string][] = [
  ['script element', '<script>window.pwned = 1</script>'],
  ['image with onerror', '<img src=x onerror="window.pwned = 1">'],
  ['svg with onload', '<svg onload="window.pwned = 1"><circle r="4"/></svg>'],
  ['iframe srcdoc', '<iframe srcdoc="<script>parent.pwned = 1</script>"></iframe>'],
  ['anchor to javascript:', '<a href="javascript:window.pwned=1">click</a>'],
  ['markdown link to javascript:', '[x](javascript:window.pwned=1)'],
  ['mixed case scheme', '[x](JaVaScRiPt:window.pwned=1)'],
  ['scheme after blanks', '[x](   javascript:window.pwned=1)'],
  ['entity-encoded scheme', '[x](&#106;avascript:window.pwned=1)'],
  ['entity-encoded colon', '[x](javascript&colon;window.pwned=1)'],
  ['percent-encoded scheme', '[x](%6Aavascript:window.pwned=1)'],
  ['autolink', '<javascript:window.pwned=1>'],
  ['data: link', '[x](data:text/html;base64,PHNjcmlwdD5wYXJlbnQucHduZWQ9MTwvc2NyaXB0Pg==)'],
  ['data: image', '![x](data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9InBhcmVudC5wd25lZD0xIi8+)'],
  ['vbscript: link', '[x](vbscript:msgbox(1))'],
  ['file: link', '[x](file:///etc/passwd)'],
  ['file: image', '![x](file:///etc/passwd)'],
  ['javascript image', '![x](javascript:window.pwned=1)'],
  ['reference link', '[x][r]\n\n[r]: javascript:window.pwned=1'],
  ['html in a code span', '`<img src=x onerror="window.pwned=1">`'],
  ['html in a fence', '```html\n<script>window.pwned=1</script>\n<img src=x onerror="window.pwned=1">\n```'],
  ['html in a plain fence', '```\n<iframe srcdoc="x"></iframe>\n```'],
  ['html in a table', '| a |\n|---|\n| <img src=x onerror="window.pwned=1"> |'],
  ['style element', '<style>body{display:none}</style>'],
  ['form and button', '<form action="javascript:window.pwned=1"><button>go</button></form>'],
];

function checkInert(root: HTMLElement, name: string) {
  // The copy button's own icon is the only drawing allowed.
  const drawings = [...root.querySelectorAll('svg')].filter((svg) => !svg.closest('.code-copy'));
  expect(drawings, `${name}: <svg>`).toEqual([]);
  for (const tag of ['script', 'iframe', 'object', 'embed', 'style', 'form', 'button:not(.code-copy)', 'input']) {
    expect(root.querySelector(tag), `${name}: <${tag}>`).toBeNull();
  }
  for (const el of Array.from(root.querySelectorAll('*'))) {
    for (const attr of Array.from(el.attributes)) {
      expect(attr.name.startsWith('on'), `${name}: ${el.tagName} ${attr.name}`).toBe(false);
      if (['href', 'src', 'srcdoc', 'action', 'xlink:href'].includes(attr.name) && attr.value !== '') {
        expect(/^[a-z][a-z0-9+.-]*:/i.test(attr.value) ? ALLOWED.test(attr.value) : true, `${name}: ${attr.name}=${attr.value}`).toBe(true);
      }
    }
  }
  for (const img of Array.from(root.querySelectorAll('img'))) expect(img.getAttribute('src') ?? '', name).toBe('');
}

describe('hostile answers render inert', () => {
  it.each(HOSTILE)('%s', async (name, text) => {
    for (const streaming of [true, false]) {
      view = await render(<MarkdownMessage content={text} streaming={streaming} />);
      await settle(5);
      checkInert(view.container, `${name} (${streaming ? 'streaming' : 'final'})`);
      for (const a of Array.from(view.container.querySelectorAll('a'))) await click(a);
      await settle(5);
      expect((window as { pwned?: unknown }).pwned, name).toBeUndefined();
      expect(location.href).toBe('http://127.0.0.1:1420/');
      expect(fakes.calls.filter((c) => c.command === 'plugin:shell|open')).toEqual([]);
      view.unmount();
      view = undefined;
    }
  });

  it('raw HTML shows as text', async () => {
    view = await render(<MarkdownMessage content={'a <b>bold</b> word'} streaming={false} />);
    expect(view.container.querySelector('b')).toBeNull();
    expect(view.text()).toContain('<b>bold</b>');
  });
});

describe('links, code and tables', () => {
  it('web and mail links go to the system handler; links the page cannot open keep no address; the window stays', async () => {
    view = await render(<MarkdownMessage content={'[w](https://example.org/a) [m](mailto:a@b.c) [r](/settings) [i](irc://h/c)'} streaming={false} />);
    const links = Array.from(view.container.querySelectorAll('a'));
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.org/a', 'mailto:a@b.c', null, null]);
    for (const a of links) await click(a);
    await settle(5);
    expect(fakes.calls.filter((c) => c.command === 'plugin:shell|open').map((c) => c.args.path)).toEqual(['https://example.org/a', 'mailto:a@b.c']);
    expect(location.href).toBe('http://127.0.0.1:1420/');
  });

  it('a fenced block with a language: highlighted with a header and copy button when final, plain while streaming', async () => {
    const text = '```python\nprint("hi")\n```';
    view = await render(<MarkdownMessage content={text} streaming={false} />);
    const block = view.container.querySelector('.md-code')!;
    expect(block.querySelector('.md-code-head span')?.textContent).toBe('PYTHON');
    expect(block.querySelector('.code-copy')?.textContent).toBe('⧉ Copy');
    expect(block.querySelector('code')?.textContent).toBe('print("hi")');
    expect(block.querySelectorAll('code .token').length).toBeGreaterThan(0);
    view.unmount();
    view = await render(<MarkdownMessage content={text} streaming />);
    expect(view.container.querySelector('.md-code')).toBeNull();
    expect(view.container.querySelector('pre.md-pre.plain code')?.textContent).toBe('print("hi")');
  });

  it('inline code and a fence without a language get the chip; tables framed only when final', async () => {
    view = await render(<MarkdownMessage content={'use `x`\n\n```\nraw\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |'} streaming={false} />);
    expect(view.container.querySelectorAll('code.md-inline-code').length).toBe(2);
    expect(view.container.querySelector('pre.md-pre code')?.textContent).toBe('raw\n');
    expect(view.container.querySelector('.md-table table')).not.toBeNull();
    view.unmount();
    view = await render(<MarkdownMessage content={'| a | b |\n|---|---|\n| 1 | 2 |'} streaming />);
    expect(view.container.querySelector('.md-table')).toBeNull();
    expect(view.container.querySelector('.md-table-plain table')).not.toBeNull();
  });

  it('GitHub extras: strikethrough, task lists, footnotes, literal autolinks', async () => {
    view = await render(<MarkdownMessage content={'~~old~~\n\n- [x] done\n\nsee[^1] www.example.com\n\n[^1]: note'} streaming={false} />);
    expect(view.container.querySelector('del')?.textContent).toBe('old');
    expect(view.container.querySelector<HTMLInputElement>('input[type="checkbox"]')?.disabled).toBe(true);
    expect(view.container.querySelector('a[href="http://www.example.com"]')).not.toBeNull();
    expect(view.container.querySelector('section.footnotes, [data-footnotes]')).not.toBeNull();
  });
});

describe('an answer cannot make the page fetch anything', () => {
  // The page is at http://127.0.0.1:1420/.
  const IMAGES: [string, string][] = [
    ['/zembra-logo.png', '/zembra-logo.png'],
    ['pic.png', 'pic.png'],
    ['http://127.0.0.1:1420/a.png', 'http://127.0.0.1:1420/a.png'],
    ['https://images.example.test/x.png', ''],
    ['//images.example.test/x.png', ''],
    ['/\\images.example.test/x.png', ''],
    ['http://127.0.0.1:1421/a.png', ''],
    ['https://127.0.0.1:1420/a.png', ''],
    ['data:image/png;base64,AAAA', ''],
    ['ftp://127.0.0.1:1420/a.png', ''],
  ];
  it.each(IMAGES)('image %s keeps %j', (url, kept) => expect(imageAddress(url)).toBe(kept));

  const LINKS: [string, string][] = [
    ['https://example.org/a', 'https://example.org/a'],
    ['HTTP://example.org/a', 'HTTP://example.org/a'],
    ['mailto:a@b.c', 'mailto:a@b.c'],
    ['#user-content-fn-1', '#user-content-fn-1'],
    ['irc://irc.example.test/chan', ''],
    ['ircs://irc.example.test/chan', ''],
    ['xmpp:someone@example.test', ''],
    ['//host.example.test/x', ''],
    ['/settings', ''],
    ['javascript:alert(1)', ''],
  ];
  it.each(LINKS)('link %s keeps %j', (url, kept) => expect(linkAddress(url)).toBe(kept));

  it('an outside image shows its alt text and no image element; an image of this origin stays', async () => {
    view = await render(<MarkdownMessage content={'![remote chart](https://images.example.test/x.png) ![](//h.example.test/y.png) ![logo](/zembra-logo.png)'} streaming={false} />);
    const images = Array.from(view.container.querySelectorAll('img'));
    expect(images.map((i) => i.getAttribute('src'))).toEqual(['/zembra-logo.png']);
    expect(view.text()).toContain('remote chart');
  });

  it('footnote references still point at their notes', async () => {
    view = await render(<MarkdownMessage content={'see[^1]\n\n[^1]: note'} streaming={false} />);
    const refs = Array.from(view.container.querySelectorAll('a')).map((a) => a.getAttribute('href'));
    expect(refs.length).toBeGreaterThan(0);
    for (const r of refs) expect(r).toMatch(/^#/);
  });
});
