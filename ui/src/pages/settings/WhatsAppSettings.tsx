// Settings → WhatsApp: usage and sending limits, the user's own number with the assistant and summaries,
// and the business number on the Cloud API with its templates.
import { useCallback, useEffect, useState } from 'react';

import { ACCOUNT_CHANGED, getAccountStatus } from '../../lib/account';
import { backendUrl } from '../../lib/backend';
import { invoke } from '../../lib/bridge';
import { askConfirm } from '../../lib/confirm';
import { apiErrorMessage } from '../../lib/http';
import { Bar, Section, Switch } from './common';
import {
  addPulseTime, browserTimeZone, grouped, LIMITS, limitsError, otpDigits, variableCount, RAISE_QUESTION, raisesAny, RELAY_BASE, sameLimits, templateComponents,
  type LimitKey, type Limits, type PulseTime,
} from './messaging';
import { Glyphs, Icon } from '../../components/Icon';

const wa = (route: string) => backendUrl(`/api/whatsapp${route}`);
const post = (method: string, body?: unknown): RequestInit => ({ method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
const bodyOf = async (r: Response): Promise<unknown> => r.json().catch(() => null);
const flash = (set: (v: boolean) => void, ms = 3000) => {
  set(true);
  setTimeout(() => set(false), ms);
};

interface Usage {
  period: string;
  sent: number;
  sendLimits?: { current: Limits; defaults: Limits; max: Limits };
}

interface Template {
  name: string;
  language: string;
  status: string;
  components: { type: string; text?: string }[];
}

const asTyped = (l: Limits) => Object.fromEntries(LIMITS.map(({ key }) => [key, String(l[key])])) as Record<LimitKey, string>;

function LimitsEditor({ limits, onSaved }: { limits: NonNullable<Usage['sendLimits']>; onSaved(): void }) {
  const [typed, setTyped] = useState(asTyped(limits.current));
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const above = LIMITS.some(({ key }) => limits.current[key] > limits.defaults[key]) || raisesAny(typed, limits.defaults);

  async function save() {
    setError('');
    const problem = limitsError(typed, limits.max);
    if (problem) return setError(problem);
    if (raisesAny(typed, limits.defaults) && !(await askConfirm(RAISE_QUESTION))) return;
    setSaving(true);
    try {
      const r = await fetch(wa('/send-limits'), post('PUT', Object.fromEntries(LIMITS.map(({ key }) => [key, Number(typed[key])]))));
      if (!r.ok) return setError(apiErrorMessage(await bodyOf(r), 'Save failed'));
      flash(setSaved);
      onSaved();
    } catch {
      setError('Save failed');
    } finally {
      setSaving(false);
    }
  }

  async function reset() {
    setError('');
    setSaving(true);
    try {
      const r = await fetch(wa('/send-limits'), { method: 'DELETE' });
      if (!r.ok) return setError(apiErrorMessage(await bodyOf(r), 'Reset failed'));
      setTyped(asTyped(limits.defaults));
      flash(setSaved);
      onSaved();
    } catch {
      setError('Reset failed');
    } finally {
      setSaving(false);
    }
  }

  return (
    <div className="settings-limits">
      <h4>Sending limits</h4>
      {LIMITS.map(({ key, label }) => (
        <label key={key} className="settings-field">
          {label} (default {grouped(limits.defaults[key])})
          <input
            type="number"
            min={1}
            max={limits.max[key]}
            step={1}
            aria-label={label}
            className={Number(typed[key]) > limits.defaults[key] ? 'over' : ''}
            value={typed[key]}
            onChange={(e) => setTyped((t) => ({ ...t, [key]: e.target.value }))}
          />
        </label>
      ))}
      {above ? (
        <div role="alert" className="settings-warning">
          <strong>Ban risk.</strong> Limits above the defaults make it more likely that WhatsApp bans your number, and a ban can be permanent. Users have reported bans after as few as 5–20 messages to people who hadn't written first. ZEMBRA cannot undo a ban.
        </div>
      ) : null}
      {error ? <p className="settings-error-line">{error}</p> : null}
      <button disabled={saving || sameLimits(limits.current, limits.defaults)} onClick={() => void reset()}>↺ Reset to defaults</button>
      <button disabled={saving} onClick={() => void save()}>{saving ? 'Saving…' : 'Save'}</button>
      {saved ? <span className="ok">Saved</span> : null}
    </div>
  );
}

function PersonalBlock() {
  const [loaded, setLoaded] = useState(false);
  const [available, setAvailable] = useState(true);
  const [ownerPhone, setOwnerPhone] = useState('');
  const [bot, setBot] = useState(false);
  const [times, setTimes] = useState<PulseTime[]>([{ time: '08:00', label: '' }]);
  const [savedZone, setSavedZone] = useState('');
  const [lastPulse, setLastPulse] = useState<string | null>(null);
  const [autoDraft, setAutoDraft] = useState(true);
  const [draftSaving, setDraftSaving] = useState(false);
  const [draftSaved, setDraftSaved] = useState(false);
  const [draftError, setDraftError] = useState(false);
  const [newTime, setNewTime] = useState('');
  const [pulsing, setPulsing] = useState(false);
  const [pulseStatus, setPulseStatus] = useState<{ ok: boolean; text: string } | null>(null);
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const zone = browserTimeZone();

  useEffect(() => {
    (async () => {
      try {
        const s = (await (await fetch(wa('/settings'))).json()) as Record<string, unknown>;
        if (typeof s.ownerPhone === 'string') setOwnerPhone(s.ownerPhone);
        if (typeof s.isBotEnabled === 'boolean') setBot(s.isBotEnabled);
        if (Array.isArray(s.pulseTimes)) setTimes(s.pulseTimes as PulseTime[]);
        if (typeof s.pulseTimezone === 'string') setSavedZone(s.pulseTimezone);
        if (typeof s.lastPulse === 'string') setLastPulse(s.lastPulse);
      } catch (e) {
        console.warn('whatsapp settings', e);
      }
      try {
        const st = (await (await fetch(wa('/status'))).json()) as { personalAvailable?: boolean };
        setAvailable(st.personalAvailable !== false);
      } catch {
        setAvailable(true);
      }
      try {
        const d = (await (await fetch(wa('/auto-draft'))).json()) as { autoDraft?: boolean };
        if (typeof d.autoDraft === 'boolean') setAutoDraft(d.autoDraft);
      } catch {
        // default on
      }
      setLoaded(true);
    })();
  }, []);

  async function changeDraft(value: boolean) {
    const old = autoDraft;
    setAutoDraft(value);
    setDraftSaving(true);
    setDraftError(false);
    try {
      const r = await fetch(wa('/auto-draft'), post('PUT', { autoDraft: value }));
      if (!r.ok) throw new Error('not ok');
      flash(setDraftSaved, 2500);
    } catch {
      setAutoDraft(old);
      setDraftError(true);
    } finally {
      setDraftSaving(false);
    }
  }

  async function pulse() {
    setPulsing(true);
    try {
      const r = await fetch(wa('/pulse'), { method: 'POST' });
      const b = (await bodyOf(r)) as { at?: string; to?: string; error?: { message?: string } } | null;
      if (r.ok) {
        setLastPulse(b?.at ?? new Date().toISOString());
        setPulseStatus({ ok: true, text: `Summary sent to ${b?.to || 'WhatsApp'}.` });
      } else {
        const err = b?.error;
        setPulseStatus({ ok: false, text: (typeof err === 'string' ? err : err?.message) || 'No summary sent.' });
      }
    } catch {
      setPulseStatus({ ok: false, text: "Couldn't reach ZEMBRA's background service." });
    } finally {
      setPulsing(false);
    }
  }

  async function save() {
    setError('');
    setSaving(true);
    try {
      const r = await fetch(wa('/settings'), post('POST', { ownerPhone, isBotEnabled: bot, pulseTimes: times, pulseTimezone: zone }));
      if (!r.ok) {
        const b = (await bodyOf(r)) as { error?: string | { message?: string } } | null;
        const err = b?.error;
        setError((typeof err === 'string' ? err : err?.message) || `Server error ${r.status}`);
        return;
      }
      setSavedZone(zone);
      flash(setSaved);
    } catch (e) {
      setError((e instanceof Error && e.message) || 'Failed to save. Check backend is running.');
    } finally {
      setSaving(false);
    }
  }

  if (loaded && !available) {
    return (
      <Section title="WhatsApp" text="Manage your messages here.">
        <p>Linking your own WhatsApp number isn't available in this version of ZEMBRA yet, so there is nothing to set up here. Telegram works today for messages and alerts (Settings → Telegram).</p>
      </Section>
    );
  }
  return (
    <Section title="WhatsApp" text="Manage your messages here.">
      <label className="settings-field">
        Owner Phone
        {loaded ? <input placeholder="6591234567" value={ownerPhone} onChange={(e) => setOwnerPhone(e.target.value)} /> : <Bar />}
      </label>
      <p className="muted">Enter full international number. No symbols.</p>
      <h4>AI Assistant</h4>
      <div className="settings-row">
        <span><strong>Assistant in WhatsApp</strong> Off by default. When on, ZEMBRA answers commands you send yourself (like /health) and sends the scheduled summaries below.</span>
        <Switch
          checked={bot}
          label="Assistant in WhatsApp"
          onChange={(v) => {
            setBot(v);
            fetch(wa('/settings'), post('POST', { ownerPhone, isBotEnabled: v })).catch((e) => console.warn('assistant switch', e));
          }}
        />
      </div>
      <div className="settings-row">
        <span><strong>Auto Drafts</strong> Draft suggested replies for incoming messages</span>
        <Switch checked={autoDraft} label="Auto drafts" busy={draftSaving} onChange={(v) => void changeDraft(v)} />
        {draftSaved ? <span className="ok"><Glyphs text="✓ Saved" /></span> : null}
      </div>
      {draftError ? <p className="settings-error-line">Could not save. Check backend is running.</p> : null}
      <p className="muted">Messages are processed in real-time. Toggle settings save immediately on change.</p>
      <h4>Daily Summaries</h4>
      <p><strong>Scheduled</strong> Sent to your phone only while the assistant is on</p>
      <div className="settings-chips">
        {times.map((t) => (
          <span key={t.time} className="chip">
            {t.time}
            <button
              aria-label={`Remove ${t.time}`}
              disabled={times.length <= 1}
              title={times.length <= 1 ? 'Keep at least one time — switch the assistant off to stop summaries' : undefined}
              onClick={() => setTimes((list) => (list.length <= 1 ? list : list.filter((x) => x.time !== t.time)))}
            >
              <Icon ch="✕" />
            </button>
          </span>
        ))}
      </div>
      <input type="time" aria-label="New summary time" value={newTime} onChange={(e) => setNewTime(e.target.value)} />
      <button
        disabled={!newTime || times.some((t) => t.time === newTime)}
        onClick={() => {
          setTimes((list) => addPulseTime(list, newTime));
          setNewTime('');
        }}
      >
        + Add
      </button>
      <p className="muted">Times in {zone}{savedZone && savedZone !== zone ? ` (currently scheduled in ${savedZone})` : ''}. Save Settings to apply.</p>
      <div className="settings-row">
        <span><strong>Get Summary Now</strong> Generate a summary immediately</span>
        <button aria-label="Get summary now" className={pulsing ? 'pulsing' : ''} disabled={pulsing} onClick={() => void pulse()}><Icon ch="➤" /></button>
      </div>
      {pulseStatus ? <p className={pulseStatus.ok ? 'ok' : 'amber'}>{pulseStatus.text}</p> : null}
      <p className="muted">Last summary sent: {lastPulse ? new Date(lastPulse).toLocaleString(undefined, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }) : 'Never'}</p>
      {error ? <p className="settings-error-line">{error}</p> : null}
      <button disabled={saving} onClick={() => void save()}>{saving ? 'Saving…' : 'Save Settings'}</button>
      {saved ? <span className="ok">Saved</span> : null}
    </Section>
  );
}

function TemplateRow({ t, open, onToggle, values, setValues }: { t: Template; open: boolean; onToggle(): void; values: string[]; setValues(v: string[]): void }) {
  const body = t.components.find((c) => c.type === 'BODY')?.text ?? '';
  const n = variableCount(body);
  const [to, setTo] = useState('');
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [error, setError] = useState('');
  async function send() {
    if (!to.trim() || sending) return;
    setSending(true);
    setError('');
    try {
      const r = await fetch(wa('/cloud/templates/send'), post('POST', { to: to.trim(), templateName: t.name, languageCode: t.language || 'en_US', components: templateComponents(body, values) }));
      if (!r.ok) setError(apiErrorMessage(await bodyOf(r), 'Send failed'));
      else flash(setSent);
    } catch {
      setError('Send failed');
    } finally {
      setSending(false);
    }
  }
  const tone = t.status === 'APPROVED' ? 'green' : t.status === 'REJECTED' ? 'red' : 'amber';
  return (
    <div className="settings-template">
      <button className="settings-template-row" aria-expanded={open} onClick={onToggle}>
        <strong>{t.name}</strong> <span>{t.language}</span> <span className={`badge ${tone}`}>{t.status}</span> <span aria-hidden="true">{open ? '▾' : '▸'}</span>
      </button>
      {open ? (
        <div className="settings-template-panel">
          <p>{body}</p>
          <label className="settings-field">
            Recipient Phone Number
            <input placeholder="+6591234567" value={to} onChange={(e) => setTo(e.target.value)} />
          </label>
          {n > 0 ? (
            <>
              <h5>Template Variables</h5>
              {Array.from({ length: n }, (_, k) => (
                <input key={k} aria-label={`Variable ${k + 1}`} placeholder={`{{${k + 1}}}`} value={values[k] ?? ''} onChange={(e) => { const next = [...values]; next[k] = e.target.value; setValues(next); }} />
              ))}
            </>
          ) : null}
          {error ? <p className="settings-error-line">{error}</p> : null}
          <button disabled={sending || !to.trim() || t.status !== 'APPROVED'} onClick={() => void send()}><Glyphs text={sending ? 'Sending…' : sent ? '✓ Sent' : '➤ Send'} /></button>
        </div>
      ) : null}
    </div>
  );
}

function BusinessBlock() {
  const [mode, setMode] = useState('personal');
  const [status, setStatus] = useState('DISCONNECTED');
  const [phoneNumberId, setPhoneNumberId] = useState('');
  const [wabaId, setWabaId] = useState('');
  const [org, setOrg] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [templates, setTemplates] = useState<Template[]>([]);
  const [loadingTemplates, setLoadingTemplates] = useState(false);
  const [openTemplate, setOpenTemplate] = useState<string | null>(null);
  const [values, setValues] = useState<string[]>([]);
  const [direct, setDirect] = useState(false);
  const [step, setStep] = useState(1);
  const [token, setToken] = useState('');
  const [appSecret, setAppSecret] = useState('');
  const [cc, setCc] = useState('');
  const [number, setNumber] = useState('');
  const [method, setMethod] = useState<'SMS' | 'VOICE'>('SMS');
  const [otpPhoneId, setOtpPhoneId] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [connectedFlash, setConnectedFlash] = useState(false);
  const [newPin, setNewPin] = useState('');
  const [disconnectNote, setDisconnectNote] = useState('');
  const [keptNumbers, setKeptNumbers] = useState<string[]>([]);
  const loadKept = useCallback(() => {
    fetch(wa('/cloud/numbers'))
      .then(async (r) => (r.ok ? ((await r.json()) as { phoneNumberId: string }[]) : []))
      .then((list) => setKeptNumbers(Array.isArray(list) ? list.map((n) => n.phoneNumberId) : []))
      .catch(() => undefined);
  }, []);
  useEffect(() => loadKept(), [loadKept]);
  // Removing a number deletes the two-step PIN kept for it (Meta then needs a new registration with a PIN reset).
  const removeNumber = async (id: string) => {
    if (!(await askConfirm(`Remove number ${id}? Its two-step PIN is deleted from this computer; registering the number again then needs the PIN reset at Meta.`))) return;
    const r = await fetch(wa(`/cloud/numbers/${encodeURIComponent(id)}`), { method: 'DELETE' }).catch(() => null);
    if (!r || !r.ok) setError(apiErrorMessage(r ? await bodyOf(r) : null, 'The number could not be removed.'));
    loadKept();
  };

  useEffect(() => {
    fetch(wa('/cloud/settings'))
      .then((r) => r.json())
      .then((b: Record<string, string>) => {
        if (b.mode) setMode(b.mode);
        if (b.status) setStatus(b.status);
        if (b.phoneNumberId) setPhoneNumberId(b.phoneNumberId);
        if (b.wabaId) setWabaId(b.wabaId);
      })
      .catch(() => undefined);
  }, []);

  // The organisation of the signed-in account, read again whenever the account changes (signing in from
  // the account menu while this tab is open shows the webhook address at once).
  useEffect(() => {
    const read = () => {
      getAccountStatus()
        .then((s) => {
          const id = s.account?.organization?.id;
          setOrg(typeof id === 'string' && id !== '' ? id : null);
        })
        .catch(() => setOrg(null));
    };
    read();
    globalThis.addEventListener(ACCOUNT_CHANGED, read);
    return () => globalThis.removeEventListener(ACCOUNT_CHANGED, read);
  }, []);

  const connected = mode === 'business' && status === 'CONNECTED';
  const webhook = org ? `${RELAY_BASE.replace(/\/+$/, '')}/api/relay/${encodeURIComponent(org)}/whatsapp/webhook` : null;

  async function loadTemplates() {
    setLoadingTemplates(true);
    try {
      const r = await fetch(wa('/cloud/templates'));
      if (r.ok) {
        const b: unknown = await r.json();
        if (Array.isArray(b)) setTemplates(b as Template[]);
      }
    } catch {
      // ignored
    } finally {
      setLoadingTemplates(false);
    }
  }

  async function run(route: string, body: unknown, fallback: string): Promise<Record<string, string> | null> {
    setBusy(true);
    setError('');
    try {
      const r = await fetch(wa(route), post('POST', body));
      const b = (await bodyOf(r)) as Record<string, string> | null;
      if (!r.ok) {
        setError(apiErrorMessage(b, fallback));
        return null;
      }
      return b ?? {};
    } catch {
      setError(fallback);
      return null;
    } finally {
      setBusy(false);
    }
  }

  const badge = mode === 'business' ? (status === 'CONNECTED' ? <span className="badge green">Connected</span> : status === 'ERROR' ? <span className="badge red">Error</span> : <span className="badge amber">{status}</span>) : null;

  return (
    <Section title="Business WhatsApp" text="Meta Cloud API — official integration, zero ban risk.">
      {badge}
      {disconnectNote && !connected ? <p className="muted" role="status">{disconnectNote}</p> : null}
      {!connected && keptNumbers.length > 0 ? (
        <ul className="settings-kept-numbers">
          {keptNumbers.map((id) => (
            <li key={id}>
              Number {id}: two-step PIN kept <button onClick={() => void removeNumber(id)}>Remove number</button>
            </li>
          ))}
        </ul>
      ) : null}
      {connected ? (
        <>
          <p><strong>Business WhatsApp is active</strong> {phoneNumberId}</p>
          {newPin ? (
            <p className="settings-pin" role="status">
              The number&apos;s two-step PIN is <strong>{newPin}</strong>. Note it now: it is shown only this once. It stays stored
              (encrypted) on this computer until you remove the number, so the number can be connected again.
            </p>
          ) : null}
          <div className="settings-webhook">
            <h4>Meta Webhook URL</h4>
            <p className="muted">Paste this into your Meta App Dashboard → WhatsApp → Configuration → Webhook URL.</p>
            {webhook ? (
              <>
                <code>{webhook}</code>
                <button title="Copy webhook URL" aria-label="Copy webhook URL" onClick={() => { void navigator.clipboard?.writeText(webhook); flash(setCopied, 2000); }}>{copied ? <Icon ch="✓" /> : <Icon ch="⧉" />}</button>
              </>
            ) : (
              <p>Sign in to the desktop app to generate your webhook URL.</p>
            )}
          </div>
          <h4>Message Templates</h4>
          <button disabled={loadingTemplates} onClick={() => void loadTemplates()}>{loadingTemplates ? 'Loading…' : templates.length ? 'Refresh' : 'Load Templates'}</button>
          {templates.length === 0 && !loadingTemplates ? <p className="muted">Click "Load Templates" to fetch approved message templates from Meta.</p> : null}
          {templates.map((t) => (
            <TemplateRow key={`${t.name}-${t.language}`} t={t} open={openTemplate === `${t.name}-${t.language}`} onToggle={() => setOpenTemplate((o) => (o === `${t.name}-${t.language}` ? null : `${t.name}-${t.language}`))} values={values} setValues={setValues} />
          ))}
          <button
            onClick={async () => {
              const r = await fetch(wa('/cloud/disconnect'), { method: 'POST' }).catch(() => null);
              const b = r ? ((await bodyOf(r)) as { message?: string } | null) : null;
              if (r && !r.ok) {
                setError(apiErrorMessage(b, 'Disconnect failed'));
                return;
              }
              setDisconnectNote(typeof b?.message === 'string' ? b.message : '');
              setNewPin('');
              loadKept();
              setMode('personal');
              setStatus('DISCONNECTED');
            }}
          >
            Disconnect
          </button>
        </>
      ) : direct ? (
        <div className="settings-direct">
          <h4>Advanced — enter credentials directly</h4>
          <button onClick={() => setDirect(false)}>← Use setup wizard</button>
          <label className="settings-field">Phone Number ID<input placeholder="123456789012345" value={phoneNumberId} onChange={(e) => setPhoneNumberId(e.target.value)} /></label>
          <label className="settings-field">WABA ID<input value={wabaId} onChange={(e) => setWabaId(e.target.value)} /></label>
          <label className="settings-field">System User Token<input type="password" placeholder="Permanent system user token" value={token} onChange={(e) => setToken(e.target.value)} /></label>
          <label className="settings-field">App Secret<input type="password" placeholder="Meta App Secret (for webhook HMAC)" value={appSecret} onChange={(e) => setAppSecret(e.target.value)} /></label>
          {error ? <p className="settings-error-line">{error}</p> : null}
          <button
            disabled={busy || !phoneNumberId}
            onClick={async () => {
              const b = await run('/cloud/settings', { phoneNumberId, wabaId, ...(token ? { metaSystemToken: token } : {}), ...(appSecret ? { appSecret } : {}) }, 'Save failed');
              if (!b) return;
              setMode('business');
              setStatus(b.status || 'CONNECTED');
              flash(setConnectedFlash);
            }}
          >
            <Glyphs text={busy ? 'Connecting…' : connectedFlash ? '✓ Connected' : 'Save & Connect'} />
          </button>
        </div>
      ) : (
        <div className="settings-wizard">
          <ol className="settings-steps">
            {[1, 2, 3].map((n) => <li key={n} className={n < step ? 'done' : n === step ? 'current' : ''}>{n < step ? <Icon ch="✓" /> : n}</li>)}
          </ol>
          {step === 1 ? (
            <>
              <p>
                Enter your Meta credentials from{' '}
                <a href="https://business.facebook.com" onClick={(e) => { e.preventDefault(); invoke('plugin:shell|open', { path: 'https://business.facebook.com' }).catch(() => undefined); }}>Meta Business Manager</a>.
              </p>
              <label className="settings-field">WABA ID<input placeholder="WhatsApp Business Account ID" value={wabaId} onChange={(e) => setWabaId(e.target.value)} /></label>
              <label className="settings-field">App Secret <span className="muted">(needed to receive messages)</span><input type="password" placeholder="For webhook HMAC verification" value={appSecret} onChange={(e) => setAppSecret(e.target.value)} /></label>
              <label className="settings-field">System User Token<input type="password" placeholder="Permanent system user token from Meta" value={token} onChange={(e) => setToken(e.target.value)} /></label>
              <button onClick={() => setDirect(true)}>Have a Phone Number ID already? →</button>
              <button disabled={!wabaId || !token} onClick={() => { setError(''); setStep(2); }}>Next →</button>
            </>
          ) : step === 2 ? (
            <>
              <p>Enter the phone number you want to connect to this WABA.</p>
              <label className="settings-field">Country Code<input placeholder="65" value={cc} onChange={(e) => setCc(e.target.value.replace(/\D/g, '').slice(0, 4))} /></label>
              <label className="settings-field">Phone Number (no leading zero)<input placeholder="91234567" value={number} onChange={(e) => setNumber(e.target.value.replace(/\D/g, ''))} /></label>
              <p>Send code via</p>
              {(['SMS', 'VOICE'] as const).map((m) => (
                <label key={m}><input type="radio" name="otpMethod" checked={method === m} onChange={() => setMethod(m)} /> {m}</label>
              ))}
              {error ? <p className="settings-error-line">{error}</p> : null}
              <button onClick={() => { setError(''); setStep(1); }}>← Back</button>
              <button
                disabled={busy || !cc || !number}
                onClick={async () => {
                  const b = await run('/cloud/otp/request', { wabaId, token, cc, phoneNumber: number, method }, 'Failed to send OTP');
                  if (!b) return;
                  setOtpPhoneId(b.phoneNumberId ?? '');
                  setStep(3);
                }}
              >
                {busy ? 'Sending…' : 'Send OTP →'}
              </button>
            </>
          ) : (
            <>
              <p>Enter the 6-digit code sent to +{cc} {number} via {method}.</p>
              <input aria-label="Verification code" placeholder="123456" inputMode="numeric" value={code} onChange={(e) => setCode(otpDigits(e.target.value))} />
              {error ? <p className="settings-error-line">{error}</p> : null}
              <button onClick={() => { setError(''); setCode(''); setStep(2); }}>← Resend code</button>
              <button
                disabled={busy || code.length < 6}
                onClick={async () => {
                  const b = await run('/cloud/otp/verify', { phoneNumberId: otpPhoneId, code, token, wabaId, ...(appSecret ? { appSecret } : {}) }, 'Verification failed');
                  if (!b) return;
                  setNewPin(typeof b.pin === 'string' ? b.pin : '');
                  setDisconnectNote('');
                  setMode('business');
                  setStatus(b.status || 'CONNECTED');
                  setPhoneNumberId(otpPhoneId);
                  setStep(1);
                  setCode('');
                }}
              >
                <Glyphs text={busy ? 'Verifying…' : '✓ Verify & Connect'} />
              </button>
            </>
          )}
        </div>
      )}
    </Section>
  );
}

export function WhatsAppSettings() {
  const [usage, setUsage] = useState<Usage | null>(null);
  const loadUsage = useCallback(() => {
    fetch(wa('/usage'))
      .then(async (r) => (r.ok ? setUsage((await r.json()) as Usage) : undefined))
      .catch(() => undefined);
  }, []);
  useEffect(() => loadUsage(), [loadUsage]);
  // The usage and sending limits belong to a linked number: without one in this build they are not shown.
  const [personal, setPersonal] = useState<boolean | null>(null);
  useEffect(() => {
    fetch(wa('/status'))
      .then((r) => r.json())
      .then((st: { personalAvailable?: boolean }) => setPersonal(st?.personalAvailable !== false))
      .catch(() => setPersonal(true));
  }, []);
  const limitsKey = usage?.sendLimits ? JSON.stringify(usage.sendLimits.current) : '';
  return (
    <div className="settings-whatsapp">
      {usage && personal === true ? (
        <Section title={`WhatsApp Messages — ${usage.period}`}>
          <p><strong>{grouped(usage.sent)} sent</strong></p>
          <p className="muted">No monthly limit. To protect your number from a WhatsApp ban, ZEMBRA limits how fast it sends, and how many first messages go to people who haven't written to you. Replies to people who wrote first don't count as first messages.</p>
          {usage.sendLimits ? <LimitsEditor key={limitsKey} limits={usage.sendLimits} onSaved={loadUsage} /> : null}
        </Section>
      ) : null}
      <PersonalBlock />
      <BusinessBlock />
    </div>
  );
}
