// Settings → Mail: the mail accounts (IMAP/SMTP, or Gmail through the Google sign-in) and the automatic
// reply drafts.
import { useCallback, useEffect, useRef, useState } from 'react';

import { Analytics } from '../../lib/analytics';
import { backendUrl } from '../../lib/backend';
import { askConfirm } from '../../lib/confirm';
import { apiErrorMessage } from '../../lib/http';
import { Bar, invoke, SettingsError, Switch } from './common';
import { Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

interface Identity { id: string; emailAddress: string; protocol?: string; imapHost?: string; imapPort?: number; smtpHost?: string | null; smtpPort?: number }
interface Discovery { imapHost: string; imapPort: number; smtpHost: string; smtpPort: number; discovered: boolean; note?: string }
interface GoogleStatus { connected?: boolean; updatedAt?: number | string | null }

const jsonInit = (method: string, body: unknown): RequestInit => ({ method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Whether an address starts a discovery: "@" present and more than 3 characters after the first one. */
export const discoverable = (email: string) => email.includes('@') && email.slice(email.indexOf('@') + 1).length > 3;

async function mailStatus(): Promise<GoogleStatus | null> {
  try {
    const r = await fetch(backendUrl('/api/auth/google/status'));
    const body = (await r.json()) as { data?: { mail?: GoogleStatus } };
    return body?.data?.mail ?? null;
  } catch {
    return null;
  }
}

export function MailSettings() {
  const [identities, setIdentities] = useState<Identity[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [autoDrafts, setAutoDrafts] = useState(true);
  const [draftsError, setDraftsError] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [email, setEmail] = useState('');
  const [imapHost, setImapHost] = useState('');
  const [imapPort, setImapPort] = useState(993);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [smtpHost, setSmtpHost] = useState('');
  const [smtpPort, setSmtpPort] = useState(465);
  const [domain, setDomain] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState('');
  const [connecting, setConnecting] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [success, setSuccess] = useState('');
  const usernameRef = useRef(username);
  usernameRef.current = username;
  // Server fields typed by hand since the address last changed: a discovery answering after them (it waits
  // 500 ms) leaves them as typed, and it leaves alone the field the user is in when it answers (a server
  // field or the username): its guess would land under the cursor, in front of what they type next.
  const typed = useRef(new Set<string>());
  const typedInto = (field: string) => typed.current.add(field);

  const load = useCallback(async () => {
    setLoadError('');
    try {
      const [ids, settings] = await Promise.allSettled([fetch(backendUrl('/api/mail/identities')), fetch(backendUrl('/api/mail/settings'))]);
      if (ids.status === 'fulfilled' && ids.value.ok) {
        const body: unknown = await ids.value.json();
        setIdentities(Array.isArray(body) ? (body as Identity[]) : Array.isArray((body as { identities?: unknown })?.identities) ? (body as { identities: Identity[] }).identities : []);
      } else setLoadError('Could not load mail accounts. Backend may be unreachable.');
      if (settings.status === 'fulfilled' && settings.value.ok) {
        const s = (await settings.value.json()) as { autoDrafts?: boolean };
        setAutoDrafts(s?.autoDrafts !== false);
      }
    } catch {
      setLoadError('Could not reach backend. Start the backend server and reload.');
    } finally {
      setLoaded(true);
    }
  }, []);
  useEffect(() => void load(), [load]);
  useEffect(() => {
    if (!success) return undefined;
    const t = setTimeout(() => setSuccess(''), 3000);
    return () => clearTimeout(t);
  }, [success]);

  // Discovery, 500 ms after the last change of the address.
  useEffect(() => {
    if (!discoverable(email)) return undefined;
    const t = setTimeout(() => {
      fetch(backendUrl(`/api/mail/discover?email=${encodeURIComponent(email)}`))
        .then((r) => (r.ok ? r.json() : Promise.reject(new Error())))
        .then((d: Discovery) => {
          const editing = document.activeElement instanceof HTMLInputElement ? document.activeElement.name : '';
          const free = (field: string) => !typed.current.has(field) && field !== editing;
          if (free('imapHost')) setImapHost(d.imapHost);
          if (free('imapPort')) setImapPort(d.imapPort);
          if (free('smtpHost')) setSmtpHost(d.smtpHost);
          if (free('smtpPort')) setSmtpPort(d.smtpPort);
          if (!usernameRef.current && free('username')) setUsername(email);
          setDomain(d.discovered ? email.slice(email.indexOf('@') + 1).toLowerCase() : null);
          setNote(d.note ?? null);
        })
        .catch(() => undefined);
    }, 500);
    return () => clearTimeout(t);
  }, [email]);

  const connected = (provider: string) => {
    setFormOpen(false);
    void load();
    Analytics.trackEvent('mail_account_connected', { provider });
    setSuccess('Account connected and credentials verified successfully.');
  };

  const add = async () => {
    setConnecting(true);
    setError('');
    try {
      const r = await fetch(backendUrl('/api/mail/identities'), jsonInit('POST', { emailAddress: email, imapHost, imapPort, imapUser: username, imapPassword: password, smtpHost, smtpPort }));
      if (!r.ok) {
        setError(apiErrorMessage(await r.json().catch(() => ({})), 'Connection failed'));
        return;
      }
      setEmail('');
      setImapHost('');
      setUsername('');
      setPassword('');
      setSmtpHost('');
      setSmtpPort(465);
      connected(domain ?? 'manual');
    } catch {
      setError('Connection failed');
    } finally {
      setConnecting(false);
    }
  };

  const gmail = async () => {
    setWaiting(true);
    setError('');
    try {
      const before = (await mailStatus())?.updatedAt ?? null;
      const r = await fetch(backendUrl('/api/auth/google?purpose=mail'));
      const body = (await r.json().catch(() => ({}))) as { url?: string };
      if (!r.ok || !body.url) throw new Error(apiErrorMessage(body, 'Google sign-in is not available.'));
      try {
        await invoke('plugin:shell|open', { path: body.url });
      } catch {
        globalThis.open(body.url, '_blank');
      }
      let done = false;
      for (let i = 0; i < 90 && !done; i += 1) {
        await sleep(2000);
        const s = await mailStatus();
        done = Boolean(s?.connected && (s.updatedAt ?? null) !== before);
      }
      if (!done) throw new Error('Timed out waiting for Google. Try again.');
      const added = await fetch(backendUrl('/api/mail/identities/google'), { method: 'POST' });
      if (!added.ok) throw new Error(apiErrorMessage(await added.json().catch(() => ({})), 'Could not add Gmail.'));
      connected('gmail-google');
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setWaiting(false);
    }
  };

  const remove = async (id: string) => {
    if (!(await askConfirm('Are you sure you want to remove this mail account? Local copies of messages will be deleted.'))) return;
    try {
      const r = await fetch(backendUrl(`/api/mail/identities/${encodeURIComponent(id)}`), { method: 'DELETE' });
      if (r.ok) void load();
      else setError(apiErrorMessage(await r.json().catch(() => ({})), 'Failed to delete identity'));
    } catch {
      setError('Connection error while deleting identity');
    }
  };

  const changeDrafts = async (value: boolean) => {
    const before = autoDrafts;
    setAutoDrafts(value);
    setDraftsError(false);
    try {
      const r = await fetch(backendUrl('/api/mail/settings'), jsonInit('PUT', { autoDrafts: value }));
      if (!r.ok) throw new Error();
    } catch {
      setAutoDrafts(before);
      setDraftsError(true);
    }
  };

  return (
    <section className="settings-block">
      <div className="settings-row">
        <div>
          <h3>Email Accounts</h3>
          <p className="muted">Connect your mailboxes for autonomous drafting.</p>
        </div>
        <button onClick={() => { setFormOpen(!formOpen); setError(''); }}>Add Account</button>
      </div>
      {success ? <p className="ok" role="status">{success}</p> : null}
      {loadError ? <SettingsError message={loadError} onRetry={() => void load()} /> : null}
      {!loaded ? (
        <><Bar wide /><Bar wide /></>
      ) : identities.length === 0 ? (
        <p className="muted">No email accounts connected yet.</p>
      ) : identities.map((i) => (
        <div key={i.id} className="mail-account-card">
          <strong>{i.emailAddress}</strong>
          <div className="muted">
            {i.protocol === 'GMAIL_OAUTH' ? 'Gmail · signed in with Google' : `IMAP ${i.imapHost}:${i.imapPort}${i.smtpHost ? ` · SMTP ${i.smtpHost}:${i.smtpPort}` : ''}`}
          </div>
          <span className="badge">Connected</span>
          <button aria-label={`Remove ${i.emailAddress}`} onClick={() => void remove(i.id)}><Icon ch="🗑" /></button>
        </div>
      ))}

      {formOpen ? (
        <div className="mail-add-form">
          <button disabled={waiting} onClick={() => void gmail()}>{waiting ? 'Waiting for Google…' : 'Gmail: Sign in with Google'}</button>
          <p className="muted">{waiting ? 'Finish signing in in your browser, then come back here.' : 'No app password needed. For other providers, or Gmail with an app password, fill in the form below.'}</p>
          <div className="divider">or</div>
          <h4>Incoming Mail (IMAP)</h4>
          <label className="settings-field">Email Address<input type="email" placeholder="you@example.com" value={email} onChange={(e) => { typed.current.clear(); setEmail(e.target.value); }} /></label>
          <label className="settings-field">IMAP Host<input name="imapHost" placeholder="imap.example.com" value={imapHost} onChange={(e) => { typedInto('imapHost'); setImapHost(e.target.value); }} /></label>
          <label className="settings-field">IMAP Port<input type="number" name="imapPort" value={imapPort} onChange={(e) => { typedInto('imapPort'); setImapPort(Number(e.target.value)); }} /></label>
          <label className="settings-field">Username<input name="username" placeholder="Username or email" value={username} onChange={(e) => setUsername(e.target.value)} /></label>
          <label className="settings-field">Password / App Password<input type="password" value={password} onChange={(e) => setPassword(e.target.value)} /></label>
          <p className="muted">Tip: For Gmail/Outlook, use an <mark>App Password</mark>. Credentials are encrypted at rest.</p>
          <h4>Outgoing Mail (SMTP)</h4>
          <label className="settings-field">SMTP Host<input name="smtpHost" placeholder="smtp.example.com" value={smtpHost} onChange={(e) => { typedInto('smtpHost'); setSmtpHost(e.target.value); }} /></label>
          <label className="settings-field">SMTP Port<input type="number" name="smtpPort" value={smtpPort} onChange={(e) => { typedInto('smtpPort'); setSmtpPort(Number(e.target.value)); }} /></label>
          <p className="muted">Port 465 = SSL/TLS (recommended) · Port 587 = STARTTLS</p>
          {domain ? <p className="ok">Settings auto-detected for {domain}</p> : null}
          {note ? <p className="muted"><span aria-hidden="true">⚠</span> {note}</p> : null}
          {error ? <p className="settings-error-text" role="alert"><ErrorText error={error} /></p> : null}
          <div className="settings-row">
            <button onClick={() => { setFormOpen(false); setError(''); }}>Cancel</button>
            <button className="primary" disabled={connecting || !email || !password} onClick={() => void add()}>{connecting ? 'Verifying & Connecting...' : 'Verify & Add'}</button>
          </div>
        </div>
      ) : null}

      <div className="settings-block">
        <h3>Autonomous Intelligence</h3>
        <div className="settings-row">
          <div><strong>Auto Drafts</strong><p className="muted">ZEMBRA will automatically draft replies to incoming emails</p></div>
          <Switch checked={autoDrafts} onChange={(v) => void changeDrafts(v)} label="Auto drafts for email" />
        </div>
        {draftsError ? <SettingsError message="Could not save AI drafts setting — check backend is running." /> : null}
      </div>
    </section>
  );
}
