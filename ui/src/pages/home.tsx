import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';

import { invoke, listen } from '../lib/bridge';
import { closeWindow, DRAG_ATTRIBUTE, installDragAreas, minimizeWindow, toggleMaximizeWindow } from '../lib/window';
import '../styles.css';

interface SetupStatus {
  phase: string;
  detail: string;
}

function TitleStrip() {
  const attrs = { [DRAG_ATTRIBUTE]: '' };
  return (
    <header className="title-strip" {...attrs}>
      <span className="title">ZEMBRA OS</span>
      <div className="window-buttons">
        <button aria-label="Minimize" onClick={() => minimizeWindow().catch(() => undefined)}>–</button>
        <button aria-label="Maximize" onClick={() => toggleMaximizeWindow().catch(() => undefined)}>□</button>
        <button aria-label="Close" onClick={() => closeWindow().catch(() => undefined)}>×</button>
      </div>
    </header>
  );
}

function Home() {
  const [greeting, setGreeting] = useState<string | null>(null);
  const [greetError, setGreetError] = useState<string | null>(null);
  const [status, setStatus] = useState<SetupStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);

  useEffect(() => installDragAreas(), []);

  useEffect(() => {
    invoke<string>('greet', { name: 'ZEMBRA' })
      .then(setGreeting)
      .catch((e: unknown) => setGreetError(String(e)));
  }, []);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    listen<SetupStatus>('setup-status', (e) => setStatus(e.payload))
      .then((fn) => (gone ? fn() : (unlisten = fn)))
      .catch(() => undefined);
    invoke<SetupStatus>('get_setup_status')
      .then((s) => setStatus((current) => current ?? s))
      .catch((e: unknown) => setStatusError(String(e)));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  return (
    <>
      <TitleStrip />
      <main className="home">
        <h1>ZEMBRA OS</h1>
        <p data-testid="greeting">{greeting ?? greetError ?? '…'}</p>
        <section className="setup-status" data-testid="setup-status">
          <h2>Setup</h2>
          {status ? (
            <p>
              <span data-testid="setup-phase">{status.phase}</span>: <span>{status.detail}</span>
            </p>
          ) : (
            <p>{statusError ?? '…'}</p>
          )}
        </section>
      </main>
    </>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Home />
  </StrictMode>,
);
