// Settings → Notifications: which events alert the user on WhatsApp, and the number they go to.
import { useCallback, useEffect, useState } from 'react';

import { backendUrl } from '../../lib/backend';
import { apiErrorMessage } from '../../lib/http';
import { Section, SettingsError, Switch, failureText } from './common';
import { DEFAULT_PREFS, NOTIFICATION_EVENTS, type NotificationPrefs } from './messaging';
import { Glyphs } from '../../components/Icon';

export function NotificationsSettings() {
  const [prefs, setPrefs] = useState<NotificationPrefs>(DEFAULT_PREFS);
  const [recipient, setRecipient] = useState('');
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState('');
  // Whether a WhatsApp number can carry the alerts (a linked own number, or a connected business number);
  // without one the page says so and offers no form.
  const [whatsapp, setWhatsapp] = useState<boolean | null>(null);
  useEffect(() => {
    fetch(backendUrl('/api/whatsapp/status'))
      .then((r) => r.json())
      .then((st: { personalAvailable?: boolean; mode?: string; status?: string }) =>
        setWhatsapp(st?.personalAvailable !== false || (st?.mode === 'business' && st?.status === 'CONNECTED')),
      )
      .catch(() => setWhatsapp(true));
  }, []);

  const load = useCallback(async () => {
    setLoadError(false);
    try {
      const r = await fetch(backendUrl('/api/system/notification-prefs'));
      if (!r.ok) throw new Error('not ok');
      const p = { ...DEFAULT_PREFS, ...((await r.json()) as Partial<NotificationPrefs>) };
      setPrefs(p);
      setRecipient(p.recipient ?? '');
      setLoaded(true);
    } catch {
      setLoadError(true);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  async function save() {
    setSaving(true);
    setSaveError('');
    try {
      const r = await fetch(backendUrl('/api/system/notification-prefs'), { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ ...prefs, recipient }) });
      if (!r.ok) throw new Error(apiErrorMessage(await r.json().catch(() => null), `Server error ${r.status}`));
      setSaved(true);
      setTimeout(() => setSaved(false), 3000);
    } catch (e) {
      setSaveError(failureText(e, 'Failed to save. Check backend is running.'));
    } finally {
      setSaving(false);
    }
  }

  const toggle = (id: string) => setPrefs((p) => ({ ...p, events: p.events.includes(id) ? p.events.filter((e) => e !== id) : [...p.events, id] }));

  if (whatsapp === false) {
    return (
      <Section title="WhatsApp Notifications" icon="🔔">
        <p data-testid="notifications-unavailable">
          WhatsApp alerts need a WhatsApp number, and none is connected: linking your own number is not available in this version of
          ZEMBRA; a business number can be set up in Settings → WhatsApp. Telegram sends messages and alerts today (Settings → Telegram).
        </p>
      </Section>
    );
  }
  return (
    <Section title="WhatsApp Notifications" icon="🔔" text="Receive alerts on your phone via WhatsApp when important things happen.">
      {loadError ? <SettingsError message="Could not load notification preferences. Backend may be unreachable." onRetry={() => void load()} /> : null}
      <div className="settings-row">
        <Switch checked={prefs.enabled} onChange={(v) => setPrefs((p) => ({ ...p, enabled: v }))} label="Notifications on" />
      </div>
      <label className="settings-field">
        Notify this WhatsApp number
        <input type="tel" placeholder="+6591234567 (include country code)" value={recipient} onChange={(e) => setRecipient(e.target.value)} />
      </label>
      <p className="muted">Must be a WhatsApp number. Requires WhatsApp to be connected in Settings → WhatsApp.</p>
      <h4>Notify me when</h4>
      {NOTIFICATION_EVENTS.map((ev) => (
        <button key={ev.id} role="checkbox" aria-checked={prefs.events.includes(ev.id)} className="settings-event" onClick={() => toggle(ev.id)}>
          <span aria-hidden="true"><Glyphs text={prefs.events.includes(ev.id) ? '☑' : '☐'} /></span> <strong>{ev.label}</strong> <span className="muted">{ev.description}</span>
        </button>
      ))}
      {saveError ? <SettingsError message={saveError} /> : null}
      <button disabled={saving || loadError || !loaded} onClick={() => void save()}>
        <Glyphs text={saving ? 'Saving…' : saved ? '✓ Saved' : 'Save preferences'} />
      </button>
    </Section>
  );
}
