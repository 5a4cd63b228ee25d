// Covers the window while the backend service is first prepared; gone for good once it answered.
import { useEffect, useState } from 'react';

import { backendUrl } from '../lib/backend';
import { fetchWithTimeout } from '../lib/http';
import { Icon } from '../components/Icon';

interface SetupStatus {
  phase?: string;
  detail?: string;
}

export const BACKEND_LOG = '~/.local/share/com.zembra.desktop/logs/backend.log';
const SHOWN_PHASES = new Set(['preparing', 'starting', 'failed']);

export function SetupOverlay() {
  const [phase, setPhase] = useState('unknown');
  const [detail, setDetail] = useState('Starting…');
  const [up, setUp] = useState(false);
  const [everUp, setEverUp] = useState(false);

  useEffect(() => {
    let live = true;
    const apply = (s: SetupStatus | null | undefined) => {
      if (!live || !s) return;
      setPhase(s.phase || 'unknown');
      if (s.detail) setDetail(s.detail);
    };
    let unlisten: (() => void) | undefined;
    import('../lib/bridge')
      .then(async ({ invoke, listen }) => {
        invoke<SetupStatus>('get_setup_status').then(apply, () => undefined);
        const fn = await listen<SetupStatus>('setup-status', (e) => apply(e.payload));
        if (live) unlisten = fn;
        else fn();
      })
      .catch(() => undefined);

    const probe = () =>
      fetchWithTimeout(backendUrl('/status'), 8000).then(
        (r) => {
          if (!live) return;
          setUp(r.ok);
          if (r.ok) setEverUp(true);
        },
        () => live && setUp(false),
      );
    void probe();
    const timer = setInterval(probe, 2000);
    return () => {
      live = false;
      clearInterval(timer);
      unlisten?.();
    };
  }, []);

  if (up || everUp || !SHOWN_PHASES.has(phase)) return null;
  return (
    <div className="setup-overlay" data-testid="setup-overlay" role="dialog" aria-modal="true">
      <div className="setup-card">
        <div className="brand">
          <span aria-hidden="true"><Icon ch="⛨" /></span> ZEMBRA
        </div>
        {phase === 'failed' ? (
          <>
            <div className="warning-icon" aria-hidden="true">⚠</div>
            <h2>Setup didn't finish</h2>
            <p>{detail}</p>
            <p className="muted">Details: {BACKEND_LOG}</p>
            <button onClick={() => location.reload()}> Retry</button>
          </>
        ) : (
          <>
            <div className="spinner" aria-hidden="true" />
            <h2>Setting up ZEMBRA</h2>
            <p>{detail}</p>
            <p className="muted">
              First launch prepares your local backend — this can take a minute. Your AI model downloads in the background
              afterward; you can start working right away.
            </p>
          </>
        )}
      </div>
    </div>
  );
}
