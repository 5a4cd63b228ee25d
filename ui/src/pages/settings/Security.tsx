// The "Security" tab: encryption status, the master PIN, backup and recovery, the consents, what stays
// local, crash reporting and erasing everything.
import { useCallback, useEffect, useRef, useState } from 'react';

import { backendUrl } from '../../lib/backend';
import { withoutCode } from '../../shell/modelStatus';
import { BackupRecovery } from './Backup';
import { crashOptIn, newPinProblem, pinDigits } from './rules';
import { failureText, invoke, Section, Switch } from './common';
import { ErrorText } from '../../shell/FailureText';
import { Glyphs } from '../../components/Icon';

const CRASH_KEY = 'telemetry:crash_reporting_enabled';

export function Security() {
  return (
    <div className="security">
      <VaultEncryption />
      <MasterPin />
      <BackupRecovery />
      <RemoteSigning />
      <CoworkConnector />
      <StaysLocal />
      <CrashReporting />
      <DangerZone />
    </div>
  );
}

function VaultEncryption() {
  const [status, setStatus] = useState<{ encrypted: boolean; vault_key_present: boolean } | null>(null);
  useEffect(() => {
    invoke<{ encrypted: boolean; vault_key_present: boolean }>('db_encryption_status').then(setStatus, () => undefined);
  }, []);
  const facts = [
    ['DB algorithm', 'AES-256-CBC + HMAC-SHA512', 'SQLCipher full-database encryption (active after PIN is set)'],
    ['Config algorithm', 'AES-256-GCM', 'Field-level encryption for API keys, tokens, and credentials'],
    ['Key storage', 'OS Keychain', 'The system keyring (Secret Service), or a private file of your user account where none runs'],
    ['Vault key', 'Unique per installation', 'Generated on first PIN setup; DB encrypted on next launch'],
    ['Scope', 'Full DB · API keys · Tokens', 'Entire zembra.db when encryption is active; config fields with _key/_token/_secret/_password/_credential always field-encrypted'],
  ];
  return (
    <Section title="Vault Encryption" icon="⛨" text="At-rest encryption status of this device's database.">
      {status ? (
        <div className="status-box" data-testid="encryption-status">
          {status.encrypted ? (
            <>
              <strong>Database encrypted</strong>
              <p>SQLCipher full-database encryption is active — verified from the database file itself.</p>
            </>
          ) : status.vault_key_present ? (
            <>
              <strong>Encryption pending restart</strong>
              <p>Your vault key is ready but the database is still unencrypted. It will be encrypted the next time ZEMBRA starts.</p>
            </>
          ) : (
            <>
              <strong>Database not encrypted</strong>
              <p>Set a Master PIN below to create your vault key. The database is encrypted on the next launch after that.</p>
            </>
          )}
        </div>
      ) : null}
      <table className="facts">
        <tbody>
          {facts.map(([label, value, text]) => (
            <tr key={label}>
              <td>
                <strong>{label}</strong>
                <br />
                <small className="muted">{text}</small>
              </td>
              <td>{value}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Section>
  );
}

function MasterPin() {
  const [phase, setPhase] = useState<'idle' | 'form' | 'saving'>('idle');
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [error, setError] = useState('');
  const [success, setSuccess] = useState(false);
  useEffect(() => {
    if (!success) return undefined;
    const t = setTimeout(() => setSuccess(false), 3000);
    return () => clearTimeout(t);
  }, [success]);

  const save = async () => {
    setError('');
    const problem = newPinProblem(next, confirm);
    if (problem) {
      setError(problem);
      return;
    }
    setPhase('saving');
    try {
      // identity_reset_pin proves the old PIN (under the lock-out) and stores the new one in one step.
      await invoke('identity_reset_pin', { oldPin: current, newPin: next });
      setSuccess(true);
      setPhase('idle');
      setCurrent('');
      setNext('');
      setConfirm('');
    } catch (e) {
      const text = failureText(e);
      setError(text.startsWith('WRONG_PIN') ? 'Current PIN is incorrect.' : withoutCode(text) || 'Current PIN is incorrect.');
      setPhase('form');
    }
  };
  const field = (label: string, value: string, set: (v: string) => void) => (
    <label>
      {label}
      <input type="password" inputMode="numeric" pattern="[0-9]*" maxLength={6} value={value} onChange={(e) => set(pinDigits(e.target.value))} />
    </label>
  );
  return (
    <Section title="Master PIN" icon="⚿" text="Required to unlock your vault and start a session.">
      <p className="muted">Your PIN is hashed with Argon2id and never stored in plaintext.</p>
      {phase === 'idle' ? (
        <button
          onClick={() => {
            setPhase('form');
            setError('');
          }}
        >
          {' '}
          Change PIN
        </button>
      ) : (
        <div className="pin-form">
          {field('Current PIN', current, setCurrent)}
          {field('New PIN (4–6 digits)', next, setNext)}
          {field('Confirm New PIN', confirm, setConfirm)}
          {error ? <p className="error" role="alert"><ErrorText error={error} /></p> : null}
          <button disabled={phase === 'saving' || !current || !next || !confirm} onClick={() => void save()}>
            {phase === 'saving' ? 'Saving…' : 'Save New PIN'}
          </button>
          <button
            onClick={() => {
              setPhase('idle');
              setCurrent('');
              setNext('');
              setConfirm('');
              setError('');
            }}
          >
            Cancel
          </button>
        </div>
      )}
      {success ? <p className="ok">PIN changed successfully.</p> : null}
    </Section>
  );
}

function RemoteSigning() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    fetch(backendUrl('/api/addons/secretary/remote-sign-consent'))
      .then(async (r) => setEnabled(r.ok ? ((await r.json()) as { enabled?: boolean }).enabled === true : false))
      .catch(() => setEnabled(false));
  }, []);
  const change = async (value: boolean) => {
    setBusy(true);
    try {
      const r = await fetch(backendUrl('/api/addons/secretary/remote-sign-consent'), {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ enabled: value }),
      });
      if (r.ok) setEnabled(((await r.json()) as { enabled?: boolean }).enabled === true);
    } catch {
      // nothing changes
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title="Remote Signing" text="Let an external signer open a Secretary document.">
      <p>
        When this is on, sending a Secretary document for signature uploads it, end-to-end encrypted, to the ZEMBRA web service so the
        signer can open it from a link. The document key stays in the link and never reaches the service, which therefore cannot read it;
        the copy is deleted after signing.
      </p>
      <p className="muted">This is the one place a Secretary document leaves your machine. Off by default. Everything else stays local.</p>
      <Switch checked={enabled === true} onChange={(v) => void change(v)} label="Remote signing" disabled={enabled === null} busy={busy} />
    </Section>
  );
}

interface ConnectorConfig {
  coworkEnabled: boolean;
  allowRead: boolean;
  allowAct: boolean;
  token: string | null;
}
interface ConnectorAction {
  id: string;
  summary: string;
  target?: string;
  createdAt: string;
  status: string;
  result?: string;
}

function CoworkConnector() {
  const [config, setConfig] = useState<ConnectorConfig | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [actions, setActions] = useState<ConnectorAction[]>([]);
  const [answering, setAnswering] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  useEffect(() => {
    fetch(backendUrl('/api/system/connector-config'))
      .then(async (r) => r.ok && live.current && setConfig((await r.json()) as ConnectorConfig))
      .catch(() => undefined);
  }, []);

  const loadActions = useCallback(async () => {
    try {
      const r = await fetch(backendUrl('/api/connector/actions?limit=30'));
      if (r.ok && live.current) setActions((await r.json()) as ConnectorAction[]);
    } catch {
      // ignored
    }
  }, []);

  const enabled = config?.coworkEnabled === true;
  useEffect(() => {
    if (!enabled) {
      setActions([]);
      return undefined;
    }
    void loadActions();
    const t = setInterval(() => void loadActions(), 8000);
    return () => clearInterval(t);
  }, [enabled, loadActions]);

  const change = async (field: keyof ConnectorConfig, value: boolean) => {
    setBusy(true);
    try {
      const r = await fetch(backendUrl('/api/system/connector-config'), {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ [field]: value }),
      });
      if (r.ok && live.current) setConfig((await r.json()) as ConnectorConfig);
    } catch {
      // ignored
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const answer = async (id: string, verb: 'confirm' | 'reject') => {
    setAnswering(id);
    try {
      await fetch(backendUrl(`/api/connector/actions/${encodeURIComponent(id)}/${verb}`), { method: 'POST' });
    } catch {
      // ignored
    }
    setAnswering(null);
    await loadActions();
  };

  return (
    <Section title="Cowork Connector" icon="🔌" text="Let Claude read your ZEMBRA data.">
      <p>
        When ON, a local connector lets <mark>Claude</mark> read your recent mail, contacts and CRM pipeline.{' '}
        <mark>What Claude requests is sent to Anthropic’s cloud</mark> — this is the one ZEMBRA feature that sends your data off your machine.
      </p>
      <p className="muted">
        Off by default. Reading is separate from acting — and nothing Claude drafts or sends goes anywhere until you confirm it below.
      </p>
      <Switch checked={enabled} onChange={(v) => void change('coworkEnabled', v)} label="Cowork connector" disabled={config === null} busy={busy} />
      {enabled && config ? (
        <div>
          <label>
            <input type="checkbox" checked={config.allowRead} disabled={busy} onChange={(e) => void change('allowRead', e.target.checked)} /> Allow read access
            (mail, contacts, pipeline)
          </label>
          <label>
            <input type="checkbox" checked={config.allowAct} disabled={busy} onChange={(e) => void change('allowAct', e.target.checked)} /> Allow act access —
            Claude can <em>stage</em> emails, WhatsApp messages and contacts (you confirm each one below)
          </label>
          {config.token ? (
            <div>
              <p>
                Connector token — set as <code>ZEMBRA_CONNECTOR_TOKEN</code> in your MCP client config:
              </p>
              <code className="code-box">{config.token}</code>
              <button
                onClick={() => {
                  void navigator.clipboard?.writeText(config.token ?? '');
                  setCopied(true);
                  setTimeout(() => live.current && setCopied(false), 1500);
                }}
              >
                {copied ? 'Copied' : 'Copy'}
              </button>
              <p className="muted">Turning the connector off revokes this token; re-enabling issues a new one.</p>
            </div>
          ) : null}
          <h4>Connector activity</h4>
          {actions.length === 0 ? (
            <p className="muted">Nothing yet. Actions Claude stages through the connector show up here.</p>
          ) : (
            actions.map((a) => (
              <div key={a.id} className="action">
                <div>{a.summary}</div>
                <small>
                  {a.target ? `→ ${a.target} · ` : ''}
                  {new Date(a.createdAt).toLocaleString()}
                  {a.status !== 'pending' ? (
                    <span className={a.status === 'confirmed' ? 'ok' : a.status === 'failed' ? 'error' : 'muted'}> {a.status}</span>
                  ) : null}
                </small>
                {a.status === 'failed' && a.result ? <p className="error">{a.result}</p> : null}
                {a.status === 'pending' ? (
                  <>
                    <button disabled={answering === a.id} onClick={() => void answer(a.id, 'confirm')}>Confirm</button>
                    <button disabled={answering === a.id} onClick={() => void answer(a.id, 'reject')}>Reject</button>
                  </>
                ) : null}
              </div>
            ))
          )}
        </div>
      ) : null}
    </Section>
  );
}

function StaysLocal() {
  const rows: [boolean, string][] = [
    [true, 'Email content, contacts, WhatsApp messages'],
    [true, 'Vault documents and indexed knowledge'],
    [true, 'AI conversations and agent memory'],
    [true, 'API keys, tokens, and credentials'],
    [false, 'Anonymous usage metrics (Plausible, no PII)'],
    [false, 'Crash reports (only if enabled below; no user content)'],
    [false, 'Documents sent for remote signature (only if enabled above; end-to-end encrypted, deleted after signing)'],
    [false, 'Data Claude requests via the Cowork Connector (only if enabled above; sent to Anthropic)'],
  ];
  return (
    <Section title="What stays on this computer" icon="🔒" text="What leaves this device and what stays.">
      <ul className="stays">
        {rows.map(([local, item]) => (
          <li key={item}>
            <span className={local ? 'ok' : 'muted'}><Glyphs text={local ? '✓ LOCAL' : '↑ CLOUD'} /></span> {item}
          </li>
        ))}
      </ul>
    </Section>
  );
}

function CrashReporting() {
  const [optIn, setOptIn] = useState<boolean | null>(null);
  useEffect(() => {
    invoke<string | null>('config_get', { key: CRASH_KEY }).then((v) => setOptIn(crashOptIn(v)), () => undefined);
  }, []);
  const change = async (value: boolean) => {
    const before = optIn;
    setOptIn(value);
    try {
      await invoke('config_set', { key: CRASH_KEY, value: value ? 'true' : 'false' });
    } catch {
      setOptIn(before);
    }
  };
  return (
    <Section title="Crash Reporting" icon="🐞" text="Opt-in. Off by default.">
      <p>
        When enabled, if the app crashes it sends a technical report — the error message, where in the code it happened, the app version
        and your OS — the next time you open ZEMBRA. It never includes your documents, messages, contacts, or keys. Reports are stored
        locally and discarded unsent while this is off.
      </p>
      <label>
        <input type="checkbox" checked={optIn === true} disabled={optIn === null} onChange={(e) => void change(e.target.checked)} /> Send anonymous
        crash reports to help fix bugs
      </label>
    </Section>
  );
}

function DangerZone() {
  const [phase, setPhase] = useState<'idle' | 'confirm' | 'erasing'>('idle');
  const [error, setError] = useState('');
  const erase = async () => {
    setPhase('erasing');
    setError('');
    try {
      await invoke('erase_all_data');
    } catch (e) {
      setError(failureText(e, 'Unknown error'));
      setPhase('confirm');
    }
  };
  return (
    <Section title="Danger Zone" icon="🗑" text="Permanently erase all ZEMBRA data on this device.">
      <p>
        This deletes the local database, vault index, media files, logs, and cached data. AI model files are preserved. The app will exit
        immediately. <strong>This cannot be undone.</strong>
      </p>
      {phase === 'idle' ? (
        <button onClick={() => setPhase('confirm')}> Erase All Data</button>
      ) : phase === 'confirm' ? (
        <div>
          <p>Are you absolutely sure? All local data will be gone forever.</p>
          {error ? <p className="error">{error}</p> : null}
          <button onClick={() => void erase()}> Yes, erase everything</button>
          <button
            onClick={() => {
              setPhase('idle');
              setError('');
            }}
          >
            Cancel
          </button>
        </div>
      ) : (
        <p>
          <span className="spinner small" /> Erasing… app will close
        </p>
      )}
    </Section>
  );
}
