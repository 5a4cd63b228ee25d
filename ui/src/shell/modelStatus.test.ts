import { describe, expect, it } from 'vitest';

import { nextFailures, type EngineEvent, type Failures } from './modelFailure';
import { explainError, explainFailures, OFFLINE_TEXT, SERVER_LINE, serverLine, withoutCode, type Cause, type FailureKind } from './modelStatus';
import { onboardingSteps, DEFAULT_FACTS } from './onboarding';

const NO_DNS = 'OLLAMA_PULL_ERR: pull model manifest: cannot connect: Could not resolve host: registry.ollama.ai';

// Raw errors as the program reports them, and the cause and words the user reads first.
const ERRORS: [string, FailureKind, Cause, string][] = [
  [NO_DNS, 'pull', 'offline', OFFLINE_TEXT],
  ['OLLAMA_PULL_ERR: pull model manifest: cannot connect: cannot resolve registry.example: Name or service not known', 'pull', 'offline', OFFLINE_TEXT],
  ['OLLAMA_PULL_ERR: pull model manifest: connection refused: Failed to connect to 127.0.0.1 port 9', 'pull', 'offline', OFFLINE_TEXT],
  ['OLLAMA_PULL_ERR: pull model manifest: cannot connect: Network is unreachable', 'pull', 'offline', OFFLINE_TEXT],
  ['OLLAMA_PULL_ERR: pull model manifest: timed out: no response headers within 30000 ms', 'pull', 'timeout', 'The model download timed out: the model registry did not answer in time.'],
  ['OLLAMA_PULL_ERR: pull model manifest: file does not exist', 'pull', 'not-found', 'The model could not be downloaded: the registry has no model of that name.'],
  ['OLLAMA_PULL_ERR: write blob: No space left on device', 'pull', 'disk', 'Not enough disk space: the model could not be downloaded.'],
  ['OLLAMA_PULL_ERR: connection refused: Failed to connect to 127.0.0.1 port 11434', 'pull', 'server-down', 'The local model server is not answering, so the model could not be downloaded.'],
  ['OLLAMA_PULL_ERR: no reply', 'pull', 'server-down', 'The local model server is not answering, so the model could not be downloaded.'],
  ['Pull stream ended without confirmation. Check Ollama logs.', 'pull', 'other', 'The model could not be downloaded.'],
  ['The AI engine failed to start: spawn failed after 3 attempts', 'engine', 'engine', 'The AI engine failed to start.'],
  ['DB init failed: disk full', 'setup', 'disk', 'Not enough disk space: the model could not be downloaded.'],
  ['DB init failed: bad header', 'setup', 'setup', 'Setup did not finish.'],
];

describe('model errors in words', () => {
  it.each(ERRORS)('%s (%s)', (raw, kind, cause, text) => {
    const e = explainError(raw, kind);
    expect(e.cause).toBe(cause);
    expect(e.text).toBe(text);
    expect(e.details).toBe(raw);
  });

  it.each([
    'Ollama is not running. Please ensure Ollama is installed and running, then restart ZEMBRA.',
    'A model pull is already in progress. Please wait.',
  ])('keeps the program\'s own sentence without details: %s', (raw) => {
    expect(explainError(raw)).toMatchObject({ text: raw, details: '' });
  });
});

const pullFailed = (model: string, error: string): EngineEvent => ({
  event: 'governor-alert',
  payload: { kind: 'MODEL_PULL_FAILED', model, reason: 'model not found in /api/tags after 3 pull attempts', error },
});
const run = (events: EngineEvent[]): Failures => events.reduce(nextFailures, {} as Failures);

describe('the failure list in words', () => {
  it('is null when nothing failed', () => expect(explainFailures({})).toBeNull());

  it('names the newest cause and keeps every raw text as details', () => {
    const e = explainFailures(run([pullFailed('nomic-embed-text', NO_DNS), pullFailed('qwen2.5:3b', NO_DNS)]));
    expect(e?.text).toBe(OFFLINE_TEXT);
    expect(e?.details).toBe(`qwen2.5:3b: ${NO_DNS} · nomic-embed-text: ${NO_DNS}`);
  });

  it('a model server that did not start is an engine failure', () => {
    const e = explainFailures(run([{ event: 'system-error', payload: { kind: 'OLLAMA_BOOT_FAIL', reason: 'spawn failed after 3 attempts' } }]));
    expect(e).toMatchObject({ cause: 'engine', text: 'The AI engine failed to start.' });
  });
});

describe('the model server line', () => {
  const offline = explainError(NO_DNS);
  it.each([
    [null, null, SERVER_LINE, true],
    [{ chat: 1, embedding: 1 }, null, SERVER_LINE, true],
    [{ chat: 0, embedding: 0 }, offline, `${OFFLINE_TEXT} Model server running on port 11434 — no model is downloaded yet, so chat and embeddings are not active.`, false],
    [{ chat: 0, embedding: 0 }, null, 'Model server running on port 11434 — no model is downloaded yet, so chat and embeddings are not active.', false],
    [{ chat: 1, embedding: 0 }, null, 'Model server running on port 11434 — no embedding model is downloaded yet; chat is active, embeddings are not.', false],
    [{ chat: 0, embedding: 1 }, null, 'Model server running on port 11434 — no chat model is downloaded yet; embeddings are active.', false],
    [null, offline, `Model server running on port 11434. ${OFFLINE_TEXT}`, false],
  ] as const)('%j with %j', (installed, failure, text, ok) => {
    expect(serverLine(installed, failure)).toEqual({ text, ok });
  });
  it.each([
    [{ chat: 0, embedding: 0 }, 'llama-server', 'Model server running on port 11434 — chat answers through llama-server; no embedding model is downloaded to it.', false],
    [{ chat: 0, embedding: 1 }, 'llama-server', 'Model server running on port 11434 — chat answers through llama-server; embeddings are active.', true],
    [{ chat: 0, embedding: 0 }, 'cloud', 'Model server running on port 11434 — chat answers through your cloud key; no embedding model is downloaded to it.', false],
  ] as const)('chat served elsewhere: %j through %s', (installed, route, text, ok) => {
    expect(serverLine(installed, null, route)).toEqual({ text, ok });
  });
});

describe('onboarding step 5 without an AI path', () => {
  const step5 = (failure: ReturnType<typeof explainError> | null) => onboardingSteps({ ...DEFAULT_FACTS, aiPath: 'unavailable' }, failure)[4].text;
  it('keeps the install advice while no cause is known', () => expect(step5(null)).toMatch(/^No AI path is active\. Install Ollama/));
  it('says the machine is offline instead of advising an install', () => {
    const text = step5(explainError(NO_DNS));
    expect(text).toMatch(/^No internet connection/);
    expect(text).not.toMatch(/Install/);
  });
  it('names another cause in words', () => expect(step5(explainError('OLLAMA_PULL_ERR: no reply'))).toContain('The local model server is not answering'));
});

describe('command errors without their code', () => {
  it.each([
    ['WRONG_PIN: Incorrect PIN. 4 attempt(s) remaining before lockout.', 'Incorrect PIN. 4 attempt(s) remaining before lockout.'],
    ['LOCKED: Too many failed attempts. Try again in 30 seconds.', 'Too many failed attempts. Try again in 30 seconds.'],
    ['Vault key missing', 'Vault key missing'],
    ['', ''],
  ])('%s', (raw, shown) => expect(withoutCode(raw)).toBe(shown));
});
