// An answer's Markdown as React elements, never as an HTML string: raw HTML in the text shows as text, and
// an answer cannot make the page fetch anything: an image is shown only from this page's own origin (any
// other shows its alt text), and a link keeps its address only when the page can open it (web and mail
// addresses, which go to the system's handler, and the answer's own footnote anchors). A click on a link
// never moves the app window.
import { toJsxRuntime } from 'hast-util-to-jsx-runtime';
import { memo, useEffect, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import Markdown, { defaultUrlTransform, type Components } from 'react-markdown';
import { refractor } from 'refractor';
import remarkGfm from 'remark-gfm';

import { invoke } from '../../lib/bridge';
import { TIMES } from './rules';
import { Glyphs } from '../../components/Icon';

const OPENABLE = /^(https?:|mailto:)/i;

/** The address an answer's link keeps: one the page can open, or an anchor inside the answer; else none. */
export function linkAddress(url: string): string {
  const safe = defaultUrlTransform(url);
  return OPENABLE.test(safe) || /^#[\w-]+$/.test(safe) ? safe : '';
}

/** The address an answer's image keeps: only one of this page's own origin (resolved as the browser would). */
export function imageAddress(url: string): string {
  const safe = defaultUrlTransform(url);
  if (!safe) return '';
  try {
    const resolved = new URL(safe, globalThis.location.href);
    const own = new URL(globalThis.location.href);
    return (resolved.protocol === 'http:' || resolved.protocol === 'https:') && resolved.origin === own.origin ? safe : '';
  } catch {
    return '';
  }
}

function answerUrl(url: string, key: string): string {
  return key === 'src' ? imageAddress(url) : linkAddress(url);
}

function openLink(e: MouseEvent<HTMLAnchorElement>) {
  e.preventDefault();
  const href = e.currentTarget.getAttribute('href') ?? '';
  if (OPENABLE.test(href)) invoke('plugin:shell|open', { path: href }).catch(() => undefined);
}

export function CodeCopyButton({ code }: { code: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(code);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), TIMES.copied);
  };
  return (
    <button type="button" className={copied ? 'code-copy copied' : 'code-copy'} onClick={() => void copy()}>
      {copied ? <Glyphs text="✓ Copied" /> : <Glyphs text="⧉ Copy" />}
    </button>
  );
}

/** Code highlighted for `language` as elements (plain text when the language is not known). */
function highlighted(code: string, language: string): ReactNode {
  if (!refractor.registered(language)) return code;
  try {
    return toJsxRuntime(refractor.highlight(code, language), { Fragment, jsx, jsxs });
  } catch {
    return code;
  }
}

function textOf(node: ReactNode): string {
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(textOf).join('');
  return '';
}

function componentsFor(streaming: boolean): Components {
  return {
    a: ({ node: _node, href, children, ...rest }) => (
      <a {...rest} href={href || undefined} onClick={openLink} onAuxClick={(e) => e.preventDefault()} rel="noreferrer">
        {children}
      </a>
    ),
    img: ({ node: _node, src, alt, title }) =>
      typeof src === 'string' && src ? <img src={src} alt={alt ?? ''} title={title} referrerPolicy="no-referrer" /> : <span className="md-img-alt">{alt}</span>,
    table: ({ node: _node, children }) =>
      streaming ? (
        <div className="md-table-plain">
          <table>{children}</table>
        </div>
      ) : (
        <div className="md-table">
          <table>{children}</table>
        </div>
      ),
    pre: ({ node: _node, children }) => <>{children}</>,
    code: ({ node, className, children }) => {
      const language = /(?:^|\s)language-(\w+)/.exec(className ?? '')?.[1];
      const block = node?.position && node.position.start.line !== node.position.end.line;
      const fenced = language !== undefined || block || textOf(children).includes('\n');
      if (!fenced) return <code className="md-inline-code">{children}</code>;
      if (!language) {
        return (
          <pre className="md-pre">
            <code className="md-inline-code">{children}</code>
          </pre>
        );
      }
      const code = textOf(children).replace(/\n$/, '');
      if (streaming) {
        return (
          <pre className="md-pre plain" data-language={language}>
            <code>{code}</code>
          </pre>
        );
      }
      return (
        <div className="md-code" data-language={language}>
          <div className="md-code-head">
            <span>{language.toUpperCase()}</span>
            <CodeCopyButton code={code} />
          </div>
          <pre className="md-code-body">
            <code className={`language-${language}`}>{highlighted(code, language)}</code>
          </pre>
        </div>
      );
    },
  };
}

const STREAMING = componentsFor(true);
const FINAL = componentsFor(false);

export const MarkdownMessage = memo(function MarkdownMessage({ content, streaming }: { content: string; streaming: boolean }) {
  return (
    <div className="md">
      <Markdown remarkPlugins={[remarkGfm]} components={streaming ? STREAMING : FINAL} urlTransform={answerUrl}>
        {content}
      </Markdown>
    </div>
  );
});
