// The "AI & Models" tab: Engine & Keys, Model Registry, AI Brains.
import { useState } from 'react';

import { Brains } from './Brains';
import { EngineKeys } from './EngineKeys';
import { Registry } from './Registry';

const VIEWS = [
  { id: 'engine', label: 'Engine & Keys' },
  { id: 'registry', label: 'Model Registry' },
  { id: 'brains', label: 'AI Brains' },
] as const;

export function AiModels() {
  const [view, setView] = useState<(typeof VIEWS)[number]['id']>('engine');
  return (
    <div>
      <div className="subviews">
        {VIEWS.map((v) => (
          <button key={v.id} className={v.id === view ? 'current' : ''} aria-pressed={v.id === view} onClick={() => setView(v.id)}>
            {v.label}
          </button>
        ))}
      </div>
      {view === 'engine' ? <EngineKeys /> : view === 'registry' ? <Registry /> : <Brains />}
    </div>
  );
}
