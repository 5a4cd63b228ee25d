// Reports a backend or database outage after the backend has answered once (start-up is the overlay's).
import { useCallback, useEffect, useRef, useState } from 'react';

import { fetchStartupHealth } from './AiPill';

type BannerState = 'checking' | 'ok' | 'down' | 'db-error';

export function BackendBanner() {
  const [state, setState] = useState<BannerState>('checking');
  const [answered, setAnswered] = useState(false);
  const live = useRef(true);

  const check = useCallback(async () => {
    const health = await fetchStartupHealth(3000);
    if (!live.current) return;
    if (!health) {
      setState('down');
      return;
    }
    setAnswered(true);
    setState(health.db === 'error' ? 'db-error' : 'ok');
  }, []);

  useEffect(() => {
    live.current = true;
    let timer: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void check();
      timer = setInterval(check, 5000);
    }, 1500);
    return () => {
      live.current = false;
      clearTimeout(first);
      clearInterval(timer);
    };
  }, [check]);

  if (!answered || (state !== 'down' && state !== 'db-error')) return null;
  return (
    <div className="backend-banner" role="alert" aria-live="assertive" data-testid="backend-banner">
      <div>
        <strong>{state === 'db-error' ? 'Database error' : 'Reconnecting…'}</strong>
        <p>
          {state === 'db-error'
            ? 'ZEMBRA could not open its local database. Try restarting the app. If the problem persists, check disk space or file permissions.'
            : 'The backend stopped and is restarting automatically. This usually clears in a few seconds.'}
        </p>
      </div>
      <button title="Retry connection" aria-label="Retry connection" onClick={() => void check()}>
        ↻
      </button>
    </div>
  );
}
