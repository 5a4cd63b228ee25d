'use strict';
// The local model, asked for one chat completion (OpenAI-compatible endpoint of llama-server at
// LLAMA_SERVER_URL, the model the program chose in ZEMBRA_CHAT_MODEL). A model that does not answer, or
// answers with an error, is reported as AI_UNAVAILABLE; the reply text is returned as the model gave it.
const { HttpError } = require('./answers');
const { cappedText } = require('./outside');

const TIMEOUT_MS = 60_000;
const ANSWER_CAP = 4 * 1024 * 1024;
const AI_UNAVAILABLE = 'AI_UNAVAILABLE';
const UNAVAILABLE_TEXT = 'The local AI model is not running.';

function unavailable() {
  return new HttpError(503, UNAVAILABLE_TEXT, AI_UNAVAILABLE);
}

/**
 * @param {{ baseUrl: string, model?: string, messages: {role: string, content: string}[], timeoutMs?: number,
 *           temperature?: number }} req
 * @returns {Promise<string>} the reply's text
 */
async function chatCompletion({ baseUrl, model, messages, timeoutMs = TIMEOUT_MS, temperature = 0.7 }) {
  const url = `${String(baseUrl).replace(/\/+$/, '')}/v1/chat/completions`;
  let res;
  try {
    res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: model || undefined, messages, temperature, stream: false }),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch {
    throw unavailable();
  }
  if (!res.ok) {
    await res.body?.cancel().catch(() => undefined);
    throw unavailable();
  }
  let body = null;
  try {
    body = JSON.parse(await cappedText(res, ANSWER_CAP));
  } catch {
    throw unavailable();
  }
  const text = body?.choices?.[0]?.message?.content;
  if (typeof text !== 'string') throw unavailable();
  return text;
}

// With a cloud key set, chat answers through the cloud while this service asks only the local model:
// the refusal says so, so a user whose chat works is not told that "the AI" is not running.
const LOCAL_ONLY_TEXT = `${UNAVAILABLE_TEXT} Drafts and suggestions here are made by the local model only; the cloud key that chat uses is not used for them.`;

/** The same, with the service's own model settings. */
async function askModel(ctx, messages, opts = {}) {
  try {
    return await chatCompletion({ baseUrl: ctx.llamaServerUrl, model: ctx.settings?.chatModel, messages, ...opts });
  } catch (err) {
    if (err?.code !== AI_UNAVAILABLE || !ctx.store) throw err;
    const { hasCloudKey } = require('./routes/ai');
    if (await hasCloudKey(ctx.store, ctx.env ?? process.env)) throw new HttpError(503, LOCAL_ONLY_TEXT, AI_UNAVAILABLE);
    throw err;
  }
}

module.exports = { chatCompletion, askModel, AI_UNAVAILABLE, UNAVAILABLE_TEXT, LOCAL_ONLY_TEXT };
