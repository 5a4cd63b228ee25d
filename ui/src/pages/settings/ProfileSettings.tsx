// Settings → Profile: who the user is and what the business does, the assistant's context.
import { useCallback, useEffect, useState } from 'react';

import { backendUrl } from '../../lib/backend';
import { apiErrorMessage } from '../../lib/http';
import { SettingsError } from './common';
import { Glyphs, Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

interface Profile { name: string; businessName: string; address: string; description: string; [k: string]: unknown }

const FIELDS: { key: 'name' | 'businessName' | 'address'; label: string; icon: string }[] = [
  { key: 'name', label: 'Legal Name / Alias', icon: '👤' },
  { key: 'businessName', label: 'Business Entity', icon: '🏢' },
  { key: 'address', label: 'Operational Base', icon: '📍' },
];

export function ProfileSettings() {
  const [profile, setProfile] = useState<Profile | null>(null);
  const [loadError, setLoadError] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState('');

  const load = useCallback(async () => {
    setLoadError(false);
    try {
      const r = await fetch(backendUrl('/api/profile'));
      if (!r.ok) throw new Error();
      const body = (await r.json()) as Partial<Profile>;
      setProfile({ ...body, name: body.name ?? '', businessName: body.businessName ?? '', address: body.address ?? '', description: body.description ?? '' });
    } catch {
      setLoadError(true);
    }
  }, []);
  useEffect(() => void load(), [load]);
  useEffect(() => {
    if (!saved) return undefined;
    const t = setTimeout(() => setSaved(false), 3000);
    return () => clearTimeout(t);
  }, [saved]);

  const save = async () => {
    if (!profile) return;
    setSaving(true);
    setSaveError('');
    try {
      const r = await fetch(backendUrl('/api/profile'), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(profile) });
      if (!r.ok) throw new Error(apiErrorMessage(await r.json().catch(() => null), `Server error ${r.status}`));
      setSaved(true);
    } catch (e) {
      setSaveError(e instanceof Error && e.message ? e.message : 'Could not save. Check backend is running.');
    } finally {
      setSaving(false);
    }
  };

  const set = (key: keyof Profile, value: string) => setProfile((p) => (p ? { ...p, [key]: value } : p));
  return (
    <section className="settings-block">
      <h3>Your profile</h3>
      <p className="muted">So ZEMBRA knows who you are and what your business does.</p>
      {loadError ? <SettingsError message="Could not load profile. Backend may be unreachable." onRetry={() => void load()} /> : null}
      {profile ? (
        <>
          {FIELDS.map((f) => (
            <label key={f.key} className="settings-field">
              <span><span aria-hidden="true"><Glyphs text={f.icon} /></span> {f.label}</span>
              <input value={profile[f.key]} onChange={(e) => set(f.key, e.target.value)} />
            </label>
          ))}
          <label className="settings-field">
            <span><span aria-hidden="true"><Icon ch="📝" /></span> Entity Description (AI Context)</span>
            <textarea rows={4} placeholder="Describe your business or role. This context is used to personalize AI responses and summaries." value={profile.description} onChange={(e) => set('description', e.target.value)} />
          </label>
          {saveError ? <p className="settings-error-text" role="alert"><ErrorText error={saveError} /></p> : null}
          <button className="primary" disabled={saving} onClick={() => void save()}>
            {saving ? 'Saving…' : saved ? <span className="ok">Profile Saved</span> : 'Save Profile'}
          </button>
        </>
      ) : null}
    </section>
  );
}
