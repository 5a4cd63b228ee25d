// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, json, SECRET, type Fakes } from '../../test/fakes';
import { advance, byText, click, render, settle, typeInto, until, type Rendered } from '../../test/render';
import { syncingLine } from './IntegrationsSettings';
import { discoverable } from './MailSettings';
import { teamFailure } from './TeamSettings';

let fakes: Fakes;
let view: Rendered | undefined;

async function mountSettings(search: string) {
  history.replaceState(null, '', `/settings${search}`);
  vi.resetModules();
  const { acquireLocalSecret } = await import('../../lib/localSecret');
  await acquireLocalSecret(true);
  const { default: SettingsPage } = await import('./SettingsPage');
  view = await render(<SettingsPage />);
  await settle(5);
  return view;
}

const text = () => view!.text();
const button = (label: string) => byText(view!.container, 'button', label) as HTMLButtonElement;
const input = (hint: string) => view!.container.querySelector<HTMLInputElement>(`input[placeholder="${hint}"]`)!;
const labelled = (label: string) => [...view!.container.querySelectorAll('label')].find((l) => l.textContent?.startsWith(label))!.querySelector('input')!;
const bodies = (method: string, path: string) =>
  fakes.fetch.mock.calls
    .filter(([u, init]) => new URL(String(u), location.href).pathname === path && ((init as RequestInit | undefined)?.method ?? 'GET') === method)
    .map(([, init]) => JSON.parse(String((init as RequestInit).body ?? 'null')));
const gets = (path: string) => fakes.requests.filter((r) => r.method === 'GET' && new URL(r.url).pathname === path).map((r) => new URL(r.url).searchParams);

let status: Record<string, unknown>;

beforeEach(() => {
  status = { contacts: { connected: false, syncMode: 'NONE' }, drive: { connected: false }, calendar: { connected: false }, mail: { connected: false, updatedAt: null } };
  fakes = installFakes(
    { get_local_secret: () => SECRET },
    {
      'GET /api/profile': () => json(200, { name: 'Ana', businessName: '', address: '', description: '', extra: 7 }),
      'GET /api/mail/identities': () => json(200, []),
      'GET /api/mail/settings': () => json(200, {}),
      'GET /api/auth/google/status': () => json(200, { success: true, data: status }),
    },
  );
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('account rules', () => {
  it.each([
    ['a@abcd', true], ['a@abc', false], ['abcd', false], ['a@b@cd', true],
  ])('%s starts a discovery: %s', (email, yes) => expect(discoverable(email)).toBe(yes));

  it.each([
    ['AUTH_REQUIRED: Sign in to your ZEMBRA account first.', 'sign-in'],
    ['AUTH_EXPIRED: Your ZEMBRA session ended.', 'sign-in'],
    ['token refused', 'sign-in'],
    ['NETWORK: the service did not answer', 'error'],
  ] as const)('a member-list failure "%s" gives %s', (t, want) => expect(teamFailure(t)).toBe(want));

  it.each([
    [{ id: 'root', name: 'My Drive' }, 'Syncing: My Drive'],
    [{ id: 'f1', name: 'Clients' }, 'Syncing: Clients and the folders inside it'],
    [null, 'Syncing: …'],
  ])('the Drive line for %j', (folder, line) => expect(syncingLine(folder)).toBe(line));
});

describe('profile', () => {
  it('saves the record as loaded with the edits; a refusal shows the server error', async () => {
    fakes.routes['POST /api/profile'] = () => json(200, {});
    await mountSettings('?tab=profile');
    await typeInto(view!.container.querySelector<HTMLInputElement>('label.settings-field input')!, 'Ana Lima');
    await click(button('Save Profile'));
    await settle();
    expect(bodies('POST', '/api/profile')).toEqual([{ name: 'Ana Lima', businessName: '', address: '', description: '', extra: 7 }]);
    expect(text()).toContain('Profile Saved');
    fakes.routes['POST /api/profile'] = () => json(500, {});
    await click(button('Profile Saved'));
    await settle();
    expect(text()).toContain('Server error 500');
    fakes.routes['POST /api/profile'] = () => json(400, { error: 'name must be at most 200 characters.' });
    await click(button('Profile Saved'));
    await settle();
    expect(text()).toContain('name must be at most 200 characters.');
  });

  it('an unreachable backend shows the load error with Retry', async () => {
    fakes.routes['GET /api/profile'] = () => json(500, {});
    await mountSettings('?tab=profile');
    expect(text()).toContain('Could not load profile. Backend may be unreachable.');
  });
});

describe('team', () => {
  it.each([
    ['a list', () => ({ status: 200, body: [{ id: '1', displayName: 'Ana', email: 'ana@x.test', role: 'OWNER' }, { id: '2', email: 'bo@x.test', role: 'MEMBER' }] }), ['Ana', 'ana@x.test', 'bo@x.test', 'OWNER']],
    ['403', () => ({ status: 403, body: null }), ['Your team is managed by its owner or an admin.']],
    ['401', () => ({ status: 401, body: null }), ['Sign in from the account menu to see your team.']],
    ['an AUTH_ failure', () => { throw new Error('AUTH_EXPIRED: Your sign-in has expired.'); }, ['Sign in from the account menu to see your team.']],
    ['another failure', () => { throw new Error('NETWORK: down'); }, ['could not be loaded', 'Retry']],
  ])('%s', async (_, reply, texts) => {
    fakes.commands.cloud_request = reply;
    await mountSettings('?tab=team');
    await until(() => !text().includes('Loading team…'), 'the team');
    for (const t of texts) expect(text()).toContain(t);
    expect(fakes.calls.find((c) => c.command === 'cloud_request')!.args).toEqual({ method: 'GET', path: '/team/members', body: null });
  });
});

describe('mail accounts', () => {
  it('discovers 500 ms after the last key for 4 characters after "@", not for 3; keeps a typed username', async () => {
    fakes.routes['GET /api/mail/discover'] = () => json(200, { imapHost: 'imap.gmail.com', imapPort: 993, smtpHost: 'smtp.gmail.com', smtpPort: 465, discovered: true });
    await mountSettings('?tab=mail');
    await click(button('Add Account'));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await typeInto(input('you@example.com'), 'me@abc');
    await advance(vi, 600);
    expect(gets('/api/mail/discover')).toEqual([]);
    await typeInto(input('Username or email'), 'custom-user');
    await typeInto(input('you@example.com'), 'me@gmai');
    await advance(vi, 400);
    await typeInto(input('you@example.com'), 'me@gmail.com');
    await advance(vi, 400);
    expect(gets('/api/mail/discover')).toEqual([]);
    await advance(vi, 150);
    expect(gets('/api/mail/discover').map((q) => q.get('email'))).toEqual(['me@gmail.com']);
    await advance(vi, 0);
    expect(input('imap.example.com').value).toBe('imap.gmail.com');
    expect(input('Username or email').value).toBe('custom-user');
    expect(text()).toContain('Settings auto-detected for gmail.com');
  });

  it('a discovery answering after the servers were typed leaves them as typed', async () => {
    fakes.routes['GET /api/mail/discover'] = () => json(200, { imapHost: 'imap.gmail.com', imapPort: 993, smtpHost: 'smtp.gmail.com', smtpPort: 465, discovered: true });
    await mountSettings('?tab=mail');
    await click(button('Add Account'));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await typeInto(input('you@example.com'), 'me@gmail.com');
    await typeInto(input('imap.example.com'), '127.0.0.1');
    await typeInto(labelled('IMAP Port'), '1143');
    await advance(vi, 600);
    await advance(vi, 0);
    expect(gets('/api/mail/discover')).toHaveLength(1);
    expect(input('imap.example.com').value).toBe('127.0.0.1');
    expect(labelled('IMAP Port').value).toBe('1143');
    expect(input('smtp.example.com').value).toBe('smtp.gmail.com');
    // A new address discovers again for every server field.
    await typeInto(input('you@example.com'), 'me@outlook.com');
    await advance(vi, 600);
    await advance(vi, 0);
    expect(input('imap.example.com').value).toBe('imap.gmail.com');
  });

  it.each([
    { field: 'smtp.example.com', typed: '127.0.0.1' },
    { field: 'Username or email', typed: 'bob' },
  ])('a discovery answering while the user is in a field it fills ($field) leaves that field alone', async ({ field, typed }) => {
    fakes.routes['GET /api/mail/discover'] = () => json(200, { imapHost: 'imap.gmail.com', imapPort: 993, smtpHost: 'smtp.gmail.com', smtpPort: 465, discovered: true });
    await mountSettings('?tab=mail');
    await click(button('Add Account'));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await typeInto(input('you@example.com'), 'me@gmail.com');
    input(field).focus();
    await advance(vi, 600);
    await advance(vi, 0);
    expect(gets('/api/mail/discover')).toHaveLength(1);
    expect(input(field).value).toBe('');
    expect(input('imap.example.com').value).toBe('imap.gmail.com');
    await typeInto(input(field), typed);
    expect(input(field).value).toBe(typed);
  });

  it('after an add the IMAP port keeps its value and SMTP returns to 465', async () => {
    fakes.routes['POST /api/mail/identities'] = () => json(201, {});
    await mountSettings('?tab=mail');
    await click(button('Add Account'));
    await typeInto(input('you@example.com'), 'me@x.test');
    await typeInto(input('imap.example.com'), 'imap.x.test');
    await typeInto(labelled('IMAP Port'), '143');
    await typeInto(labelled('Password'), 'pw');
    await typeInto(labelled('SMTP Port'), '587');
    await click(button('Verify & Add'));
    await settle();
    expect(bodies('POST', '/api/mail/identities')[0]).toMatchObject({ emailAddress: 'me@x.test', imapPort: 143, smtpPort: 587, imapPassword: 'pw' });
    expect(text()).toContain('Account connected and credentials verified successfully.');
    await click(button('Add Account'));
    expect(labelled('IMAP Port').value).toBe('143');
    expect(labelled('SMTP Port').value).toBe('465');
    expect(input('you@example.com').value).toBe('');
  });

  it('a Gmail wait whose status keeps the old updatedAt goes on until it changes', async () => {
    status.mail = { connected: true, updatedAt: 100 };
    fakes.routes['GET /api/auth/google'] = () => json(200, { success: true, url: 'https://accounts.test/x' });
    fakes.commands['plugin:shell|open'] = () => null;
    fakes.routes['POST /api/mail/identities/google'] = () => json(201, {});
    await mountSettings('?tab=mail');
    await click(button('Add Account'));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await click(button('Gmail: Sign in with Google'));
    for (let i = 0; i < 5; i += 1) await advance(vi, 2000);
    expect(bodies('POST', '/api/mail/identities/google')).toEqual([]);
    expect(text()).toContain('Waiting for Google…');
    status.mail = { connected: true, updatedAt: 200 };
    await advance(vi, 2000);
    await advance(vi, 0);
    expect(fakes.requests.filter((r) => r.method === 'POST' && r.url.endsWith('/api/mail/identities/google')).length).toBe(1);
  });
});

describe('integrations', () => {
  it('"connected=drive" shows its notice and leaves "/settings?tab=integrations"', async () => {
    await mountSettings('?tab=integrations&connected=drive');
    expect(text()).toContain('Google drive connected successfully.');
    expect(`${location.pathname}${location.search}`).toBe('/settings?tab=integrations');
  });

  it('disconnect needs two clicks; Cancel leaves it connected', async () => {
    status.drive = { connected: true, accountEmail: 'ana@gmail.test' };
    fakes.routes['DELETE /api/auth/google'] = () => json(200, { success: true });
    await mountSettings('?tab=integrations');
    await until(() => text().includes('ana@gmail.test'), 'the status');
    const disconnect = () => view!.container.querySelector<HTMLButtonElement>('button[aria-label="Disconnect Google Google Drive"]')!;
    await click(disconnect());
    expect(text()).toContain('Disconnect?');
    await click(button('Cancel'));
    expect(fakes.requests.filter((r) => r.method === 'DELETE')).toEqual([]);
    await click(disconnect());
    await click(button('Confirm'));
    await settle();
    expect(fakes.requests.filter((r) => r.method === 'DELETE').map((r) => new URL(r.url).searchParams.get('purpose'))).toEqual(['drive']);
    expect(text()).toContain('Google Google Drive disconnected.');
  });

  it.each([
    ['the answer\'s error', json(503, { error: 'Google sign-in is not available in this build of ZEMBRA (no Google OAuth client is configured).' }), 'no Google OAuth client is configured'],
    ['the fallback', json(200, {}), 'Google sign-in is not available.'],
  ])('Connect without a url shows %s in red, kept until dismissed', async (_, answer, shown) => {
    fakes.routes['GET /api/auth/google'] = () => answer.clone();
    await mountSettings('?tab=integrations');
    await until(() => text().includes('Not connected'), 'the status');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await click(view!.container.querySelectorAll<HTMLButtonElement>('.integration-card button')[0]);
    await advance(vi, 10);
    expect(view!.container.querySelector('.settings-notice.red')!.textContent).toContain(shown);
    await advance(vi, 30_000);
    expect(view!.container.querySelector('.settings-notice.red')!.textContent).toContain(shown);
    await click(view!.container.querySelector<HTMLButtonElement>('.settings-notice.red button[aria-label="Dismiss"]')!);
    expect(view!.container.querySelector('.settings-notice')).toBe(null);
  });

  it('a success notice goes by itself after 4 s', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    history.replaceState(null, '', '/settings?tab=integrations&connected=drive');
    vi.resetModules();
    const { acquireLocalSecret } = await import('../../lib/localSecret');
    await acquireLocalSecret(true);
    const { default: SettingsPage } = await import('./SettingsPage');
    view = await render(<SettingsPage />);
    await advance(vi, 100);
    expect(text()).toContain('Google drive connected successfully.');
    await advance(vi, 4_000);
    expect(text()).not.toContain('Google drive connected successfully.');
  });

  it('the Drive panel: the root synced has no inside-folders tail; folders browse and save', async () => {
    status.drive = { connected: true, accountEmail: 'ana@gmail.test' };
    fakes.routes['GET /api/google/drive/sync-folder'] = () => json(200, { folder: { id: 'root', name: 'My Drive' } });
    fakes.routes['GET /api/google/drive/folders'] = (_, url) => json(200, { folders: url.searchParams.get('parentId') === 'root' ? [{ id: 'f1', name: 'Clients' }] : [] });
    fakes.routes['PUT /api/google/drive/sync-folder'] = () => json(200, { folder: { id: 'f1', name: 'Clients' } });
    await mountSettings('?tab=integrations');
    await until(() => text().includes('ana@gmail.test'), 'the status');
    await click(button('Settings'));
    await until(() => text().includes('Syncing: My Drive'), 'the synced folder');
    expect(text()).not.toContain('and the folders inside it');
    expect(button('Syncing this folder').disabled).toBe(true);
    await until(() => !!view!.container.querySelector('.drive-folder'), 'the folders');
    await click(view!.container.querySelector('.drive-folder')!);
    await until(() => text().includes('No folders inside Clients.'), 'the inner list');
    await click(button('Sync Clients'));
    await settle();
    expect(bodies('PUT', '/api/google/drive/sync-folder')).toEqual([{ folderId: 'f1' }]);
    expect(text()).toContain('Drive will sync "Clients" from the next sync.');
    expect(text()).toContain('Syncing: Clients and the folders inside it');
  });
});
