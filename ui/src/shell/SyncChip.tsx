// The peer-sync chip: the program's sync status every 15 s; the age text ticks every second while synced.
import { useEffect, useState } from 'react';

import { syncChip, type SyncStatus } from './status';
import { Icon } from '../components/Icon';

export function SyncChip() {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [now, setNow] = useState(() => Date.now() / 1000);
  useEffect(() => {
    let live = true;
    const poll = () =>
      import('../lib/bridge')
        .then(({ invoke }) => invoke<SyncStatus>('get_sync_status'))
        .then((s) => live && setStatus(s))
        .catch(() => undefined);
    void poll();
    const timer = setInterval(poll, 15_000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  const synced = status?.status === 'synced';
  useEffect(() => {
    if (!synced) return undefined;
    setNow(Date.now() / 1000);
    const timer = setInterval(() => setNow(Date.now() / 1000), 1000);
    return () => clearInterval(timer);
  }, [synced]);
  const chip = syncChip(status, now);
  if (!chip) return null;
  return (
    <div className={`sync-chip tone-${chip.tone}`} data-testid="sync-chip" title={chip.tooltip}>
      <span className={chip.icon === 'spin' ? 'icon spin' : 'icon'} aria-hidden="true">
        {chip.icon === 'people' ? <Icon ch="👥" /> : chip.icon === 'no-network' ? '⊘' : chip.icon === 'warning' ? '⚠' : '↻'}
      </span>
      <span>{chip.text}</span>
    </div>
  );
}
