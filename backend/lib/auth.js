'use strict';
// The per-run local secret: every request carries it in "x-zembra-local"; event streams, which cannot
// set headers, carry it in the "ls" query parameter. Compared in constant time.
const crypto = require('node:crypto');

function digest(text) {
  return crypto.createHash('sha256').update(String(text)).digest();
}

function secretMatches(expected, presented) {
  if (!expected || typeof presented !== 'string' || presented.length === 0) return false;
  // Hash both sides so the comparison has a fixed length and leaks nothing about the secret's length.
  return crypto.timingSafeEqual(digest(expected), digest(presented));
}

function presentedSecret(req, url) {
  const header = req.headers['x-zembra-local'];
  if (typeof header === 'string') return header;
  const accept = String(req.headers.accept || '');
  if (accept.includes('text/event-stream')) return url.searchParams.get('ls') || '';
  return '';
}

module.exports = { secretMatches, presentedSecret };
