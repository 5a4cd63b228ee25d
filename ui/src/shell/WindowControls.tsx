// The pill at the top right: lock, then the window buttons (the window API is loaded on first use).
import { useState } from 'react';

import { LOCK_EVENT } from './session';
import { Icon } from '../components/Icon';

async function windowCall(command: 'minimize' | 'toggle_maximize' | 'close') {
  try {
    const { invoke } = await import('../lib/bridge');
    await invoke(`plugin:window|${command}`);
  } catch {
    // a window command that fails has no visible effect
  }
}

export function WindowControls({ lock = true }: { lock?: boolean }) {
  const [maximized, setMaximized] = useState(false);
  return (
    <div className="window-pill" data-testid="window-pill">
      {lock ? (
        <>
          <button title="Lock ZEMBRA" aria-label="Lock ZEMBRA" onClick={() => globalThis.dispatchEvent(new Event(LOCK_EVENT))}>
            <Icon ch="🔒" />
          </button>
          <span className="divider" aria-hidden="true" />
        </>
      ) : null}
      <button title="Minimize" aria-label="Minimize Window" onClick={() => void windowCall('minimize')}>
        –
      </button>
      <button
        title="Maximize"
        aria-label="Maximize Window"
        onClick={() => {
          setMaximized((m) => !m);
          void windowCall('toggle_maximize');
        }}
      >
        {maximized ? '❐' : '□'}
      </button>
      <button title="Close" aria-label="Close Window" onClick={() => void windowCall('close')}>
        ×
      </button>
    </div>
  );
}
