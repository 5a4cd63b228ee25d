// "AI Brains": named system prompts, one of which may be active.
import { useCallback, useEffect, useRef, useState } from 'react';

import { askConfirm } from '../../lib/confirm';
import { parseTemperature, promptPreview } from './rules';
import { failureText, invoke } from './common';
import { Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

interface Overlay {
  id: string;
  name: string;
  system_prompt: string;
  temperature: number | null;
  is_active: boolean;
}

export function Brains() {
  const [list, setList] = useState<Overlay[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [prompt, setPrompt] = useState('');
  const [temperature, setTemperature] = useState('0.7');
  const [saving, setSaving] = useState(false);
  const [activating, setActivating] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const load = useCallback(async () => {
    try {
      const l = await invoke<Overlay[]>('overlay_list');
      if (!live.current) return;
      setList(Array.isArray(l) ? l : []);
      setLoadError(null);
    } catch (e) {
      // The list cannot be read: say so instead of loading for ever.
      if (live.current) setLoadError(failureText(e, 'Could not load the brains.'));
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);
  useEffect(() => void load(), [load]);

  // The last failed action, told in the page until dismissed or the next action succeeds.
  const [failure, setFailure] = useState<string | null>(null);

  const close = () => {
    setFormOpen(false);
    setEditing(null);
  };

  const save = async () => {
    if (!name.trim() || !prompt.trim()) return;
    setSaving(true);
    const t = parseTemperature(temperature);
    try {
      if (editing) await invoke('overlay_update', { id: editing, name: name.trim(), systemPrompt: prompt.trim(), temperature: t });
      else await invoke('overlay_create', { name, systemPrompt: prompt, temperature: t });
      await load();
      close();
    } catch (e) {
      setFailure(`Failed to save overlay: ${failureText(e)}`);
    } finally {
      setSaving(false);
    }
  };

  const activate = async (id: string) => {
    setActivating(id);
    try {
      await invoke('overlay_activate', { id });
      await load();
    } catch (e) {
      setFailure(`Failed to activate: ${failureText(e)}`);
    } finally {
      setActivating(null);
    }
  };

  const remove = async (o: Overlay) => {
    if (!(await askConfirm(`Delete brain "${o.name}"?`))) return;
    try {
      await invoke('overlay_delete', { id: o.id });
      await load();
    } catch (e) {
      setFailure(`Failed to delete: ${failureText(e)}`);
    }
  };

  return (
    <section className="settings-block brains">
      <h3>AI Brains</h3>
      <p className="muted">Custom system prompts that shape how ZEMBRA responds in every chat session.</p>
      {failure ? (
        <div className="settings-error" role="alert" data-testid="brains-error">
          <span aria-hidden="true">⚠</span> <ErrorText error={failure} />
          <button aria-label="Dismiss" onClick={() => setFailure(null)}>
            ×
          </button>
        </div>
      ) : null}
      <button
        onClick={() => {
          setName('');
          setPrompt('');
          setTemperature('0.7');
          setEditing(null);
          setFormOpen(true);
        }}
      >
        <span aria-hidden="true"><Icon ch="✨" /></span> New Brain
      </button>
      {formOpen ? (
        <div className="brain-form">
          <input aria-label="Brain name" readOnly={editing !== null} placeholder="Brain name (e.g. Legal Assistant)" value={name} onChange={(e) => setName(e.target.value)} />
          <textarea
            aria-label="System prompt"
            rows={5}
            placeholder="System prompt — describe the persona, expertise, and response style…"
            value={prompt}
            onChange={(e) => setPrompt(e.target.value)}
          />
          <label>
            Temperature
            <input type="number" readOnly={editing !== null} min={0} max={2} step={0.1} value={temperature} onChange={(e) => setTemperature(e.target.value)} />
          </label>
          {editing ? <p className="muted">Only the prompt of an existing brain can be changed; its name and temperature stay.</p> : null}
          <button disabled={saving || !name.trim() || !prompt.trim()} onClick={() => void save()}>
            {saving ? 'Saving…' : editing ? 'Update' : 'Create Brain'}
          </button>
          <button onClick={close}>Cancel</button>
        </div>
      ) : null}
      {loading ? (
        <p>Loading…</p>
      ) : loadError ? (
        <p className="error">{loadError}</p>
      ) : list.length === 0 && !formOpen ? (
        <>
          <p>No custom brains yet.</p>
          <p className="muted">Create one to give ZEMBRA a specialist persona.</p>
        </>
      ) : (
        list.map((o) => (
          <div key={o.id} className={o.is_active ? 'brain active' : 'brain'} data-testid="brain">
            <strong>
              {o.name}
              {o.is_active ? <span className="ok"> ● Active</span> : null}
            </strong>
            <p className="muted">{promptPreview(o.system_prompt)}</p>
            {!o.is_active ? (
              <button disabled={activating !== null} onClick={() => void activate(o.id)}>
                {activating === o.id ? '…' : 'Activate'}
              </button>
            ) : null}
            <button
              onClick={() => {
                setName(o.name);
                setPrompt(o.system_prompt);
                setTemperature(o.temperature === null || o.temperature === undefined ? '0.7' : String(o.temperature));
                setEditing(o.id);
                setFormOpen(true);
              }}
            >
              Edit
            </button>
            <button aria-label={`Delete ${o.name}`} onClick={() => void remove(o)}>
              <Icon ch="🗑" />
            </button>
          </div>
        ))
      )}
    </section>
  );
}
