// "Model Registry": what the local AI can do on this computer and the models of the local model server.
import { useCallback, useEffect, useRef, useState } from 'react';

import { listen } from '../../lib/bridge';
import { askConfirm } from '../../lib/confirm';
import { CORE_MODELS, downloadProgress, EMBEDDING_MODELS, readableBytes, registryRow, tierGood, tierLabel } from './rules';
import { fetchStartupHealth } from '../../shell/AiPill';
import { FailureText } from '../../shell/FailureText';
import { explainError, type Explained } from '../../shell/modelStatus';
import { failureText, invoke } from './common';
import { Glyphs, Icon } from '../../components/Icon';

interface Model {
  name: string;
  size_gb: number;
  modified_at: string;
}
interface Readiness {
  gpu_tier: string;
  vram_mb: number;
  free_bytes: number;
  disk_space_ok: boolean;
  bootstrap_model_ready: boolean;
}
interface Progress {
  status: string;
  completed: number;
  total: number;
}

const BOOTSTRAP = 'qwen2.5:3b';

export function Registry() {
  const [models, setModels] = useState<Model[]>([]);
  const [ready, setReady] = useState<Readiness | null>(null);
  // llama-server answering: chat runs whether or not a model was pulled to the model server.
  const [llamaRunning, setLlamaRunning] = useState(false);
  useEffect(() => {
    let live = true;
    void fetchStartupHealth(3000).then((h) => live && setLlamaRunning(h?.llamaServerRunning === true));
    return () => {
      live = false;
    };
  }, []);
  const [active, setActive] = useState<string | null>(null);
  const [loading, setLoading] = useState<string | null>(null);
  const [downloading, setDownloading] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  // The last failure of an action on this page, shown in the page (download failures in words).
  const [failure, setFailure] = useState<Explained | null>(null);
  const live = useRef(true);

  const load = useCallback(async () => {
    setRefreshing(true);
    try {
      const [list, readiness, act] = await Promise.all([
        invoke<Model[]>('list_local_models'),
        invoke<Readiness>('check_system_readiness'),
        invoke<{ active: string }>('get_active_model').catch(() => null),
      ]);
      if (!live.current) return;
      setModels(list);
      setReady(readiness);
      if (act) setActive(act.active);
    } catch {
      // nothing changes; refresh retries
    } finally {
      if (live.current) setRefreshing(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    const offs: (() => void)[] = [];
    const add = (p: Promise<() => void>) => p.then((off) => (live.current ? offs.push(off) : off()), () => undefined);
    add(
      listen<{ model: string }>('model-ready', (e) => {
        setActive(e.payload.model);
        setLoading(null);
      }),
    );
    add(listen<{ model: string }>('model-loading', (e) => setLoading(e.payload.model)));
    add(
      listen<{ status?: string; completed?: number; total?: number; done?: boolean }>('model-download-progress', (e) => {
        if (e.payload.done) {
          setProgress(null);
          setDownloading(null);
          void load();
        } else {
          setProgress({ status: e.payload.status || 'Downloading…', completed: Number(e.payload.completed ?? 0), total: Number(e.payload.total ?? 0) });
        }
      }),
    );
    return () => {
      live.current = false;
      offs.forEach((off) => off());
    };
  }, [load]);

  const download = async () => {
    setFailure(null);
    setDownloading(BOOTSTRAP);
    setProgress({ status: 'Initialising…', completed: 0, total: 0 });
    try {
      await invoke('download_bootstrap_model', { model: BOOTSTRAP });
    } catch (e) {
      const why = explainError(failureText(e), 'pull');
      setFailure({ ...why, text: `Download failed: ${why.text}` });
      setDownloading(null);
      setProgress(null);
    }
  };

  const remove = async (name: string) => {
    if (CORE_MODELS.includes(name)) {
      setFailure({ cause: 'other', text: 'Core models are required and cannot be deleted.', details: '' });
      return;
    }
    if (!(await askConfirm(`Delete ${name}? This cannot be undone.`))) return;
    setDeleting(name);
    try {
      await invoke('delete_local_model', { name });
      await load();
    } catch (e) {
      setFailure({ cause: 'other', text: `Delete failed: ${failureText(e)}`, details: '' });
    } finally {
      setDeleting(null);
    }
  };

  const switchTo = async (name: string) => {
    if (EMBEDDING_MODELS.includes(name) || name === active) return;
    if (!(await askConfirm(`Switch inference model to ${name}? llama-server will restart (5–30s).`))) return;
    try {
      await invoke('set_active_model', { model: name });
      setLoading(name);
    } catch (e) {
      setFailure({ cause: 'other', text: `Switch failed: ${failureText(e)}`, details: '' });
    }
  };

  const dl = progress ? downloadProgress(progress.completed, progress.total) : null;
  return (
    <div className="registry">
      <section className="settings-block" data-testid="readiness">
        <h3>AI on this computer</h3>
        <p className="muted">Whether the AI is running and what it can do.</p>
        <div className="tiles">
          <Tile label="Inference Profile" value={ready ? tierLabel(ready.gpu_tier) : '…'} line={ready && ready.vram_mb !== 0 ? `${ready.vram_mb} MB VRAM` : 'CPU only'} good={ready ? tierGood(ready.gpu_tier) : false} />
          <Tile label="Free Storage" value={ready ? readableBytes(ready.free_bytes) : '…'} line="Available disk" good={ready ? ready.disk_space_ok : true} />
          {ready?.bootstrap_model_ready !== true && llamaRunning ? (
            <Tile label="Bootstrap Model" value="Not downloaded" line="Chat answers through llama-server" good />
          ) : (
            <Tile label="Bootstrap Model" value={ready?.bootstrap_model_ready ? 'Ready' : 'Pending'} line="Local model state" good={ready?.bootstrap_model_ready === true} />
          )}
        </div>
      </section>
      <section className="settings-block">
        <h3>Model Registry</h3>
        <p className="muted">Manage locally resident large language models.</p>
        <button aria-label="Refresh model list" disabled={refreshing} onClick={() => void load()}>
          <span className={refreshing ? 'spin' : ''} aria-hidden="true">↻</span>
        </button>
        <p className="muted">● Active — currently loaded in inference engine. Click a chat model to switch. Embedding models cannot be switched.</p>
        {failure ? (
          <div className="settings-error" role="alert" data-testid="registry-error">
            <span aria-hidden="true">⚠</span> <FailureText failure={failure} />
            <button aria-label="Dismiss" onClick={() => setFailure(null)}>
              ×
            </button>
          </div>
        ) : null}
        {downloading && progress && dl ? (
          <div className="panel" data-testid="download-panel">
            <strong>Downloading {downloading}</strong>
            <p>
              {progress.status} {dl.percent}%
            </p>
            <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={dl.percent}>
              <div style={{ width: `${dl.width}%` }} />
            </div>
          </div>
        ) : null}
        {models.length === 0 && !refreshing ? (
          <div>
            <p>No models in local registry.{llamaRunning ? ' Chat answers through llama-server all the same.' : ''}</p>
            <button onClick={() => void download()}> Download Bootstrap Model</button>
          </div>
        ) : (
          <ul className="model-rows">
            {models.map((m) => {
              const c = registryRow(m.name, active, loading);
              const body = (
                <>
                  <span aria-hidden="true" className={c.loading ? 'spin' : ''}>
                    {c.loading ? '↻' : c.embedding ? '▣' : c.core ? <Icon ch="🔒" /> : '▣'}
                  </span>
                  <span className="name">
                    {m.name}
                    {c.active ? <span className="badge ok"> ● Active</span> : null}
                    {c.loading ? <span className="badge"> Loading…</span> : null}
                    {c.core && !c.active ? <span className="badge"> Core</span> : null}
                    {c.embedding ? <span className="badge"> Embeddings</span> : null}
                  </span>
                  <small className="muted">
                    {Number(m.size_gb).toFixed(2)} GB · Last used {new Date(m.modified_at).toLocaleDateString()}
                  </small>
                  {c.switchable ? <small> Click to activate</small> : null}
                </>
              );
              return (
                <li key={m.name} className={c.active ? 'model-row active' : 'model-row'} data-testid="model-row">
                  {c.switchable ? (
                    <div role="button" tabIndex={0} aria-label={`Switch inference model to ${m.name}`} onClick={() => void switchTo(m.name)} onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && void switchTo(m.name)}>
                      {body}
                    </div>
                  ) : (
                    <div>{body}</div>
                  )}
                  {c.deletable ? (
                    <button
                      aria-label={`Delete ${m.name}`}
                      disabled={deleting === m.name}
                      onClick={(e) => {
                        e.stopPropagation();
                        void remove(m.name);
                      }}
                    >
                      {deleting === m.name ? <span className="spinner small" /> : <Icon ch="🗑" />}
                    </button>
                  ) : null}
                  <span className={c.active ? 'check ok' : 'check'} aria-hidden="true"><Icon ch="✓" /></span>
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </div>
  );
}

function Tile({ label, value, line, good }: { label: string; value: string; line: string; good: boolean }) {
  return (
    <div className="tile" data-testid={`tile-${label}`}>
      <span className="muted">{label}</span>
      <strong>
        <span aria-hidden="true"><Glyphs text={good ? '✓ ' : '⚠ '} /></span>
        {value}
      </strong>
      <small className="muted">{line}</small>
    </div>
  );
}
