// The AI status pill: the backend's start-up health every 30 s, and model-download progress events.
import { useEffect, useState } from 'react';

import { backendUrl } from '../lib/backend';
import { fetchWithTimeout } from '../lib/http';
import { useEngineFailure } from './modelFailure';
import { AI_CHECKING, aiFromDownload, aiFromHealth, aiLabel, pillStatus, type AiStatus, type DownloadProgress, type StartupHealth } from './status';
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
  const [health, setHealth] = useState<AiStatus>(AI_CHECKING);
  const [download, setDownload] = useState<AiStatus | null>(null);
  // A failure the program reported outweighs the health answer and the download events until a retry
  // starts, unless a route runs all the same (then it is told in the hint).
  const failure = useEngineFailure();
  // A failure reported after a download's progress ends that download.
  const failureDetails = failure?.details ?? '';
  useEffect(() => {
    if (failureDetails) setDownload(null);
  }, [failureDetails]);
  const status = pillStatus(health, download, failure ? failure.text : null);
  useEffect(() => {
    let live = true;
    const poll = () => fetchStartupHealth(3000).then((h) => live && setHealth(aiFromHealth(h)));
    void poll();
    const timer = setInterval(poll, 30_000);
    let unlisten: (() => void) | undefined;
    import('../lib/bridge')
      .then(({ listen }) =>
        listen<DownloadProgress>('model-download-progress', ({ payload }) => {
          if (!live) return;
          if (payload.done) {
            setDownload(null);
            setHealth(AI_CHECKING);
            void poll();
          } else {
            setDownload(aiFromDownload(payload));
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
