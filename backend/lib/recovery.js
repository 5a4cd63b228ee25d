'use strict';
// The recovery code as the backend holds it: never the code itself. A slow-KDF (scrypt) verifier tells a
// right code from a wrong one, and the backup data key is kept wrapped by a key derived from the code
// (AES-256-GCM), so a backup can be opened on another computer with the code alone. Codes are read the
// way the program's escrow reads them: case, blanks and dashes do not matter, I and L read as 1, O as 0.
const crypto = require('node:crypto');
const { promisify } = require('node:util');

const scrypt = promisify(crypto.scrypt);
const KDF = { N: 1 << 15, r: 8, p: 1, maxmem: 64 * 1024 * 1024 };
const CODE_CHARS = 32;

function normalizeCode(code) {
  let out = '';
  for (const raw of String(code)) {
    let c = raw >= 'a' && raw <= 'z' ? raw.toUpperCase() : raw;
    if (c === 'I' || c === 'L') c = '1';
    if (c === 'O') c = '0';
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c !== 'U')) out += c;
  }
  return out;
}

function isRecoveryCode(code) {
  return typeof code === 'string' && normalizeCode(code).length === CODE_CHARS;
}

async function derive(code, salt, purpose) {
  return scrypt(Buffer.from(`${purpose}:${normalizeCode(code)}`, 'utf8'), salt, 32, KDF);
}

/** A fresh protection for `dataKey` under `code`: { salt, verifier, wrapped } (base64 texts). */
async function protectKey(code, dataKey) {
  const salt = crypto.randomBytes(16);
  const [check, wrapKey] = await Promise.all([derive(code, salt, 'verify'), derive(code, salt, 'wrap')]);
  const iv = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', wrapKey, iv);
  const data = Buffer.concat([cipher.update(dataKey), cipher.final()]);
  return {
    salt: salt.toString('base64'),
    verifier: check.toString('base64'),
    wrapped: { iv: iv.toString('base64'), tag: cipher.getAuthTag().toString('base64'), data: data.toString('base64') },
  };
}

/** Whether `code` is the code `protection` was made with (constant-time comparison). */
async function codeMatches(code, protection) {
  if (!isRecoveryCode(code) || !protection?.salt || !protection?.verifier) return false;
  const check = await derive(code, Buffer.from(protection.salt, 'base64'), 'verify');
  const expected = Buffer.from(protection.verifier, 'base64');
  return expected.length === check.length && crypto.timingSafeEqual(expected, check);
}

/** The data key wrapped in `protection`, opened with `code`; throws on a wrong code. */
async function unwrapKey(code, protection) {
  const wrapKey = await derive(code, Buffer.from(protection.salt, 'base64'), 'wrap');
  const decipher = crypto.createDecipheriv('aes-256-gcm', wrapKey, Buffer.from(protection.wrapped.iv, 'base64'));
  decipher.setAuthTag(Buffer.from(protection.wrapped.tag, 'base64'));
  return Buffer.concat([decipher.update(Buffer.from(protection.wrapped.data, 'base64')), decipher.final()]);
}

module.exports = { normalizeCode, isRecoveryCode, protectKey, codeMatches, unwrapKey };
