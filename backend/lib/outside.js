'use strict';
// Requests to services outside the computer (the signing relay, the social networks). Answers the status
// and the JSON body (null when there is none or it is not JSON); a service that cannot be reached, or does
// not answer within the time limit, rejects with `unreachable` set. Addresses and bodies are never logged:
// they may carry tokens.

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
    text = await res.text();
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

module.exports = { callOutside, joinUrl };
