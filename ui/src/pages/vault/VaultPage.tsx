// The vault page: the folders of the vault with live indexing progress, its statistics, sample vaults,
// re-embedding and purging, search as you type with highlighted hits that open their source file (fetched
// from the peer that indexed it when that is another device), and the Google Drive card.
import { useCallback, useEffect, useRef, useState } from 'react';

import { PageTitle } from '../../components/PageTitle';
import { invoke, listen } from '../../lib/bridge';
import { askConfirm } from '../../lib/confirm';
import {
  awaitingEmbedding,
  DRIVE_POLLS,
  embeddedPercent,
  errorText,
  type FailedFile,
  fileName,
  folderName,
  folderRows,
  type FolderRow,
  highlightParts,
  snippetText,
  type Industry,
  MIN_QUERY,
  onPeer,
  plural,
  SAMPLE_VAULTS,
  sizeText,
  TEXTS,
  TIMES,
  type VaultSearchAnswer,
  type VaultSearchHit,
  tooLargeText,
  type VaultStats,
} from './rules';
import './vault.css';
import { Glyphs, Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

interface IndexingEvent {
  queued?: number;
  skipped?: number;
  done?: boolean;
  failed?: FailedFile[];
}

interface DriveStatus {
  connected?: boolean;
  email?: string | null;
}

interface ConnectorRow {
  id: string;
  connector_type: string;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Text with every query term marked; built from text nodes only. */
export function Highlighted({ text, query }: { text: string; query: string }) {
  return (
    <>
      {highlightParts(text, query).map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </>
  );
}

function Spinner() {
  return <span className="vault-spinner" aria-hidden="true" />;
}

/** Opens a local path with the open operation; refusals and failures are not shown. */
function openLocal(path: string): Promise<unknown> {
  return invoke('plugin:shell|open', { path }).catch(() => undefined);
}

export default function VaultPage() {
  const [stats, setStats] = useState<VaultStats | null>(null);
  const [nodeId, setNodeId] = useState<string | null>(null);
  const [folders, setFolders] = useState<FolderRow[]>([]);
  const [indexingFolder, setIndexingFolder] = useState<string | null>(null);
  const [refreshingFolder, setRefreshingFolder] = useState<string | null>(null);
  const [demoIndustry, setDemoIndustry] = useState<Industry | null>(null);
  const [chooserOpen, setChooserOpen] = useState(false);
  const [progress, setProgress] = useState<{ queued: number; skipped: number } | null>(null);
  const [indexError, setIndexError] = useState<string | null>(null);
  const [failedFiles, setFailedFiles] = useState<FailedFile[]>([]);
  const [pendingRemoval, setPendingRemoval] = useState<string | null>(null);
  const [removingFolder, setRemovingFolder] = useState<string | null>(null);
  const [reembedBusy, setReembedBusy] = useState(false);
  const [reembedCount, setReembedCount] = useState<number | null>(null);
  // Embedding tasks the queue gave up on (three failed attempts): how many, and the newest one's reason.
  const [deadEmbeds, setDeadEmbeds] = useState<{ count: number; reason: string } | null>(null);
  const [purgeBusy, setPurgeBusy] = useState(false);
  const [purgeCount, setPurgeCount] = useState<number | null>(null);
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<VaultSearchHit[]>([]);
  const [keywordOnly, setKeywordOnly] = useState(false);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [searching, setSearching] = useState(false);
  const latestQuery = useRef('');
  const [fetching, setFetching] = useState<Set<string>>(() => new Set());
  const [fetchErrors, setFetchErrors] = useState<Record<string, string>>({});
  const [driveAccount, setDriveAccount] = useState<string | null>(null);
  const [driveConnectorId, setDriveConnectorId] = useState<string | null>(null);
  const [driveStatusError, setDriveStatusError] = useState<string | null>(null);
  const [driveBusy, setDriveBusy] = useState(false);
  const [driveSyncing, setDriveSyncing] = useState(false);
  const [driveMessage, setDriveMessage] = useState<string | null>(null);

  const live = useRef(true);
  const foldersRef = useRef(folders);
  foldersRef.current = folders;
  const searchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const syncingRef = useRef(false);

  // ---- page refresh
  // Refreshes can overlap (the one of opening the page and the one after an indexing run): only the
  // latest one's answers are shown, so a slow earlier one never puts older figures back.
  const refreshSeq = useRef(0);
  const refresh = useCallback(async () => {
    const seq = ++refreshSeq.current;
    const stale = () => !live.current || seq !== refreshSeq.current;
    const [list, st, node, counts] = await Promise.allSettled([
      invoke<string[]>('vault_list_folders'),
      invoke<VaultStats>('vault_get_stats'),
      invoke<string>('get_node_id'),
      invoke<Record<string, unknown>>('vault_folder_counts'),
    ]);
    if (stale() || list.status === 'rejected' || st.status === 'rejected') return;
    setStats(st.value);
    const dead = await invoke<{ task_type?: string; dead_letter_reason?: string | null; error_msg?: string | null }[]>('task_list', { statusFilter: 'DEAD_LETTER' }).catch(() => null);
    if (stale()) return;
    const embeds = Array.isArray(dead) ? dead.filter((t) => t?.task_type === 'EMBED_DOCUMENT') : [];
    setDeadEmbeds(embeds.length > 0 ? { count: embeds.length, reason: embeds[0].error_msg || embeds[0].dead_letter_reason || '' } : null);
    setNodeId(node.status === 'fulfilled' && typeof node.value === 'string' ? node.value : null);
    const countMap = counts.status === 'fulfilled' && counts.value && typeof counts.value === 'object' ? counts.value : {};
    setFolders(folderRows(Array.isArray(list.value) ? list.value : [], countMap));
    try {
      const status = await invoke<DriveStatus>('gdrive_connection_status');
      if (stale()) return;
      setDriveStatusError(null);
      if (status?.connected) {
        setDriveAccount(status.email ?? 'Google Drive');
        const rows = await invoke<ConnectorRow[]>('connector_list').catch(() => [] as ConnectorRow[]);
        if (stale()) return;
        const row = Array.isArray(rows) ? rows.find((r) => r?.connector_type === 'gdrive') : undefined;
        setDriveConnectorId(row ? row.id : null);
      } else {
        setDriveAccount(null);
        setDriveConnectorId(null);
      }
    } catch (e) {
      if (stale()) return;
      setDriveStatusError(errorText(e, 'status unavailable'));
      setDriveAccount(null);
      setDriveConnectorId(null);
    }
  }, []);
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  // ---- opening the page: the indexing events, the refresh, and a file named in the address
  useEffect(() => {
    live.current = true;
    let unlisten: (() => void) | null = null;
    let closed = false;
    listen<IndexingEvent>('vault-indexing', ({ payload }) => {
      if (!live.current || !payload) return;
      if (payload.done) {
        setIndexingFolder(null);
        setRefreshingFolder(null);
        setProgress(null);
        if (Array.isArray(payload.failed) && payload.failed.length > 0) setFailedFiles(payload.failed);
        void refreshRef.current();
      } else {
        setProgress({ queued: Number(payload.queued ?? 0), skipped: Number(payload.skipped ?? 0) });
      }
    }).then(
      (fn) => {
        if (closed) fn();
        else unlisten = fn;
      },
      () => undefined,
    );
    // A task that ends (done, or given up for good) changes the embedded share: the figures follow, at
    // most once a second.
    let taskTimer: ReturnType<typeof setTimeout> | null = null;
    const unlistenTasks: (() => void)[] = [];
    for (const name of ['task-completed', 'task-dead-letter']) {
      listen<unknown>(name, () => {
        if (!live.current || taskTimer) return;
        taskTimer = setTimeout(() => {
          taskTimer = null;
          void refreshRef.current();
        }, 1000);
      }).then(
        (fn) => (closed ? fn() : unlistenTasks.push(fn)),
        () => undefined,
      );
    }
    void refresh();
    const params = new URLSearchParams(globalThis.location?.search ?? '');
    const file = params.get('file');
    if (file !== null) {
      history.replaceState(history.state, '', location.pathname);
      if (file) void openLocal(file);
    }
    return () => {
      closed = true;
      live.current = false;
      unlisten?.();
      for (const fn of unlistenTasks) fn();
      if (taskTimer) clearTimeout(taskTimer);
      if (searchTimer.current) clearTimeout(searchTimer.current);
    };
  }, [refresh]);

  // ---- folders
  const indexFolder = async (path: string, isRefresh: boolean) => {
    const listed = foldersRef.current.some((f) => f.path === path);
    const isNew = !isRefresh && !listed;
    setIndexError(null);
    if (isRefresh) {
      setRefreshingFolder(path);
    } else {
      setIndexingFolder(path);
      if (!listed) setFolders((rows) => [...rows, { path, name: folderName(path), docCount: 0, status: 'indexing' }]);
    }
    setProgress({ queued: 0, skipped: 0 });
    try {
      await invoke('vault_index_folder', { path });
    } catch (e) {
      if (!live.current) return;
      setIndexingFolder(null);
      setRefreshingFolder(null);
      setProgress(null);
      if (isNew) setFolders((rows) => rows.filter((r) => r.path !== path));
      setIndexError(errorText(e, TEXTS.indexingFailed));
    }
  };

  const addFolder = async () => {
    let path: unknown;
    try {
      path = await invoke<string | null>('pick_vault_folder');
    } catch {
      return;
    }
    if (typeof path === 'string' && path && live.current) await indexFolder(path, false);
  };

  const loadDemo = async (industry: Industry) => {
    setDemoIndustry(industry);
    setChooserOpen(false);
    setProgress({ queued: 0, skipped: 0 });
    try {
      await invoke('vault_index_demo', { industry });
      await refresh();
    } catch (e) {
      console.error('[vault] demo vault failed:', e);
    } finally {
      if (live.current) {
        setDemoIndustry(null);
        setProgress(null);
      }
    }
  };

  const removeFolder = async (path: string) => {
    setPendingRemoval(null);
    setRemovingFolder(path);
    try {
      await invoke('vault_remove_folder', { folder: path });
      await refresh();
    } catch {
      // not shown: the page keeps its state
    } finally {
      if (live.current) setRemovingFolder(null);
    }
  };

  const reembed = async () => {
    setReembedBusy(true);
    setReembedCount(null);
    try {
      const n = await invoke<number>('vault_reset_embeddings');
      if (live.current) {
        setReembedCount(Number(n));
        setDeadEmbeds(null); // the tasks given up on are queued again
      }
    } catch (e) {
      if (live.current) setIndexError(errorText(e, 'Re-embedding could not be started.'));
    } finally {
      if (live.current) setReembedBusy(false);
    }
  };

  const purge = async () => {
    setPurgeBusy(true);
    setPurgeCount(null);
    try {
      const n = await invoke<number>('vault_purge_stale');
      if (live.current) setPurgeCount(Number(n));
      await refresh();
    } catch {
      // not shown
    } finally {
      if (live.current) setPurgeBusy(false);
    }
  };

  // ---- search as you type
  const onQuery = (text: string) => {
    setQuery(text);
    latestQuery.current = text;
    if (searchTimer.current) clearTimeout(searchTimer.current);
    searchTimer.current = null;
    if (text.length < MIN_QUERY) {
      setResults([]);
      setKeywordOnly(false);
      setSearchError(null);
      return;
    }
    searchTimer.current = setTimeout(() => {
      searchTimer.current = null;
      setSearching(true);
      // An answer for a query the user has typed past is dropped.
      const current = () => live.current && latestQuery.current === text;
      invoke<VaultSearchAnswer>('vault_search', { query: text }).then(
        (answer) => {
          if (!current()) return;
          setResults(Array.isArray(answer?.hits) ? answer.hits : []);
          setKeywordOnly(answer?.keyword_only === true);
          setSearchError(null);
          setSearching(false);
        },
        (e: unknown) => {
          // The previous results stay; the reason is shown above them.
          if (!current()) return;
          setSearchError(typeof e === 'string' ? e : e instanceof Error ? e.message : 'Search failed.');
          setSearching(false);
        },
      );
    }, TIMES.searchDelay);
  };

  // ---- opening a hit
  const openHit = async (hit: VaultSearchHit) => {
    const path = hit.source_path;
    if (!path) return;
    if (!onPeer(hit, nodeId)) {
      await openLocal(path);
      return;
    }
    setFetching((s) => new Set(s).add(path));
    setFetchErrors(({ [path]: _dropped, ...rest }) => rest);
    try {
      const local = await invoke<string>('request_file_from_peer', { nodeId: hit.indexed_by_node_id, sourcePath: path });
      await invoke('plugin:shell|open', { path: local });
    } catch (e) {
      if (live.current) setFetchErrors((m) => ({ ...m, [path]: errorText(e, TEXTS.fetchFailed) }));
    } finally {
      if (live.current)
        setFetching((s) => {
          const next = new Set(s);
          next.delete(path);
          return next;
        });
    }
  };

  // ---- Google Drive
  const ensureConnector = async (account: string): Promise<string> => {
    const rows = await invoke<ConnectorRow[]>('connector_list').catch(() => [] as ConnectorRow[]);
    const row = Array.isArray(rows) ? rows.find((r) => r?.connector_type === 'gdrive') : undefined;
    if (row) return row.id;
    const id = crypto.randomUUID();
    await invoke('connector_create', {
      params: { id, connector_type: 'gdrive', display_name: `Google Drive (${account})`, credentials_json: null, root_path: 'root' },
    });
    return id;
  };

  const connectDrive = async () => {
    setDriveBusy(true);
    setDriveMessage(null);
    try {
      await invoke('gdrive_connect');
      let found: DriveStatus | null = null;
      for (let i = 0; i < DRIVE_POLLS && live.current; i += 1) {
        await sleep(TIMES.drivePoll);
        if (!live.current) return;
        const status = await invoke<DriveStatus>('gdrive_connection_status').catch(() => null);
        if (status?.connected) {
          found = status;
          break;
        }
      }
      if (!live.current) return;
      if (!found) {
        setDriveMessage(TEXTS.driveTimedOut);
        return;
      }
      const account = found.email ?? 'Google Drive';
      setDriveAccount(account);
      const id = await ensureConnector(account);
      if (live.current) setDriveConnectorId(id);
    } catch (e) {
      if (live.current) setDriveMessage(`Connection failed: ${errorText(e, String(e))}`);
    } finally {
      if (live.current) setDriveBusy(false);
    }
  };

  const indexDrive = async () => {
    setDriveBusy(true);
    setDriveMessage(null);
    try {
      const id = await ensureConnector(driveAccount ?? 'Google Drive');
      if (live.current) setDriveConnectorId(id);
    } catch (e) {
      if (live.current) setDriveMessage(`Failed: ${errorText(e, String(e))}`);
    } finally {
      if (live.current) setDriveBusy(false);
    }
  };

  const syncDrive = async () => {
    if (syncingRef.current || !driveConnectorId) return;
    syncingRef.current = true;
    setDriveSyncing(true);
    setDriveMessage(null);
    try {
      const outcome = await invoke<unknown>('connector_sync_now', { id: driveConnectorId });
      if (!live.current) return;
      setDriveMessage(String(outcome));
      await refresh();
    } catch (e) {
      if (live.current) setDriveMessage(`Sync failed: ${errorText(e, String(e))}`);
    } finally {
      syncingRef.current = false;
      if (live.current) setDriveSyncing(false);
    }
  };

  const disconnectDrive = async () => {
    if (!(await askConfirm(TEXTS.driveDisconnectQuestion))) return;
    setDriveMessage(null);
    try {
      await invoke('gdrive_disconnect');
      if (driveConnectorId) await invoke('connector_delete', { id: driveConnectorId });
      if (!live.current) return;
      setDriveAccount(null);
      setDriveConnectorId(null);
      await refresh();
    } catch (e) {
      if (live.current) setDriveMessage(`Disconnect failed: ${errorText(e, String(e))}`);
    }
  };

  // ---- figures
  const percent = embeddedPercent(stats);
  const awaiting = awaitingEmbedding(stats);
  const totalDocuments = stats?.total_documents ?? 0;
  const firstIndexing = indexingFolder !== null || demoIndustry !== null;
  const progressLabel = demoIndustry
    ? `Loading ${demoIndustry} demo`
    : refreshingFolder
      ? `Refreshing ${folderName(refreshingFolder)}`
      : `Indexing ${folderName(indexingFolder ?? '')}`;
  const showProgress = progress !== null && (indexingFolder !== null || demoIndustry !== null || refreshingFolder !== null);

  return (
    <div className="vault-page" data-testid="vault-page">
      <PageTitle title={TEXTS.title} subtitle={TEXTS.subtitle} />
      <div className="vault-grid">
        <section className="vault-panel" aria-label="Vault">
          <div className="vault-tiles">
            <div className="vault-tile" data-testid="tile-documents">
              <span className="vault-tile-label">Documents</span>
              <strong>{totalDocuments}</strong>
            </div>
            <div className="vault-tile" data-testid="tile-chunks">
              <span className="vault-tile-label">Chunks</span>
              <strong>{stats?.total_chunks ?? 0}</strong>
            </div>
            <div className="vault-tile" data-testid="tile-size">
              <span className="vault-tile-label">Size</span>
              <strong>{stats ? sizeText(stats.total_size_bytes) : '—'}</strong>
            </div>
            <div className="vault-tile" data-testid="tile-embedded">
              <span className="vault-tile-label">Embedded</span>
              <strong>{percent !== null ? `${percent}%` : '—'}</strong>
            </div>
          </div>

          {deadEmbeds ? (
            <div className="vault-notice red" data-testid="embed-failed-notice" role="alert">
              <div>
                <strong>{`Embedding failed for ${plural(deadEmbeds.count, 'document')}`}</strong>
                <p>
                  <ErrorText error={deadEmbeds.reason} fallback="The embedding engine gave up after three attempts." /> Keyword search still finds
                  these documents; AI search does not until they are embedded.
                </p>
              </div>
              <button type="button" onClick={() => void reembed()} disabled={reembedBusy}>
                {reembedBusy ? <Spinner /> : 'Retry embedding'}
              </button>
            </div>
          ) : awaiting > 0 ? (
            <div className="vault-notice amber" data-testid="awaiting-notice">
              <div>
                <strong>{`${awaiting} chunks awaiting embedding`}</strong>
                <p>AI search improves once embedding completes.</p>
              </div>
              <button type="button" onClick={() => void reembed()} disabled={reembedBusy}>
                {reembedBusy ? <Spinner /> : 'Re-embed'}
              </button>
            </div>
          ) : null}
          {reembedCount !== null ? <p className="vault-note" data-testid="reembed-count">{`${reembedCount} tasks queued`}</p> : null}

          <div className="vault-folders-head">
            <h2>Indexed Folders</h2>
            <div className="vault-head-buttons">
              {totalDocuments > 0 ? (
                <button type="button" title="Remove deleted files from index" aria-label="Remove deleted files from index" onClick={() => void purge()} disabled={purgeBusy}>
                  {purgeBusy ? <Spinner /> : <Icon ch="🧹" />}
                </button>
              ) : null}
              <button type="button" aria-label="Add folder to Vault" title="Add folder to Vault" onClick={() => void addFolder()} disabled={firstIndexing}>
                {firstIndexing ? <Spinner /> : '+'}
              </button>
            </div>
          </div>
          {purgeCount !== null ? (
            <p className="vault-note" data-testid="purge-count">{`${purgeCount} stale document${purgeCount === 1 ? '' : 's'} removed`}</p>
          ) : null}

          {showProgress && progress ? (
            <div className="vault-progress" data-testid="vault-progress" role="status">
              <div className="vault-progress-line">
                <Spinner />
                <span>{progressLabel}</span>
              </div>
              <div className="vault-progress-counts">{`${progress.queued} queued · ${progress.skipped} skipped`}</div>
            </div>
          ) : null}

          {indexError !== null ? (
            <div className="vault-alert red" role="alert" data-testid="index-error">
              <div>
                <strong>Folder not indexed</strong>
                <p>{indexError}</p>
              </div>
              <button type="button" aria-label="Dismiss" onClick={() => setIndexError(null)}>
                <Icon ch="✕" />
              </button>
            </div>
          ) : null}

          {failedFiles.length > 0 ? (
            <div className="vault-alert amber" role="alert" data-testid="failed-files">
              <div>
                <strong>{`${plural(failedFiles.length, 'file', true)} could not be indexed`}</strong>
                <ul>
                  {failedFiles.map((f, i) => (
                    <li key={`${f.file}-${i}`}>{`${fileName(String(f.file ?? ''))} — ${String(f.reason ?? '')}`}</li>
                  ))}
                </ul>
                <p className="vault-hint">{TEXTS.scannedHint}</p>
              </div>
              <button type="button" aria-label="Dismiss failed files" onClick={() => setFailedFiles([])}>
                <Icon ch="✕" />
              </button>
            </div>
          ) : null}

          {folders.length === 0 && !firstIndexing ? (
            <div className="vault-empty" data-testid="vault-empty">
              <h3>{TEXTS.emptyTitle}</h3>
              <p>{TEXTS.emptyLine}</p>
              <button type="button" onClick={() => void addFolder()}>
                Add a Folder
              </button>
              <button type="button" onClick={() => setChooserOpen((o) => !o)}>
                Try demo vault — no files needed
              </button>
            </div>
          ) : null}

          {chooserOpen ? (
            <div className="vault-chooser" data-testid="sample-chooser">
              <h3>Choose a sample vault</h3>
              {SAMPLE_VAULTS.map((s) => (
                <button key={s.id} type="button" disabled={demoIndustry !== null} onClick={() => void loadDemo(s.id)}>
                  <strong>{s.label}</strong>
                  <span>{s.description}</span>
                </button>
              ))}
            </div>
          ) : null}

          <ul className="vault-folders" aria-label="Indexed folders">
            {folders.map((f) =>
              pendingRemoval === f.path ? (
                <li key={f.path} className="vault-folder confirming" data-testid="folder-row">
                  <strong>{`Remove "${f.name}"?`}</strong>
                  <p>{TEXTS.removeNote}</p>
                  <div className="vault-row-buttons">
                    <button type="button" onClick={() => setPendingRemoval(null)}>
                      Cancel
                    </button>
                    <button type="button" className="danger" onClick={() => void removeFolder(f.path)}>
                      Remove
                    </button>
                  </div>
                </li>
              ) : (
                <li key={f.path} className="vault-folder" data-testid="folder-row">
                  <div className="vault-folder-top">
                    <div className="vault-folder-names">
                      <strong>{f.name}</strong>
                      <span className="vault-path">{f.path}</span>
                    </div>
                    <button
                      type="button"
                      aria-label={`Refresh ${f.name} — pick up new files`}
                      title={`Refresh ${f.name} — pick up new files`}
                      disabled={refreshingFolder === f.path || indexingFolder !== null}
                      onClick={() => void indexFolder(f.path, true)}
                    >
                      <span className={refreshingFolder === f.path ? 'spin' : undefined}>↻</span>
                    </button>
                    <button
                      type="button"
                      aria-label={`Remove ${f.name} from vault`}
                      title={`Remove ${f.name} from vault`}
                      disabled={removingFolder === f.path}
                      onClick={() => setPendingRemoval(f.path)}
                    >
                      {removingFolder === f.path ? <Spinner /> : <Icon ch="🗑" />}
                    </button>
                  </div>
                  <div className="vault-folder-status" data-testid="folder-status">
                    <span><Glyphs text={`${f.status === 'ready' ? '✓' : f.status === 'indexing' ? '↻' : '○'} ${f.status}`} /></span>
                    <span className="vault-doc-count">{`${f.docCount} doc${f.docCount === 1 ? '' : 's'}`}</span>
                  </div>
                </li>
              ),
            )}
          </ul>

          <div className="vault-private">
            <strong>Private Mode</strong>
            <p>{TEXTS.privateMode}</p>
          </div>
        </section>

        <section className="vault-search" aria-label="Search">
          <div className="vault-search-box">
            <input
              type="search"
              placeholder="Search your knowledge vault…"
              aria-label="Search your knowledge vault"
              value={query}
              onChange={(e) => onQuery(e.target.value)}
            />
            {searching ? <Spinner /> : null}
          </div>

          {keywordOnly && query.length >= MIN_QUERY ? (
            <p className="vault-keyword-only muted" data-testid="vault-keyword-only">{TEXTS.keywordOnly}</p>
          ) : null}
          {searchError !== null && query.length >= MIN_QUERY ? (
            <div className="vault-alert red" role="alert" data-testid="vault-search-error">
              <p><ErrorText error={searchError} /></p>
            </div>
          ) : null}
          {results.length > 0 ? (
            <div className="vault-results" data-testid="vault-results">
              <p className="vault-results-count">{`${plural(results.length, 'result')} — ranked by relevance`}</p>
              {results.map((hit, i) => {
                const peer = onPeer(hit, nodeId);
                const path = hit.source_path;
                const busy = path ? fetching.has(path) : false;
                const failure = path ? fetchErrors[path] : undefined;
                const tip = !peer ? 'Open file' : busy ? 'Fetching from peer…' : failure !== undefined ? `Fetch failed: ${failure}` : 'Fetch from peer & open';
                return (
                  <article key={`${hit.chunk_id}-${i}`} className={`vault-hit${peer ? ' remote' : ''}`} data-testid="vault-hit">
                    <div className="vault-hit-head">
                      <strong className="vault-hit-name">
                        <Highlighted text={hit.filename || 'Document'} query={query} />
                      </strong>
                      {peer && hit.indexed_by_node_id ? (
                        <span className="vault-badge" title={`Indexed by peer node ${hit.indexed_by_node_id}`}>
                          {`Remote: ${hit.indexed_by_node_id.slice(0, 8)}`}
                        </span>
                      ) : null}
                      {path ? (
                        <button type="button" className="vault-open" title={tip} aria-label={tip} disabled={busy} onClick={() => void openHit(hit)}>
                          {busy ? <Spinner /> : '↗'}
                        </button>
                      ) : null}
                    </div>
                    {hit.too_large_from ? (
                      <p className="vault-too-large" data-testid="vault-too-large" title={`The newer text is kept by peer node ${hit.too_large_from}`}>
                        {tooLargeText(hit.too_large_from)}
                      </p>
                    ) : null}
                    <p className="vault-hit-content">
                      <Highlighted text={snippetText(hit.content ?? '')} query={query} />
                    </p>
                    {path ? <p className="vault-path">{path}</p> : null}
                  </article>
                );
              })}
            </div>
          ) : query.length >= MIN_QUERY && !searching ? (
            <div className="vault-no-results" data-testid="vault-no-results">
              <p>{`No results for "${query}"`}</p>
              <p className="muted">{TEXTS.noResultsHint}</p>
            </div>
          ) : (
            <div className="vault-idle" data-testid="vault-idle">
              <h3>Knowledge Vault</h3>
              {totalDocuments > 0 ? (
                <>
                  <p>{`${plural(totalDocuments, 'document')} indexed. Type at least 3 characters to search.`}</p>
                  {percent !== null ? (
                    <p>
                      {`${sizeText(stats?.total_size_bytes)} · `}
                      {deadEmbeds && percent < 100 ? (
                        <span className="tone-red"><Icon ch="✕" />{` ${percent}% embedded — embedding failed`}</span>
                      ) : (
                        <>
                          <span className={percent === 100 ? 'tone-emerald' : 'tone-amber'}><Icon ch="✓" /></span>
                          {` ${percent}% embedded`}
                        </>
                      )}
                    </p>
                  ) : null}
                </>
              ) : (
                <p>{TEXTS.addFolderFirst}</p>
              )}
            </div>
          )}
        </section>

        <section className="vault-drive" aria-label="Google Drive">
          <div>
            <h2>Google Drive</h2>
            <p data-testid="drive-line">
              {driveStatusError !== null ? TEXTS.driveUnavailable : driveAccount !== null ? `Connected as ${driveAccount}` : TEXTS.driveIdle}
            </p>
            {driveAccount !== null && driveStatusError === null ? <p className="muted">{TEXTS.driveDirect}</p> : null}
          </div>
          <div className="vault-drive-actions">
            {driveMessage !== null ? <span className="vault-drive-message" data-testid="drive-message">{driveMessage}</span> : null}
            {driveStatusError !== null ? (
              <button type="button" onClick={() => void refresh()}>
                <span aria-hidden="true">↻</span> Retry
              </button>
            ) : driveAccount !== null ? (
              <>
                {driveConnectorId !== null ? (
                  <button type="button" disabled={driveSyncing} onClick={() => void syncDrive()}>
                    {driveSyncing ? 'Syncing…' : 'Sync now'}
                  </button>
                ) : (
                  <button type="button" disabled={driveBusy} onClick={() => void indexDrive()}>
                    {driveBusy ? 'Adding…' : 'Index this Drive'}
                  </button>
                )}
                <button type="button" onClick={() => void disconnectDrive()}>
                  <span aria-hidden="true">⏏</span> Disconnect
                </button>
              </>
            ) : (
              <button type="button" disabled={driveBusy} onClick={() => void connectDrive()}>
                {driveBusy ? 'Waiting for Google…' : 'Connect Drive'}
              </button>
            )}
          </div>
        </section>
      </div>
    </div>
  );
}
