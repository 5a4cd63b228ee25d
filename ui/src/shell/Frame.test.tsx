// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeEventSource, installFakes, json, SECRET, type Fakes } from '../test/fakes';
import { byText, click, press, render, settle, typeInto, until, type Rendered } from '../test/render';

let fakes: Fakes;
let view: Rendered | undefined;

async function mountFrame(path = '/') {
  history.replaceState(null, '', path);
  vi.resetModules();
  const { acquireLocalSecret } = await import('../lib/localSecret');
  await acquireLocalSecret(true);
  const { Frame } = await import('./Frame');
  view = await render(<Frame />);
  await settle(5);
  return view;
}

const main = () => view!.container.querySelector('[data-testid="main-area"]')!.textContent;

beforeEach(() => {
  sessionStorage.clear();
  localStorage.clear();
  localStorage.setItem('zembra_onboarding_complete', 'true');
  fakes = installFakes(
    { get_local_secret: () => SECRET, 'plugin:app|version': () => '0.1.8', get_setup_status: () => ({ phase: 'ready', detail: '' }) },
    {
      'GET /status': () => json(200, { status: 'ok' }),
      'GET /api/system/startup-health': () => json(200, { db: 'ok', aiPath: 'local', hasApiKey: false, llamaServerRunning: true }),
    },
  );
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('routes and shortcuts', () => {
  // Every route has its page now: the last one to get its page shows it inside the frame.
  it.each([
    ['/mail', 'Mail Tools'],
  ])('%s shows its page inside the frame', async (path, marker) => {
    await mountFrame(path);
    await until(() => main().toLowerCase().includes(marker.toLowerCase()), 'the page');
    expect(main()).not.toContain('Not available in this version yet.');
    const current = view!.container.querySelectorAll('[aria-current="page"]');
    expect(current.length).toBe(1);
    expect(current[0].getAttribute('href')).toBe(path);
  });

  it('an unknown path shows 404 inside the frame', async () => {
    await mountFrame('/no/such/page');
    expect(main()).toBe('404This page could not be found.');
    expect(view!.container.querySelector('nav[aria-label="User Console Navigation"]')).not.toBe(null);
  });

  it.each([
    [{ key: '3', ctrlKey: true }, '/mail'],
    [{ key: '9', ctrlKey: true }, '/settings'],
    [{ key: '#', code: 'Digit3', ctrlKey: true, shiftKey: true }, '/'],
    [{ key: '0', ctrlKey: true }, '/'],
  ])('key %o leads to %s', async (key, path) => {
    await mountFrame('/');
    await press(window, key.key, key);
    expect(location.pathname).toBe(path);
  });

  it('an in-app link replaces only the main area', async () => {
    await mountFrame('/');
    const pill = view!.container.querySelector('[data-testid="ai-pill"]');
    await click(view!.container.querySelector('a[href="/contacts"]')!);
    expect(location.pathname).toBe('/contacts');
    await until(() => main().includes('All Contacts'), 'the contacts page');
    expect(view!.container.querySelector('[data-testid="ai-pill"]')).toBe(pill);
  });

  it('the Google Workspace entry is never current', async () => {
    await mountFrame('/settings');
    expect(view!.container.querySelector('a[href="/settings?tab=integrations"]')!.getAttribute('aria-current')).toBe(null);
    expect(view!.container.querySelector('a[href="/settings"]')!.getAttribute('aria-current')).toBe('page');
  });
});

describe('command palette', () => {
  it('searches from the third character, drops answers of older queries, closes on Escape', async () => {
    let release: ((v: unknown) => void) | undefined;
    fakes.commands.vault_search = ({ query }) =>
      query === 'inv' ? new Promise((ok) => (release = ok)) : { hits: [{ filename: 'invoice-7.pdf', source_path: '/docs/invoice 7.pdf' }], keyword_only: false };
    await mountFrame('/');
    await click(view!.container.querySelector('button[aria-label="Open search (Ctrl+Space)"]')!);
    const field = () => view!.container.querySelector<HTMLInputElement>('.palette input')!;
    expect(field().placeholder).toBe('Search or ask anything...');
    await typeInto(field(), 'in');
    expect(fakes.calls.filter((c) => c.command === 'vault_search')).toEqual([]);
    expect(view!.text()).toContain('Assistant Ready');
    await typeInto(field(), 'inv');
    await settle(5);
    expect(view!.text()).toContain('Searching...');
    await typeInto(field(), 'invo');
    await until(() => view!.text().includes('Vault Matches'), 'the results');
    release!({ hits: [{ filename: 'old.pdf', source_path: '/old.pdf' }], keyword_only: false });
    await settle(5);
    expect(view!.text()).toContain('invoice-7.pdf');
    expect(view!.text()).not.toContain('old.pdf');
    expect(fakes.calls.filter((c) => c.command === 'vault_search').map((c) => c.args)).toEqual([{ query: 'inv' }, { query: 'invo' }]);
    await press(window, 'Escape');
    expect(view!.container.querySelector('.palette')).toBe(null);
    await press(window, ' ', { code: 'Space', ctrlKey: true });
    expect(field().value).toBe('');
  });

  it('a failed search keeps the results and is only logged', async () => {
    fakes.commands.vault_search = () => {
      throw 'NOT_IMPLEMENTED: vault_search';
    };
    await mountFrame('/');
    await press(window, ' ', { code: 'Space', ctrlKey: true });
    await typeInto(view!.container.querySelector<HTMLInputElement>('.palette input')!, 'abc');
    await until(() => view!.text().includes('No matches found.'), 'the failed search');
    expect(console.error).toHaveBeenCalledWith('Vault search failed:', 'NOT_IMPLEMENTED: vault_search');
  });
});

describe('status block', () => {
  it('the account block, version row included, is hidden while account_status fails', async () => {
    await mountFrame('/');
    expect(view!.container.querySelector('.account')).toBe(null);
    expect(view!.text()).toContain('ZEMBRA is running');
  });

  it('signed in: the e-mail, the role as shown, and the version row', async () => {
    fakes.commands.account_status = () => ({
      signedIn: true,
      sessionExpired: false,
      account: { email: 'ada@example.org', organization: { name: 'Acme' }, role: 'ADMIN' },
      accountFresh: false,
    });
    fakes.commands.check_update = () => ({ available: true });
    await mountFrame('/');
    await until(() => view!.container.querySelector('.account-button') !== null, 'the account');
    await click(view!.container.querySelector('.account-button')!);
    await settle(5);
    expect(view!.text()).toContain('Acme · Admin');
    expect(view!.text()).toContain('Offline — showing the last known details.');
    expect(view!.container.querySelector('[data-testid="version-row"]')!.textContent).toContain('ZEMBRA 0.1.8');
    await click(byText(view!.container, 'button', 'Check for updates')!);
    await until(() => byText(view!.container, 'button', 'Install update') !== undefined, 'the offer');
    await click(byText(view!.container, 'button', 'Sign out')!);
    expect(view!.text()).toContain('Sign out of ada@example.org?');
  });

  it('AI pill: the health path, then download progress from the event', async () => {
    await mountFrame('/');
    await until(() => view!.text().includes('AI: Local'), 'the health');
    expect(view!.container.querySelector('[data-testid="ai-pill"]')!.getAttribute('aria-label')).toBe('AI: Local — llama-server active');
    await until(() => FakeEventSource.instances.length > 0, 'the event stream');
    await settle(5);
    FakeEventSource.emit('model-download-progress', { completed: 50, total: 100, done: false, status: '' });
    await settle(1);
    expect(view!.text()).toContain('AI: Downloading 50%');
    // The health request carried the secret.
    expect(fakes.requests.find((r) => r.url.endsWith('/startup-health'))!.headers.get('x-zembra-local')).toBe(SECRET);
  });

  it('AI pill: an unreachable backend reads Unavailable with "Backend unreachable"', async () => {
    fakes.routes['GET /api/system/startup-health'] = () => json(503, {});
    await mountFrame('/');
    await until(() => view!.text().includes('AI: Unavailable'), 'the health');
    expect(view!.container.querySelector('[data-testid="ai-pill"]')!.getAttribute('title')).toBe('Backend unreachable');
  });
});
