'use strict';
// The one reader of multipart/form-data uploads. The body is read under a cap (nothing past it is kept:
// the rest of an oversized upload is drained and dropped, and the answer is 413), then split into its
// fields (texts) and files (bytes with their names and declared types).
const { HttpError } = require('./answers');

const MAX_PARTS = 64;
const MAX_HEADER_BYTES = 8 * 1024;

function boundaryOf(contentType) {
  const type = String(contentType || '');
  if (!/^multipart\/form-data\s*;/i.test(type)) return null;
  const m = /;\s*boundary=(?:"([^"]{1,70})"|([^\s;"]{1,70}))/i.exec(type);
  return m ? m[1] || m[2] : null;
}

/** The body as one Buffer, or a 413 HttpError once it passes `limit` bytes. */
function readCapped(req, limit, tooLarge) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (c) => {
      if (over) return;
      size += c.length;
      if (size > limit) {
        over = true;
        chunks.length = 0;
        reject(new HttpError(413, tooLarge));
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => {
      if (!over) resolve(Buffer.concat(chunks));
    });
    req.on('error', (err) => {
      if (!over) reject(err);
    });
  });
}

// Parameters of a header value: `form-data; name="file"; filename="a.csv"`.
function headerParams(value) {
  const params = {};
  const re = /;\s*([a-zA-Z0-9_*-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;]*))/g;
  let m;
  while ((m = re.exec(value)) !== null) {
    params[m[1].toLowerCase()] = m[2] !== undefined ? m[2].replace(/\\(.)/g, '$1') : m[3].trim();
  }
  return params;
}

function malformed() {
  return new HttpError(400, 'The upload is not a valid multipart form.');
}

/** Splits a multipart body into { fields: {name: text}, files: {name: {filename, contentType, data}} }.
 *  A name given twice keeps its first value. */
function parseMultipart(body, boundary) {
  const delimiter = Buffer.from(`--${boundary}`);
  const fields = {};
  const files = {};
  let pos = body.indexOf(delimiter);
  if (pos < 0) throw malformed();
  let parts = 0;
  for (;;) {
    pos += delimiter.length;
    if (body.slice(pos, pos + 2).toString() === '--') break; // the closing delimiter
    if (body.slice(pos, pos + 2).toString() !== '\r\n') throw malformed();
    pos += 2;
    const headEnd = body.indexOf('\r\n\r\n', pos);
    if (headEnd < 0 || headEnd - pos > MAX_HEADER_BYTES) throw malformed();
    const headers = {};
    for (const line of body.slice(pos, headEnd).toString('utf8').split('\r\n')) {
      const colon = line.indexOf(':');
      if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delimiter]), headEnd + 4);
    if (next < 0) throw malformed();
    parts += 1;
    if (parts > MAX_PARTS) throw new HttpError(400, `The upload has more than ${MAX_PARTS} parts.`);
    const disposition = headers['content-disposition'] || '';
    if (!/^form-data\b/i.test(disposition)) throw malformed();
    const params = headerParams(disposition);
    const data = body.slice(headEnd + 4, next);
    if (typeof params.name !== 'string' || params.name === '') throw new HttpError(400, 'A form part has no name.');
    {
      if (params.filename !== undefined) {
        if (!(params.name in files)) {
          files[params.name] = { filename: params.filename, contentType: headers['content-type'] || 'application/octet-stream', data };
        }
      } else if (!(params.name in fields)) {
        fields[params.name] = data.toString('utf8');
      }
    }
    pos = next + 2;
  }
  return { fields, files };
}

/** Reads and splits a multipart request whose whole body may hold at most `limit` bytes. */
async function readMultipart(req, { limit, tooLarge = 'The upload is too large.' }) {
  const boundary = boundaryOf(req.headers['content-type']);
  if (!boundary) throw new HttpError(400, 'The body must be a multipart form (multipart/form-data).');
  const declared = Number(req.headers['content-length']);
  if (Number.isFinite(declared) && declared > limit) {
    req.resume();
    throw new HttpError(413, tooLarge);
  }
  return parseMultipart(await readCapped(req, limit, tooLarge), boundary);
}

module.exports = { readMultipart, parseMultipart, boundaryOf };
