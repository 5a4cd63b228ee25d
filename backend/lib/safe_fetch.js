'use strict';
// The one way the service fetches an address that came from outside (a link in a message, an image a
// page names): http and https only; the name is resolved here and every address it gives is checked
// before a connection is made, and the address actually connected is checked again; loopback, private,
// link-local, multicast and unspecified addresses are refused (IPv4, IPv6 and IPv4 inside IPv6). Each
// redirect (at most 3) is checked the same way. The whole exchange has a time limit and the body a cap.
// ZEMBRA_FETCH_ALLOW_LOOPBACK=1 (tests only) lets loopback through; private ranges stay refused.
const dns = require('node:dns');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const { HttpError } = require('./answers');

const MAX_REDIRECTS = 3;
const TIMEOUT_MS = 5000;

function v4Bytes(text) {
  const parts = text.split('.').map(Number);
  return parts.length === 4 && parts.every((n) => Number.isInteger(n) && n >= 0 && n <= 255) ? parts : null;
}

// The 8 groups of an IPv6 address (a trailing dotted IPv4 part becomes two groups), or null.
function v6Groups(text) {
  let t = text.toLowerCase();
  const zone = t.indexOf('%');
  if (zone >= 0) t = t.slice(0, zone);
  const dotted = /(\d+\.\d+\.\d+\.\d+)$/.exec(t);
  if (dotted) {
    const b = v4Bytes(dotted[1]);
    if (!b) return null;
    t = `${t.slice(0, dotted.index)}${((b[0] << 8) | b[1]).toString(16)}:${((b[2] << 8) | b[3]).toString(16)}`;
  }
  const halves = t.split('::');
  if (halves.length > 2) return null;
  const parse = (s) => (s === '' ? [] : s.split(':').map((g) => (/^[0-9a-f]{1,4}$/.test(g) ? parseInt(g, 16) : NaN)));
  const head = parse(halves[0]);
  const tail = halves.length === 2 ? parse(halves[1]) : [];
  const fill = 8 - head.length - tail.length;
  if (halves.length === 1 ? fill !== 0 : fill < 0) return null;
  const groups = [...head, ...Array(halves.length === 2 ? fill : 0).fill(0), ...tail];
  return groups.every((g) => Number.isInteger(g)) ? groups : null;
}

// The special-purpose blocks no public page lives at, as the desktop program's crawl rule has them (its
// web search refuses the same set; a test holds the two together). Loopback is the caller's choice.
const V4_BLOCKS = [
  ['0.0.0.0/8', 'unspecified'],
  ['10.0.0.0/8', 'private'],
  ['100.64.0.0/10', 'private'], // shared address space
  ['127.0.0.0/8', 'loopback'],
  ['169.254.0.0/16', 'link-local'],
  ['172.16.0.0/12', 'private'],
  ['192.0.0.0/24', 'reserved'], // protocol assignments
  ['192.0.2.0/24', 'reserved'], // documentation
  ['192.88.99.0/24', 'reserved'], // former 6to4 relays
  ['192.168.0.0/16', 'private'],
  ['198.18.0.0/15', 'reserved'], // benchmarking
  ['198.51.100.0/24', 'reserved'], // documentation
  ['203.0.113.0/24', 'reserved'], // documentation
  ['224.0.0.0/4', 'multicast or reserved'],
  ['240.0.0.0/4', 'multicast or reserved'], // and the broadcast address
];
const V6_BLOCKS = [
  ['64:ff9b:1::/48', 'reserved'], // local NAT64
  ['100::/64', 'reserved'], // discard
  ['2001::/23', 'reserved'], // protocol assignments
  ['2001:db8::/32', 'reserved'], // documentation
  ['3fff::/20', 'reserved'], // documentation
  ['5f00::/16', 'reserved'], // segment routing
  ['fc00::/7', 'private'], // unique local
  ['fe80::/10', 'link-local'],
  ['fec0::/10', 'private'], // old site-local
  ['ff00::/8', 'multicast or reserved'],
];

const v4Number = (b) => ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) >>> 0;
const V4 = V4_BLOCKS.map(([cidr, why]) => {
  const [net, bits] = cidr.split('/');
  return { net: v4Number(v4Bytes(net)), bits: Number(bits), why };
});
const v6Bytes = (groups) => groups.flatMap((g) => [g >> 8, g & 255]);
const V6 = V6_BLOCKS.map(([cidr, why]) => {
  const [net, bits] = cidr.split('/');
  return { net: v6Bytes(v6Groups(net)), bits: Number(bits), why };
});
const inV4 = (n, block) => block.bits === 0 || n >>> (32 - block.bits) === block.net >>> (32 - block.bits);
function inV6(bytes, block) {
  for (let i = 0, left = block.bits; left > 0; i += 1, left -= 8) {
    const mask = left >= 8 ? 0xff : (0xff << (8 - left)) & 0xff;
    if ((bytes[i] & mask) !== (block.net[i] & mask)) return false;
  }
  return true;
}

function v4Refusal(n) {
  const hit = V4.find((b) => inV4(n, b));
  return hit ? hit.why : null;
}

/** Why an address may not be fetched ('loopback', 'private', …), or null when it is a public one. */
function addressRefusal(address) {
  const family = net.isIP(address);
  if (family === 4) return v4Refusal(v4Number(v4Bytes(address)));
  if (family !== 6) return 'unreadable';
  const g = v6Groups(address);
  if (!g) return 'unreadable';
  const b = v6Bytes(g);
  const zeros = (from, to) => b.slice(from, to).every((x) => x === 0);
  if (zeros(0, 15) && b[15] === 1) return 'loopback';
  if (zeros(0, 16)) return 'unspecified';
  // Forms that carry an IPv4 address: the address inside decides; only the mapped form may be loopback.
  const inside = (at) => v4Refusal(v4Number(b.slice(at, at + 4)));
  const notLoopback = (why) => (why === 'loopback' ? 'loopback inside another address' : why);
  if (zeros(0, 10) && b[10] === 0xff && b[11] === 0xff) return inside(12); // ::ffff:0:0/96
  if (g[0] === 0x64 && g[1] === 0xff9b && zeros(4, 12)) return notLoopback(inside(12)); // 64:ff9b::/96, NAT64
  if (g[0] === 0x2002) return notLoopback(inside(2)); // 2002::/16, 6to4
  if (zeros(0, 12)) return 'reserved'; // ::a.b.c.d, the deprecated compatible form
  const hit = V6.find((blk) => inV6(b, blk));
  return hit ? hit.why : null;
}

function refused(address, allowLoopback) {
  const why = addressRefusal(address);
  if (why === 'loopback' && allowLoopback) return null;
  return why;
}

function refusal(host, why) {
  return new HttpError(400, `The address ${host} is not allowed (${why}).`, 'ADDRESS_REFUSED');
}

// A lookup for the connection that hands out only addresses that pass.
function guardedLookup(lookup, allowLoopback) {
  return (hostname, options, callback) => {
    lookup(hostname, { ...options, all: true }, (err, addresses) => {
      if (err) return callback(err);
      const list = Array.isArray(addresses) ? addresses : [{ address: addresses, family: net.isIP(addresses) }];
      for (const a of list) {
        const why = refused(a.address, allowLoopback);
        if (why) return callback(refusal(hostname, why));
      }
      if (list.length === 0) return callback(new HttpError(502, `The name ${hostname} has no address.`));
      if (options && options.all) return callback(null, list);
      return callback(null, list[0].address, list[0].family);
    });
  };
}

function requestOnce(url, { lookup, allowLoopback, deadline, maxBytes, headers }) {
  return new Promise((resolve, reject) => {
    const host = url.hostname.replace(/^\[|\]$/g, '');
    if (net.isIP(host)) {
      const why = refused(host, allowLoopback);
      if (why) return reject(refusal(host, why));
    }
    const left = deadline - Date.now();
    if (left <= 0) return reject(new HttpError(504, 'The address did not answer in time.'));
    const mod = url.protocol === 'https:' ? https : http;
    const req = mod.request(url, { method: 'GET', headers, lookup: guardedLookup(lookup, allowLoopback), agent: false });
    const timer = setTimeout(() => req.destroy(new HttpError(504, 'The address did not answer in time.')), left);
    const finish = (fn, value) => {
      clearTimeout(timer);
      fn(value);
    };
    req.on('socket', (socket) => {
      socket.once('connect', () => {
        const why = refused(socket.remoteAddress || '', allowLoopback);
        if (why) req.destroy(refusal(socket.remoteAddress, why));
      });
    });
    req.on('error', (err) => finish(reject, err instanceof HttpError ? err : new HttpError(502, 'The address could not be reached.')));
    req.on('response', (res) => {
      if (res.statusCode >= 300 && res.statusCode < 400 && res.headers.location) {
        res.resume();
        finish(resolve, { redirect: res.headers.location, status: res.statusCode });
        return;
      }
      const declared = Number(res.headers['content-length']);
      if (Number.isFinite(declared) && declared > maxBytes) {
        req.destroy();
        finish(reject, new HttpError(413, 'The answer is too large.'));
        return;
      }
      const chunks = [];
      let size = 0;
      res.on('data', (c) => {
        size += c.length;
        if (size > maxBytes) {
          req.destroy();
          finish(reject, new HttpError(413, 'The answer is too large.'));
          return;
        }
        chunks.push(c);
      });
      res.on('end', () => finish(resolve, { status: res.statusCode, contentType: String(res.headers['content-type'] || ''), body: Buffer.concat(chunks) }));
      res.on('error', () => finish(reject, new HttpError(502, 'The answer was cut off.')));
    });
    req.end();
  });
}

/**
 * Fetches `address` under the rules above. `kind` 'page' (1 MiB) or 'image' (5 MiB, an image type other
 * than SVG). Resolves with { url, status, contentType, body }; rejects with an HttpError.
 */
async function safeFetch(address, { kind = 'page', lookup = dns.lookup, allowLoopback = false, timeoutMs = TIMEOUT_MS } = {}) {
  const maxBytes = kind === 'image' ? 5 * 1024 * 1024 : 1024 * 1024;
  const deadline = Date.now() + timeoutMs;
  let url;
  try {
    url = new URL(String(address));
  } catch {
    throw new HttpError(400, 'The address is not a valid URL.');
  }
  const headers = { 'User-Agent': 'ZEMBRA-preview/1', Accept: kind === 'image' ? 'image/*' : 'text/html,*/*;q=0.5' };
  for (let hop = 0; ; hop += 1) {
    if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new HttpError(400, 'Only http and https addresses can be fetched.');
    if (url.username || url.password) throw new HttpError(400, 'Addresses with credentials are not fetched.');
    const answer = await requestOnce(url, { lookup, allowLoopback, deadline, maxBytes, headers });
    if (answer.redirect) {
      if (hop >= MAX_REDIRECTS) throw new HttpError(502, 'Too many redirects.');
      try {
        url = new URL(answer.redirect, url);
      } catch {
        throw new HttpError(502, 'The address redirected to an invalid URL.');
      }
      continue;
    }
    if (answer.status < 200 || answer.status >= 300) throw new HttpError(502, `The address answered ${answer.status}.`);
    if (kind === 'image') {
      const type = answer.contentType.split(';')[0].trim().toLowerCase();
      if (!type.startsWith('image/') || type === 'image/svg+xml') throw new HttpError(415, 'The address did not give an image.');
      answer.contentType = type;
    }
    return { url: url.href, ...answer };
  }
}

/** Whether the test setting lets loopback addresses through. */
function loopbackAllowed(env = process.env) {
  return env.ZEMBRA_FETCH_ALLOW_LOOPBACK === '1';
}

module.exports = { safeFetch, addressRefusal, loopbackAllowed, V4_BLOCKS, V6_BLOCKS };
