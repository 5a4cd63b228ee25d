// Pure rules of the sidebar's status block: the AI pill and the peer-sync chip.

export type AiState = 'checking' | 'local' | 'cloud' | 'unavailable' | 'downloading' | 'failed';

export interface AiStatus {
  state: AiState;
  percent: number | null;
  hint: string;
}

export interface StartupHealth {
  db?: string;
  aiPath?: string;
  hasApiKey?: boolean;
  llamaServerRunning?: boolean;
}

export const AI_CHECKING: AiStatus = { state: 'checking', percent: null, hint: '' };
export const AI_UNREACHABLE: AiStatus = { state: 'unavailable', percent: null, hint: 'Backend unreachable' };

/** The pill after a start-up health answer (null: the request failed or answered outside 2xx). */
export function aiFromHealth(health: StartupHealth | null): AiStatus {
  if (!health) return AI_UNREACHABLE;
  switch (health.aiPath) {
    case 'local':
      return { state: 'local', percent: null, hint: 'llama-server active' };
    case 'cloud':
      return { state: 'cloud', percent: null, hint: health.hasApiKey === true ? 'API key configured' : '' };
    default:
      return { state: 'unavailable', percent: null, hint: 'Configure in Settings → AI & Models' };
  }
}

/** The pill while the program reports a failure: its own text is the hint. */
export function aiFailed(text: string): AiStatus {
  return { state: 'failed', percent: null, hint: text };
}

export interface DownloadProgress {
  completed?: number;
  total?: number;
  done?: boolean;
  status?: string;
}

/** The pill during a model download (not called for the final event with `done`). */
export function aiFromDownload(p: DownloadProgress): AiStatus {
  const total = Number(p.total ?? 0);
  const percent = total > 0 ? Math.min(99, Math.round((Number(p.completed ?? 0) / total) * 100)) : null;
  return { state: 'downloading', percent, hint: p.status ? p.status : 'Downloading AI model…' };
}

/**
 * What the pill shows: with no route running, a reported failure (kept while other pulls run); then a
 * download in progress; a running route (llama-server or a cloud key) stays what it is though a model
 * download failed in the background (that goes into the hint).
 */
export function pillStatus(health: AiStatus, download: AiStatus | null, failure: string | null): AiStatus {
  const running = health.state === 'local' || health.state === 'cloud';
  // With no route running, the failure stays told while other pulls run and fail.
  if (!running && failure) return aiFailed(failure);
  if (download) return download;
  if (running && failure) {
    const extra = `a model download failed: ${failure}`;
    return { ...health, hint: health.hint ? `${health.hint} · ${extra}` : extra };
  }
  return health;
}

export function aiLabel(s: AiStatus): string {
  switch (s.state) {
    case 'checking':
      return 'AI: Checking...';
    case 'local':
      return 'AI: Local';
    case 'cloud':
      return 'AI: Cloud';
    case 'unavailable':
      return 'AI: Unavailable';
    case 'downloading':
      return s.percent === null ? 'AI: Downloading…' : `AI: Downloading ${s.percent}%`;
    case 'failed':
      return 'AI: Failed';
  }
}

export interface SyncStatus {
  status: string;
  peer_count?: number;
  last_sync_at?: number | null;
  /** Why: the error's cause, or why this device is alone. */
  reason?: string | null;
  /** Set while this device's organisation id breaks the rule (an older build let it through). */
  org_id_problem?: string | null;
}

export function syncAge(seconds: number): string {
  if (seconds < 5) return 'just now';
  if (seconds < 60) return `${Math.floor(seconds)}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  return `${Math.floor(seconds / 3600)}h ago`;
}

export interface SyncChip {
  text: string;
  tooltip?: string;
  tone: 'slate' | 'emerald' | 'red';
  icon: string;
}

/** The chip for a status at `nowSeconds` (Unix seconds); null when nothing is shown. */
export function syncChip(s: SyncStatus | null, nowSeconds: number): SyncChip | null {
  if (!s) return null;
  if (s.org_id_problem && s.status !== 'disabled')
    return { text: 'Sync: Weak Organisation Id', tooltip: s.org_id_problem, tone: 'red', icon: 'warning' };
  switch (s.status) {
    case 'initialising':
      return { text: 'Sync: Starting', tone: 'slate', icon: 'spin' };
    case 'alone':
      // Why no other device is connected, in the status's own words.
      return { text: 'Sync: Local Only', tooltip: s.reason ?? undefined, tone: 'slate', icon: 'no-network' };
    case 'error':
      return { text: 'Sync: Error', tooltip: s.reason ?? undefined, tone: 'red', icon: 'warning' };
    case 'synced': {
      const peers = Number(s.peer_count ?? 0);
      const tooltip = `${peers}${peers === 1 ? ' peer' : ' peers'} connected`;
      const text =
        s.last_sync_at !== null && s.last_sync_at !== undefined
          ? `Synced ${syncAge(Math.max(0, nowSeconds - s.last_sync_at))}`
          : `${peers} ${peers === 1 ? 'Peer' : 'Peers'} — awaiting sync`;
      return { text, tooltip, tone: 'emerald', icon: 'people' };
    }
    default:
      return null;
  }
}

/** A role as shown: first letter unchanged, the rest in lower case. */
export function displayRole(role: string): string {
  return role.slice(0, 1) + role.slice(1).toLowerCase();
}

/** Whether Enter in the palette opens the chat with the query. */
export function asksChat(query: string): boolean {
  return query !== '' && (query.includes('?') || query.length > 20);
}

/** The in-app route of a shortcut key press, or null when the press is not one of them. */
export function shortcutRoute(e: { key: string; code?: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }): string | null {
  if (!e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return null;
  const main = ['/', '/chat', '/mail', '/calendar', '/whatsapp', '/contacts', '/vault', '/health'];
  if (/^[1-8]$/.test(e.key)) return main[Number(e.key) - 1];
  if (e.key === '9') return '/settings';
  return null;
}

export function accountError(e: unknown): string {
  const text = e === undefined || e === null ? '' : String(e);
  if (text === 'AUTH_TIMEOUT') return 'Sign-in timed out.';
  if (text === 'AUTH_CANCELLED') return 'Sign-in was cancelled.';
  return text || 'Something went wrong. Please try again.';
}
