// @vitest-environment happy-dom
// The setup overlay, the backend banner and the onboarding wizard, on fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeEventSource, installFakes, json, SECRET, type Fakes } from '../test/fakes';
import { advance, byText, click, press, render, type Rendered } from '../test/render';

let fakes: Fakes;
let view: Rendered | undefined;
let backendUp: boolean;
let health: Record<string, unknown> | null;

async function mount(name: 'SetupOverlay' | 'BackendBanner' | 'Onboarding') {
  vi.resetModules();
  const { acquireLocalSecret } = await import('../lib/localSecret');
  await acquireLocalSecret(true);
  const mod = await import(`./${name}.tsx`);
  const Component = mod[name];
  view = await render(<Component />);
  return view;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'Date'] });
  sessionStorage.clear();
  localStorage.clear();
  history.replaceState(null, '', '/');
  backendUp = false;
  health = null;
  fakes = installFakes(
    { get_local_secret: () => SECRET, get_setup_status: () => ({ phase: 'preparing', detail: 'Unpacking ZEMBRA…' }) },
    {
      'GET /status': () => (backendUp ? json(200, { status: 'ok' }) : Promise.reject(new TypeError('Failed to fetch'))),
      'GET /api/system/startup-health': () => (health ? json(200, health) : Promise.reject(new TypeError('Failed to fetch'))),
    },
  );
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const overlay = () => view!.container.querySelector('[data-testid="setup-overlay"]');
const banner = () => view!.container.querySelector('[data-testid="backend-banner"]');

describe('setup overlay', () => {
  it('covers the window while the backend is down in a set-up phase, and never returns once it answered', async () => {
    await mount('SetupOverlay');
    await advance(vi, 10);
    expect(overlay()?.textContent).toContain('Setting up ZEMBRA');
    expect(overlay()?.textContent).toContain('Unpacking ZEMBRA…');
    backendUp = true;
    await advance(vi, 2000);
    expect(overlay()).toBe(null);
    backendUp = false;
    await advance(vi, 4000);
    expect(overlay()).toBe(null);
  });

  it('a backend that answers at the first probe never shows it, whatever the phase', async () => {
    backendUp = true;
    await mount('SetupOverlay');
    await advance(vi, 10);
    expect(overlay()).toBe(null);
  });

  it('phases: failed shows the log location; an empty detail keeps the one shown; other phases show nothing', async () => {
    await mount('SetupOverlay');
    await advance(vi, 10);
    await advance(vi, 1);
    FakeEventSource.emit('setup-status', { phase: 'failed', detail: '' });
    await advance(vi, 1);
    expect(overlay()?.textContent).toContain("Setup didn't finish");
    expect(overlay()?.textContent).toContain('Unpacking ZEMBRA…');
    expect(overlay()?.textContent).toContain('Details: ~/.local/share/com.zembra.desktop/logs/backend.log');
    expect(byText(overlay()!, 'button', 'Retry')).toBeDefined();
    FakeEventSource.emit('setup-status', { phase: 'ready', detail: 'Ready' });
    await advance(vi, 1);
    expect(overlay()).toBe(null);
  });
});

describe('backend banner', () => {
  it('a backend down from the start never shows it', async () => {
    await mount('BackendBanner');
    await advance(vi, 20_000);
    expect(banner()).toBe(null);
  });

  it('one that answers once and then stops shows "Reconnecting…" within 5 s; a good check clears it', async () => {
    health = { db: 'ok', aiPath: 'local' };
    await mount('BackendBanner');
    await advance(vi, 1499);
    expect(fakes.requests.length).toBe(0);
    await advance(vi, 1);
    expect(fakes.requests.length).toBe(1);
    health = null;
    await advance(vi, 5000);
    expect(banner()?.textContent).toContain('Reconnecting…');
    health = { db: 'error' };
    await click(banner()!.querySelector('button[title="Retry connection"]')!);
    await advance(vi, 1);
    expect(banner()?.textContent).toContain('Database error');
    health = { db: 'ok' };
    await advance(vi, 5000);
    expect(banner()).toBe(null);
  });
});

describe('onboarding wizard', () => {
  const routes = (mail: unknown[], wa: Record<string, unknown>, ai: string, backup: string) => {
    fakes.routes['GET /api/mail/identities'] = () => json(200, mail);
    fakes.routes['GET /api/whatsapp/status'] = () => json(200, wa);
    fakes.routes['GET /api/auth/google/status'] = () => json(200, { success: true, data: { drive: { connected: false } } });
    fakes.routes['GET /api/system/backup/status'] = () => json(200, { mode: backup, recoveryCheckDue: false });
    health = { db: 'ok', aiPath: ai };
  };
  const wizard = () => view!.container.querySelector('[data-testid="onboarding"]');

  it('mail configured, WhatsApp not available, AI local: marked complete and never opens by itself; the event opens it', async () => {
    routes([{ id: 1 }], { status: 'DISCONNECTED', personalAvailable: false, mode: 'personal' }, 'local', 'undecided');
    await mount('Onboarding');
    await advance(vi, 799);
    expect(fakes.requests.length).toBe(0);
    await advance(vi, 1);
    await advance(vi, 1);
    expect(localStorage.getItem('zembra_onboarding_complete')).toBe('true');
    expect(wizard()).toBe(null);
    const { openOnboardingWizard } = await import('./session');
    sessionStorage.setItem('zembra_onboarding_session_dismissed', 'true');
    openOnboardingWizard();
    await advance(vi, 1);
    expect(sessionStorage.getItem('zembra_onboarding_session_dismissed')).toBe(null);
    expect(wizard()?.textContent).toContain('Welcome to ZEMBRA');
  });

  it('incomplete setup opens it; Escape closes it for the session; steps move with Next and Skip', async () => {
    routes([], { status: 'DISCONNECTED', personalAvailable: false, mode: 'personal' }, 'unavailable', 'undecided');
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(console, 'groupCollapsed').mockImplementation(() => undefined);
    vi.spyOn(console, 'groupEnd').mockImplementation(() => undefined);
    await mount('Onboarding');
    await advance(vi, 802);
    expect(wizard()).not.toBe(null);
    await advance(vi, 50);
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Close onboarding');
    expect(view!.container.querySelector('[role="progressbar"]')!.getAttribute('aria-label')).toBe('Setup step 1 of 7');
    await click(byText(view!.container, 'button', 'Next')!);
    expect(view!.text()).toContain('Connect Your Email');
    expect(view!.text()).toContain('Open Mail Settings');
    await click(byText(view!.container, 'button', 'Skip')!);
    expect(view!.text()).toContain("Linking your own WhatsApp number isn't available");
    await click(byText(view!.container, 'button', 'Back')!);
    expect(view!.text()).toContain('Connect Your Email');
    await press(wizard()!, 'Escape');
    expect(wizard()).toBe(null);
    expect(sessionStorage.getItem('zembra_onboarding_session_dismissed')).toBe('true');
    expect(localStorage.getItem('zembra_onboarding_complete')).toBe(null);
  });

  it('failed probes count as not configured; finishing stores completion', async () => {
    await mount('Onboarding');
    await advance(vi, 802);
    expect(wizard()).not.toBe(null);
    for (let i = 0; i < 6; i += 1) await click(view!.container.querySelector('footer button.primary')!);
    expect(view!.text()).toContain('Index Your Knowledge');
    await click(byText(view!.container, 'button', '⛨ Finish')!);
    expect(wizard()).toBe(null);
    expect(localStorage.getItem('zembra_onboarding_complete')).toBe('true');
  });
});
