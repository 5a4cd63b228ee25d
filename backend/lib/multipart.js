'use strict';
// multipart/form-data bodies. The whole body is read under a cap first (what is over the cap is drained
// and the request refused with 413, so the client still gets its answer), then cut into parts: text
// fields as UTF-8 texts, files as bytes with their name and declared type.
const { HttpError } = require('./answers');

// Past this much the connection is dropped instead of drained.
const DRAIN_LIMIT = 64 * 1024 * 1024;

function readCapped(req, cap) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (c) => {
      size += c.length;
      if (size > cap) {
        over = true;
        chunks.length = 0;
        if (size > DRAIN_LIMIT) {
          reject(new HttpError(413, 'The request is too large.'));
          req.destroy();
        }
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => (over ? reject(new HttpError(413, 'The request is too large.')) : resolve(Buffer.concat(chunks))));
    req.on('error', reject);
  });
}

function boundaryOf(contentType) {
  const m = /^multipart\/form-data\s*;.*?\bboundary=(?:"([^"]{1,70})"|([^\s;]{1,70}))/i.exec(contentType || '');
  return m ? m[1] || m[2] : null;
}

function headerParams(value) {
  const out = {};
  for (const m of value.matchAll(/;\s*([a-zA-Z*]+)=(?:"((?:[^"\\]|\\.)*)"|([^;]*))/g)) {
    out[m[1].toLowerCase()] = m[2] !== undefined ? m[2].replace(/\\(.)/g, '$1') : m[3].trim();
  }
  return out;
}

/** Cuts a body into { fields: {name: text}, files: {name: {filename, contentType, data}} }. */
function parseMultipart(body, boundary) {
  const delimiter = Buffer.from(`--${boundary}`);
  const fields = Object.create(null);
  const files = Object.create(null);
  let at = body.indexOf(delimiter);
  if (at < 0) throw new HttpError(400, 'The form has no parts.');
  for (;;) {
    at += delimiter.length;
    if (body.slice(at, at + 2).toString() === '--') break;
    if (body.slice(at, at + 2).toString() !== '\r\n') throw new HttpError(400, 'The form is malformed.');
    at += 2;
    const headEnd = body.indexOf('\r\n\r\n', at);
    if (headEnd < 0) throw new HttpError(400, 'The form is malformed.');
    const head = body.slice(at, headEnd).toString('utf8');
    const next = body.indexOf(Buffer.from(`\r\n--${boundary}`), headEnd + 4);
    if (next < 0) throw new HttpError(400, 'The form is malformed.');
    const data = body.slice(headEnd + 4, next);
    let disposition = '';
    let contentType = '';
    for (const line of head.split('\r\n')) {
      const colon = line.indexOf(':');
      if (colon < 0) continue;
      const key = line.slice(0, colon).trim().toLowerCase();
      const value = line.slice(colon + 1).trim();
      if (key === 'content-disposition') disposition = value;
      else if (key === 'content-type') contentType = value;
    }
    if (!/^form-data\b/i.test(disposition)) throw new HttpError(400, 'The form is malformed.');
    const params = headerParams(disposition);
    const name = params.name;
    if (typeof name !== 'string' || name === '') throw new HttpError(400, 'A form part has no name.');
    if (params.filename !== undefined) files[name] = { filename: params.filename, contentType, data };
    else fields[name] = data.toString('utf8');
    at = next + 2;
  }
  return { fields, files };
}

/** Reads and parses a multipart request of at most `cap` bytes; 400 when it is no multipart form. */
async function readMultipart(req, cap) {
  const boundary = boundaryOf(req.headers['content-type']);
  if (!boundary) {
    req.resume();
    throw new HttpError(400, 'The body must be a multipart form.');
  }
  const body = await readCapped(req, cap);
  return parseMultipart(body, boundary);
}

module.exports = { readMultipart, parseMultipart };
