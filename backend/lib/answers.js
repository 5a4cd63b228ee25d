'use strict';
// The shapes of the service's answers, in one place:
// - a failure: a status outside 2xx with `error` as a text, or as { message, code } when a code helps;
// - the `success` form some operations answer with status 200: { success: true, data } or
//   { success: false, error };
// - "not connected": the one answer for an outside integration that this computer cannot reach.
const { readJson, sendJson } = require('./http');

function fail(res, status, message, code) {
  sendJson(res, status, { error: code ? { message, code } : message });
}

function succeed(res, data) {
  sendJson(res, 200, data === undefined ? { success: true } : { success: true, data });
}

function refuse(res, message, code) {
  sendJson(res, 200, { success: false, error: code ? { message, code } : message });
}

const NOT_CONNECTED = 'NOT_CONNECTED';

function notConnected(res, integration) {
  fail(res, 503, `${integration} is not connected on this computer.`, NOT_CONNECTED);
}

// An error a handler throws to answer with a status and a text (or a code) instead of a 500.
class HttpError extends Error {
  constructor(status, message, code) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

/** The request's JSON body, which must be an object; anything else is a 400 naming what is wrong. */
async function readJsonObject(req) {
  const body = await readJson(req).catch((err) => {
    throw new HttpError(400, err.status === 413 ? 'The request is too large.' : 'The body is not valid JSON.');
  });
  if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new HttpError(400, 'The body must be a JSON object.');
  return body;
}

module.exports = { fail, succeed, refuse, notConnected, NOT_CONNECTED, HttpError, readJsonObject };
