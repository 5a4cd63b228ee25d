'use strict';
// Nightly backups of the service's own records into <data folder>/backups: once a day while the service
// runs, and at start when the last one is older than a day. Mode "encrypted": the records sealed with the
// backup data key, the key's code-wrapped form in the file's header (the recovery code opens it on any
// computer). Mode "plaintext": the records as JSON. Mode "undecided": nothing. Each file is written to a
// temp name and renamed, so a backup is whole or absent.
const crypto = require('node:crypto');
const fsp = require('node:fs/promises');
const path = require('node:path');

const DAY_MS = 24 * 60 * 60 * 1000;
const KEEP = 7; // newest backups kept of each kind
const ENCRYPTED = /^encrypted-(\d+)\.zbk$/;
const PLAINTEXT = /^plaintext-(\d+)\.json$/;

function backupDir(dataDir) {
  return path.join(dataDir, 'backups');
}

async function listBackups(dataDir) {
  const names = await fsp.readdir(backupDir(dataDir)).catch(() => []);
  return {
    encrypted: names.filter((n) => ENCRYPTED.test(n)).sort(),
    plaintext: names.filter((n) => PLAINTEXT.test(n)).sort(),
  };
}

async function collectRecords(store) {
  const names = await store.names();
  const records = {};
  for (const name of names) {
    try {
      records[name] = await store.read(name);
    } catch {
      // a damaged record is left out of the backup rather than stopping it
    }
  }
  return records;
}

async function writeWhole(file, text) {
  const tmp = `${file}.${process.pid}.tmp`;
  const handle = await fsp.open(tmp, 'w', 0o600);
  try {
    await handle.writeFile(text);
    await handle.sync();
  } finally {
    await handle.close();
  }
  await fsp.rename(tmp, file);
}

/** Writes one backup now per the policy; resolves with the file written, or null in mode "undecided". */
async function runBackup({ store, dataDir, clock, policy }) {
  if (!policy || (policy.mode !== 'encrypted' && policy.mode !== 'plaintext')) return null;
  if (policy.mode === 'encrypted' && !policy.recovery?.dataKey) return null;
  const now = clock();
  const records = await collectRecords(store);
  const dir = backupDir(dataDir);
  await fsp.mkdir(dir, { recursive: true, mode: 0o700 });
  const createdAt = new Date(now).toISOString();
  let file;
  if (policy.mode === 'encrypted') {
    const key = Buffer.from(policy.recovery.dataKey, 'base64');
    const iv = crypto.randomBytes(12);
    const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
    const data = Buffer.concat([cipher.update(JSON.stringify(records), 'utf8'), cipher.final()]);
    file = path.join(dir, `encrypted-${now}.zbk`);
    await writeWhole(file, JSON.stringify({
      format: 'zembra-backend-backup-1',
      kind: 'encrypted',
      createdAt,
      key: { salt: policy.recovery.salt, wrapped: policy.recovery.wrapped },
      iv: iv.toString('base64'),
      tag: cipher.getAuthTag().toString('base64'),
      data: data.toString('base64'),
    }));
  } else {
    file = path.join(dir, `plaintext-${now}.json`);
    await writeWhole(file, JSON.stringify({ format: 'zembra-backend-backup-1', kind: 'plaintext', createdAt, records }));
  }
  const { encrypted, plaintext } = await listBackups(dataDir);
  const old = policy.mode === 'encrypted' ? encrypted : plaintext;
  for (const name of old.slice(0, Math.max(0, old.length - KEEP))) await fsp.rm(path.join(dir, name), { force: true });
  return file;
}

/** The records a backup file holds, checked whole (an encrypted one opened with the backup data key). */
async function readBackup(file, policy) {
  const box = JSON.parse(await fsp.readFile(file, 'utf8'));
  if (!box || box.format !== 'zembra-backend-backup-1') throw new Error('not a backup of this service');
  let records;
  if (box.kind === 'encrypted') {
    if (!policy?.recovery?.dataKey) throw new Error('this computer has no key for encrypted backups');
    const decipher = crypto.createDecipheriv('aes-256-gcm', Buffer.from(policy.recovery.dataKey, 'base64'), Buffer.from(box.iv, 'base64'));
    decipher.setAuthTag(Buffer.from(box.tag, 'base64'));
    records = JSON.parse(Buffer.concat([decipher.update(Buffer.from(box.data, 'base64')), decipher.final()]).toString('utf8'));
  } else if (box.kind === 'plaintext') {
    records = box.records;
  } else {
    throw new Error('unknown backup kind');
  }
  if (!records || typeof records !== 'object' || Array.isArray(records)) throw new Error('the backup holds no records');
  return records;
}

/** Starts the schedule: a backup at start when the last is a day old or more, then every day. */
function scheduleNightly({ store, dataDir, clock, readPolicy, recordRun, setTimer = setTimeout, log = console.error }) {
  let timer = null;
  let stopped = false;
  const tick = async () => {
    if (stopped) return;
    try {
      const policy = await readPolicy();
      const last = policy?.lastBackupAt ?? 0;
      if (clock() - last >= DAY_MS) {
        const file = await runBackup({ store, dataDir, clock, policy });
        if (file) await recordRun(clock());
      }
    } catch (err) {
      log(`[backup] nightly backup failed: ${err.message}`);
    }
    if (!stopped) {
      timer = setTimer(tick, DAY_MS);
      timer?.unref?.();
    }
  };
  const first = setTimer(tick, 0);
  first?.unref?.();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    clearTimeout(first);
  };
}

module.exports = { readBackup, runBackup, scheduleNightly, listBackups, backupDir, DAY_MS };
