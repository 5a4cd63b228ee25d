'use strict';
// The nightly-backup policy: "undecided" until the user chooses; "encrypted" once a recovery code is set up
// (the code itself is never kept: see ../recovery.js), or "plaintext" with the user's consent. The
// recovery-code check falls due 6 months after set-up or the last right answer; "remind me later" moves
// it 7 days on.
const crypto = require('node:crypto');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { readJson, sendJson } = require('../http');
const { HttpError } = require('../answers');
const { isRecoveryCode, protectKey, codeMatches } = require('../recovery');
const { listBackups, backupDir, runBackup, readBackup } = require('../nightly');

// Records a restore leaves as they are: how backups are kept (and the key that opened the backup).
const KEPT_ON_RESTORE = new Set(['backup-policy']); // the same name as POLICY below
const BACKUP_TIME = /-(\d+)\.(?:zbk|json)$/;

const POLICY = 'backup-policy';
const WEEK_MS = 7 * 24 * 60 * 60 * 1000;

function sixMonthsAfter(ms) {
  const d = new Date(ms);
  d.setUTCMonth(d.getUTCMonth() + 6);
  return d.getTime();
}

function readPolicy(store) {
  return store.read(POLICY, null).then((p) => (p && typeof p === 'object' ? p : { mode: 'undecided' }));
}

async function statusOf(ctx, policy) {
  const { plaintext } = await listBackups(ctx.dataDir);
  const mode = ['undecided', 'plaintext', 'encrypted'].includes(policy.mode) ? policy.mode : 'undecided';
  const status = {
    mode,
    recoveryCheckDue: mode === 'encrypted' && typeof policy.checkDueAt === 'number' && ctx.clock() >= policy.checkDueAt,
    plaintextBackups: plaintext.length,
  };
  if (mode === 'plaintext' && policy.plaintextSince) status.plaintextSince = policy.plaintextSince;
  return status;
}

async function codeFrom(req) {
  const body = await readJson(req);
  const code = body?.recoveryCode;
  if (!isRecoveryCode(code)) throw new HttpError(400, 'recoveryCode must be a recovery code (32 characters in 8 groups of 4).');
  return code;
}

async function setUpRecovery(ctx, code, replace) {
  const dataKey = crypto.randomBytes(32);
  const protection = await protectKey(code, dataKey);
  return ctx.store.update(POLICY, (p) => {
    const policy = p && typeof p === 'object' ? p : { mode: 'undecided' };
    if (policy.recovery && !replace) {
      throw new HttpError(409, 'A recovery code is already set up; make a new one instead.', 'RECOVERY_EXISTS');
    }
    const next = { ...policy, mode: 'encrypted', checkDueAt: sixMonthsAfter(ctx.clock()) };
    delete next.plaintextSince;
    next.recovery = { ...protection, dataKey: dataKey.toString('base64'), setAt: new Date(ctx.clock()).toISOString() };
    return next;
  }, { mode: 'undecided' });
}

function backupRoutes(ctx) {
  const answerStatus = async (res, policy) => sendJson(res, 200, await statusOf(ctx, policy));

  return {
    'GET /api/system/backup/status': async (req, res) => answerStatus(res, await readPolicy(ctx.store)),

    'POST /api/system/backup/recovery': async (req, res) => answerStatus(res, await setUpRecovery(ctx, await codeFrom(req), false)),

    'POST /api/system/backup/recovery/regenerate': async (req, res) =>
      answerStatus(res, await setUpRecovery(ctx, await codeFrom(req), true)),

    'POST /api/system/backup/recovery/verify': async (req, res) => {
      const body = await readJson(req);
      const policy = await readPolicy(ctx.store);
      const ok = await codeMatches(body?.recoveryCode, policy.recovery);
      if (ok) {
        await ctx.store.update(POLICY, (p) => ({ ...p, checkDueAt: sixMonthsAfter(ctx.clock()) }), policy);
      }
      sendJson(res, 200, { ok });
    },

    'POST /api/system/backup/recovery/remind-later': async (req, res) => {
      await ctx.store.update(POLICY, (p) => {
        if (!p?.recovery) throw new HttpError(409, 'No recovery code is set up.', 'NO_RECOVERY');
        return { ...p, checkDueAt: ctx.clock() + WEEK_MS };
      }, null);
      sendJson(res, 200, { success: true });
    },

    'PUT /api/system/backup/plaintext-consent': async (req, res) => {
      const body = await readJson(req);
      if (typeof body?.consent !== 'boolean') throw new HttpError(400, 'consent must be true or false.');
      const policy = await ctx.store.update(POLICY, (p) => {
        const cur = p && typeof p === 'object' ? p : { mode: 'undecided' };
        if (body.consent) {
          if (cur.mode === 'encrypted') {
            throw new HttpError(409, 'Backups are already encrypted with your recovery code.', 'ALREADY_ENCRYPTED');
          }
          return { ...cur, mode: 'plaintext', plaintextSince: cur.mode === 'plaintext' && cur.plaintextSince ? cur.plaintextSince : new Date(ctx.clock()).toISOString() };
        }
        if (cur.mode !== 'plaintext') return cur;
        const next = { ...cur, mode: 'undecided' };
        delete next.plaintextSince;
        return next;
      }, { mode: 'undecided' });
      await answerStatus(res, policy);
    },

    // The backup files, newest first, with their checksums.
    'GET /api/system/backups': async (req, res) => {
      const { encrypted, plaintext } = await listBackups(ctx.dataDir);
      const out = [];
      for (const name of [...encrypted, ...plaintext]) {
        const file = path.join(backupDir(ctx.dataDir), name);
        const data = await fsp.readFile(file).catch(() => null);
        if (!data) continue;
        const at = Number(BACKUP_TIME.exec(name)[1]);
        out.push({ id: name, fileName: name, createdAt: new Date(at).toISOString(), fileSize: data.length, hash: crypto.createHash('sha256').update(data).digest('hex'), status: 'COMPLETED', encrypted: name.startsWith('encrypted-') });
      }
      sendJson(res, 200, out.sort((a, b) => b.createdAt.localeCompare(a.createdAt)));
    },

    'POST /api/system/backup': async (req, res) => {
      const policy = await readPolicy(ctx.store);
      const file = await runBackup({ store: ctx.store, dataDir: ctx.dataDir, clock: ctx.clock, policy });
      if (!file) return sendJson(res, 200, { success: true, skipped: true, encrypted: false });
      await ctx.store.update(POLICY, (p) => ({ ...(p || policy), lastBackupAt: ctx.clock() }), policy);
      sendJson(res, 200, { success: true, skipped: false, encrypted: policy.mode === 'encrypted', fileName: path.basename(file) });
    },

    // Restores a listed backup: the whole file is opened and checked before anything is written, then every
    // record is replaced and records the backup does not hold are removed.
    'POST /api/system/restore': async (req, res) => {
      const body = await readJson(req).catch(() => null);
      const name = body?.fileName;
      const { encrypted, plaintext } = await listBackups(ctx.dataDir);
      if (typeof name !== 'string' || ![...encrypted, ...plaintext].includes(name)) throw new HttpError(400, 'fileName must name one of the listed backups.');
      let records;
      try {
        records = await readBackup(path.join(backupDir(ctx.dataDir), name), await readPolicy(ctx.store));
      } catch (err) {
        throw new HttpError(422, `The backup ${name} could not be opened: ${err.message}.`);
      }
      const names = Object.keys(records).filter((n) => !KEPT_ON_RESTORE.has(n));
      if (!names.every((n) => /^[a-z0-9][a-z0-9._-]{0,63}$/.test(n))) throw new HttpError(422, `The backup ${name} holds a record with an invalid name.`);
      for (const n of names) await ctx.store.write(n, records[n]);
      for (const n of await ctx.store.names()) {
        if (!KEPT_ON_RESTORE.has(n) && !Object.hasOwn(records, n)) await ctx.store.remove(n);
      }
      sendJson(res, 200, { success: true, restored: names.length });
    },

    'POST /api/system/backup/delete-plaintext': async (req, res) => {
      const { plaintext } = await listBackups(ctx.dataDir);
      let deleted = 0;
      for (const name of plaintext) {
        await fsp.rm(path.join(backupDir(ctx.dataDir), name), { force: true });
        deleted += 1;
      }
      sendJson(res, 200, { deleted });
    },
  };
}

module.exports = { backupRoutes, readPolicy, POLICY, sixMonthsAfter };
