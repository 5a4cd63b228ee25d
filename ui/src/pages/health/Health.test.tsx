// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, json, SECRET, type Fakes } from '../../test/fakes';
import { advance, render, type Rendered } from '../../test/render';
import { barHeight, servicesFrom } from './HealthPage';

let fakes: Fakes;
let view: Rendered | undefined;
let readings: unknown[];

async function mountHealth() {
  vi.resetModules();
  const { acquireLocalSecret } = await import('../../lib/localSecret');
  await acquireLocalSecret(true);
  const { default: HealthPage } = await import('./HealthPage');
  view = await render(<HealthPage />);
  return view;
}

const bars = () => Array.from(view!.container.querySelectorAll<HTMLElement>('[data-testid="cpu-chart"] .bar')).map((b) => b.title);
const tile = (label: string) => view!.container.querySelector(`[data-testid="health-${label}"]`)!.textContent;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'] });
  readings = [];
  let n = 0;
  fakes = installFakes(
    {
      get_local_secret: () => SECRET,
      get_system_health: () => {
        n += 1;
        const r = readings.length > 0 ? readings.shift() : { cpu_usage: n, ram_usage: 50.25, status: 'NOMINAL' };
        if (r instanceof Error) throw r.message;
        return typeof r === 'string' ? r : JSON.stringify(r);
      },
    },
    { 'GET /api/system/startup-health': () => json(200, { db: 'ok', aiPath: 'unavailable', hasApiKey: false, llamaServerRunning: false }) },
  );
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('health rules', () => {
  it.each([
    [null, [['Backend', false]]],
    [{ db: 'ok', aiPath: 'local', llamaServerRunning: true }, [['Backend', true], ['llama-server', true], ['Local AI', true], ['Cloud AI', false], ['Database', true]]],
    [{ db: 'error', aiPath: 'cloud' }, [['Backend', true], ['llama-server', false], ['Local AI', false], ['Cloud AI', true], ['Database', false]]],
  ])('services of %o', (h, list) => expect(servicesFrom(h)).toEqual(list));

  it.each([
    [0, 2],
    [1.5, 2],
    [2, 2],
    [55, 55],
  ])('a sample of %d %% is a bar of %d %%', (s, h) => expect(barHeight(s)).toBe(h));
});

describe('health page', () => {
  it('24 zero bars and 0.0% before the first reading; 30 readings keep the last 24, one decimal', async () => {
    readings = [new Promise(() => undefined)];
    fakes.commands.get_system_health = () => new Promise(() => undefined);
    await mountHealth();
    expect(bars()).toEqual(Array(24).fill('0.0%'));
    expect(tile('CPU')).toContain('0.0%');
    expect(tile('CPU')).toContain('NOMINAL');
    view!.unmount();
    let n = 0;
    fakes.commands.get_system_health = () => {
      n += 1;
      return JSON.stringify({ cpu_usage: n + 0.25, ram_usage: 75, status: n > 28 ? 'WARNING' : 'NOMINAL' });
    };
    await mountHealth();
    await advance(vi, 1);
    for (let i = 1; i < 30; i += 1) await advance(vi, 2000);
    expect(n).toBe(30);
    expect(bars()).toEqual(Array.from({ length: 24 }, (_, i) => `${(i + 7 + 0.25).toFixed(1)}%`));
    expect(tile('CPU')).toContain('30.3%');
    expect(tile('CPU')).toContain('WARNING');
    expect(tile('RAM')).toContain('75.0%');
  });

  it('a failed or unparsable reading keeps the last one; a stopped backend leaves only "Backend" down', async () => {
    fakes.routes['GET /api/system/startup-health'] = () => Promise.reject(new TypeError('Failed to fetch'));
    readings = [{ cpu_usage: 12.34, ram_usage: 40, status: 'NOMINAL' }, 'not json', new Error('DB_ERR')];
    await mountHealth();
    await advance(vi, 1);
    expect(tile('CPU')).toContain('12.3%');
    await advance(vi, 2000);
    await advance(vi, 2000);
    expect(tile('CPU')).toContain('12.3%');
    expect(view!.container.querySelector('[data-testid="services"]')!.textContent).toBe('✕ Backend');
    await advance(vi, 2000);
    expect(tile('CPU')).not.toContain('12.3%');
  });
});
