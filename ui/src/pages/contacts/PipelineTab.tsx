// The contacts page's "Pipeline" tab: the board with its value tiles. A move shows at once; when the
// request fails or is refused, the board is reloaded so it shows where the card really is.
import { useCallback, useEffect, useState } from 'react';

import { backendUrl } from '../../lib/backend';
import { dealValueOf, displayName, fullBoard, moveCard, STAGES, sumDeals, usd, type Board, type Contact } from './rules';

const cardName = (c: Contact) => (c.firstName || c.lastName ? displayName(c) : c.email || 'Unknown');

export function PipelineTab() {
  const [board, setBoard] = useState<Board | null>(null);
  const [loading, setLoading] = useState(true);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const res = await fetch(backendUrl('/api/contacts/pipeline/board'));
      if (res.ok) setBoard(fullBoard(await res.json()));
    } catch {
      // the previous board stays
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const move = async (c: Contact, stage: string) => {
    setBoard((b) => (b ? moveCard(b, c.id, stage) : b));
    let stored = false;
    try {
      const res = await fetch(backendUrl(`/api/contacts/${encodeURIComponent(c.id)}/pipeline`), {
        method: 'PATCH',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ pipelineStage: stage }),
      });
      stored = res.ok;
    } catch {
      stored = false;
    }
    if (!stored) void load();
  };

  // The card's deal value: shown at once, stored by PATCH; a refusal reloads the board and says why.
  const [valueError, setValueError] = useState('');
  const setValue = async (c: Contact, typed: string) => {
    const value = dealValueOf(typed);
    if (value === null) {
      setValueError('Deal value must be an amount of 0 or more, such as 1500 or 1500.50.');
      return;
    }
    if (value === (Number(c.dealValue) || 0)) return;
    setValueError('');
    setBoard((b) => (b ? Object.fromEntries(Object.entries(b).map(([k, list]) => [k, list.map((x) => (x.id === c.id ? { ...x, dealValue: value } : x))])) : b));
    try {
      const res = await fetch(backendUrl(`/api/contacts/${encodeURIComponent(c.id)}`), {
        method: 'PATCH',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ dealValue: value }),
      });
      if (!res.ok) throw new Error();
    } catch {
      setValueError('The deal value could not be saved.');
      void load();
    }
  };

  if (!board) return <p className="muted">{loading ? 'Loading pipeline…' : 'No contacts'}</p>;

  const all = STAGES.flatMap(([key]) => board[key] ?? []);
  const won = board.won ?? [];
  const tiles: [string, string][] = [
    ['Total Contacts', String(all.length)],
    ['Pipeline Value', usd(sumDeals(all)) || '$0'],
    ['Won', String(won.length)],
    ['Won Value', usd(sumDeals(won)) || '$0'],
  ];
  return (
    <section className="pipeline-tab" data-testid="pipeline-tab">
      <div className="pipeline-head">
        <div className="tiles">
          {tiles.map(([label, value]) => (
            <div key={label} className="tile" data-testid={`tile-${label}`}>
              <span className="muted">{label}</span>
              <strong>{value}</strong>
            </div>
          ))}
        </div>
        <button onClick={() => void load()}>Refresh</button>
        {valueError ? <p className="settings-error-line" role="alert">{valueError}</p> : null}
      </div>
      <div className="board">
        {STAGES.map(([key, label]) => {
          const column = board[key] ?? [];
          const sum = sumDeals(column);
          return (
            <div key={key} className={`board-column stage-${key}`} data-stage={key}>
              <div className="board-head">
                <strong>{label}</strong> <span className="count">{column.length}</span>
                {sum > 0 ? <span className="sum">{usd(sum)}</span> : null}
              </div>
              {column.length === 0 ? <p className="muted">No contacts</p> : null}
              {column.map((c) => (
                <div key={c.id} className="board-card pipeline-card" data-testid="pipeline-card">
                  <strong>{cardName(c)}</strong>
                  {c.companyName ? <div className="muted">{c.companyName}</div> : null}
                  {usd(c.dealValue) ? <div className="deal">{usd(c.dealValue)}</div> : null}
                  <label className="deal-input">
                    Deal value ($)
                    <input
                      aria-label={`Deal value of ${cardName(c)}`}
                      inputMode="decimal"
                      defaultValue={Number(c.dealValue) > 0 ? String(c.dealValue) : ''}
                      onBlur={(e) => void setValue(c, e.target.value)}
                      onKeyDown={(e) => { if (e.key === 'Enter') (e.target as HTMLInputElement).blur(); }}
                    />
                  </label>
                  <div className="move-to">
                    {STAGES.filter(([k]) => k !== key).map(([k, l]) => (
                      <button key={k} onClick={() => void move(c, k)}>→ {l}</button>
                    ))}
                  </div>
                </div>
              ))}
            </div>
          );
        })}
      </div>
    </section>
  );
}
