'use strict';
// The service's own records: one JSON document per name under <data folder>/store, sealed at rest with
// AES-256-GCM. The key is derived (HKDF-SHA256) from the long-lived secret the desktop program keeps in
// the credential store and hands to the service at launch; the per-run secret changes every start and
// would lock the records away. Each write goes to a temp file in the same folder (0600) and is renamed
// over the record, so a record is always whole; writes to one record are serialised. A record that cannot
// be opened (damaged, or sealed under another key) is reported as a StoreError, never a crash.
const crypto = require('node:crypto');
const fsp = require('node:fs/promises');
const path = require('node:path');

const FORMAT = 'zembra-sealed-1';
const NAME = /^[a-z0-9][a-z0-9._-]{0,63}$/;

class StoreError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
    this.status = code === 'STORE_LOCKED' ? 503 : 500;
  }
}

function deriveKey(secret) {
  return Buffer.from(crypto.hkdfSync('sha256', Buffer.from(secret, 'utf8'), Buffer.alloc(0), 'zembra-backend store v1', 32));
}

function seal(key, name, value) {
  const iv = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, iv);
  cipher.setAAD(Buffer.from(`${FORMAT}:${name}`));
  const data = Buffer.concat([cipher.update(JSON.stringify(value), 'utf8'), cipher.final()]);
  return JSON.stringify({
    format: FORMAT,
    iv: iv.toString('base64'),
    tag: cipher.getAuthTag().toString('base64'),
    data: data.toString('base64'),
  });
}

function unseal(key, name, text) {
  const box = JSON.parse(text);
  if (!box || box.format !== FORMAT) throw new Error('unknown format');
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, Buffer.from(box.iv, 'base64'));
  decipher.setAAD(Buffer.from(`${FORMAT}:${name}`));
  decipher.setAuthTag(Buffer.from(box.tag, 'base64'));
  const plain = Buffer.concat([decipher.update(Buffer.from(box.data, 'base64')), decipher.final()]);
  return JSON.parse(plain.toString('utf8'));
}

function createStore({ dir, secret, log = (line) => console.error(line) }) {
  const key = secret ? deriveKey(secret) : null;
  const queues = new Map(); // name -> tail of the chain of operations on that record
  let seq = 0;

  function checkName(name) {
    if (!NAME.test(name)) throw new Error(`invalid record name ${JSON.stringify(name)}`);
  }

  function needKey() {
    if (!key) throw new StoreError('The service was started without its storage key; nothing can be stored.', 'STORE_LOCKED');
  }

  const file = (name) => path.join(dir, `${name}.sealed`);

  async function readNow(name, fallback) {
    let text;
    try {
      text = await fsp.readFile(file(name), 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT') return fallback;
      throw new StoreError(`Stored record "${name}" could not be read: ${err.code || err.message}`, 'STORE_UNREADABLE');
    }
    needKey();
    try {
      return unseal(key, name, text);
    } catch {
      log(`[store] record "${name}" is damaged or sealed under another key; left as it is`);
      throw new StoreError(`Stored record "${name}" is damaged and could not be opened.`, 'STORE_DAMAGED');
    }
  }

  async function writeNow(name, value) {
    needKey();
    await fsp.mkdir(dir, { recursive: true, mode: 0o700 });
    await fsp.chmod(dir, 0o700);
    const tmp = path.join(dir, `.${name}.${process.pid}.${seq++}.tmp`);
    const handle = await fsp.open(tmp, 'w', 0o600);
    try {
      await handle.writeFile(seal(key, name, value));
      await handle.sync();
    } finally {
      await handle.close();
    }
    try {
      await fsp.rename(tmp, file(name));
    } catch (err) {
      await fsp.rm(tmp, { force: true });
      throw err;
    }
  }

  // Runs `op` after every earlier operation on the record has settled.
  function serialised(name, op) {
    const prev = queues.get(name) || Promise.resolve();
    const next = prev.then(op, op);
    const tail = next.catch(() => undefined);
    queues.set(name, tail);
    tail.then(() => {
      if (queues.get(name) === tail) queues.delete(name);
    });
    return next;
  }

  return {
    dir,
    /** The record, or `fallback` when none was written yet. Rejects with a StoreError when damaged. */
    read(name, fallback = null) {
      checkName(name);
      return serialised(name, () => readNow(name, fallback));
    },
    /** Replaces the record whole. */
    write(name, value) {
      checkName(name);
      return serialised(name, () => writeNow(name, value));
    },
    /** Reads, changes and writes the record as one step; resolves with the new value. */
    update(name, change, fallback = null) {
      checkName(name);
      return serialised(name, async () => {
        const next = await change(await readNow(name, fallback));
        await writeNow(name, next);
        return next;
      });
    },
    /**
     * Like update, for a record that may be missing or go: `change(current)` (current: the record or
     * null) returns the new value, undefined to leave the record as it is, or null to remove it.
     * Resolves with the record as it now is (null when there is none).
     */
    edit(name, change) {
      checkName(name);
      return serialised(name, async () => {
        const cur = await readNow(name, null);
        const next = await change(cur);
        if (next === undefined) return cur;
        if (next === null) {
          await fsp.rm(file(name), { force: true });
          return null;
        }
        await writeNow(name, next);
        return next;
      });
    },
    /** When the record's file last changed (its size and time), or null when there is none. */
    async stamp(name) {
      checkName(name);
      const st = await fsp.stat(file(name)).catch(() => null);
      return st ? `${st.size}:${st.mtimeMs}:${st.ino}` : null;
    },
    /** The names of the records written so far. */
    async names() {
      const files = await fsp.readdir(dir).catch(() => []);
      return files.filter((n) => n.endsWith('.sealed') && !n.startsWith('.')).map((n) => n.slice(0, -'.sealed'.length)).filter((n) => NAME.test(n)).sort();
    },
    async remove(name) {
      checkName(name);
      return serialised(name, () => fsp.rm(file(name), { force: true }));
    },
  };
}

module.exports = { createStore, StoreError, deriveKey };
