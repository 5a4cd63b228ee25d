// Settings → Integrations: Google Contacts, Drive and Calendar, each signed in on its own, with their sync
// choices.
import { useCallback, useEffect, useState } from 'react';

import { backendUrl } from '../../lib/backend';
import { apiErrorMessage } from '../../lib/http';
import { invoke, SettingsError } from './common';
import { Glyphs, Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

type Purpose = 'contacts' | 'drive' | 'calendar';
interface Status { connected?: boolean; accountEmail?: string | null; syncMode?: string; updatedAt?: number | string | null }
type Notice = { tone: 'green' | 'red'; text: string } | null;
interface Folder { id: string; name: string }
interface Calendar { id: string; name: string; primary?: boolean; selected?: boolean }

export const SYNC_MODES: [string, string, string][] = [
  ['NONE', 'No Sync', 'Zembra maintains its own contact list. Google Contacts untouched.'],
  ['ONE_WAY_PULL', 'Google → Zembra', 'Import from Google. Changes in Zembra are never pushed back.'],
  ['ONE_WAY_PUSH', 'Zembra → Google', 'Zembra is the master. All changes push out to Google Contacts.'],
  ['TWO_WAY', 'Two-Way', 'Full bidirectional sync. Last write wins on conflict.'],
];
const INTEGRATIONS: [Purpose, string, string, string][] = [
  ['contacts', 'Google Contacts', 'Merge with your local address book for unified search and smart contact suggestions.', '👥'],
  ['drive', 'Google Drive', 'Sync files from all of My Drive, or one folder you choose, into your vault.', '📁'],
  ['calendar', 'Google Calendar', 'Two-way sync events between ZEMBRA and one Google calendar you choose.', '📅'],
];
const ROOT: Folder = { id: 'root', name: 'My Drive' };
const jsonInit = (method: string, body: unknown): RequestInit => ({ method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const readBody = (r: Response): Promise<Record<string, unknown>> => r.json().catch(() => ({}));

async function readStatus(): Promise<Record<string, Status> | null> {
  const r = await fetch(backendUrl('/api/auth/google/status'));
  if (!r.ok) throw new Error();
  const body = (await r.json()) as { success?: boolean; data?: Record<string, Status> };
  return body.success ? body.data ?? {} : null;
}

/** The "Syncing: …" line of the Drive panel. */
export const syncingLine = (folder: Folder | null) =>
  `Syncing: ${folder ? folder.name : '…'}${folder && folder.id !== 'root' ? ' and the folders inside it' : ''}`;

export function IntegrationsSettings() {
  const [status, setStatus] = useState<Record<string, Status>>({});
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const [starting, setStarting] = useState<Purpose | null>(null);
  const [openPanel, setOpenPanel] = useState<Purpose | null>(null);
  const [confirming, setConfirming] = useState<Purpose | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [mode, setMode] = useState('NONE');

  const load = useCallback(async () => {
    setLoadError(false);
    try {
      const data = await readStatus();
      if (data) setStatus(data);
    } catch {
      setLoadError(true);
    } finally {
      setLoading(false);
    }
  }, []);

  // Back from a sign-in page: the notice, then the address without its parameters.
  useEffect(() => {
    const params = new URLSearchParams(location.search);
    const connected = params.get('connected');
    if (connected) setNotice({ tone: 'green', text: `Google ${connected} connected successfully.` });
    else if (params.get('error')) setNotice({ tone: 'red', text: 'Google connection failed. Please try again.' });
    if (connected || params.get('error')) history.replaceState(null, '', '/settings?tab=integrations');
    void load();
  }, [load]);
  // A success note goes after 4 s; a failure stays until it is dismissed.
  useEffect(() => {
    if (!notice || notice.tone === 'red') return undefined;
    const t = setTimeout(() => setNotice(null), 4000);
    return () => clearTimeout(t);
  }, [notice]);
  useEffect(() => setMode(status.contacts?.syncMode || 'NONE'), [status.contacts?.syncMode]);

  const connect = async (purpose: Purpose, label: string) => {
    setStarting(purpose);
    try {
      const r = await fetch(backendUrl(`/api/auth/google?purpose=${purpose}${purpose === 'contacts' ? `&syncMode=${encodeURIComponent(mode)}` : ''}`));
      const body = await readBody(r);
      if (typeof body.url !== 'string' || !body.url) {
        setNotice({ tone: 'red', text: apiErrorMessage(body, 'Google sign-in is not available.') });
        return;
      }
      try {
        await invoke('plugin:shell|open', { path: body.url });
      } catch {
        location.assign(body.url);
        return;
      }
      let done = false;
      for (let i = 0; i <= 60 && !done; i += 1) {
        await sleep(2000);
        try {
          done = Boolean((await readStatus())?.[purpose]?.connected);
        } catch {
          // keep polling
        }
      }
      await load();
      if (done) setNotice({ tone: 'green', text: `Google ${label} connected.` });
    } catch {
      setNotice({ tone: 'red', text: 'Could not reach backend.' });
    } finally {
      setStarting(null);
    }
  };

  const disconnect = async (purpose: Purpose, label: string) => {
    try {
      const r = await fetch(backendUrl(`/api/auth/google?purpose=${purpose}`), { method: 'DELETE' });
      const body = await readBody(r);
      if (body.success !== true) throw new Error();
      setNotice({ tone: 'green', text: `Google ${label} disconnected.` });
      setOpenPanel(null);
      void load();
    } catch {
      setNotice({ tone: 'red', text: 'Failed to disconnect.' });
    } finally {
      setConfirming(null);
    }
  };

  const syncContacts = async () => {
    setSyncing(true);
    try {
      const r = await fetch(backendUrl('/api/contacts/sync/google'), { method: 'POST' });
      if (r.ok) setNotice({ tone: 'green', text: 'Sync complete.' });
      else setNotice({ tone: 'red', text: apiErrorMessage(await readBody(r), 'Sync failed') });
    } catch {
      setNotice({ tone: 'red', text: 'Sync failed' });
    } finally {
      setSyncing(false);
    }
  };

  return (
    <section className="settings-block">
      <h3>Google Integrations</h3>
      <p className="muted">Each integration can use a different Google account. They are fully independent.</p>
      {notice ? (
        <p className={`settings-notice ${notice.tone}`} role={notice.tone === 'red' ? 'alert' : 'status'}>
          {notice.text}
          {notice.tone === 'red' ? (
            <button className="link" aria-label="Dismiss" onClick={() => setNotice(null)}>
              ×
            </button>
          ) : null}
        </p>
      ) : null}
      {loadError ? <SettingsError message="Could not reach backend. Google integration status is unavailable." onRetry={() => void load()} /> : null}
      {INTEGRATIONS.map(([purpose, label, text, icon]) => {
        const s = status[purpose];
        return (
          <div key={purpose} className="integration-card" data-purpose={purpose}>
            <span aria-hidden="true"><Glyphs text={icon} /></span>
            <strong>{label}</strong>
            <p className="muted">{text}</p>
            <p className="integration-status">
              {loading ? 'Checking...' : s?.connected ? <><span aria-hidden="true"><Icon ch="🔗" /></span> {s.accountEmail || 'Connected'}</> : <><span aria-hidden="true"><Icon ch="⛓" />‍<Icon ch="💥" /></span> Not connected</>}
            </p>
            {!loading && !s?.connected ? (
              <button disabled={starting === purpose} onClick={() => void connect(purpose, label)}>
                {starting === purpose ? <span className="spinner" aria-hidden="true" /> : <span aria-hidden="true">G</span>} Connect
              </button>
            ) : null}
            {s?.connected ? (
              <div className="settings-row">
                {purpose === 'contacts' ? <button className={syncing ? 'spin' : ''} disabled={syncing} onClick={() => void syncContacts()}>Sync now</button> : null}
                <button onClick={() => setOpenPanel(openPanel === purpose ? null : purpose)}>Settings</button>
                {confirming === purpose ? (
                  <span>Disconnect? <button onClick={() => void disconnect(purpose, label)}>Confirm</button> <button onClick={() => setConfirming(null)}>Cancel</button></span>
                ) : (
                  <button aria-label={`Disconnect Google ${label}`} onClick={() => setConfirming(purpose)}>⏏</button>
                )}
              </div>
            ) : null}
            {s?.connected && openPanel === purpose ? (
              purpose === 'contacts' ? (
                <ContactsPanel mode={mode} stored={s.syncMode || 'NONE'} onMode={setMode} onNotice={setNotice} reload={load} />
              ) : purpose === 'drive' ? <DrivePanel onNotice={setNotice} /> : <CalendarPanel onNotice={setNotice} />
            ) : null}
          </div>
        );
      })}
    </section>
  );
}

function ContactsPanel({ mode, stored, onMode, onNotice, reload }: { mode: string; stored: string; onMode(m: string): void; onNotice(n: Notice): void; reload(): Promise<void> }) {
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    try {
      const body = await readBody(await fetch(backendUrl('/api/auth/google/sync-mode'), jsonInit('PATCH', { syncMode: mode })));
      if (body.success !== true) throw new Error();
      onNotice({ tone: 'green', text: 'Sync mode saved.' });
      void reload();
    } catch {
      onNotice({ tone: 'red', text: 'Failed to save sync mode.' });
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="integration-panel">
      <h4>Sync Mode</h4>
      {SYNC_MODES.map(([value, label, text]) => (
        <button key={value} className={value === mode ? 'mode current' : 'mode'} aria-pressed={value === mode} onClick={() => onMode(value)}>
          <strong>{label}</strong> <span className="muted">{text}</span>{value === mode ? <span aria-hidden="true"> <Icon ch="✓" /></span> : null}
        </button>
      ))}
      <button disabled={saving || mode === stored} onClick={() => void save()}>Save</button>
    </div>
  );
}

function DrivePanel({ onNotice }: { onNotice(n: Notice): void }) {
  const [synced, setSynced] = useState<Folder | null>(null);
  const [syncedError, setSyncedError] = useState(false);
  const [path, setPath] = useState<Folder[]>([ROOT]);
  const [folders, setFolders] = useState<Folder[] | null>(null);
  const [listError, setListError] = useState('');
  const last = path[path.length - 1];

  useEffect(() => {
    fetch(backendUrl('/api/google/drive/sync-folder'))
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error())))
      .then((b: { folder?: Folder }) => setSynced(b.folder ?? null))
      .catch(() => setSyncedError(true));
  }, []);
  useEffect(() => {
    let live = true;
    setFolders(null);
    setListError('');
    fetch(backendUrl(`/api/google/drive/folders?parentId=${encodeURIComponent(last.id)}`))
      .then(async (r) => {
        const body = await readBody(r);
        if (!live) return;
        if (!r.ok) setListError(apiErrorMessage(body, 'Could not list folders.'));
        else setFolders(Array.isArray(body.folders) ? (body.folders as Folder[]) : []);
      })
      .catch(() => live && setListError('Could not list folders.'));
    return () => {
      live = false;
    };
  }, [last.id]);

  const save = async () => {
    try {
      const r = await fetch(backendUrl('/api/google/drive/sync-folder'), jsonInit('PUT', { folderId: last.id }));
      const body = await readBody(r);
      if (!r.ok) throw new Error(apiErrorMessage(body, 'Could not save the folder.'));
      const folder = body.folder as Folder;
      setSynced(folder);
      onNotice({ tone: 'green', text: `Drive will sync "${folder.name}" from the next sync.` });
    } catch (e) {
      onNotice({ tone: 'red', text: e instanceof Error ? e.message : 'Could not save the folder.' });
    }
  };

  return (
    <div className="integration-panel">
      <h4>Folder to sync</h4>
      {syncedError ? <p role="alert">Could not reach backend.</p> : <p>{syncingLine(synced)}</p>}
      <p className="muted">Changing it removes files synced from the old folder at the next sync. Google still grants ZEMBRA access to your whole Drive; this only limits what ZEMBRA reads.</p>
      <nav aria-label="Drive folder path">
        {path.map((f, i) => (
          <span key={f.id}>
            {i > 0 ? ' / ' : null}
            <button disabled={i === path.length - 1} onClick={() => setPath(path.slice(0, i + 1))}>{f.name}</button>
          </span>
        ))}
      </nav>
      {listError ? <p role="alert"><ErrorText error={listError} /></p> : folders === null ? <p>Loading folders…</p> : folders.length === 0 ? <p className="muted">No folders inside {last.name}.</p> : (
        folders.map((f) => <button key={f.id} className="drive-folder" onClick={() => setPath([...path, f])}><Icon ch="📁" /> {f.name}</button>)
      )}
      {synced && synced.id === last.id ? <button disabled>Syncing this folder</button> : <button onClick={() => void save()}>Sync {last.name}</button>}
    </div>
  );
}

function CalendarPanel({ onNotice }: { onNotice(n: Notice): void }) {
  const [calendars, setCalendars] = useState<Calendar[] | null>(null);
  const [error, setError] = useState('');
  const [choice, setChoice] = useState('');
  const [saving, setSaving] = useState(false);
  const load = useCallback(async () => {
    setError('');
    try {
      const r = await fetch(backendUrl('/api/google/calendar/calendars'));
      const body = await readBody(r);
      if (!r.ok) throw new Error(apiErrorMessage(body, 'Could not list your calendars.'));
      const list = Array.isArray(body.calendars) ? (body.calendars as Calendar[]) : [];
      setCalendars(list);
      setChoice(list.find((c) => c.selected)?.id ?? '');
    } catch (e) {
      setError(e instanceof Error ? e.message : 'Could not list your calendars.');
    }
  }, []);
  useEffect(() => void load(), [load]);
  const selected = calendars?.find((c) => c.selected)?.id ?? '';
  const save = async () => {
    setSaving(true);
    try {
      const r = await fetch(backendUrl('/api/google/calendar/calendar'), jsonInit('PUT', { calendarId: choice }));
      const body = await readBody(r);
      if (!r.ok) throw new Error(apiErrorMessage(body, 'Could not save the calendar.'));
      onNotice({ tone: 'green', text: `Now syncing "${(body.calendar as Calendar)?.name ?? ''}".` });
      void load();
    } catch (e) {
      onNotice({ tone: 'red', text: e instanceof Error ? e.message : 'Could not save the calendar.' });
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="integration-panel">
      <h4>Calendar to sync</h4>
      <p className="muted">Only calendars ZEMBRA can add events to are listed. Switching removes the old calendar&apos;s events from ZEMBRA (they stay in Google); events you made in ZEMBRA and haven&apos;t synced yet go to the new one.</p>
      {error ? <p role="alert"><ErrorText error={error} /></p> : calendars === null ? <p>Loading calendars…</p> : (
        <div role="radiogroup" aria-label="Calendar to sync">
          {calendars.map((c) => (
            <label key={c.id}>
              <input type="radio" name="calendar" checked={choice === c.id} onChange={() => setChoice(c.id)} /> {c.name}
              {c.primary ? ' (main)' : ''}{c.selected ? <span className="badge"> Syncing</span> : null}
            </label>
          ))}
        </div>
      )}
      <button disabled={saving || !choice || choice === selected} onClick={() => void save()}>Save</button>
    </div>
  );
}
