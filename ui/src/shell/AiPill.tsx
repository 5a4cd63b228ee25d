// The AI status pill: the backend's start-up health every 30 s, and model-download progress events.
import { useEffect, useState } from 'react';

import { backendUrl } from '../lib/backend';
import { fetchWithTimeout } from '../lib/http';
import { useEngineFailure } from './modelFailure';
import { AI_CHECKING, aiFailed, aiFromDownload, aiFromHealth, aiLabel, type AiStatus, type DownloadProgress, type StartupHealth } from './status';
import { Glyphs } from '../components/Icon';

export async function fetchStartupHealth(limitMs?: number): Promise<StartupHealth | null> {
  try {
    const url = backendUrl('/api/system/startup-health');
    const response = limitMs === undefined ? await fetch(url) : await fetchWithTimeout(url, limitMs);
    if (!response.ok) return null;
    return (await response.json()) as StartupHealth;
  } catch {
    return null;
  }
}

const ICONS: Record<AiStatus['state'], string> = { checking: '↻', local: '▣', cloud: '☁', unavailable: '⚠', downloading: '⤓', failed: '⚠' };

export function AiPill() {
  const [polled, setStatus] = useState<AiStatus>(AI_CHECKING);
  // A failure the program reported outweighs the health answer and the download events until a retry starts.
  const failure = useEngineFailure();
  const status = failure ? aiFailed(failure.text) : polled;
  useEffect(() => {
    let live = true;
    const poll = () => fetchStartupHealth(3000).then((h) => live && setStatus(aiFromHealth(h)));
    void poll();
    const timer = setInterval(poll, 30_000);
    let unlisten: (() => void) | undefined;
    import('../lib/bridge')
      .then(({ listen }) =>
        listen<DownloadProgress>('model-download-progress', ({ payload }) => {
          if (!live) return;
          if (payload.done) {
            setStatus(AI_CHECKING);
            void poll();
          } else {
            setStatus(aiFromDownload(payload));
          }
        }),
      )
      .then((fn) => (live ? (unlisten = fn) : fn()))
      .catch(() => undefined);
    return () => {
      live = false;
      clearInterval(timer);
      unlisten?.();
    };
  }, []);
  const label = aiLabel(status);
  return (
    <div
      className={`ai-pill ai-${status.state}`}
      data-testid="ai-pill"
      title={status.hint}
      aria-label={status.hint ? `${label} — ${status.hint}` : label}
      role="status"
    >
      <span className={status.state === 'checking' ? 'icon spin' : status.state === 'downloading' ? 'icon pulse' : 'icon'} aria-hidden="true">
        <Glyphs text={ICONS[status.state]} />
      </span>
      <span>{label}</span>
    </div>
  );
}
