// The health page: processor and memory every 2 s, the status the program derives, the chart of the last
// 24 processor samples, and the services from the backend's start-up health (read once per visit).
import { useEffect, useState } from 'react';

import { PageTitle } from '../../components/PageTitle';
import { backendUrl } from '../../lib/backend';
import { invoke } from '../../lib/bridge';
import { Glyphs } from '../../components/Icon';

export interface HealthRecord {
  cpu_usage: number;
  ram_usage: number;
  status: string;
}

export const SAMPLES = 24;

/** The services list from the start-up health answer (null: the request or its parsing failed). */
export function servicesFrom(h: { llamaServerRunning?: boolean; aiPath?: string; db?: string } | null): [string, boolean][] {
  if (!h) return [['Backend', false]];
  return [
    ['Backend', true],
    ['llama-server', h.llamaServerRunning === true],
    ['Local AI', h.aiPath === 'local'],
    ['Cloud AI', h.aiPath === 'cloud'],
    ['Database', h.db === 'ok'],
  ];
}

/** The bar height of a sample: its percentage, never below 2. */
export function barHeight(sample: number): number {
  return Math.max(2, sample);
}

export default function HealthPage() {
  const [record, setRecord] = useState<HealthRecord>({ cpu_usage: 0, ram_usage: 0, status: 'NOMINAL' });
  const [history, setHistory] = useState<number[]>(() => Array(SAMPLES).fill(0));
  const [services, setServices] = useState<[string, boolean][]>([]);

  useEffect(() => {
    let live = true;
    const reading = () => {
      invoke<string>('get_system_health').then(
        (text) => {
          let r: HealthRecord;
          try {
            r = JSON.parse(text) as HealthRecord;
          } catch {
            return;
          }
          if (!live || !r || typeof r !== 'object') return;
          setRecord(r);
          setHistory((h) => [...h.slice(1), Number(r.cpu_usage) || 0]);
        },
        () => undefined,
      );
    };
    reading();
    const timer = setInterval(reading, 2000);
    fetch(backendUrl('/api/system/startup-health'))
      .then(async (res) => {
        if (!res.ok) throw new Error(String(res.status));
        return res.json();
      })
      .then(
        (h) => live && setServices(servicesFrom(h)),
        () => live && setServices(servicesFrom(null)),
      );
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const tiles = [
    { icon: '▣', label: 'CPU', value: `${Number(record.cpu_usage).toFixed(1)}%`, line: record.status },
    { icon: '▤', label: 'RAM', value: `${Number(record.ram_usage).toFixed(1)}%`, line: 'IN USE' },
    { icon: '🖴', label: 'Storage', value: 'Local', line: 'ON-DEVICE' },
    { icon: '⛨', label: 'Data', value: 'Private', line: 'NO CLOUD' },
  ];
  return (
    <div className="health-page">
      <PageTitle title="System Health" subtitle="Real-time resource usage and service status for this workstation." />
      <div className="health-tiles">
        {tiles.map((t) => (
          <div key={t.label} className="tile" data-testid={`health-${t.label}`}>
            <span aria-hidden="true"><Glyphs text={t.icon} /></span>
            <span className="muted">{t.label}</span>
            <strong className="big">{t.value}</strong>
            <small className="muted">{t.line}</small>
          </div>
        ))}
      </div>
      <section className="settings-block">
        <h3>Services</h3>
        <div className="chips" data-testid="services">
          {services.map(([name, up]) => (
            <span key={name} className={up ? 'chip up' : 'chip down'}>
              <span aria-label={up ? 'Online' : 'Offline'}><Glyphs text={up ? '✓' : '✕'} /></span> {name}
            </span>
          ))}
        </div>
      </section>
      <section className="settings-block">
        <h3>CPU — Last 24 Samples</h3>
        <div className="chart" data-testid="cpu-chart">
          {history.map((s, i) => (
            <div key={i} className="bar" title={`${s.toFixed(1)}%`} style={{ height: `${barHeight(s)}%` }} />
          ))}
        </div>
      </section>
    </div>
  );
}
