// The frame every route shares: drag strip, window pill, sidebar (navigation, search, status block), the
// main area with the route's page, the palette and the start-up layers.
import { Suspense, useEffect, type MouseEvent as ReactMouseEvent } from 'react';

import { DRAG_ATTRIBUTE } from '../lib/window';
import { AccountMenu } from './AccountMenu';
import { AiPill } from './AiPill';
import { BackendBanner } from './BackendBanner';
import { Onboarding } from './Onboarding';
import { Palette } from './Palette';
import { NotFound, Placeholder } from './pages';
import { navigate, onAppLinkClick, useLocation } from './router';
import { findRoute } from './routes';
import { SetupOverlay } from './SetupOverlay';
import { shortcutRoute } from './status';
import { SyncChip } from './SyncChip';
import { WindowControls } from './WindowControls';
import { Glyphs, Icon } from '../components/Icon';

interface NavEntry {
  label: string;
  href: string;
  icon: string;
  key?: string;
  never?: boolean; // never marked current
}

export const MAIN_NAV: NavEntry[] = [
  { label: 'Dashboard', href: '/', icon: '▦', key: '1' },
  { label: 'Chat', href: '/chat', icon: '🤖', key: '2' },
  { label: 'Mail', href: '/mail', icon: '✉', key: '3' },
  { label: 'Calendar', href: '/calendar', icon: '📅', key: '4' },
  { label: 'WhatsApp', href: '/whatsapp', icon: '☏', key: '5' },
  { label: 'Contacts', href: '/contacts', icon: '👥', key: '6' },
  { label: 'Vault', href: '/vault', icon: '🗂', key: '7' },
  { label: 'Health', href: '/health', icon: '〰', key: '8' },
];

export const ADDONS_NAV: NavEntry[] = [
  { label: 'Accounting', href: '/accounting', icon: '📖' },
  { label: 'Secretary', href: '/secretary', icon: '📄' },
  { label: 'Social Media', href: '/social', icon: '📡' },
  { label: 'NAS', href: '/nas', icon: '🖴' },
  { label: 'Google Workspace', href: '/settings?tab=integrations', icon: '🌐', never: true },
];

const drag = { [DRAG_ATTRIBUTE]: '' };

function NavLink({ entry, path }: { entry: NavEntry; path: string }) {
  const current = !entry.never && path === entry.href;
  return (
    <a
      href={entry.href}
      className={current ? 'nav-link current' : 'nav-link'}
      aria-current={current ? 'page' : undefined}
      onClick={onAppLinkClick(entry.href)}
    >
      <span className="icon" aria-hidden="true"><Glyphs text={entry.icon} /></span>
      <span className="label">{entry.label}</span>
      {entry.key ? <kbd className="key-hint">{entry.key}</kbd> : null}
    </a>
  );
}

export function MainArea({ path }: { path: string }) {
  const route = findRoute(path);
  if (!route) return <NotFound />;
  if (!route.page) return <Placeholder title={route.title} />;
  const Page = route.page;
  return (
    <Suspense fallback={<div className="page-loading" />}>
      <Page />
    </Suspense>
  );
}

export function Frame() {
  const { path } = useLocation();

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const route = shortcutRoute(e);
      if (!route) return;
      e.preventDefault();
      navigate(route);
    };
    globalThis.addEventListener('keydown', onKey);
    return () => globalThis.removeEventListener('keydown', onKey);
  }, []);

  const openSearch = (e: ReactMouseEvent) => {
    e.preventDefault();
    globalThis.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', ctrlKey: true }));
  };

  return (
    <div className="frame">
      <div className="drag-strip" {...drag} />
      <WindowControls />
      <aside className="sidebar" {...drag}>
        <div className="brand">
          <img src="/zembra-logo.png" alt="" width={28} height={28} />
          <span>ZEMBRA</span>
        </div>
        <nav aria-label="User Console Navigation">
          {MAIN_NAV.map((entry) => (
            <NavLink key={entry.href} entry={entry} path={path} />
          ))}
          <h4>Add-ons</h4>
          {ADDONS_NAV.map((entry) => (
            <NavLink key={entry.href} entry={entry} path={path} />
          ))}
          <button className="nav-link search" aria-label="Open search (Ctrl+Space)" onClick={openSearch}>
            <span className="icon" aria-hidden="true"><Icon ch="⌕" /></span>
            <span className="label">Search</span>
            <kbd>Ctrl Space</kbd>
          </button>
          <NavLink entry={{ label: 'Settings', href: '/settings', icon: '⚙', key: '9' }} path={path} />
        </nav>
        <div className="status-block">
          <AccountMenu />
          <AiPill />
          <SyncChip />
          <div className="running">
            <span className="dot" aria-hidden="true" /> ZEMBRA is running
          </div>
        </div>
      </aside>
      <main className="main-area" data-testid="main-area">
        <MainArea path={path} />
      </main>
      <Palette />
      <BackendBanner />
      <SetupOverlay />
      <Onboarding />
    </div>
  );
}
