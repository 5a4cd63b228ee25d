// The command palette: vault search from the third character, "Ask in Chat" for questions, a quick action.
import { useEffect, useRef, useState } from 'react';

import { loadPage } from './router';
import { asksChat } from './status';

interface Hit {
  filename: string;
  source_path: string;
}

export function Palette() {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<Hit[]>([]);
  const [searching, setSearching] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const latest = useRef('');

  const close = () => {
    setOpen(false);
    setQuery('');
    setResults([]);
    latest.current = '';
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.code === 'Space') {
        e.preventDefault();
        setOpen((was) => {
          if (was) {
            setQuery('');
            setResults([]);
            latest.current = '';
          }
          return !was;
        });
      } else if (e.key === 'Escape') {
        setOpen((was) => {
          if (was) {
            setQuery('');
            setResults([]);
            latest.current = '';
          }
          return false;
        });
      }
    };
    globalThis.addEventListener('keydown', onKey);
    return () => globalThis.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (!open) return undefined;
    const timer = setTimeout(() => field.current?.focus(), 100);
    return () => clearTimeout(timer);
  }, [open]);

  const change = (text: string) => {
    setQuery(text);
    latest.current = text;
    if (text.length <= 2) {
      setResults([]);
      return;
    }
    setSearching(true);
    import('../lib/bridge')
      .then(({ invoke }) => invoke<{ hits: Hit[] }>('vault_search', { query: text }))
      .then(
        (answer) => {
          // An answer for an older query is dropped.
          if (latest.current === text) setResults(Array.isArray(answer?.hits) ? answer.hits : []);
        },
        (e) => console.error('Vault search failed:', e),
      )
      .finally(() => setSearching(false));
  };

  if (!open) return null;
  const choose = (href: string) => {
    close();
    loadPage(href);
  };
  return (
    <>
      <div className="palette-backdrop" data-testid="palette-backdrop" onClick={close} />
      <div className="palette" role="dialog" aria-label="Command palette" data-testid="palette">
        <div className="palette-field">
          <input
            ref={field}
            value={query}
            placeholder="Search or ask anything..."
            onChange={(e) => change(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && asksChat(query)) choose(`/chat?q=${encodeURIComponent(query)}`);
            }}
          />
          <kbd>ESC</kbd> <span className="muted">to close</span>
        </div>
        <div className="palette-body">
          {results.length > 0 ? (
            <>
              <h3>Vault Matches</h3>
              <ul>
                {results.map((hit, i) => (
                  <li key={`${hit.source_path}-${i}`}>
                    <button onClick={() => choose(`/vault?file=${encodeURIComponent(hit.source_path)}`)}>
                      <span>{hit.filename}</span> <span className="muted">Vault</span>
                    </button>
                  </li>
                ))}
              </ul>
            </>
          ) : query.length > 2 ? (
            <p className="muted">{searching ? 'Searching...' : 'No matches found.'}</p>
          ) : (
            <>
              <h3>Assistant Ready</h3>
              <p className="muted">Search files or draft emails.</p>
              <button className="quick" onClick={() => choose('/mail?compose=new')}>
                New Email <kbd>N</kbd>
              </button>
            </>
          )}
        </div>
        <footer className="palette-footer">
          <span>
            <kbd>Ctrl</kbd> + <kbd>Space</kbd> to open
          </span>
          <span>
            <kbd>Enter</kbd> Ask in Chat
          </span>
        </footer>
      </div>
    </>
  );
}
