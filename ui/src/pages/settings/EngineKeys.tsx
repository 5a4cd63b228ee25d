// "Engine & Keys": the active inference path, cloud keys, the local-model override, the context window,
// the web-search key and the learning counters.
import { useCallback, useEffect, useRef, useState } from 'react';

import { backendUrl } from '../../lib/backend';
import { listen } from '../../lib/bridge';
import { fetchStartupHealth } from '../../shell/AiPill';
import { FailureText } from '../../shell/FailureText';
import { useEngineFailure } from '../../shell/modelFailure';
import { serverLine, type Explained } from '../../shell/modelStatus';
import { chatModels, learningTile, memorySuffix, sizeLabel, type ContextChoice } from './rules';
import { failureText, invoke, SettingsError } from './common';
import { Icon } from '../../components/Icon';

const SWITCH_LIMIT_MS = 150_000;
// Addresses of outside services opened in the browser (settings of this build).
const OLLAMA_DOWNLOAD = 'https://ollama.com/download';
const KEY_PAGES = { anthropic: 'https://console.anthropic.com/settings/keys', openai: 'https://platform.openai.com/api-keys' };

type Provider = 'anthropic' | 'openai';
type Feedback = { text: string; type: 'success' | 'error' } | null;

interface Health {
  ollamaRunning?: boolean;
  llamaServerRunning?: boolean;
  aiPath?: string;
}
interface LocalModel {
  name: string;
  size_gb: number;
}
interface ActiveModel {
  active: string;
  override: string | null;
  tier_default: string;
}
interface Metrics {
  window_days: number;
  rates: Record<string, number | null>;
}

const PROVIDERS: { id: Provider; label: string; placeholder: string }[] = [
  { id: 'anthropic', label: 'Anthropic (Claude)', placeholder: 'sk-ant-...' },
  { id: 'openai', label: 'OpenAI (GPT-4o)', placeholder: 'sk-proj-...' },
];

const CARDS = [
  { id: 'local', label: 'AI: Local', text: 'llama-server running on this machine. Private, no data leaves the device.' },
  { id: 'cloud', label: 'AI: Cloud', text: 'Anthropic or OpenAI. Works on any hardware, no GPU needed.' },
  { id: 'unavailable', label: 'AI: Unavailable', text: 'No inference path active. Configure llama-server or add an API key.' },
];

const TILES = [
  { label: 'Answered from memory', hint: 'Repeat questions routed by learned intent memory, skipping the LLM classifier.', rate: 'intent_memory_hit_rate', lower: false },
  { label: 'Served from cache', hint: 'Near-identical questions answered instantly from the semantic cache.', rate: 'semantic_cache_hit_rate', lower: false },
  { label: 'Positive feedback', hint: 'Share of thumbs that were up. Trains intent memory over time.', rate: 'thumbs_up_ratio', lower: false },
  { label: 'Regenerate rate', hint: 'Answers you asked to redo — lower is better.', rate: 'regenerate_rate', lower: true },
];

// Chat's own route follows the keys saved here (the program reads `chat_provider` and `chat_api_key`): the
// key saved last chooses the cloud service; removing the key chat uses sends chat back to the local model.
const CHAT_ROUTE: Record<Provider, string> = { anthropic: 'claude', openai: 'openai_compat' };
const LOCAL_ROUTE = 'ollama';

async function routeChat(provider: Provider, key: string) {
  if (key !== '') {
    await invoke('config_set', { key: 'chat_api_key', value: key });
    await invoke('config_set', { key: 'chat_provider', value: CHAT_ROUTE[provider] });
    return;
  }
  const current = await invoke<string | null>('config_get', { key: 'chat_provider' });
  if (current !== CHAT_ROUTE[provider]) return;
  await invoke('config_set', { key: 'chat_provider', value: LOCAL_ROUTE });
  await invoke('config_set', { key: 'chat_api_key', value: '' });
}

async function openExternal(url: string) {
  try {
    await invoke('plugin:shell|open', { path: url });
  } catch {
    // failures of opening the browser are ignored
  }
}

// The model server's line: the server answers; what it holds is said as it is.
function ServerLine({ installed, failure, chatElsewhere }: { installed: { chat: number; embedding: number } | null; failure: Explained | null; chatElsewhere: 'llama-server' | 'cloud' | null }) {
  const line = serverLine(installed, failure, chatElsewhere);
  if (line.ok) return <p className="ok">{line.text}</p>;
  return (
    <div className="warn" data-testid="server-line">
      {line.text}
      {failure?.details ? <FailureText failure={{ ...failure, text: '' }} /> : null}
    </div>
  );
}

export function EngineKeys() {
  const [masks, setMasks] = useState<Record<Provider, string | null>>({ anthropic: null, openai: null });
  const [keyError, setKeyError] = useState<string | null>(null);
  const [health, setHealth] = useState<Health | null>(null);
  const [typed, setTyped] = useState<Record<Provider, string>>({ anthropic: '', openai: '' });
  const [shown, setShown] = useState<Record<Provider, boolean>>({ anthropic: false, openai: false });
  const [saving, setSaving] = useState<Provider | null>(null);
  const [feedback, setFeedback] = useState<Feedback>(null);
  const [launch, setLaunch] = useState<boolean | null>(null);
  const [models, setModels] = useState<LocalModel[]>([]);
  const [installed, setInstalled] = useState<{ chat: number; embedding: number } | null>(null);
  const engineFailure = useEngineFailure();
  const [active, setActive] = useState<ActiveModel | null>(null);
  const [selected, setSelected] = useState('');
  const [switching, setSwitching] = useState(false);
  const [braveText, setBraveText] = useState('');
  const [braveShown, setBraveShown] = useState(false);
  const [braveSaving, setBraveSaving] = useState(false);
  const [braveConfigured, setBraveConfigured] = useState(false);
  const [metrics, setMetrics] = useState<Metrics | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  // Reads may answer out of order (the page's first one can come after a save and the read after it): only
  // the answer of the latest read is shown.
  const masksRead = useRef(0);
  const healthRead = useRef(0);
  const loadMasks = useCallback(async () => {
    const read = ++masksRead.current;
    const latest = () => live.current && read === masksRead.current;
    setKeyError(null);
    try {
      const r = await fetch(backendUrl('/api/system/ai-config'), { headers: { 'Content-Type': 'application/json' } });
      if (!r.ok) throw new Error(String(r.status));
      const body = (await r.json()) as Record<Provider, string | null>;
      if (latest()) setMasks({ anthropic: body.anthropic ?? null, openai: body.openai ?? null });
    } catch {
      if (latest()) setKeyError('Could not load API key configuration. Backend may be unreachable.');
    }
  }, []);

  const loadHealth = useCallback(async () => {
    const read = ++healthRead.current;
    try {
      const r = await fetch(backendUrl('/api/system/startup-health'));
      if (!r.ok) return;
      const body = (await r.json()) as Health;
      if (live.current && read === healthRead.current) setHealth(body);
    } catch {
      // ignored
    }
  }, []);

  const loadModels = useCallback(async () => {
    try {
      const [list, act] = await Promise.all([invoke<LocalModel[]>('list_local_models'), invoke<ActiveModel>('get_active_model')]);
      if (!live.current) return;
      const chat = chatModels(list);
      setModels(chat);
      setInstalled({ chat: chat.length, embedding: list.length - chat.length });
      setActive(act);
      setSelected(act.override ?? act.tier_default);
    } catch {
      // the block stays hidden
    }
  }, []);

  useEffect(() => {
    void loadMasks();
    void loadModels();
    invoke<string | null>('config_get', { key: 'brave_api_key' }).then(
      (v) => live.current && setBraveConfigured(typeof v === 'string' && v !== ''),
      () => undefined,
    );
    invoke<Metrics>('get_learning_metrics').then((m) => live.current && setMetrics(m), () => undefined);
    invoke<{ running: boolean; launched: boolean }>('launch_ollama_if_needed').then(
      (r) => {
        if (!live.current) return;
        setLaunch(Boolean(r.running || r.launched));
        if (r.launched) setTimeout(() => void loadHealth(), 2000);
        else void loadHealth();
      },
      () => void loadHealth(),
    );
  }, [loadMasks, loadModels, loadHealth]);

  const saveKey = async (provider: Provider, key: string) => {
    setFeedback(null);
    setSaving(provider);
    try {
      const r = await fetch(backendUrl('/api/system/ai-config'), {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ provider, key }),
      });
      const body = (await r.json().catch(() => ({}))) as { message?: string; error?: unknown };
      if (!r.ok) {
        const e = body.error;
        const text = typeof e === 'string' ? e : e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string' ? (e as { message: string }).message : `Request failed (${r.status})`;
        setFeedback({ text, type: 'error' });
      } else {
        await routeChat(provider, key.trim());
        setFeedback({ text: body.message ?? '', type: 'success' });
        setTyped((t) => ({ ...t, [provider]: '' }));
        await loadMasks();
        await loadHealth();
      }
    } catch (e) {
      setFeedback({ text: failureText(e), type: 'error' });
    } finally {
      setSaving(null);
    }
  };

  const apply = async () => {
    if (!selected || switching || !active) return;
    setSwitching(true);
    let unlisten: (() => void) | undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const end = () => {
      clearTimeout(timer);
      unlisten?.();
      unlisten = undefined;
      if (live.current) setSwitching(false);
    };
    try {
      // The restart announces itself with model-ready; READY on system-status ends it as well.
      const offStatus = await listen<string>('system-status', (e) => {
        if (e.payload === 'READY') {
          end();
          void loadModels();
        }
      });
      const offReady = await listen('model-ready', () => {
        end();
        void loadModels();
      });
      unlisten = () => {
        offStatus();
        offReady();
      };
      await invoke('set_active_model', { model: selected === active.tier_default ? '' : selected });
      timer = setTimeout(end, SWITCH_LIMIT_MS);
    } catch (e) {
      setFeedback({ text: failureText(e), type: 'error' });
      end();
    }
  };

  const saveBrave = async () => {
    const key = braveText.trim();
    setBraveSaving(true);
    try {
      await invoke('set_brave_api_key', { key });
      setBraveConfigured(key !== '');
      setBraveText('');
      setFeedback({ text: key !== '' ? 'Brave API key saved.' : 'Brave API key cleared.', type: 'success' });
    } catch (e) {
      setFeedback({ text: failureText(e), type: 'error' });
    } finally {
      setBraveSaving(false);
    }
  };

  const activePath = health?.aiPath ?? 'unavailable';
  return (
    <div className="engine-keys">
      {keyError ? <SettingsError message={keyError} onRetry={() => void loadMasks()} /> : null}
      <section className="settings-block">
        <h3>AI Engine</h3>
        <p className="muted">Active inference path for all ZEMBRA intelligence features.</p>
        <div className="cards">
          {CARDS.map((c) => (
            <div key={c.id} className={c.id === activePath ? 'card highlighted' : 'card'} data-testid={`engine-${c.id}`}>
              <strong>
                {c.label}
                {c.id === activePath ? ' ACTIVE' : ''}
              </strong>
              <p>{c.text}</p>
            </div>
          ))}
        </div>
        {health?.ollamaRunning ? (
          <ServerLine
            installed={installed}
            failure={engineFailure}
            chatElsewhere={health.llamaServerRunning ? 'llama-server' : health.aiPath === 'cloud' ? 'cloud' : null}
          />
        ) : launch === false ? (
          <div className="panel">
            <strong>Ollama not installed</strong>
            <p>Install Ollama to run AI models locally — free, private, no GPU required for small models.</p>
            <button onClick={() => void openExternal(OLLAMA_DOWNLOAD)}>Download Ollama</button>
          </div>
        ) : null}
      </section>
      {feedback ? (
        <div className={feedback.type === 'success' ? 'feedback success' : 'feedback error'} role="status" data-testid="engine-feedback">
          {feedback.text}
        </div>
      ) : null}
      <section className="settings-block">
        <h3>Cloud API Keys</h3>
        {PROVIDERS.map((p) => {
          const mask = masks[p.id];
          return (
            <div key={p.id} className="key-row" data-testid={`key-${p.id}`}>
              <div>
                <span aria-hidden="true">☁ </span>
                {p.label}
                {mask ? <span className="ok"> Configured — {mask} <Icon ch="✓" /></span> : null}
                <a href={KEY_PAGES[p.id]} target="_blank" rel="noreferrer">
                  Get API key ↗
                </a>
              </div>
              <input
                type={shown[p.id] ? 'text' : 'password'}
                aria-label={`${p.label} API key`}
                placeholder={mask ? `Replace: ${mask}` : p.placeholder}
                value={typed[p.id]}
                onChange={(e) => setTyped((t) => ({ ...t, [p.id]: e.target.value }))}
              />
              <button aria-label={shown[p.id] ? 'Hide key' : 'Show key'} onClick={() => setShown((s) => ({ ...s, [p.id]: !s[p.id] }))}>
                <Icon ch="👁" />
              </button>
              <button disabled={saving !== null || typed[p.id].trim() === ''} onClick={() => void saveKey(p.id, typed[p.id])}>
                {saving === p.id ? 'Saving...' : 'Save'}
              </button>
              {mask ? (
                <button aria-label={`Remove ${p.label} key`} disabled={saving !== null} onClick={() => void saveKey(p.id, '')}>
                  <Icon ch="🗑" />
                </button>
              ) : null}
            </div>
          );
        })}
      </section>
      {models.length > 0 && active ? (
        <section className="settings-block">
          <h3>Experimental — Local Model</h3>
          <p className="muted">Override the default chat model. Switching restarts the AI engine (10–60 s).</p>
          <select aria-label="Chat model" value={selected} disabled={switching} onChange={(e) => setSelected(e.target.value)}>
            {models.map((m) => (
              <option key={m.name} value={m.name}>
                {m.name}
                {m.name === active.tier_default ? ' (default)' : ''} — {m.size_gb.toFixed(2)} GB
              </option>
            ))}
          </select>
          {active.override && selected !== active.tier_default ? (
            <button title="Reset to default" aria-label="Reset to default" onClick={() => setSelected(active.tier_default)}>
              ↺
            </button>
          ) : null}
          <button disabled={switching || selected === active.active} onClick={() => void apply()}>
            {switching ? (
              <>
                <span className="spin" aria-hidden="true">↻</span> Switching…
              </>
            ) : (
              'Apply'
            )}
          </button>
          <p>
            Active: {active.active}
            {active.override ? <span className="amber"> (override)</span> : <span className="ok"> (default)</span>}
          </p>
        </section>
      ) : null}
      <ContextWindow />
      <section className="settings-block">
        <h3>
          <span aria-hidden="true"><Icon ch="⌕" /> </span>Web Search
        </h3>
        <p className="muted">
          {braveConfigured ? 'Brave Search API active — higher quality, faster results.' : 'Using free SearXNG fallback. Add a Brave key for better search quality.'}
        </p>
        <input
          type={braveShown ? 'text' : 'password'}
          aria-label="Brave Search API key"
          placeholder={braveConfigured ? '••••••••••••••••' : 'BSA… key from the Brave Search API site (api.search.brave.com)'}
          value={braveText}
          onChange={(e) => setBraveText(e.target.value)}
        />
        <button aria-label={braveShown ? 'Hide key' : 'Show key'} onClick={() => setBraveShown((s) => !s)}>
          <Icon ch="👁" />
        </button>
        <button disabled={braveSaving} onClick={() => void saveBrave()}>
          {braveSaving ? 'Saving…' : braveConfigured && braveText === '' ? 'Clear' : 'Save'}
        </button>
      </section>
      {metrics ? (
        <section className="settings-block">
          <h3>
            <span aria-hidden="true"><Icon ch="🧠" /> </span>Learning
          </h3>
          <p className="muted">How much your AI answers from what it has learned — last {metrics.window_days} days, on this device.</p>
          <div className="tiles">
            {TILES.map((t) => {
              const v = learningTile(metrics.rates?.[t.rate], t.lower);
              return (
                <div key={t.label} className="tile" title={t.hint}>
                  <span className="muted">{t.label}</span>
                  <strong className={`tone-${v.tone}`}>{v.text}</strong>
                  <small className="muted">{t.hint}</small>
                </div>
              );
            })}
          </div>
          <p className="muted">These counts stay on your machine. Rates show “—” until there’s enough activity to measure.</p>
        </section>
      ) : null}
      <p className="muted note">
        API keys are kept sealed by the ZEMBRA service on this computer, under a key held in the system keyring (Secret Service) or,
        without one, in a private file of your user account. They are never sent to ZEMBRA servers. ZEMBRA uses Anthropic when both
        keys are present. Cloud keys activate only when llama-server is unavailable.
      </p>
    </div>
  );
}

interface ContextInfo {
  setting: string;
  auto_value: number;
  running: number | null;
  ram_mb: number;
  model: string;
  choices: ContextChoice[];
}

function ContextWindow() {
  const [info, setInfo] = useState<ContextInfo | null>(null);
  // A llama-server that answers though ZEMBRA did not start it has no size of ours to show.
  const [llamaRunning, setLlamaRunning] = useState(false);
  useEffect(() => {
    let live = true;
    void fetchStartupHealth(3000).then((h) => live && setLlamaRunning(h?.llamaServerRunning === true));
    return () => {
      live = false;
    };
  }, []);
  const [selection, setSelection] = useState('auto');
  const [applying, setApplying] = useState(false);
  const [status, setStatus] = useState<{ text: string; ok: boolean } | null>(null);
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  const load = useCallback(() => {
    invoke<ContextInfo>('get_context_window').then(
      (c) => {
        if (!live.current) return;
        setInfo(c);
        setSelection(String(c.setting));
      },
      () => undefined,
    );
  }, []);
  useEffect(load, [load]);

  if (!info) return null;
  const choices = info.choices ?? [];
  const apply = async () => {
    setApplying(true);
    setStatus(null);
    let unlisten: (() => void) | undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      let size = 0;
      unlisten = await listen('model-ready', () => {
        clearTimeout(timer);
        unlisten?.();
        if (!live.current) return;
        setApplying(false);
        setStatus({ text: `The local AI restarted with a ${sizeLabel(size)} window.`, ok: true });
        load();
      });
      size = await invoke<number>('set_context_window', { value: selection });
      timer = setTimeout(() => {
        unlisten?.();
        if (!live.current) return;
        setApplying(false);
        load();
      }, SWITCH_LIMIT_MS);
    } catch (e) {
      unlisten?.();
      setStatus({ text: failureText(e), ok: false });
      setApplying(false);
    }
  };
  return (
    <section className="settings-block" data-testid="context-window">
      <h3>Context Window — Advanced</h3>
      <p className="muted">
        How much text the local AI can hold at once. Auto picks it from this computer&apos;s memory ({Math.round(info.ram_mb / 1024)} GB →{' '}
        {sizeLabel(info.auto_value)}). A larger window uses more memory but does not make answers slower.
      </p>
      <select aria-label="Context window" value={selection} disabled={applying} onChange={(e) => setSelection(e.target.value)}>
        <option value="auto">
          Auto ({sizeLabel(info.auto_value)}
          {memorySuffix(info.auto_value, choices)})
        </option>
        {choices.map((c) => (
          <option key={c.size} value={String(c.size)}>
            {sizeLabel(c.size)}
            {memorySuffix(c.size, choices)}
          </option>
        ))}
      </select>
      <button disabled={applying || selection === String(info.setting)} onClick={() => void apply()}>
        {applying ? (
          <>
            <span className="spin" aria-hidden="true">↻</span> Restarting…
          </>
        ) : (
          'Apply'
        )}
      </button>
      <p>
        {info.running
          ? `In use: ${sizeLabel(info.running)} with ${info.model}.`
          : llamaRunning
            ? 'In use: llama-server is answering; ZEMBRA did not start it, so its context size is its own.'
            : `In use: nothing yet — llama-server is not running (it runs ${info.model} once started).`}{' '}
        Applying restarts the local AI (10–60 s).
      </p>
      {status ? (
        <p role="status" className={status.ok ? 'ok' : 'error'}>
          {status.text}
        </p>
      ) : null}
    </section>
  );
}
