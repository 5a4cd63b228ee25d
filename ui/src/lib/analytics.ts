// Opt-in usage telemetry: events are logged to the developer console always, and relayed to the backend
// only when the user switched telemetry on. Text values that look like e-mail addresses are hashed.
import { backendUrl } from './backend';

export const TELEMETRY_KEY = 'zembra_telemetry_enabled';

let initialized = false;
let enabled = false;

/** 32-bit FNV-1a over the UTF-16 code units, unsigned lower-case hexadecimal. */
export function fnv1a(text: string): string {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(16);
}

export function sanitize(properties: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...properties };
  for (const [key, value] of Object.entries(out)) {
    if (typeof value !== 'string') continue;
    const trimmed = value.trim();
    out[key] = trimmed.includes('@') && trimmed.includes('.') ? `anon_${fnv1a(trimmed)}` : trimmed;
  }
  return out;
}

function quietly(fn: () => void) {
  try {
    fn();
  } catch {
    // console failures never reach the caller
  }
}

export const Analytics = {
  initialize(): void {
    if (initialized) return;
    initialized = true;
    try {
      enabled = globalThis.localStorage?.getItem(TELEMETRY_KEY) === 'true';
    } catch {
      enabled = false;
    }
    quietly(() => console.log(`[ZEMBRA Telemetry] Initialized. Status: ${enabled ? 'ACTIVE' : 'MUTED (Sovereign Local Mode)'}`));
  },

  setEnabled(on: boolean): void {
    enabled = on;
    initialized = true;
    try {
      localStorage.setItem(TELEMETRY_KEY, on ? 'true' : 'false');
    } catch {
      // storage unavailable: the preference holds for this page only
    }
    quietly(() => console.log(`[ZEMBRA Telemetry] Opt-in preference updated: ${on ? 'ACTIVE' : 'MUTED'}`));
  },

  trackEvent(name: string, properties: Record<string, unknown> = {}): void {
    Analytics.initialize();
    const clean = sanitize(properties);
    quietly(() => {
      console.groupCollapsed(`[Telemetry Event] ${name}`);
      console.log(clean);
      console.log(`active: ${enabled}`);
      console.groupEnd();
    });
    if (!enabled) return;
    try {
      fetch(backendUrl('/api/system/telemetry-relay'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ event: name, properties: clean, timestamp: new Date().toISOString() }),
      }).catch(() => undefined);
    } catch {
      // relay failures are swallowed
    }
  },
};

/** For tests: a fresh page's telemetry state. */
export function resetAnalyticsForTests(): void {
  initialized = false;
  enabled = false;
}
