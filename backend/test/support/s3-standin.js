'use strict';
// A loopback stand-in for an S3-compatible service (path-style): ListObjectsV2 with paging and GetObject,
// each request's Signature V4 recomputed from what arrived and refused with 403 when it differs. A test may
// replace the listing (`s.listing(url)` answering the XML, or { pieces, everyMs } to send it in pieces) and
// send an object in pieces (`s.trickle[key]` = { pieces, everyMs }).
const http = require('node:http');
const { authorization } = require('../../lib/nas/s3');

const xmlEscape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

async function startS3StandIn({ bucket, accessKeyId, secretAccessKey, region = 'us-east-1', objects, pageSize = 2 }) {
  const s = { received: [], listing: null, trickle: {} };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    s.received.push({ method: req.method, path: url.pathname, query: url.searchParams });
    const auth = req.headers.authorization || '';
    const signed = /SignedHeaders=([^,]+)/.exec(auth)?.[1]?.split(';') || [];
    const date = req.headers['x-amz-date'] || '';
    // The query as received (already encoded), split back into decoded pairs.
    const query = [...url.searchParams.entries()];
    const expected = authorization({
      method: req.method,
      path: url.pathname,
      query,
      headers: Object.fromEntries(signed.map((h) => [h, req.headers[h] ?? ''])),
      payloadHash: req.headers['x-amz-content-sha256'] || '',
      accessKeyId,
      secretAccessKey,
      region,
      date,
    });
    const error = (status, code) => {
      res.writeHead(status, { 'Content-Type': 'application/xml' });
      res.end(`<?xml version="1.0"?><Error><Code>${code}</Code><Message>${code} from the stand-in</Message></Error>`);
    };
    if (!signed.includes('host') || auth !== expected) return error(403, 'SignatureDoesNotMatch');
    const prefix = `/${bucket}`;
    const trickle = (slow) => {
      let i = 0;
      const next = () => {
        if (res.destroyed) return;
        if (i === slow.pieces.length) return res.end();
        res.write(slow.pieces[i]);
        i += 1;
        setTimeout(next, slow.everyMs);
      };
      next();
    };
    if ((url.pathname === prefix || url.pathname === `${prefix}/`) && s.listing) {
      res.writeHead(200, { 'Content-Type': 'application/xml' });
      const answer = s.listing(url);
      return typeof answer === 'string' ? res.end(answer) : trickle(answer);
    }
    if (url.pathname === prefix || url.pathname === `${prefix}/`) {
      const keys = Object.keys(objects).filter((k) => k.startsWith(url.searchParams.get('prefix') || '')).sort();
      const startAt = Number(url.searchParams.get('continuation-token') || 0);
      const page = keys.slice(startAt, startAt + pageSize);
      const more = startAt + pageSize < keys.length;
      const contents = page.map((k) => `<Contents><Key>${xmlEscape(k)}</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified><Size>${Buffer.byteLength(objects[k])}</Size></Contents>`).join('');
      res.writeHead(200, { 'Content-Type': 'application/xml' });
      return res.end(`<?xml version="1.0"?><ListBucketResult><Name>${bucket}</Name>${contents}<IsTruncated>${more}</IsTruncated>${more ? `<NextContinuationToken>${startAt + pageSize}</NextContinuationToken>` : ''}</ListBucketResult>`);
    }
    if (url.pathname.startsWith(`${prefix}/`)) {
      const key = decodeURIComponent(url.pathname.slice(prefix.length + 1));
      const slow = s.trickle[key];
      if (slow) {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': slow.pieces.join('').length });
        return trickle(slow);
      }
      if (!Object.hasOwn(objects, key)) return error(404, 'NoSuchKey');
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': Buffer.byteLength(objects[key]) });
      return res.end(objects[key]);
    }
    error(404, 'NoSuchBucket');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  s.endpoint = `http://127.0.0.1:${server.address().port}`;
  s.close = () => new Promise((r) => server.close(r));
  return s;
}

module.exports = { startS3StandIn };
