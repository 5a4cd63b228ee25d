// Settings → Telegram: the bot that carries messages and alerts, and the channel alerts go to.
import { useCallback, useEffect, useState } from 'react';

import { backendUrl } from '../../lib/backend';
import { invoke } from '../../lib/bridge';
import { Section } from './common';
import { DEFAULT_PREFS, TELEGRAM_BACKEND, type NotificationPrefs } from './messaging';
import { Glyphs, Icon } from '../../components/Icon';

const url = (route: string) => (TELEGRAM_BACKEND ? `${TELEGRAM_BACKEND.replace(/\/+$/, '')}${route}` : backendUrl(route));
const errorOf = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

export function TelegramSettings() {
  const [status, setStatus] = useState<{ status: string; chatId: string | null }>({ status: 'DISCONNECTED', chatId: null });
  const [prefs, setPrefs] = useState<NotificationPrefs>(DEFAULT_PREFS);
  const [channel, setChannel] = useState<'whatsapp' | 'telegram'>('whatsapp');
  const [token, setToken] = useState('');
  const [showToken, setShowToken] = useState(false);
  const [chatId, setChatId] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);

  const loadStatus = useCallback(async () => {
    try {
      const r = await fetch(url('/api/telegram/status'));
      if (r.ok) setStatus(await r.json());
    } catch (e) {
      console.warn('telegram status', e);
    }
  }, []);

  useEffect(() => {
    void loadStatus();
    fetch(url('/api/system/notification-prefs'))
      .then(async (r) => {
        if (!r.ok) return;
        const p = { ...DEFAULT_PREFS, ...((await r.json()) as Partial<NotificationPrefs>) };
        setPrefs(p);
        setChannel(p.primaryChannel);
      })
      .catch((e) => console.warn('notification prefs', e));
  }, [loadStatus]);

  async function connect() {
    if (!token.trim() || !chatId.trim()) {
      setMessage({ ok: false, text: 'Bot token and chat ID are required' });
      return;
    }
    setBusy(true);
    try {
      const r = await fetch(url('/api/telegram/connect'), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ botToken: token.trim(), chatId: chatId.trim() }) });
      if (r.ok) {
        setMessage({ ok: true, text: 'Telegram connected successfully' });
        setToken('');
        setChatId('');
        await loadStatus();
      } else {
        const b = (await r.json().catch(() => null)) as { error?: string | { message?: string }; message?: string } | null;
        const err = b?.error;
        setMessage({ ok: false, text: (typeof err === 'string' ? err : err?.message) || b?.message || 'Connection failed' });
      }
    } catch (e) {
      setMessage({ ok: false, text: errorOf(e, 'Error connecting Telegram') });
    } finally {
      setBusy(false);
    }
  }

  async function disconnect() {
    setBusy(true);
    try {
      const r = await fetch(url('/api/telegram/disconnect'), { method: 'POST' });
      if (r.ok) {
        setMessage({ ok: true, text: 'Telegram disconnected' });
        await loadStatus();
        setChannel('whatsapp');
      } else setMessage({ ok: false, text: 'Failed to disconnect' });
    } catch (e) {
      setMessage({ ok: false, text: errorOf(e, 'Error disconnecting') });
    } finally {
      setBusy(false);
    }
  }

  async function choose(choice: 'whatsapp' | 'telegram') {
    try {
      const r = await fetch(url('/api/system/notification-prefs'), { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ ...prefs, primaryChannel: choice }) });
      if (!r.ok) return;
      setPrefs((p) => ({ ...p, primaryChannel: choice }));
      setChannel(choice);
      setMessage({ ok: true, text: `Primary channel set to ${choice}` });
    } catch {
      setMessage({ ok: false, text: 'Failed to update preference' });
    }
  }

  const connected = status.status === 'CONNECTED';
  return (
    <Section title="Telegram Bot" icon="✈" text="Connect a Telegram bot for notifications and messaging">
      {message ? (
        <div role="status" className={message.ok ? 'settings-message ok' : 'settings-message bad'}>
          <span aria-hidden="true"><Glyphs text={message.ok ? '✓' : '⚠'} /></span> {message.text}
        </div>
      ) : null}
      <p>
        Status <span className={connected ? 'badge green' : 'badge'}>{connected ? 'Connected' : 'Disconnected'}</span>
        {status.chatId ? <span> Chat ID: {status.chatId}</span> : null}
      </p>
      {status.status === 'DISCONNECTED' ? (
        <>
          <label className="settings-field">
            Bot Token
            <input type={showToken ? 'text' : 'password'} placeholder="Paste your Telegram bot token here" value={token} onChange={(e) => setToken(e.target.value)} />
          </label>
          <button aria-label={showToken ? 'Hide token' : 'Show token'} onClick={() => setShowToken((v) => !v)}><Icon ch="👁" /></button>
          <p className="muted">
            Get your token from{' '}
            <a href="https://t.me/BotFather" onClick={(e) => { e.preventDefault(); invoke('plugin:shell|open', { path: 'https://t.me/BotFather' }).catch(() => undefined); }}>
              @BotFather
            </a>
          </p>
          <label className="settings-field">
            Chat ID
            <input placeholder="Your Telegram chat ID (numeric)" value={chatId} onChange={(e) => setChatId(e.target.value)} />
          </label>
          <p className="muted">Send /start to your bot, then copy the numeric ID from the response</p>
          <button disabled={busy || !token || !chatId} onClick={() => void connect()}>{busy ? 'Connecting...' : 'Connect Telegram'}</button>
        </>
      ) : (
        <>
          <h4>Use for Reports &amp; Alerts</h4>
          {(['whatsapp', 'telegram'] as const).map((c) => (
            <label key={c}>
              <input type="radio" name="primaryChannel" value={c} checked={channel === c} onChange={() => void choose(c)} /> {c}
            </label>
          ))}
          <p className="muted">Urgent emails, overdue invoices, and deal updates will be sent to the selected channel.</p>
          <button disabled={busy} onClick={() => void disconnect()}>{busy ? 'Disconnecting...' : 'Disconnect Telegram'}</button>
        </>
      )}
    </Section>
  );
}
