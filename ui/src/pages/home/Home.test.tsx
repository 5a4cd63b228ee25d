// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, json, SECRET, type Fakes } from '../../test/fakes';
import { render, settle, until, type Rendered } from '../../test/render';
import { ageLabel, counted, greeting, mailEntries, sortActivity, storageTone, summary, setupProgress, type HomeState } from './rules';

const base: HomeState = {
  loading: false,
  mailLinked: false,
  whatsapp: 'DISCONNECTED',
  whatsappAvailable: true,
  chatCount: 0,
  docCount: 0,
  vaultReady: false,
  storagePercent: 0,
  storageUsedMb: 0,
  activity: [],
};

describe('home rules', () => {
  it.each([
    [0, 'Good Morning'],
    [11, 'Good Morning'],
    [12, 'Good Afternoon'],
    [17, 'Good Afternoon'],
    [18, 'Good Evening'],
  ])('hour %d greets %s', (hour, text) => expect(greeting(hour)).toBe(text));

  it.each([
    [96, 'red'],
    [81, 'amber'],
    [80, 'blue'],
    [95, 'amber'],
  ])('storage at %d %% is %s', (p, tone) => expect(storageTone(p)).toBe(tone));

  it.each([
    [1, 'active chat', '1 active chat'],
    [2, 'active chat', '2 active chats'],
    [0, 'doc', '0 docs'],
    [1, 'doc', '1 doc'],
  ])('%d %s reads %s', (n, noun, text) => expect(counted(n, noun)).toBe(text));

  const now = Date.UTC(2026, 5, 1, 12, 0, 0);
  it.each([
    [now - 30_000, 'just now'],
    [now - 59 * 60_000, '59m ago'],
    [now - 60 * 60_000, '1h ago'],
    [now - 25 * 3600_000, '1d ago'],
    ['not a date', ''],
    [undefined, ''],
  ])('received %s reads %j', (t, label) => expect(ageLabel(typeof t === 'number' ? new Date(t).toISOString() : t, now)).toBe(label));

  it('a mailbox of 40 gives at most 3 entries; unreadable times sort last', () => {
    const inbox = Array.from({ length: 40 }, (_, i) => ({ subject: i === 1 ? '' : `m${i}`, senderEmail: 'a@b.c', receivedAt: i === 0 ? 'bad' : new Date(now - i * 60_000).toISOString() }));
    const entries = mailEntries(inbox, now);
    expect(entries.length).toBe(3);
    expect(entries[1].title).toBe('(No subject)');
    expect(entries[0].description).toBe('From a@b.c');
    expect(sortActivity(entries).map((e) => e.title)).toEqual(['(No subject)', 'm2', 'm0']);
    expect(summary({ ...base, mailLinked: true, activity: entries })).toBe('ZEMBRA has 3 emails in inbox, all on this computer.');
  });

  it('summaries and progress', () => {
    expect(summary(base)).toBe('ZEMBRA is running on this computer. Connect your accounts to start receiving briefings.');
    expect(summary({ ...base, whatsapp: 'CONNECTED', chatCount: 1, docCount: 1 })).toBe(
      'ZEMBRA has 1 WhatsApp chat active, 1 vault document indexed, all on this computer.',
    );
    expect(setupProgress(base)).toEqual({ done: 0, total: 3 });
    expect(setupProgress({ ...base, whatsappAvailable: false, vaultReady: true })).toEqual({ done: 1, total: 2 });
  });
});

let fakes: Fakes;
let view: Rendered | undefined;
let backupMode: string;

async function mountHome() {
  history.replaceState(null, '', '/');
  vi.resetModules();
  const { acquireLocalSecret } = await import('../../lib/localSecret');
  await acquireLocalSecret(true);
  const { default: HomePage } = await import('./HomePage');
  view = await render(<HomePage />);
  await until(() => view!.container.querySelector('[data-testid="storage"] strong')?.textContent !== '—', 'the load');
  return view;
}

describe('home page', () => {
  beforeEach(() => {
    backupMode = 'undecided';
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    vi.spyOn(console, 'groupCollapsed').mockImplementation(() => undefined);
    vi.spyOn(console, 'groupEnd').mockImplementation(() => undefined);
    fakes = installFakes(
      { get_local_secret: () => SECRET, vault_get_stats: () => ({ total_documents: 1 }), vault_list_folders: () => [{ path: '/docs' }] },
      {
        'GET /api/mail/identities': () => json(200, []),
        'GET /api/whatsapp/status': () => json(200, { status: 'DISCONNECTED', personalAvailable: false, mode: 'personal' }),
        'GET /api/system/storage': () => json(200, { percent: 81, usedMb: 1234 }),
        'GET /api/system/backup/status': () => json(200, { mode: backupMode, recoveryCheckDue: false }),
      },
    );
  });
  afterEach(() => {
    view?.unmount();
    view = undefined;
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const text = () => view!.text();
  const conn = (label: string) => view!.container.querySelector(`[data-testid="conn-${label}"] .status-text`)!.textContent;

  it('against a backend with no accounts: the truthful not-linked state, the vault entry, storage and the reminder', async () => {
    await mountHome();
    expect(conn('WhatsApp')).toBe('Not available');
    expect(view!.container.querySelector('[data-testid="conn-WhatsApp"]')!.getAttribute('role')).toBe(null);
    expect(conn('Mail')).toBe('Not Linked');
    expect(conn('Vault')).toBe('Ready');
    expect(text()).toContain('1 service left to connect.');
    expect(view!.container.querySelector('[data-testid="activity"]')!.textContent).toContain('1 document indexed and searchable');
    expect(view!.container.querySelector('[data-testid="storage"] strong')!.textContent).toBe('1234 MB');
    expect(view!.container.querySelector('[data-testid="storage"] strong')!.className).toBe('storage-amber');
    expect(fakes.requests.some((r) => r.url.includes('/api/mail/inbox') || r.url.includes('/api/whatsapp/chats'))).toBe(false);
    expect(view!.container.querySelector('[data-testid="backup-reminder"]')!.textContent).toContain("ZEMBRA isn't backing up your data yet.");
    backupMode = 'encrypted';
    window.dispatchEvent(new Event('zembra-backup-changed'));
    await until(() => view!.container.querySelector('[data-testid="backup-reminder"]') === null, 'the reminder to go');
  });

  it('nothing set up: Getting Started with three rows; a failed WhatsApp status reads Not Linked, not Checking…', async () => {
    fakes.commands.vault_get_stats = () => ({ total_documents: 0 });
    fakes.commands.vault_list_folders = () => [];
    fakes.routes['GET /api/whatsapp/status'] = () => json(500, {});
    fakes.routes['GET /api/system/storage'] = () => json(500, {});
    await mountHome();
    expect(text()).toContain("Let's get you set up.");
    expect(text()).toContain('3 services left to connect.');
    expect(view!.container.querySelectorAll('[data-testid="getting-started"] button').length).toBe(4);
    expect(conn('WhatsApp')).toBe('Not Linked');
    expect(view!.container.querySelector('[data-testid="storage"] strong')!.textContent).toBe('0 MB');
    expect((view!.container.querySelector('[data-testid="storage"] .progress > div') as HTMLElement).style.width).toBe('1%');
    expect(view!.container.querySelector('[data-testid="summary"]')!.textContent).toBe(
      'ZEMBRA is running on this computer. Connect your accounts to start receiving briefings.',
    );
  });

  it('a failed vault command leaves the vault not ready', async () => {
    fakes.commands.vault_get_stats = () => {
      throw 'NOT_IMPLEMENTED: vault_get_stats';
    };
    await mountHome();
    expect(conn('Vault')).toBe('Not Linked');
    await settle(1);
  });
});
