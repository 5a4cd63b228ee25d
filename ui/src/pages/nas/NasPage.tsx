// The route "/nas": file sources indexed by the backend service by file name (local folders, network
// shares, S3-compatible buckets), their switches and re-scans, and the search over them. A local or
// network hit opens with the default program; a bucket hit is downloaded.
import { useCallback, useEffect, useRef, useState } from 'react';

import { PageTitle } from '../../components/PageTitle';
import { backendUrl } from '../../lib/backend';
import { invoke } from '../../lib/bridge';
import { apiErrorMessage, downloadBackendFile } from '../../lib/http';
import { SettingsError } from '../settings/common';
import { cloudBody, hitKind, KIND_ICON, searchQuery, sizeText, type CloudFields } from './rules';
import './nas.css';
import { Glyphs, Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

interface Source {
  id: string;
  label: string;
  path: string;
  kind: string;
  enabled: boolean;
  totalFiles: number;
  lastScannedAt?: number | null;
  scanning?: boolean;
}
interface Hit {
  id: string;
  nasPathId: string;
  filename: string;
  relativePath: string;
  absolutePath: string;
  extension?: string | null;
  sizeBytes: number;
  modifiedAt?: number | null;
}
type Tab = 'local' | 's3';
const SCAN_POLL_MS = 1500;

type RowKind = 'toggle' | 'scan' | 'remove';

const JSON_HEADERS = { 'Content-Type': 'application/json' };
const EMPTY_FORM = {
  label: '',
  path: '',
  endpoint: '',
  region: '',
  bucket: '',
  prefix: '',
  accessKeyId: '',
  secretAccessKey: '',
  addressing: 'auto' as CloudFields['addressing'],
};

async function bodyOf(res: Response): Promise<unknown> {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

const dateOf = (seconds: number) => new Date(seconds * 1000).toLocaleDateString();
const blank = (v: string) => v.trim() === '';

export default function NasPage() {
  const [sources, setSources] = useState<Source[]>([]);
  const [pageError, setPageError] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [tab, setTab] = useState<Tab>('local');
  const [form, setForm] = useState(EMPTY_FORM);
  const [saving, setSaving] = useState(false);
  const [formError, setFormError] = useState('');
  const [switching, setSwitching] = useState<string | null>(null);
  const [scanning, setScanning] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [ext, setExt] = useState('');
  const [pathId, setPathId] = useState('');
  const [searching, setSearching] = useState(false);
  const [searched, setSearched] = useState(false);
  const [hits, setHits] = useState<Hit[]>([]);
  // Synchronous guards: one operation of each kind at a time.
  const busy = useRef({ add: false, toggle: false, scan: false, remove: false, search: false });

  const load = useCallback(async () => {
    try {
      const res = await fetch(backendUrl('/api/nas/paths'));
      if (!res.ok) return;
      const body = await res.json();
      if (Array.isArray(body)) setSources(body as Source[]);
    } catch {
      setPageError('Could not load NAS paths. Check backend is running.');
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // While a source is being scanned (its first scan after it was added, or a re-scan), the list is read
  // again until the scan's figures are in.
  useEffect(() => {
    if (!sources.some((s) => s.scanning)) return undefined;
    const timer = setTimeout(() => void load(), SCAN_POLL_MS);
    return () => clearTimeout(timer);
  }, [sources, load]);

  const set = (patch: Partial<typeof EMPTY_FORM>) => setForm((f) => ({ ...f, ...patch }));
  const missing =
    tab === 'local'
      ? blank(form.label) || blank(form.path)
      : [form.label, form.endpoint, form.bucket, form.accessKeyId, form.secretAccessKey].some(blank);

  const add = async () => {
    if (busy.current.add || missing) return;
    busy.current.add = true;
    setSaving(true);
    setFormError('');
    try {
      const [route, body] =
        tab === 'local'
          ? ['/api/nas/paths', { label: form.label.trim(), path: form.path.trim() }]
          : ['/api/nas/paths/cloud', cloudBody(form)];
      const res = await fetch(backendUrl(route), { method: 'POST', headers: JSON_HEADERS, body: JSON.stringify(body) });
      const answer = await bodyOf(res);
      if (!res.ok) {
        setFormError(apiErrorMessage(answer, tab === 'local' ? 'Failed to add path' : 'Failed to add cloud source'));
      } else {
        setForm(EMPTY_FORM);
        setTab('local');
        setFormOpen(false);
        setFormError('');
        await load();
      }
    } catch (e) {
      setFormError(e instanceof Error ? e.message : String(e));
    } finally {
      busy.current.add = false;
      setSaving(false);
    }
  };

  // Switch, re-scan and remove share one shape: mark the row, send, reload, report a failed request.
  const rowAction = async (kind: RowKind, id: string, send: () => Promise<Response>, failure: string) => {
    if (busy.current[kind]) return;
    busy.current[kind] = true;
    const mark = kind === 'toggle' ? setSwitching : kind === 'scan' ? setScanning : setDeleting;
    mark(id);
    try {
      const res = await send();
      if (kind !== 'scan' || res.ok) await load();
    } catch {
      setPageError(failure);
    } finally {
      busy.current[kind] = false;
      mark(null);
    }
  };

  const search = async () => {
    if (busy.current.search) return;
    busy.current.search = true;
    setSearching(true);
    setSearched(true);
    try {
      const res = await fetch(backendUrl(`/api/nas/search?${searchQuery(query, ext, pathId)}`));
      if (res.ok) {
        const body = await res.json();
        if (Array.isArray(body)) setHits(body as Hit[]);
      }
    } catch {
      setPageError('Search failed — check backend is running.');
    } finally {
      busy.current.search = false;
      setSearching(false);
    }
  };

  const openHit = async (hit: Hit) => {
    const source = sources.find((s) => s.id === hit.nasPathId);
    if (source?.kind === 's3') {
      try {
        await downloadBackendFile(
          backendUrl(`/api/nas/paths/${hit.nasPathId}/download?key=${encodeURIComponent(hit.relativePath)}`),
          hit.filename,
        );
      } catch {
        setPageError('Could not download file from the cloud source.');
      }
      return;
    }
    invoke('plugin:shell|open', { path: hit.absolutePath }).catch(() => undefined);
  };

  const enabledSources = sources.filter((s) => s.enabled);

  return (
    <div className="nas-page">
      {pageError !== null ? (
        <SettingsError
          message={pageError}
          onRetry={() => {
            setPageError(null);
            void load();
          }}
        />
      ) : null}
      <div className="nas-head">
        <PageTitle title="NAS" subtitle="Index and search your network drives and S3-compatible cloud buckets." />
        <button onClick={() => setFormOpen((o) => !o)}>
          <span aria-hidden="true"><Icon ch="＋" /></span> Add Drive
        </button>
      </div>

      {formOpen ? (
        <form
          className="nas-form"
          onSubmit={(e) => {
            e.preventDefault();
            void add();
          }}
        >
          <div className="nas-tabs" role="tablist">
            {(
              [
                ['local', ' Local / Network', '🖴'],
                ['s3', ' S3 / R2 / B2', '☁'],
              ] as const
            ).map(([value, text, icon]) => (
              <button
                key={value}
                type="button"
                role="tab"
                aria-selected={tab === value}
                onClick={() => {
                  setTab(value);
                  setFormError('');
                }}
              >
                <span aria-hidden="true"><Glyphs text={icon} /></span>
                {text}
              </button>
            ))}
          </div>
          {tab === 'local' ? (
            <>
              <label>
                Label
                <input name="label" value={form.label} placeholder="e.g. QNAP Documents" onChange={(e) => set({ label: e.target.value })} />
              </label>
              <label>
                Path
                <input name="path" value={form.path} placeholder="e.g. \\NAS-SERVER\Docs or /mnt/share" onChange={(e) => set({ path: e.target.value })} />
              </label>
            </>
          ) : (
            <>
              <label>
                Label
                <input name="label" value={form.label} placeholder="e.g. Backblaze Archive" onChange={(e) => set({ label: e.target.value })} />
              </label>
              <label>
                Bucket
                <input name="bucket" value={form.bucket} placeholder="my-bucket" onChange={(e) => set({ bucket: e.target.value })} />
              </label>
              <label>
                Endpoint
                <input
                  name="endpoint"
                  value={form.endpoint}
                  placeholder="https://s3.us-east-1.amazonaws.com or https://<account>.r2.cloudflarestorage.com"
                  onChange={(e) => set({ endpoint: e.target.value })}
                />
              </label>
              <div className="nas-row">
                <label>
                  Region
                  <input name="region" value={form.region} placeholder="us-east-1 / auto" onChange={(e) => set({ region: e.target.value })} />
                </label>
                <label>
                  Prefix
                  <input name="prefix" value={form.prefix} placeholder="optional/folder/" onChange={(e) => set({ prefix: e.target.value })} />
                </label>
              </div>
              <label>
                Access Key ID
                <input name="accessKeyId" value={form.accessKeyId} placeholder="AKIAIOSFODNN7EXAMPLE" onChange={(e) => set({ accessKeyId: e.target.value })} />
              </label>
              <label>
                Secret Access Key
                <input
                  name="secretAccessKey"
                  type="password"
                  value={form.secretAccessKey}
                  placeholder="stored encrypted at rest"
                  onChange={(e) => set({ secretAccessKey: e.target.value })}
                />
              </label>
              <label>
                Addressing
                <select name="addressing" value={form.addressing} onChange={(e) => set({ addressing: e.target.value as CloudFields['addressing'] })}>
                  <option value="auto">Automatic (recommended)</option>
                  <option value="path">Path-style — endpoint/bucket/key</option>
                  <option value="virtual">Virtual-hosted — bucket.endpoint/key</option>
                </select>
              </label>
              <p className="muted">
                Automatic uses virtual-hosted for AWS S3 and path-style for R2, Backblaze B2 and MinIO. Only override this if your provider rejects the
                automatic choice.
              </p>
            </>
          )}
          {formError ? (
            <p className="nas-form-error" role="alert">
              <ErrorText error={formError} />
            </p>
          ) : null}
          <div className="nas-form-buttons">
            <button type="button" onClick={() => setFormOpen(false)}>
              Cancel
            </button>
            <button type="submit" disabled={saving || missing}>
              {saving ? <span className="spinner" aria-hidden="true" /> : null}
              {tab === 'local' ? 'Add & Index' : 'Connect & Scan'}
            </button>
          </div>
        </form>
      ) : null}

      {sources.length === 0 ? (
        <p className="muted">No drives configured. Add a network drive or local path above.</p>
      ) : (
        <>
          <h2>Indexed Drives</h2>
          <ul className="nas-sources">
            {sources.map((s) => (
              <li key={s.id} className={s.enabled ? 'nas-source on' : 'nas-source'} data-source={s.id}>
                <span aria-hidden="true" className="nas-source-icon">
                  {s.kind === 's3' ? '☁' : <Icon ch="🖴" />}
                </span>
                <div className="nas-source-text">
                  <strong>{s.label}</strong>
                  <span className="muted">{s.path}</span>
                  <span className="muted">
                    {s.totalFiles > 0 ? `${s.totalFiles.toLocaleString()} files indexed` : s.scanning ? 'Scanning…' : 'Not yet scanned'}
                    {s.lastScannedAt ? ` · ${dateOf(s.lastScannedAt)}` : ''}
                  </span>
                </div>
                <button
                  role="switch"
                  aria-checked={s.enabled}
                  title={s.enabled ? 'Disable' : 'Enable'}
                  className={s.enabled ? 'switch on' : 'switch'}
                  aria-busy={switching === s.id || undefined}
                  onClick={() =>
                    void rowAction(
                      'toggle',
                      s.id,
                      () =>
                        fetch(backendUrl(`/api/nas/paths/${s.id}`), {
                          method: 'PATCH',
                          headers: JSON_HEADERS,
                          body: JSON.stringify({ enabled: !s.enabled }),
                        }),
                      'Could not toggle indexing.',
                    )
                  }
                >
                  {switching === s.id ? <span className="spinner" aria-hidden="true" /> : <span className="knob" />}
                </button>
                <button
                  title="Re-scan"
                  aria-label="Re-scan"
                  disabled={scanning === s.id || !s.enabled}
                  onClick={() =>
                    void rowAction('scan', s.id, () => fetch(backendUrl(`/api/nas/paths/${s.id}/scan`), { method: 'POST' }), 'Could not scan path.')
                  }
                >
                  ↻
                </button>
                <button
                  title="Remove"
                  aria-label="Remove"
                  disabled={deleting === s.id}
                  onClick={() =>
                    void rowAction('remove', s.id, () => fetch(backendUrl(`/api/nas/paths/${s.id}`), { method: 'DELETE' }), 'Could not delete path.')
                  }
                >
                  {deleting === s.id ? <span className="spinner" aria-hidden="true" /> : <Icon ch="🗑" />}
                </button>
              </li>
            ))}
          </ul>

          <section className="nas-search">
            <h2>Search Files</h2>
            <div className="nas-row">
              <input
                name="q"
                value={query}
                placeholder="Filename search…"
                onChange={(e) => setQuery(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void search();
                }}
              />
              <input name="ext" value={ext} placeholder="ext (e.g. pdf)" onChange={(e) => setExt(e.target.value)} />
              <select name="pathId" value={pathId} onChange={(e) => setPathId(e.target.value)}>
                <option value="">All Drives</option>
                {enabledSources.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.label}
                  </option>
                ))}
              </select>
              <button onClick={() => void search()} disabled={searching}>
                {searching ? <span className="spinner" aria-hidden="true" /> : null}
                Search
              </button>
            </div>
            {searched && !searching ? (
              hits.length === 0 ? (
                <p className="muted">No files found matching your search.</p>
              ) : (
                <>
                  <p className="muted nas-count">{`${hits.length} result${hits.length === 1 ? '' : 's'}`}</p>
                  <ul className="nas-hits">
                    {hits.map((h) => {
                      const kind = hitKind(h.extension);
                      const cloud = sources.find((s) => s.id === h.nasPathId)?.kind === 's3';
                      return (
                        <li key={h.id} className="nas-hit" data-kind={kind}>
                          <span aria-hidden="true">{KIND_ICON[kind]}</span>
                          <div className="nas-hit-text">
                            <strong>{h.filename}</strong>
                            <span className="muted">{h.relativePath}</span>
                          </div>
                          <span className="muted nas-size">{sizeText(h.sizeBytes)}</span>
                          {h.modifiedAt ? <span className="muted">{dateOf(h.modifiedAt)}</span> : null}
                          <button aria-label={cloud ? 'Download' : 'Open'} title={cloud ? 'Download' : 'Open'} onClick={() => void openHit(h)}>
                            {cloud ? '⬇' : <Icon ch="📂" />}
                          </button>
                        </li>
                      );
                    })}
                  </ul>
                </>
              )
            ) : null}
          </section>
        </>
      )}
    </div>
  );
}
