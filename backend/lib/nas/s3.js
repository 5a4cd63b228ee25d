'use strict';
// S3-compatible buckets: ListObjectsV2 (with paging) and GetObject, signed with AWS Signature Version 4.
// Addressing `auto` is virtual-hosted (bucket.host) for hosts under amazonaws.com and path-style
// (host/bucket) everywhere else (R2, B2, MinIO and the like).
const crypto = require('node:crypto');

// A request has 30 s for the connection, the status line and the headers; its body then may pause at most
// 30 s between bytes, however long the whole takes (a large object on a slow line arrives whole). A listing
// page must come whole within its deadline and at least at its minimum rate (bytes a second, measured over
// each window), so a bucket that trickles cannot hold a scan.
// The listing is bounded in total, not only per page: pages, objects, the bytes the listing keeps (every key
// with an allowance per object for what holds it), and the length of a key (S3's own limit) and of a token.
const LIMITS = {
  headMs: 30 * 1000,
  idleMs: 30 * 1000,
  pageMs: 2 * 60 * 1000,
  minBytesPerSec: 1024,
  rateWindowMs: 30 * 1000,
  maxListPages: 10000, // a listing of 1,000 keys a page: ten million objects
  maxListObjects: 2000000,
  maxPageBytes: 8 * 1024 * 1024,
  maxListBytes: 32 * 1024 * 1024,
  maxKeyBytes: 1024,
  maxTokenBytes: 4096,
};
// What the listing counts for each object besides its key: the object that holds it and its numbers.
const OBJECT_BYTES = 64;
const EMPTY_HASH = crypto.createHash('sha256').update('').digest('hex');

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();

/** RFC 3986 encoding as Signature V4 wants it: everything but A-Z a-z 0-9 - _ . ~ (and "/" in paths). */
function uriEncode(text, keepSlash = false) {
  let out = '';
  for (const byte of Buffer.from(text, 'utf8')) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9\-_.~]/.test(c) || (keepSlash && c === '/')) out += c;
    else out += `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

const amzDate = (ms) => new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');

/**
 * The Authorization header of a request. `headers` holds every header to sign (lower-case names,
 * host included); `path` is the encoded path, `query` the decoded query pairs.
 */
function authorization({ method, path, query = [], headers, payloadHash, accessKeyId, secretAccessKey, region, date }) {
  const canonicalQuery = query
    .map(([k, v]) => [uriEncode(k), uriEncode(v)])
    .sort((a, b) => (a[0] === b[0] ? (a[1] < b[1] ? -1 : 1) : a[0] < b[0] ? -1 : 1))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
  const names = Object.keys(headers).map((h) => h.toLowerCase()).sort();
  const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), String(v).trim().replace(/\s+/g, ' ')]));
  const canonicalHeaders = names.map((n) => `${n}:${lower[n]}\n`).join('');
  const signedHeaders = names.join(';');
  const canonical = [method, path, canonicalQuery, canonicalHeaders, signedHeaders, payloadHash].join('\n');
  const day = date.slice(0, 8);
  const scope = `${day}/${region}/s3/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', date, scope, sha256(canonical)].join('\n');
  let key = hmac(`AWS4${secretAccessKey}`, day);
  for (const part of [region, 's3', 'aws4_request']) key = hmac(key, part);
  const signature = crypto.createHmac('sha256', key).update(toSign).digest('hex');
  return `AWS4-HMAC-SHA256 Credential=${accessKeyId}/${scope}, SignedHeaders=${signedHeaders}, Signature=${signature}`;
}

/** Whether `auto` addressing means virtual-hosted for this endpoint. */
function virtualHosted(endpoint, addressing) {
  if (addressing === 'virtual') return true;
  if (addressing === 'path') return false;
  const host = new URL(endpoint).hostname.toLowerCase();
  return host === 'amazonaws.com' || host.endsWith('.amazonaws.com');
}

// The URL, the Host header and the encoded path of a request for `key` ('' for the bucket itself).
function target(bucket, key) {
  const base = new URL(bucket.endpoint);
  const basePath = base.pathname.replace(/\/+$/, '');
  const virtual = virtualHosted(bucket.endpoint, bucket.addressing);
  const host = virtual ? `${bucket.bucket}.${base.host}` : base.host;
  const path = `${basePath}${virtual ? '' : `/${uriEncode(bucket.bucket)}`}/${uriEncode(key, true)}`;
  return { origin: `${base.protocol}//${host}`, host, path };
}

function decodeXml(text) {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|amp|lt|gt|quot|apos);/g, (_, e) => {
    if (e[0] === '#') return String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    return { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }[e];
  });
}
const tag = (xml, name) => {
  const m = new RegExp(`<${name}>([\\s\\S]*?)</${name}>`).exec(xml);
  return m ? decodeXml(m[1]) : null;
};
// A text of its own: a part cut from a page may keep the whole page alive for as long as it is kept.
const own = (text) => Buffer.from(text, 'utf8').toString('utf8');

class S3Error extends Error {
  constructor(status, code, message) {
    super(message);
    this.httpStatus = status;
    this.s3Code = code;
  }
}

const timeoutError = (what) => new DOMException(what, 'TimeoutError');

/**
 * The body of an answer, given up (through `controller`) when the server sends nothing for `idleMs` while
 * it is being read. The wait of a slow reader is not counted.
 */
function idleGuarded(body, controller, idleMs) {
  if (!body) return body;
  const reader = body.getReader();
  return new ReadableStream({
    async pull(out) {
      const timer = setTimeout(() => controller.abort(timeoutError('The bucket stopped sending.')), idleMs);
      try {
        const { done, value } = await reader.read();
        if (done) out.close();
        else out.enqueue(value);
      } catch (err) {
        out.error(err);
      } finally {
        clearTimeout(timer);
      }
    },
    cancel(reason) {
      return reader.cancel(reason);
    },
  });
}

/**
 * The body as text, at most `cap` bytes of it. With `rate` ({ controller, minBytesPerSec, windowMs }) the
 * body must bring at least that many bytes in every window, else the request is given up.
 */
async function cappedText(body, cap, rate = null) {
  if (!body) return '';
  const chunks = [];
  let size = 0;
  let inWindow = 0;
  const watch = rate && rate.minBytesPerSec > 0 && rate.windowMs > 0
    ? setInterval(() => {
      if (inWindow * 1000 < rate.minBytesPerSec * rate.windowMs)
        rate.controller.abort(timeoutError(`The bucket sent its listing slower than ${rate.minBytesPerSec} bytes a second.`));
      inWindow = 0;
    }, rate.windowMs)
    : null;
  const reader = body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.length;
      inWindow += value.length;
      if (size > cap) {
        await reader.cancel().catch(() => undefined);
        throw new S3Error(502, 'AnswerTooLarge', `The bucket's listing page is larger than ${cap} bytes.`);
      }
      chunks.push(value);
    }
  } finally {
    if (watch) clearInterval(watch);
  }
  return Buffer.concat(chunks).toString('utf8');
}

/**
 * One signed request. The answer: { status, ok, headers, body, controller } with the body still to read
 * (idle-guarded). With `deadlineMs` the whole exchange, body included, is given up once it has run that
 * long; `finish()` of the answer ends that watch.
 */
async function send(bucket, method, key, query, { clock = Date.now, limits = {}, deadlineMs = 0 } = {}) {
  const { headMs, idleMs } = { ...LIMITS, ...limits };
  const t = target(bucket, key);
  const date = amzDate(clock());
  const headers = { host: t.host, 'x-amz-content-sha256': EMPTY_HASH, 'x-amz-date': date };
  const auth = authorization({ method, path: t.path, query, headers, payloadHash: EMPTY_HASH, accessKeyId: bucket.accessKeyId, secretAccessKey: bucket.secretAccessKey, region: bucket.region || 'us-east-1', date });
  const qs = query.map(([k, v]) => `${uriEncode(k)}=${uriEncode(v)}`).join('&');
  const controller = new AbortController();
  const head = setTimeout(() => controller.abort(timeoutError('The bucket did not answer in time.')), headMs);
  const deadline = deadlineMs > 0
    ? setTimeout(() => controller.abort(timeoutError(`The bucket's listing page did not come whole within ${Math.ceil(deadlineMs / 1000)} s.`)), deadlineMs)
    : null;
  const finish = () => clearTimeout(deadline);
  let res;
  try {
    res = await fetch(`${t.origin}${t.path}${qs ? `?${qs}` : ''}`, {
      method,
      headers: { 'x-amz-content-sha256': EMPTY_HASH, 'x-amz-date': date, Authorization: auth },
      signal: controller.signal,
    });
  } catch (err) {
    finish();
    throw err;
  } finally {
    clearTimeout(head);
  }
  const body = idleGuarded(res.body, controller, idleMs);
  if (!res.ok) {
    const text = await cappedText(body, 64 * 1024).catch(() => '');
    finish();
    const code = tag(text, 'Code') || `HTTP ${res.status}`;
    const message = tag(text, 'Message') || '';
    throw new S3Error(res.status, code, `The bucket answered ${res.status} (${code}${message ? `: ${message}` : ''}).`);
  }
  return { status: res.status, ok: res.ok, headers: res.headers, body, controller, finish };
}

/**
 * Every object under the bucket's prefix: [{ relativePath (the key), sizeBytes, modifiedAt (seconds) }].
 * The listing is bounded: a continuation token given twice, more pages or objects than the caps, or a page
 * over its byte cap ends it with an S3Error saying which.
 */
async function listObjects(bucket, opts = {}) {
  const limits = { ...LIMITS, ...opts.limits };
  const { maxListPages, maxListObjects, maxPageBytes, maxListBytes, maxKeyBytes, maxTokenBytes } = limits;
  const files = [];
  const tokens = new Set(); // their hashes: a token is the server's text, of any length
  let pages = 0;
  let kept = 0;
  let token = '';
  do {
    pages += 1;
    if (pages > maxListPages) throw new S3Error(502, 'ListingTooLong', `The bucket's listing runs past ${maxListPages} pages.`);
    const query = [['list-type', '2']];
    if (bucket.prefix) query.push(['prefix', bucket.prefix]);
    if (token) query.push(['continuation-token', token]);
    let xml;
    try {
      const answer = await send(bucket, 'GET', '', query, { ...opts, deadlineMs: limits.pageMs });
      try {
        xml = await cappedText(answer.body, maxPageBytes, { controller: answer.controller, minBytesPerSec: limits.minBytesPerSec, windowMs: limits.rateWindowMs });
      } finally {
        answer.finish();
      }
    } catch (err) {
      // A page given up for its deadline or its rate says which.
      if (err?.name === 'TimeoutError' && /listing/.test(err.message)) throw new S3Error(504, 'ListingTimedOut', err.message);
      throw err;
    }
    for (const m of xml.matchAll(/<Contents>([\s\S]*?)<\/Contents>/g)) {
      const key = tag(m[1], 'Key');
      if (key === null || key.endsWith('/')) continue;
      const bytes = Buffer.byteLength(key, 'utf8');
      if (bytes > maxKeyBytes) throw new S3Error(502, 'KeyTooLong', `The bucket's listing has a key longer than ${maxKeyBytes} bytes.`);
      kept += bytes + OBJECT_BYTES;
      if (kept > maxListBytes) throw new S3Error(502, 'ListingTooLarge', `The bucket's listing holds more than ${maxListBytes} bytes of keys.`);
      const modified = Date.parse(tag(m[1], 'LastModified') || '');
      files.push({ relativePath: own(key), sizeBytes: Number(tag(m[1], 'Size')) || 0, modifiedAt: Number.isFinite(modified) ? Math.floor(modified / 1000) : null });
      if (files.length > maxListObjects) throw new S3Error(502, 'ListingTooLong', `The bucket holds more than ${maxListObjects} objects to list.`);
    }
    token = tag(xml, 'IsTruncated') === 'true' ? tag(xml, 'NextContinuationToken') || '' : '';
    if (Buffer.byteLength(token, 'utf8') > maxTokenBytes)
      throw new S3Error(502, 'TokenTooLong', `The bucket's listing gave a continuation token longer than ${maxTokenBytes} bytes.`);
    // A server that hands out a token it gave before would list the same pages for ever.
    const seen = crypto.createHash('sha256').update(token).digest('hex');
    if (token && tokens.has(seen)) throw new S3Error(502, 'RepeatedToken', `The bucket's listing repeats its continuation token ${token}.`);
    tokens.add(seen);
    token = own(token);
  } while (token);
  return files;
}

/** The object's answer ({ status, ok, headers, body }: the body still to read, idle-guarded). */
function getObject(bucket, key, opts) {
  return send(bucket, 'GET', key, [], opts);
}

module.exports = { LIMITS, authorization, uriEncode, amzDate, virtualHosted, target, listObjects, getObject, S3Error, EMPTY_HASH };
