'use strict';
// The mail of this computer's accounts: identities (sealed, passwords included, never answered), a sealed
// cache of each identity's mail that lists and searches answer from, fetching new mail (on request, every
// 5 minutes and through IMAP IDLE on INBOX), actions that change the server first and then the cache, and
// sending. New inbox mail is announced to listeners (the page's event stream) and handed to `onNewMail`.
//
// The cache keeps each message as a record of its own, and per identity an index of small entries (folder,
// server place, date, flags, subject, sender, the start of the text) that lists and searches run over; a
// list reads only the messages of the page it answers. Every change is a read-change-write of the one
// message (and its index entry) under that record's lock, so a sync, the triage and the user's actions
// change only what each of them changes. The index is kept in memory while its record is unchanged on disk.
// The former single record per identity is split into these on its first read.
const crypto = require('node:crypto');
const { EventEmitter } = require('node:events');
const { simpleParser } = require('mailparser');
const MailComposer = require('nodemailer/lib/mail-composer');
const { HttpError } = require('../answers');
const { openImap, smtpTransport, smtpError, imapError, verifyIdentity } = require('./connect');
const { pageName, serverPath, isPageName } = require('./folders');

const IDENTITIES = 'mail-identities';
const cacheName = (id) => `mail-cache-${id}`; // the former single record of an identity's mail
const indexName = (id) => `mail-index-${id}`;
const msgName = (id) => `mail-msg-${id}`;
const PREVIEW = 300; // characters of the plain text an index entry keeps for search
const SEARCH_LIMIT = 500;
const partName = (id) => `mail-part-${id}`;
const uploadName = (id) => `mail-upload-${id}`;
const POLL_MS = 5 * 60 * 1000;
const MAX_SOURCE = 30 * 1024 * 1024;
const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const bad = (m) => new HttpError(400, m);
const notFound = (what, id) => new HttpError(404, `No ${what} with the id ${JSON.stringify(String(id))}.`);

const PUBLIC_FIELDS = ['id', 'emailAddress', 'protocol', 'imapHost', 'imapPort', 'imapUser', 'smtpHost', 'smtpPort', 'signature', 'createdAt'];
const publicIdentity = (i) => Object.fromEntries(PUBLIC_FIELDS.filter((k) => i[k] !== undefined).map((k) => [k, i[k]]));

// The message as answers carry it (server bookkeeping and AI drafts left out).
function shownMessage(m) {
  const out = {};
  for (const [k, v] of Object.entries(m)) if (!k.startsWith('_') && k !== 'attachments' && k !== 'aiDraft') out[k] = v;
  return out;
}

function addressList(value) {
  const list = Array.isArray(value) ? value : value ? [value] : [];
  return list.flatMap((a) => a.value || []).map((v) => v.address).filter(Boolean);
}

function threadKey(parsed) {
  const refs = Array.isArray(parsed.references) ? parsed.references : parsed.references ? [parsed.references] : [];
  const root = refs[0] || parsed.inReplyTo || parsed.messageId;
  return root ? crypto.createHash('sha256').update(String(root).trim()).digest('hex').slice(0, 24) : '';
}

function headerObject(parsed) {
  const out = {};
  for (const line of parsed.headerLines || []) {
    const at = line.line.indexOf(':');
    const name = at > 0 ? line.line.slice(0, at) : line.key;
    const value = at > 0 ? line.line.slice(at + 1).trim() : '';
    out[name] = out[name] === undefined ? value : `${out[name]}, ${value}`;
  }
  return out;
}

// The index entry of a cached message.
function entryOf(m) {
  return {
    id: m.id,
    folder: m.folder,
    box: m._box,
    uid: m._uid,
    receivedAt: m.receivedAt,
    isRead: m.isRead,
    isFlagged: m.isFlagged,
    subject: m.subject || '',
    senderEmail: m.senderEmail || '',
    preview: String(m.bodyPlain || '').replace(/\s+/g, ' ').trim().slice(0, PREVIEW),
    parts: (m.attachments || []).map((a) => a.id),
  };
}
const newestFirst = (a, b) => (a.receivedAt < b.receivedAt ? 1 : a.receivedAt > b.receivedAt ? -1 : 0);
const placeKey = (box, uid) => `${box}\u0000${uid}`;

function createMailService({ store, clock = () => Date.now(), log = (l) => console.error(l), accessToken = async () => null }) {
  const events = new EventEmitter();
  const syncing = new Map(); // identity id -> { run, next }: the running sync and the one asked for since

  const readIdentities = async () => {
    const v = await store.read(IDENTITIES, []);
    return Array.isArray(v) ? v : [];
  };
  // ------------------------------------------------------------------ the cache's index

  const indexes = new Map(); // identity id -> { stamp, entries, text } while the record is unchanged
  const indexChains = new Map(); // identity id -> tail of the index operations

  function onIndex(identityId, op) {
    const prev = indexChains.get(identityId) || Promise.resolve();
    const next = prev.then(op, op);
    const tail = next.catch(() => undefined);
    indexChains.set(identityId, tail);
    tail.then(() => { if (indexChains.get(identityId) === tail) indexChains.delete(identityId); });
    return next;
  }

  const remember = (identityId, entries, stamp) => {
    const mem = { stamp, entries, text: entries.map((e) => `${e.subject}\u0000${e.senderEmail}\u0000${e.preview}`.toLowerCase()) };
    indexes.set(identityId, mem);
    return mem;
  };

  // The former single record becomes one record per message and the index; then it goes.
  async function migrate(identityId) {
    const old = await store.read(cacheName(identityId), null);
    if (!old || !Array.isArray(old.messages)) return null;
    for (let at = 0; at < old.messages.length; at += 64) {
      await Promise.all(old.messages.slice(at, at + 64).map((m) => store.write(msgName(m.id), m)));
    }
    const entries = old.messages.map(entryOf).sort(newestFirst);
    await store.write(indexName(identityId), { version: 2, messages: entries });
    await store.remove(cacheName(identityId));
    log(`[mail] the cache of one account was split into ${entries.length} message records`);
    return entries;
  }

  async function currentIndex(identityId) {
    const stamp = await store.stamp(indexName(identityId));
    const mem = indexes.get(identityId);
    if (mem && mem.stamp === stamp) return mem;
    let entries = null;
    if (stamp) {
      const rec = await store.read(indexName(identityId), null);
      entries = rec && Array.isArray(rec.messages) ? rec.messages : [];
    } else {
      entries = await migrate(identityId);
      if (!entries) return remember(identityId, [], null);
    }
    return remember(identityId, entries, await store.stamp(indexName(identityId)));
  }

  /** The identity's index (entries newest first). */
  const readIndex = (identityId) => onIndex(identityId, () => currentIndex(identityId));

  /** Changes the index as one step: `change(entries)` returns the new list, or undefined for no change. */
  const editIndex = (identityId, change) => onIndex(identityId, async () => {
    const cur = await currentIndex(identityId);
    const next = await change(cur.entries.slice());
    if (next === undefined) return cur;
    await store.write(indexName(identityId), { version: 2, messages: next });
    return remember(identityId, next, await store.stamp(indexName(identityId)));
  });

  const readMsg = (id) => (ID.test(id) ? store.read(msgName(id), null) : Promise.resolve(null));
  const tokenFor = (identity) => (identity.protocol === 'GMAIL_OAUTH' ? accessToken('mail') : Promise.resolve(null));

  async function identity(id) {
    const found = (await readIdentities()).find((i) => i.id === id);
    if (!found) throw notFound('mail identity', id);
    return found;
  }

  async function withImap(ident, work) {
    const client = await openImap(ident, await tokenFor(ident));
    try {
      return await work(client);
    } catch (err) {
      if (err instanceof HttpError) throw err;
      throw new HttpError(502, `The mail server refused: ${err.responseText || err.message}`, 'MAIL_SERVER');
    } finally {
      await client.logout().catch(() => client.close());
    }
  }

  // ------------------------------------------------------------------ identities

  async function addIdentity(fields) {
    const all = await readIdentities();
    if (all.some((i) => i.emailAddress.toLowerCase() === fields.emailAddress.toLowerCase())) {
      throw new HttpError(409, `${fields.emailAddress} is already connected.`);
    }
    const ident = { id: crypto.randomUUID(), signature: '', createdAt: new Date(clock()).toISOString(), ...fields };
    await verifyIdentity(ident, await tokenFor(ident));
    await store.update(IDENTITIES, (list) => [...(Array.isArray(list) ? list : []), ident], []);
    syncSoon(ident.id);
    return publicIdentity(ident);
  }

  async function removeIdentity(id) {
    await store.update(IDENTITIES, (list) => {
      const rest = (Array.isArray(list) ? list : []).filter((i) => i.id !== id);
      if (rest.length === (list || []).length) throw notFound('mail identity', id);
      return rest;
    }, []);
    const { entries } = await readIndex(id);
    for (const e of entries) {
      for (const p of e.parts || []) await store.remove(partName(p));
      await store.remove(msgName(e.id));
    }
    await onIndex(id, async () => {
      await store.remove(indexName(id));
      indexes.delete(id);
    });
    await store.remove(cacheName(id));
  }

  // ------------------------------------------------------------------ fetching

  async function parseMessage(identityId, folder, boxPath, item) {
    const parsed = await simpleParser(item.source, { skipImageLinks: true, skipTextToHtml: true });
    const id = crypto.randomUUID();
    const attachments = [];
    for (const a of parsed.attachments || []) {
      if (a.related && a.contentDisposition !== 'attachment') continue;
      const aid = crypto.randomUUID();
      await store.write(partName(aid), { data: a.content.toString('base64') });
      attachments.push({ id: aid, filename: (a.filename || 'attachment').split(/[\\/]/).pop(), mimeType: a.contentType || 'application/octet-stream', size: a.size ?? a.content.length });
    }
    const from = addressList(parsed.from)[0] || '';
    const headers = headerObject(parsed);
    const unsubscribe = Object.entries(headers).find(([k]) => k.toLowerCase() === 'list-unsubscribe');
    const refs = Array.isArray(parsed.references) ? parsed.references : parsed.references ? [parsed.references] : [];
    return {
      id,
      identityId,
      threadId: threadKey(parsed),
      folder,
      senderEmail: from,
      subject: parsed.subject || '',
      bodyPlain: parsed.text || '',
      bodyHtml: typeof parsed.html === 'string' ? parsed.html : '',
      receivedAt: (parsed.date || item.internalDate || new Date(clock())).toISOString(),
      isRead: item.flags.has('\\Seen'),
      isFlagged: item.flags.has('\\Flagged'),
      senderType: 'UNKNOWN',
      category: 'CAT_OTHER',
      labels: [],
      toRecipients: JSON.stringify(addressList(parsed.to)),
      cc: JSON.stringify(addressList(parsed.cc)),
      rawHeaders: JSON.stringify(headers),
      listUnsubscribe: unsubscribe ? unsubscribe[1] : null,
      attachments,
      _box: boxPath,
      _uid: item.uid,
      _messageId: parsed.messageId || '',
      _references: refs,
    };
  }

  // Brings one identity's cache up to date with its server; resolves with the new INBOX messages. The
  // server is read first; the index is then changed in one step from its state at that moment: messages
  // gone from the server leave, new ones join, and the server's flags replace only flags nobody changed
  // here meanwhile; what the triage, drafts and the user changed meanwhile stays.
  async function syncIdentity(ident) {
    const fresh = [];
    const before = await readIndex(ident.id);
    const first = before.stamp === null; // the first fetch is the starting point, not new mail
    const snap = new Map(before.entries.map((e) => [e.id, e]));
    const known = new Set(before.entries.map((e) => placeKey(e.box, e.uid)));
    const server = new Map(); // box path -> { folder, flags: uid -> flags }
    const added = [];
    await withImap(ident, async (client) => {
      const boxes = await client.list();
      const shown = boxes.map((b) => ({ box: b, folder: pageName(b) })).filter((x) => x.folder);
      for (const { box, folder } of shown) {
        const lock = await client.getMailboxLock(box.path);
        try {
          const onServer = new Map();
          if (client.mailbox.exists > 0) {
            for await (const it of client.fetch('1:*', { uid: true, flags: true })) onServer.set(it.uid, it.flags);
          }
          server.set(box.path, { folder, flags: onServer });
          const missing = [...onServer.keys()].filter((uid) => !known.has(placeKey(box.path, uid)));
          if (missing.length > 0) {
            for await (const it of client.fetch(missing.join(','), { uid: true, flags: true, internalDate: true, size: true, source: { maxLength: MAX_SOURCE } }, { uid: true })) {
              const msg = await parseMessage(ident.id, folder, box.path, it);
              await store.write(msgName(msg.id), msg);
              added.push(msg);
            }
          }
        } finally {
          lock.release();
        }
      }
    });
    const dropped = [];
    const changed = [];
    const doubles = [];
    await editIndex(ident.id, (entries) => {
      const out = [];
      const have = new Set();
      for (const e of entries) {
        const box = server.get(e.box);
        const was = snap.get(e.id);
        const flags = box && box.flags.get(e.uid);
        if (!flags) {
          // Gone from the server, unless it got its place here after the server was read.
          if (!box || (was && was.box === e.box && was.uid === e.uid)) {
            dropped.push(e);
            continue;
          }
          out.push(e);
          have.add(placeKey(e.box, e.uid));
          continue;
        }
        const untouched = was && was.isRead === e.isRead && was.isFlagged === e.isFlagged;
        const isRead = flags.has('\\Seen');
        const isFlagged = flags.has('\\Flagged');
        let next = e;
        if (e.folder !== box.folder || (untouched && (e.isRead !== isRead || e.isFlagged !== isFlagged))) {
          next = { ...e, folder: box.folder, ...(untouched ? { isRead, isFlagged } : {}) };
          changed.push({ next, was });
        }
        out.push(next);
        have.add(placeKey(e.box, e.uid));
      }
      for (const m of added) {
        const key = placeKey(m._box, m._uid);
        if (have.has(key)) {
          doubles.push(entryOf(m));
          continue;
        }
        have.add(key);
        out.push(entryOf(m));
        if (m.folder === 'INBOX' && !m.isRead && !first) fresh.push(m);
      }
      return out.sort(newestFirst);
    });
    for (const { next, was } of changed) {
      await store.edit(msgName(next.id), (m) => {
        if (!m) return undefined;
        const flagsKept = m.isRead !== was.isRead || m.isFlagged !== was.isFlagged;
        return { ...m, folder: next.folder, ...(flagsKept ? {} : { isRead: next.isRead, isFlagged: next.isFlagged }) };
      });
    }
    // Messages of mailboxes that are gone (or no longer shown) leave the cache with their parts.
    for (const e of [...dropped, ...doubles]) {
      for (const p of e.parts || []) await store.remove(partName(p));
      await store.remove(msgName(e.id));
    }
    return fresh;
  }

  // Resolves with the new INBOX messages of a fetch that began after the call: while one runs (it may
  // have read the server before the mail the caller waits for arrived), one more follows it, shared by
  // every call made meanwhile.
  function syncOne(identityId) {
    const entry = syncing.get(identityId);
    if (!entry) return startSync(identityId);
    if (!entry.next) {
      let resolve;
      const promise = new Promise((r) => { resolve = r; });
      entry.next = { promise, resolve };
    }
    return entry.next.promise;
  }

  function startSync(identityId) {
    const entry = { run: null, next: null };
    syncing.set(identityId, entry);
    entry.run = (async () => {
      const ident = await identity(identityId);
      const fresh = await syncIdentity(ident);
      for (const m of fresh) events.emit('new_message', { identityId, message: m });
      return fresh;
    })().finally(() => {
      if (entry.next) entry.next.resolve(startSync(identityId));
      else syncing.delete(identityId);
    });
    return entry.run;
  }

  function syncSoon(identityId) {
    syncOne(identityId).catch((err) => log(`[mail] fetching mail failed: ${err.message}`));
  }

  /** Fetches every identity's new mail; the first failure is thrown after all have been tried. */
  async function syncAll() {
    let first = null;
    for (const i of await readIdentities()) {
      try {
        await syncOne(i.id);
      } catch (err) {
        first = first || err;
      }
    }
    if (first) throw first;
  }

  // IDLE on each identity's INBOX; a change triggers a fetch. Reconnects after a minute when dropped.
  function startWatching() {
    let stopped = false;
    const clients = new Map();
    const timers = new Set();
    const later = (fn, ms) => {
      const t = setTimeout(() => { timers.delete(t); fn(); }, ms);
      t.unref?.();
      timers.add(t);
    };
    async function watch(ident) {
      if (stopped || clients.has(ident.id)) return;
      let client;
      try {
        client = await openImap(ident, await tokenFor(ident));
        clients.set(ident.id, client);
        client.on('exists', () => syncSoon(ident.id));
        client.on('close', () => {
          clients.delete(ident.id);
          if (!stopped) later(() => watchAll(), 60_000);
        });
        await client.mailboxOpen('INBOX');
        client.idle().catch(() => undefined);
      } catch (err) {
        clients.delete(ident.id);
        client?.close();
        log(`[mail] watching ${ident.emailAddress} for new mail failed: ${err.message}`);
        if (!stopped) later(() => watch(ident), 60_000);
      }
    }
    async function watchAll() {
      if (stopped) return;
      for (const i of await readIdentities().catch(() => [])) watch(i);
    }
    const poll = setInterval(() => syncAll().catch((err) => log(`[mail] fetching mail failed: ${err.message}`)), POLL_MS);
    poll.unref?.();
    const onAdded = () => watchAll();
    events.on('identities_changed', onAdded);
    later(() => { watchAll(); syncAll().catch(() => undefined); }, 0);
    return () => {
      stopped = true;
      clearInterval(poll);
      events.off('identities_changed', onAdded);
      for (const t of timers) clearTimeout(t);
      for (const c of clients.values()) c.close();
      clients.clear();
    };
  }

  // ------------------------------------------------------------------ reading

  async function identitiesFor(identityId) {
    const all = await readIdentities();
    return identityId ? all.filter((i) => i.id === identityId) : all;
  }

  async function messagesOf(entries) {
    const out = [];
    for (const e of entries) {
      const m = await readMsg(e.id);
      if (m) out.push(m);
    }
    return out;
  }

  /**
   * One page of a folder's messages, newest first, with the folder's total. `identityId` keeps one
   * account's; `offset` and `limit` choose the page (all when no limit).
   */
  async function listPage(folder, { identityId = null, offset = 0, limit = Infinity } = {}) {
    const hits = [];
    for (const i of await identitiesFor(identityId)) {
      for (const e of (await readIndex(i.id)).entries) if (e.folder === folder) hits.push(e);
    }
    hits.sort(newestFirst);
    const page = await messagesOf(hits.slice(offset, offset + limit));
    return { total: hits.length, messages: page };
  }

  async function list(folder, opts = {}) {
    return (await listPage(folder, opts)).messages.map(shownMessage);
  }

  /** The newest messages (at most `limit`) whose subject, sender or start of text holds `q`. */
  async function search(q, { limit = SEARCH_LIMIT } = {}) {
    const needle = q.trim().toLowerCase();
    if (!needle) return [];
    const hits = [];
    for (const i of await readIdentities()) {
      const idx = await readIndex(i.id);
      idx.entries.forEach((e, at) => {
        if (idx.text[at].includes(needle)) hits.push(e);
      });
    }
    hits.sort(newestFirst);
    return (await messagesOf(hits.slice(0, limit))).map(shownMessage);
  }

  /** The cached message with its identity, or a 404. */
  async function message(id) {
    if (!ID.test(id)) throw notFound('message', id);
    const all = await readIdentities();
    for (const i of all) await readIndex(i.id); // a former single record is split before the look-up
    const m = await readMsg(id);
    const ident = m && all.find((i) => i.id === m.identityId);
    if (!ident) throw notFound('message', id);
    return { ident, msg: m };
  }

  /**
   * Changes one cached message as one step: `change(message)` returns the new message, or null to drop
   * it. Its index entry follows (written only when what the index keeps changed).
   */
  async function changeCached(identityId, id, change) {
    let gone = false;
    const next = await store.edit(msgName(id), (m) => {
      if (!m) return undefined;
      const n = change(m);
      if (n === null) gone = true;
      return n;
    });
    if (!next && !gone) return;
    await editIndex(identityId, (entries) => {
      const at = entries.findIndex((e) => e.id === id);
      if (at < 0) return undefined;
      if (gone) {
        entries.splice(at, 1);
        return entries;
      }
      const entry = entryOf(next);
      if (JSON.stringify(entry) === JSON.stringify(entries[at])) return undefined;
      entries[at] = entry;
      return entries;
    });
  }

  async function attachments(id) {
    const { msg } = await message(id);
    return (msg.attachments || []).map((a) => ({ id: a.id, filename: a.filename, mimeType: a.mimeType, size: a.size }));
  }

  async function attachment(id) {
    if (!ID.test(id)) throw notFound('attachment', id);
    for (const i of await readIdentities()) {
      const entry = (await readIndex(i.id)).entries.find((e) => (e.parts || []).includes(id));
      const m = entry && (await readMsg(entry.id));
      const a = m && (m.attachments || []).find((x) => x.id === id);
      if (!a) continue;
      const part = await store.read(partName(id), null);
      if (!part) break;
      return { ...a, body: Buffer.from(part.data, 'base64') };
    }
    throw notFound('attachment', id);
  }

  // ------------------------------------------------------------------ actions

  async function setFlag(id, flag, on) {
    const { ident, msg } = await message(id);
    await withImap(ident, async (client) => {
      const lock = await client.getMailboxLock(msg._box);
      try {
        if (on) await client.messageFlagsAdd(String(msg._uid), [flag], { uid: true });
        else await client.messageFlagsRemove(String(msg._uid), [flag], { uid: true });
      } finally {
        lock.release();
      }
    });
    const key = flag === '\\Seen' ? 'isRead' : 'isFlagged';
    await changeCached(ident.id, id, (m) => ({ ...m, [key]: on }));
  }

  // Moves a message to the server mailbox `target(boxes)` (null: drop it from the cache, e.g. junk).
  async function moveTo(id, pickTarget) {
    const { ident, msg } = await message(id);
    let moved = null;
    await withImap(ident, async (client) => {
      const boxes = await client.list();
      const target = pickTarget(boxes);
      if (!target.path) throw new HttpError(409, target.missing);
      if (!boxes.some((b) => b.path === target.path)) {
        if (!target.create) throw new HttpError(404, `The folder ${target.folder} does not exist on the mail server.`);
        await client.mailboxCreate(target.path);
      }
      const lock = await client.getMailboxLock(msg._box);
      try {
        const result = await client.messageMove(String(msg._uid), target.path, { uid: true });
        if (!result) throw new HttpError(502, 'The mail server did not move the message.');
        const uid = result.uidMap?.get(msg._uid);
        moved = { box: target.path, folder: target.folder, uid };
      } finally {
        lock.release();
      }
    });
    if (moved.folder && moved.uid) {
      await changeCached(ident.id, id, (m) => ({ ...m, folder: moved.folder, _box: moved.box, _uid: moved.uid }));
    } else {
      await changeCached(ident.id, id, () => null);
      for (const a of msg.attachments || []) await store.remove(partName(a.id));
      if (moved.folder) syncSoon(ident.id);
    }
  }

  const move = (id, folder) => moveTo(id, (boxes) => ({ path: serverPath(folder, boxes), folder, create: false }));
  const archive = (id) => moveTo(id, (boxes) => ({ path: serverPath('INBOX.Archive', boxes), folder: 'INBOX.Archive', create: true }));
  const spam = (id) => moveTo(id, (boxes) => ({ path: boxes.find((b) => b.specialUse === '\\Junk')?.path, folder: null, missing: 'The mail server has no junk folder.' }));

  // Deleting moves the message to the server's Trash (the mailbox marked \Trash), where the server's own
  // upkeep empties it; only a message already there, or on a server without one, is expunged. Resolves with
  // { trashed }.
  async function remove(id) {
    const { ident, msg } = await message(id);
    let trashed = false;
    let moved = null;
    await withImap(ident, async (client) => {
      const trash = (await client.list()).find((b) => b.specialUse === '\\Trash');
      const lock = await client.getMailboxLock(msg._box);
      try {
        if (trash && trash.path !== msg._box) {
          const result = await client.messageMove(String(msg._uid), trash.path, { uid: true });
          if (!result) throw new HttpError(502, 'The mail server did not move the message to the Trash.');
          trashed = true;
          moved = { box: trash.path, uid: result.uidMap?.get(msg._uid) };
        } else {
          const ok = await client.messageDelete(String(msg._uid), { uid: true });
          if (!ok) throw new HttpError(502, 'The mail server did not delete the message.');
        }
      } finally {
        lock.release();
      }
    });
    // A trashed message stays readable in the page's Trash folder, where it can be moved back from.
    if (moved?.uid) {
      await changeCached(ident.id, id, (m) => ({ ...m, folder: 'INBOX.Trash', _box: moved.box, _uid: moved.uid }));
      return { trashed };
    }
    await changeCached(ident.id, id, () => null);
    for (const a of msg.attachments || []) await store.remove(partName(a.id));
    if (trashed) syncSoon(ident.id);
    return { trashed };
  }

  async function createFolder(identityId, folder) {
    const ident = await identity(identityId);
    await withImap(ident, async (client) => {
      const boxes = await client.list();
      const p = serverPath(folder, boxes);
      if (boxes.some((b) => b.path === p)) throw new HttpError(409, `The folder ${folder} already exists.`);
      await client.mailboxCreate(p);
    });
  }

  // ------------------------------------------------------------------ sending

  async function saveUpload({ filename, mimeType, data }) {
    const id = crypto.randomUUID();
    await store.write(uploadName(id), { filename, mimeType, data: data.toString('base64') });
    return id;
  }

  async function uploads(ids) {
    const out = [];
    for (const id of ids) {
      const u = ID.test(id) ? await store.read(uploadName(id), null) : null;
      if (!u) throw bad(`attachmentIds names an upload that does not exist (${JSON.stringify(id)}).`);
      out.push({ filename: u.filename, contentType: u.mimeType, content: Buffer.from(u.data, 'base64') });
    }
    return out;
  }

  /**
   * Sends a message from `ident` and keeps a copy in its Sent mailbox. `mail`: from nodemailer's message
   * fields (to, cc, bcc, subject, text, html, attachments, inReplyTo, references). Rejects with the SMTP
   * failure; resolves once the server accepted the message.
   */
  async function sendFrom(ident, mail) {
    const token = await tokenFor(ident);
    const raw = await new MailComposer({ ...mail, from: ident.emailAddress }).compile().build();
    const recipients = [mail.to, mail.cc, mail.bcc].flat().filter(Boolean);
    const transport = smtpTransport(ident, token);
    try {
      await transport.sendMail({ envelope: { from: ident.emailAddress, to: recipients }, raw });
    } catch (err) {
      throw smtpError(err, ident);
    } finally {
      transport.close();
    }
    // The copy in Sent: the message has gone out; a failure here is logged, not answered.
    try {
      await withImap(ident, async (client) => {
        const boxes = await client.list();
        const sent = serverPath('INBOX.Sent', boxes);
        if (!boxes.some((b) => b.path === sent)) await client.mailboxCreate(sent);
        await client.append(sent, raw, ['\\Seen']);
      });
      syncSoon(ident.id);
    } catch (err) {
      log(`[mail] the sent copy could not be stored: ${err.message}`);
    }
  }

  async function dropUploads(ids) {
    for (const id of ids) if (ID.test(id)) await store.remove(uploadName(id));
  }

  return {
    events,
    readIdentities,
    identity,
    publicIdentity,
    addIdentity,
    removeIdentity,
    syncAll,
    syncOne,
    startWatching,
    list,
    listPage,
    search,
    message,
    changeCached,
    attachments,
    attachment,
    setFlag,
    move,
    archive,
    spam,
    remove,
    createFolder,
    saveUpload,
    uploads,
    dropUploads,
    sendFrom,
    shownMessage,
    isPageName,
    imapError,
  };
}

module.exports = { createMailService, publicIdentity, shownMessage, threadKey };
