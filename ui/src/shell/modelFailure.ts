// What the program last reported as failed about the AI engine: a model pull that gave up, the model
// server that could not be started, or setup that did not finish. Each failure stays until a retry of
// the same thing starts (a new pull of that model, a new setup phase) or the engine reports itself ready,
// so the AI pill and the chat page show the failure in the program's own words instead of waiting.
import { useEffect, useState } from 'react';

import { explainFailures, type Explained } from './modelStatus';

/** Failures by what failed: a model name, "engine" (the model server) or "setup". */
export type Failures = Record<string, string>;

/** A program event as the failure list sees it. */
export type EngineEvent =
  | { event: 'governor-alert'; payload: { kind?: string; model?: string; reason?: string; error?: string; message?: string } }
  | { event: 'system-error'; payload: { kind?: string; reason?: string } }
  | { event: 'setup-status'; payload: { phase?: string; detail?: string } }
  | { event: 'model-download-progress'; payload: { model?: string; done?: boolean } }
  | { event: 'model-ready'; payload: unknown }
  | { event: 'system-status'; payload: unknown };

export const ENGINE_EVENTS = ['governor-alert', 'system-error', 'setup-status', 'model-download-progress', 'model-ready', 'system-status'] as const;

const without = (f: Failures, key: string): Failures => {
  if (!(key in f)) return f;
  const next = { ...f };
  delete next[key];
  return next;
};

/** The failure list after one event. */
export function nextFailures(f: Failures, e: EngineEvent): Failures {
  switch (e.event) {
    case 'governor-alert': {
      const p = e.payload ?? {};
      if (p.kind === 'MODEL_PULL_FAILED' && p.model) return { ...f, [p.model]: `${p.model}: ${p.error || p.reason || 'the download failed'}` };
      if (p.kind === 'MODEL_UNAVAILABLE') return { ...f, engine: p.message || 'The AI engine is unavailable.' };
      return f;
    }
    case 'system-error':
      return e.payload?.kind === 'OLLAMA_BOOT_FAIL' ? { ...f, engine: `The AI engine failed to start: ${e.payload.reason ?? 'unknown reason'}` } : f;
    case 'setup-status':
      if (e.payload?.phase === 'failed') return { ...f, setup: e.payload.detail || 'Setup did not finish.' };
      return e.payload?.phase ? without(f, 'setup') : f;
    case 'model-download-progress': {
      // A pull that runs again: that model's failure is being retried, and the model server answers.
      const model = e.payload?.model;
      return without(model ? without(f, model) : f, 'engine');
    }
    case 'model-ready':
      return f.setup ? { setup: f.setup } : {};
    case 'system-status':
      if (e.payload !== 'READY') return f;
      return f.setup ? { setup: f.setup } : {};
  }
}

/** The text to show for the failures (the newest reported first), or null when nothing failed. */
export function failureText(f: Failures): string | null {
  const texts = Object.values(f);
  return texts.length ? texts.reverse().join(' · ') : null;
}

// One subscription for the whole UI, started on first use and kept while the page lives, so a page
// opened after a failure still knows it.
let failures: Failures = {};
const watchers = new Set<(f: Failures) => void>();
let started = false;

function apply(e: EngineEvent) {
  const next = nextFailures(failures, e);
  if (next === failures) return;
  failures = next;
  for (const w of watchers) w(failures);
}

function start() {
  if (started) return;
  started = true;
  import('../lib/bridge')
    .then(({ invoke, listen }) => {
      invoke<{ phase?: string; detail?: string }>('get_setup_status').then(
        (s) => s && apply({ event: 'setup-status', payload: s }),
        () => undefined,
      );
      for (const name of ENGINE_EVENTS) {
        listen<unknown>(name, ({ payload }) => apply({ event: name, payload } as EngineEvent)).catch(() => undefined);
      }
    })
    .catch(() => undefined);
}

/** The current failures in words (null: nothing failed), following the program's reports. */
export function useEngineFailure(): Explained | null {
  const [f, setF] = useState<Failures>(failures);
  useEffect(() => {
    start();
    watchers.add(setF);
    setF(failures);
    return () => {
      watchers.delete(setF);
    };
  }, []);
  return explainFailures(f);
}
