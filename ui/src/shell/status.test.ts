import { describe, expect, it } from 'vitest';

import { accountError, aiFromDownload, aiFromHealth, aiLabel, asksChat, displayRole, pillStatus, shortcutRoute, syncChip } from './status';

const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('keyboard shortcuts', () => {
  it.each([
    [key('1', { ctrlKey: true }), '/'],
    [key('3', { ctrlKey: true }), '/mail'],
    [key('8', { ctrlKey: true }), '/health'],
    [key('9', { ctrlKey: true }), '/settings'],
    [key('0', { ctrlKey: true }), null],
    [key('#', { ctrlKey: true, shiftKey: true }), null],
    [key('3', { ctrlKey: true, shiftKey: true }), null],
    [key('3', { ctrlKey: true, altKey: true }), null],
    [key('3', { ctrlKey: true, metaKey: true }), null],
    [key('3'), null],
  ])('%o opens %s', (e, route) => expect(shortcutRoute(e)).toBe(route));
});

describe('AI pill', () => {
  it.each([
    [{ total: 0, completed: 0 }, 'AI: Downloading…', 'Downloading AI model…'],
    [{ total: 100, completed: 100, status: 'verifying' }, 'AI: Downloading 99%', 'verifying'],
    [{ total: 200, completed: 101 }, 'AI: Downloading 51%', 'Downloading AI model…'],
    [{ total: 3, completed: 1, status: '' }, 'AI: Downloading 33%', 'Downloading AI model…'],
  ])('download %o reads %s', (event, label, hint) => {
    const s = aiFromDownload(event);
    expect(aiLabel(s)).toBe(label);
    expect(s.hint).toBe(hint);
  });

  it.each([
    [null, 'AI: Unavailable', 'Backend unreachable'],
    [{ aiPath: 'local' }, 'AI: Local', 'llama-server active'],
    [{ aiPath: 'cloud', hasApiKey: true }, 'AI: Cloud', 'API key configured'],
    [{ aiPath: 'cloud', hasApiKey: false }, 'AI: Cloud', ''],
    [{ aiPath: 'unavailable' }, 'AI: Unavailable', 'Configure in Settings → AI & Models'],
    [{}, 'AI: Unavailable', 'Configure in Settings → AI & Models'],
  ])('health %o reads %s (%s)', (health, label, hint) => {
    const s = aiFromHealth(health);
    expect(aiLabel(s)).toBe(label);
    expect(s.hint).toBe(hint);
  });
});

describe('peer-sync chip', () => {
  const now = 1_000_000;
  it.each([
    [null, null],
    [{ status: 'disabled' }, null],
    [{ status: 'unknown' }, null],
    [{ status: 'initialising' }, 'Sync: Starting'],
    [{ status: 'alone' }, 'Sync: Local Only'],
    [{ status: 'error', reason: 'port in use' }, 'Sync: Error'],
    [{ status: 'synced', peer_count: 1 }, '1 Peer — awaiting sync'],
    [{ status: 'synced', peer_count: 3, last_sync_at: null }, '3 Peers — awaiting sync'],
    [{ status: 'synced', peer_count: 2, last_sync_at: now - 4 }, 'Synced just now'],
    [{ status: 'synced', peer_count: 2, last_sync_at: now - 59 }, 'Synced 59s ago'],
    [{ status: 'synced', peer_count: 2, last_sync_at: now - 60 }, 'Synced 1m ago'],
    [{ status: 'synced', peer_count: 2, last_sync_at: now - 3599 }, 'Synced 59m ago'],
    [{ status: 'synced', peer_count: 2, last_sync_at: now - 3600 }, 'Synced 1h ago'],
  ])('%o reads %s', (status, text) => expect(syncChip(status, now)?.text ?? null).toBe(text));

  it('tooltips: the peer count, the reason of an error, and why this device is alone', () => {
    expect(syncChip({ status: 'synced', peer_count: 1 }, now)?.tooltip).toBe('1 peer connected');
    expect(syncChip({ status: 'synced', peer_count: 0 }, now)?.tooltip).toBe('0 peers connected');
    expect(syncChip({ status: 'error', reason: 'port in use' }, now)?.tooltip).toBe('port in use');
    const why = 'No device of this organisation has answered on the local network yet.';
    expect(syncChip({ status: 'alone', reason: why }, now)).toEqual({
      text: 'Sync: Local Only',
      tooltip: why,
      tone: 'slate',
      icon: 'no-network',
    });
    expect(syncChip({ status: 'alone' }, now)?.tooltip).toBeUndefined();
  });

  it('a weak organisation id is said in red over any running status, with the rule as tooltip', () => {
    for (const status of ['alone', 'synced', 'initialising']) {
      const chip = syncChip({ status, peer_count: 1, org_id_problem: 'The organisation id of this device is weak' }, now);
      expect(chip).toEqual({
        text: 'Sync: Weak Organisation Id',
        tooltip: 'The organisation id of this device is weak',
        tone: 'red',
        icon: 'warning',
      });
    }
  });
});

describe('palette and account texts', () => {
  it.each([
    ['what is due today', false],
    ['invoices?', true],
    ['', false],
    ['a text longer than twenty', true],
    ['exactly twenty chars', false],
  ])('Enter on %j asks the chat: %s', (q, asks) => expect(asksChat(q)).toBe(asks));

  it.each([
    ['ADMIN', 'Admin'],
    ['member', 'member'],
    ['oWNER', 'owner'],
    ['', ''],
  ])('role %j shows as %j', (role, shown) => expect(displayRole(role)).toBe(shown));

  it.each([
    ['AUTH_TIMEOUT', 'Sign-in timed out.'],
    ['AUTH_CANCELLED', 'Sign-in was cancelled.'],
    ['NOT_IMPLEMENTED: account_status', 'NOT_IMPLEMENTED: account_status'],
    ['', 'Something went wrong. Please try again.'],
    [undefined, 'Something went wrong. Please try again.'],
  ])('failure %j reads %j', (e, text) => expect(accountError(e)).toBe(text));
});

describe('the AI pill over a failed or running download', () => {
  const local = aiFromHealth({ aiPath: 'local' });
  const none = aiFromHealth({ aiPath: 'unavailable' });
  const dl = aiFromDownload({ completed: 1, total: 4 });
  it.each([
    ['llama-server serving, a pull failed: still Local, the failure in the hint', local, null, 'No internet connection.', 'AI: Local', 'llama-server active · a model download failed: No internet connection.'],
    ['nothing serving, a pull failed: Failed', none, null, 'No internet connection.', 'AI: Failed', 'No internet connection.'],
    ['a download runs: its progress', local, dl, null, 'AI: Downloading 25%', 'Downloading AI model…'],
    ['nothing failed or running: the health', none, null, null, 'AI: Unavailable', 'Configure in Settings → AI & Models'],
  ] as const)('%s', (_, health, download, failure, label, hint) => {
    const s = pillStatus(health, download, failure);
    expect([aiLabel(s), s.hint]).toEqual([label, hint]);
  });
});
