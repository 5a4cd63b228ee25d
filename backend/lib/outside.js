'use strict';
// Requests to services outside the computer (the signing relay, the social networks). Answers the status
// and the JSON body (null when there is none or it is not JSON); a service that cannot be reached, or does
// not answer within the time limit, rejects with `unreachable` set. Addresses and bodies are never logged:
// they may carry tokens.

// An answer larger than this is not read further: the request counts as failed.
const ANSWER_CAP = 2 * 1024 * 1024;

/** The answer's body as text, read up to `cap` bytes; rejects when there is more. */
async function cappedText(res, cap) {
  if (!res.body) return '';
  const chunks = [];
  let size = 0;
  for await (const chunk of res.body) {
    size += chunk.length;
    if (size > cap) {
      await res.body.cancel().catch(() => undefined);
      throw new Error('answer too large');
    }
    chunks.push(Buffer.from(chunk));
  }
  return Buffer.concat(chunks).toString('utf8');
}

function joinUrl(base, path) {
  return `${String(base).replace(/\/+$/, '')}${path}`;
}

async function callOutside(url, init = {}, timeoutMs = 15_000) {
  let res;
  try {
    res = await fetch(url, { ...init, redirect: 'manual', signal: AbortSignal.timeout(timeoutMs) });
  } catch {
    throw Object.assign(new Error('service unreachable'), { unreachable: true });
  }
  let text;
  try {
    text = await cappedText(res, ANSWER_CAP);
  } catch {
    throw Object.assign(new Error('service unreachable'), { unreachable: true });
  }
  let body = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  return { status: res.status, ok: res.ok, headers: res.headers, body };
}

module.exports = { callOutside, joinUrl, cappedText };
