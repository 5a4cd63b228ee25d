import { describe, expect, it } from 'vitest';

import { failureText, nextFailures, type EngineEvent, type Failures } from './modelFailure';

const pullFailed = (model: string, error?: string): EngineEvent => ({
  event: 'governor-alert',
  payload: { kind: 'MODEL_PULL_FAILED', model, reason: 'model not found in /api/tags after 3 pull attempts', error },
});
const progress = (model: string): EngineEvent => ({ event: 'model-download-progress', payload: { model, done: false } });

// Event sequences and the text shown after them (null: nothing failed).
const CASES: [string, EngineEvent[], string | null][] = [
  ['a pull that gave up shows its own error', [pullFailed('qwen2.5:3b', 'OLLAMA_PULL_ERR: registry unreachable')], 'qwen2.5:3b: OLLAMA_PULL_ERR: registry unreachable'],
  ['an alert without the error text falls back to its reason', [pullFailed('m')], 'm: model not found in /api/tags after 3 pull attempts'],
  ['a pull of another model is no retry of the failed one', [pullFailed('a', 'e1'), progress('b')], 'a: e1'],
  ['a new pull of the failed model is its retry', [pullFailed('a', 'e1'), progress('a')], null],
  ['two failed models: the newest first; the retry of one keeps the other', [pullFailed('a', 'e1'), pullFailed('b', 'e2'), progress('a')], 'b: e2'],
  ['the stabilising heartbeat changes nothing', [pullFailed('a', 'e1'), { event: 'system-status', payload: 'STABILIZING' }], 'a: e1'],
  ['READY ends model failures', [pullFailed('a', 'e1'), { event: 'system-status', payload: 'READY' }], null],
  ['model-ready ends them too', [pullFailed('a', 'e1'), { event: 'model-ready', payload: {} }], null],
  ['the model server that would not start', [{ event: 'system-error', payload: { kind: 'OLLAMA_BOOT_FAIL', reason: 'spawn failed after 3 attempts' } }], 'The AI engine failed to start: spawn failed after 3 attempts'],
  ['a missing sidecar, in its own words', [{ event: 'governor-alert', payload: { kind: 'MODEL_UNAVAILABLE', message: 'Ollama sidecar binary missing from installation: x' } }], 'Ollama sidecar binary missing from installation: x'],
  ['a model server failure ends when a pull runs again', [{ event: 'governor-alert', payload: { kind: 'MODEL_UNAVAILABLE', message: 'down' } }, progress('a')], null],
  ['other alerts are not engine failures', [{ event: 'governor-alert', payload: { kind: 'THERMAL_THROTTLE' } }], null],
  ['setup failed: its detail, kept when the model is ready', [{ event: 'setup-status', payload: { phase: 'failed', detail: 'DB init failed: disk full' } }, { event: 'model-ready', payload: {} }], 'DB init failed: disk full'],
  ['a new setup phase is the retry of setup', [{ event: 'setup-status', payload: { phase: 'failed', detail: 'x' } }, { event: 'setup-status', payload: { phase: 'starting' } }], null],
];

describe('engine failures', () => {
  it.each(CASES)('%s', (_name, events, shown) => {
    let f: Failures = {};
    for (const e of events) f = nextFailures(f, e);
    expect(failureText(f)).toBe(shown);
  });
});
