// In-app navigation: the address changes and the frame swaps only its main area. Loading an address as a
// new page (loadPage) restarts the whole UI, lock gate included.
import { useEffect, useState } from 'react';

const NAVIGATED = 'zembra-navigated';

export interface Location {
  path: string;
  search: string;
}

function current(): Location {
  const path = globalThis.location?.pathname || '/';
  return { path: path === '/index.html' ? '/' : path.replace(/\.html$/, '').replace(/(.)\/+$/, '$1'), search: globalThis.location?.search ?? '' };
}

/** Moves to `href` inside the app (same document). */
export function navigate(href: string): void {
  if (`${location.pathname}${location.search}${location.hash}` !== href) history.pushState(null, '', href);
  globalThis.dispatchEvent(new Event(NAVIGATED));
}

/** Loads `href` as a new page. */
export function loadPage(href: string): void {
  location.assign(href);
}

/** The current path and query; follows in-app navigation and the browser's back and forward. */
export function useLocation(): Location {
  const [loc, setLoc] = useState(current);
  useEffect(() => {
    const update = () => setLoc(current());
    globalThis.addEventListener(NAVIGATED, update);
    globalThis.addEventListener('popstate', update);
    return () => {
      globalThis.removeEventListener(NAVIGATED, update);
      globalThis.removeEventListener('popstate', update);
    };
  }, []);
  return loc;
}

/** A link that navigates inside the app (a modified click keeps the browser's own behaviour). */
export function onAppLinkClick(href: string) {
  return (e: { button: number; metaKey: boolean; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; preventDefault(): void }) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(href);
  };
}
