'use strict';
// Mail: identities (IMAP/SMTP accounts, or Gmail through the Google sign-in), discovery of server settings,
// the cached mail and its actions, sending with attachments, sorting rules, the model's drafts and triage
// recommendations, and the event stream that announces new mail.
const crypto = require('node:crypto');
const { readBody, sendJson, sendFile, openEventStream } = require('../http');
const { HttpError, readJsonObject } = require('../answers');
const { createMailService } = require('../mail/service');
const { discover } = require('../mail/discover');
const { FIELDS, OPERATORS, ruleMatches, createRegexRunner } = require('../mail/rules');
const { draftMessages, classifyMessages, parseClassification } = require('../mail/ai');
const { askModel } = require('../llm');
const { contactByEmail, addContact } = require('./contacts');

const RULES = 'mail-rules';
const SETTINGS = 'mail-settings';
const RECOMMENDATIONS = 'mail-recommendations';
const PROFILE = 'profile';
const MAX_UPLOAD = 25 * 1024 * 1024;
const MAX_SUBJECT = 998;
const EMAIL = /^[^\s@<>()[\]",;:\\]+@[^\s@<>()[\]",;:\\]+\.[^\s@<>()[\]",;:\\]+$/;
const HOST = /^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$/;
const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const BULK = ['markRead', 'markUnread', 'archive', 'delete', 'flag'];

const bad = (m) => new HttpError(400, m);
const hasBreak = (t) => /[\r\n]/.test(t);

function port(v, field) {
  const n = typeof v === 'string' && /^[0-9]{1,5}$/.test(v.trim()) ? Number(v) : v;
  if (!Number.isInteger(n) || n < 1 || n > 65535) throw bad(`${field} must be a port number (1 to 65535).`);
  return n;
}

function host(v, field) {
  const t = typeof v === 'string' ? v.trim() : '';
  if (!HOST.test(t)) throw bad(`${field} must be a host name.`);
  return t;
}

/** A list of addresses from "a@x, b@y" (or an array); each checked; a text holding CR or LF is refused. */
function addresses(v, field) {
  if (v === undefined || v === null || v === '') return [];
  const parts = Array.isArray(v) ? v : typeof v === 'string' ? v.split(/[,;]/) : null;
  if (!parts) throw bad(`${field} must be a text of addresses.`);
  const out = [];
  for (const p of parts) {
    if (typeof p !== 'string' || hasBreak(p)) throw bad(`${field} must not hold line breaks.`);
    const t = p.trim();
    if (!t) continue;
    if (t.length > 254 || !EMAIL.test(t)) throw bad(`${field}: ${JSON.stringify(t.slice(0, 80))} is not an e-mail address.`);
    out.push(t);
  }
  if (out.length > 100) throw bad(`${field} may name at most 100 addresses.`);
  return out;
}

function mailRoutes(ctx) {
  const { store } = ctx;
  const mail = createMailService({
    store,
    clock: ctx.clock,
    accessToken: async (purpose) => (await ctx.google.accessToken(purpose)).accessToken,
  });
  ctx.mail = mail;
  const streams = new Set();
  const runner = createRegexRunner();
  const nowIso = () => new Date(ctx.clock()).toISOString();

  function emit(event) {
    const line = `data: ${JSON.stringify(event)}\n\n`;
    for (const res of streams) res.write(line);
  }
  ctx.closers?.push(() => {
    for (const res of streams) res.end();
    streams.clear();
    runner.close();
  });

  const readSettings = async () => ({ autoDrafts: true, ...((await store.read(SETTINGS, null)) || {}) });
  const readRules = async () => {
    const v = await store.read(RULES, []);
    return Array.isArray(v) ? v : [];
  };

  // ------------------------------------------------------------------ new mail: announce, classify, draft

  async function triage(identityId, msg) {
    let c;
    try {
      c = parseClassification(await askModel(ctx, classifyMessages(msg), { temperature: 0 }));
    } catch {
      return; // no model: the message stays UNKNOWN
    }
    await mail.changeCached(identityId, msg.id, (m) => ({ ...m, senderType: c.senderType, category: c.category, labels: c.labels }));
    if ((c.senderType === 'CUSTOMER' || c.senderType === 'SUPPLIER') && msg.senderEmail && !(await contactByEmail(store, msg.senderEmail))) {
      const already = (await store.read(RECOMMENDATIONS, [])).some((r) => r.senderEmail.toLowerCase() === msg.senderEmail.toLowerCase());
      if (already) return;
      const folder = c.folder || (c.senderType === 'CUSTOMER' ? 'Customers' : 'Suppliers');
      const rec = {
        id: crypto.randomUUID(),
        identityId,
        messageId: msg.id,
        threadId: msg.threadId,
        senderType: c.senderType,
        createdAt: nowIso(),
        subject: msg.subject,
        senderEmail: msg.senderEmail,
        clarifyingQuestion: c.question || `Is ${msg.senderEmail} a ${c.senderType.toLowerCase()}?`,
        recommendation: JSON.stringify({ action: 'ROUTE_AND_REGISTER', folder: `INBOX.${folder}`, contact: { role: c.role || c.senderType.toLowerCase() } }),
      };
      await store.update(RECOMMENDATIONS, (list) => [...(Array.isArray(list) ? list : []), rec], []);
    }
  }

  async function draftFor(msg) {
    const profile = await store.read(PROFILE, null);
    return (await askModel(ctx, draftMessages(msg, profile))).trim();
  }

  // New mail is sorted one message at a time, so a burst of mail never floods the model.
  let sorting = Promise.resolve();
  mail.events.on('new_message', ({ identityId, message }) => {
    emit({ type: 'new_message', senderEmail: message.senderEmail, subject: message.subject });
    sorting = sorting.then(async () => {
      await triage(identityId, message);
      if ((await readSettings()).autoDrafts) {
        const draft = await draftFor(message).catch(() => null);
        if (draft) await mail.changeCached(identityId, message.id, (m) => ({ ...m, aiDraft: draft }));
      }
    }).catch((err) => console.error(`[mail] sorting new mail failed: ${err.message}`));
  });
  ctx.tasks?.push(() => mail.startWatching());

  // ------------------------------------------------------------------ helpers of the routes

  async function identityFields(b) {
    const emailAddress = typeof b.emailAddress === 'string' ? b.emailAddress.trim() : '';
    if (!EMAIL.test(emailAddress) || emailAddress.length > 254) throw bad('emailAddress must be an e-mail address.');
    if (typeof b.imapPassword !== 'string' || b.imapPassword === '' || hasBreak(b.imapPassword)) throw bad('imapPassword is required.');
    const imapUser = typeof b.imapUser === 'string' && b.imapUser.trim() ? b.imapUser.trim() : emailAddress;
    if (hasBreak(imapUser) || imapUser.length > 254) throw bad('imapUser must be one line.');
    return {
      emailAddress,
      protocol: 'IMAP',
      imapHost: host(b.imapHost, 'imapHost'),
      imapPort: port(b.imapPort, 'imapPort'),
      imapUser,
      imapPassword: b.imapPassword,
      smtpHost: host(b.smtpHost, 'smtpHost'),
      smtpPort: port(b.smtpPort, 'smtpPort'),
    };
  }

  const folderParam = (v, field) => {
    if (!mail.isPageName(v)) throw bad(`${field} must be "INBOX" or a folder name beginning with "INBOX.".`);
    return v;
  };

  const bulkActions = {
    markRead: (id) => mail.setFlag(id, '\\Seen', true),
    markUnread: (id) => mail.setFlag(id, '\\Seen', false),
    flag: (id) => mail.setFlag(id, '\\Flagged', true),
    archive: (id) => mail.archive(id),
    delete: (id) => mail.remove(id),
  };

  async function composeFor(b) {
    const text = (v, f, max) => {
      if (v === undefined || v === null) return '';
      if (typeof v !== 'string') throw bad(`${f} must be a text.`);
      if (v.length > max) throw bad(`${f} must be at most ${max} characters.`);
      return v;
    };
    let ident;
    let original = null;
    if (b.messageId !== undefined) {
      if (typeof b.messageId !== 'string') throw bad('messageId must be a message id.');
      original = await mail.message(b.messageId);
      ident = original.ident;
    } else if (b.identityId !== undefined) {
      ident = await mail.identity(String(b.identityId));
    } else {
      ident = (await mail.readIdentities())[0];
    }
    if (!ident) throw new HttpError(409, 'No mail account is connected. Add one in Settings → Mail.');
    const quick = original && b.to === undefined && b.subject === undefined; // the AI reply: body only
    let to = addresses(b.to, 'to');
    const cc = addresses(b.cc, 'cc');
    const bcc = addresses(b.bcc, 'bcc');
    let subject = text(b.subject, 'subject', MAX_SUBJECT).trim();
    if (hasBreak(subject)) throw bad('subject must not hold line breaks.');
    if (quick) {
      to = [original.msg.senderEmail].filter(Boolean);
      subject = /^re:/i.test(original.msg.subject) ? original.msg.subject : `Re: ${original.msg.subject}`;
      if (subject.length > MAX_SUBJECT || hasBreak(subject)) throw bad('subject must be one line of at most 998 characters.');
    }
    if (to.length + cc.length + bcc.length === 0) throw bad('to is required: name at least one recipient.');
    const body = text(b.body, 'body', 2_000_000);
    const bodyHtml = text(b.bodyHtml, 'bodyHtml', 4_000_000);
    const ids = b.attachmentIds === undefined ? [] : b.attachmentIds;
    if (!Array.isArray(ids) || ids.length > 20) throw bad('attachmentIds must be a list of at most 20 uploads.');
    const out = { to, cc, bcc, subject, text: body, attachments: await mail.uploads(ids) };
    if (bodyHtml) out.html = bodyHtml;
    if (original && !b.isForward && original.msg._messageId) {
      out.inReplyTo = original.msg._messageId;
      out.references = [...(original.msg._references || []), original.msg._messageId];
    }
    return { ident, message: out, uploadIds: ids };
  }

  async function applyRules(identityId) {
    const rules = (await readRules()).filter((r) => r.identityId === identityId);
    const inbox = await mail.list('INBOX', { identityId });
    let processed = 0;
    for (const msg of inbox) {
      for (const rule of rules) {
        const hit = await ruleMatches(rule, msg, runner);
        if (!hit) continue;
        if (rule.targetFolder !== 'INBOX') {
          await mail.move(msg.id, rule.targetFolder);
          processed += 1;
        }
        break;
      }
    }
    return processed;
  }

  // ------------------------------------------------------------------ routes

  return {
    'GET /api/mail/identities': async (req, res) => sendJson(res, 200, (await mail.readIdentities()).map(mail.publicIdentity)),

    'POST /api/mail/identities': async (req, res) => {
      const fields = await identityFields(await readJsonObject(req));
      const ident = await mail.addIdentity(fields);
      mail.events.emit('identities_changed');
      sendJson(res, 201, ident);
    },

    'POST /api/mail/identities/google': async (req, res) => {
      const status = (await ctx.google.status()).mail;
      if (!status?.connected || !status.accountEmail) throw new HttpError(409, 'Sign in to Gmail with Google first.');
      const [imapHost, imapPort] = hostPort(ctx.env.ZEMBRA_GMAIL_IMAP, 'imap.gmail.com:993');
      const [smtpHost, smtpPort] = hostPort(ctx.env.ZEMBRA_GMAIL_SMTP, 'smtp.gmail.com:465');
      const ident = await mail.addIdentity({ emailAddress: status.accountEmail, protocol: 'GMAIL_OAUTH', imapHost, imapPort, smtpHost, smtpPort });
      mail.events.emit('identities_changed');
      sendJson(res, 201, ident);
    },

    'DELETE /api/mail/identities/:id': async (req, res, url) => {
      await mail.removeIdentity(url.params.id);
      await store.update(RULES, (list) => (Array.isArray(list) ? list : []).filter((r) => r.identityId !== url.params.id), []);
      sendJson(res, 200, { success: true });
    },

    'GET /api/mail/discover': async (req, res, url) => {
      const found = discover(url.searchParams.get('email') || '');
      if (!found) throw bad('email must be an e-mail address.');
      sendJson(res, 200, found);
    },

    'GET /api/mail/settings': async (req, res) => sendJson(res, 200, await readSettings()),
    'PUT /api/mail/settings': async (req, res) => {
      const b = await readJsonObject(req);
      if (typeof b.autoDrafts !== 'boolean') throw bad('autoDrafts must be true or false.');
      sendJson(res, 200, await store.update(SETTINGS, (s) => ({ ...(s || {}), autoDrafts: b.autoDrafts }), null));
    },

    'GET /api/mail/inbox': async (req, res, url) => {
      const folder = folderParam(url.searchParams.get('folder') || 'INBOX', 'folder');
      const count = (name, fallback) => {
        const v = url.searchParams.get(name);
        if (v === null) return fallback;
        if (!/^\d{1,7}$/.test(v)) throw bad(`${name} must be a whole number.`);
        return Number(v);
      };
      const { total, messages } = await mail.listPage(folder, { offset: count('offset', 0), limit: count('limit', Infinity) });
      const body = JSON.stringify(messages.map(mail.shownMessage));
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(body), 'X-Total-Count': String(total) });
      res.end(body);
    },
    'GET /api/mail/search': async (req, res, url) => {
      const q = url.searchParams.get('q') || '';
      if (q.length > 500) throw bad('q must be at most 500 characters.');
      sendJson(res, 200, await mail.search(q));
    },
    'POST /api/mail/poll': async (req, res) => {
      await mail.syncAll();
      sendJson(res, 200, { success: true });
    },

    'GET /api/mail/sse': async (req, res) => {
      openEventStream(req, res, streams);
    },

    'GET /api/mail/messages/:id/attachments': async (req, res, url) => sendJson(res, 200, await mail.attachments(url.params.id)),
    'GET /api/mail/attachments/:id/download': async (req, res, url) => {
      const a = await mail.attachment(url.params.id);
      sendFile(res, { body: a.body, type: a.mimeType, name: a.filename });
    },
    'POST /api/mail/attachments/upload': async (req, res) => {
      let b;
      try {
        b = JSON.parse((await readBody(req, Math.ceil(MAX_UPLOAD / 3) * 4 + 64 * 1024)).toString('utf8'));
      } catch (err) {
        throw err.status === 413 ? new HttpError(413, 'base64: the file must be at most 25 MiB.') : bad('The body is not valid JSON.');
      }
      if (!b || typeof b !== 'object') throw bad('The body must be a JSON object.');
      const filename = typeof b.filename === 'string' ? b.filename.split(/[\\/]/).pop().replace(/[\x00-\x1f\x7f]/g, '').trim() : '';
      if (!filename || filename === '.' || filename === '..' || filename.length > 255) throw bad('filename must be a file name.');
      const mimeType = typeof b.mimeType === 'string' && /^[\w.+-]+\/[\w.+-]+$/.test(b.mimeType) ? b.mimeType : 'application/octet-stream';
      if (typeof b.base64 !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(b.base64)) throw bad('base64 must be the file in Base64.');
      const data = Buffer.from(b.base64, 'base64');
      if (data.length > MAX_UPLOAD) throw new HttpError(413, 'base64: the file must be at most 25 MiB.');
      const id = await mail.saveUpload({ filename, mimeType, data });
      sendJson(res, 201, { id, filename, mimeType, size: data.length });
    },

    'POST /api/mail/send': async (req, res) => {
      const { ident, message, uploadIds } = await composeFor(await readJsonObject(req));
      await mail.sendFrom(ident, message);
      await mail.dropUploads(uploadIds);
      sendJson(res, 200, { success: true });
    },

    'POST /api/mail/draft': async (req, res) => {
      const b = await readJsonObject(req);
      if (typeof b.messageId !== 'string') throw bad('messageId must be a message id.');
      const { msg } = await mail.message(b.messageId);
      sendJson(res, 200, { draft: msg.aiDraft || (await draftFor(msg)) });
    },

    'POST /api/mail/messages/bulk': async (req, res) => {
      const b = await readJsonObject(req);
      if (!BULK.includes(b.action)) throw bad(`action must be one of ${BULK.join(', ')}.`);
      if (!Array.isArray(b.ids) || b.ids.length === 0 || b.ids.length > 500 || !b.ids.every((x) => typeof x === 'string')) throw bad('ids must list 1 to 500 message ids.');
      for (const id of b.ids) await mail.message(id); // every id known before anything changes
      for (const id of b.ids) await bulkActions[b.action](id);
      sendJson(res, 200, { success: true, processed: b.ids.length });
    },
    'POST /api/mail/messages/:id/read': async (req, res, url) => {
      const b = await readJsonObject(req);
      if (typeof b.isRead !== 'boolean') throw bad('isRead must be true or false.');
      await mail.setFlag(url.params.id, '\\Seen', b.isRead);
      sendJson(res, 200, { success: true });
    },
    'POST /api/mail/messages/:id/flag': async (req, res, url) => {
      const b = await readJsonObject(req);
      if (typeof b.flagged !== 'boolean') throw bad('flagged must be true or false.');
      await mail.setFlag(url.params.id, '\\Flagged', b.flagged);
      sendJson(res, 200, { success: true });
    },
    'POST /api/mail/messages/:id/move': async (req, res, url) => {
      const b = await readJsonObject(req);
      await mail.move(url.params.id, folderParam(b.targetFolder, 'targetFolder'));
      sendJson(res, 200, { success: true });
    },
    'POST /api/mail/messages/:id/archive': async (req, res, url) => {
      await mail.archive(url.params.id);
      sendJson(res, 200, { success: true });
    },
    'POST /api/mail/messages/:id/spam': async (req, res, url) => {
      await mail.spam(url.params.id);
      sendJson(res, 200, { success: true });
    },
    'DELETE /api/mail/:id': async (req, res, url) => {
      const { trashed } = await mail.remove(url.params.id);
      sendJson(res, 200, { success: true, trashed });
    },

    'POST /api/mail/folders': async (req, res) => {
      const b = await readJsonObject(req);
      if (typeof b.identityId !== 'string') throw bad('identityId must be a mail identity id.');
      const folder = folderParam(b.folderPath, 'folderPath');
      if (folder === 'INBOX') throw bad('folderPath must name a folder inside INBOX.');
      await mail.createFolder(b.identityId, folder);
      sendJson(res, 201, { success: true, folderPath: folder });
    },

    'GET /api/mail/rules': async (req, res, url) => {
      const identityId = url.searchParams.get('identityId');
      sendJson(res, 200, (await readRules()).filter((r) => !identityId || r.identityId === identityId));
    },
    'POST /api/mail/rules': async (req, res) => {
      const b = await readJsonObject(req);
      if (typeof b.identityId !== 'string') throw bad('identityId must be a mail identity id.');
      await mail.identity(b.identityId);
      const name = typeof b.name === 'string' ? b.name.trim() : '';
      if (!name || name.length > 200) throw bad('name must be a text of 1 to 200 characters.');
      if (!FIELDS.includes(b.field)) throw bad(`field must be one of ${FIELDS.join(', ')}.`);
      if (!OPERATORS.includes(b.operator)) throw bad(`operator must be one of ${OPERATORS.join(', ')}.`);
      const value = typeof b.value === 'string' ? b.value.trim() : '';
      if (!value || value.length > 500) throw bad('value must be a text of 1 to 500 characters.');
      if (b.operator === 'MATCHES_REGEX') {
        try {
          new RegExp(value, 'i'); // eslint-disable-line no-new
        } catch (err) {
          throw bad(`value is not a valid pattern: ${err.message}`);
        }
      }
      const rule = { id: crypto.randomUUID(), identityId: b.identityId, name, field: b.field, operator: b.operator, value, targetFolder: folderParam(b.targetFolder, 'targetFolder'), createdAt: nowIso() };
      await store.update(RULES, (list) => [...(Array.isArray(list) ? list : []), rule], []);
      sendJson(res, 201, rule);
    },
    'DELETE /api/mail/rules/:id': async (req, res, url) => {
      await store.update(RULES, (list) => {
        const all = Array.isArray(list) ? list : [];
        if (!all.some((r) => r.id === url.params.id)) throw new HttpError(404, `No rule with the id ${JSON.stringify(url.params.id)}.`);
        return all.filter((r) => r.id !== url.params.id);
      }, []);
      sendJson(res, 200, { success: true });
    },
    'POST /api/mail/rules/apply': async (req, res) => {
      const b = await readJsonObject(req);
      if (typeof b.identityId !== 'string') throw bad('identityId must be a mail identity id.');
      await mail.identity(b.identityId);
      sendJson(res, 200, { success: true, processedCount: await applyRules(b.identityId) });
    },

    'GET /api/recommendations/pending': async (req, res) => {
      const list = await store.read(RECOMMENDATIONS, []);
      sendJson(res, 200, { success: true, data: (Array.isArray(list) ? list : []).map(({ identityId, messageId, threadId, ...r }) => r) });
    },
    'POST /api/recommendations/:id/accept': async (req, res, url) => {
      const rec = (await store.read(RECOMMENDATIONS, [])).find((r) => r.id === url.params.id);
      if (!rec) throw new HttpError(404, `No recommendation with the id ${JSON.stringify(url.params.id)}.`);
      let plan = {};
      try {
        plan = JSON.parse(rec.recommendation) || {};
      } catch {
        plan = {};
      }
      let moved = 0;
      if (typeof plan.folder === 'string' && mail.isPageName(plan.folder) && plan.folder !== 'INBOX') {
        const thread = (await mail.list('INBOX')).filter((m) => m.identityId === rec.identityId && (m.id === rec.messageId || (rec.threadId && m.threadId === rec.threadId)));
        if (thread.length > 0) {
          const ident = await mail.identity(rec.identityId);
          await mail.createFolder(ident.id, plan.folder).catch((err) => { if (err.status !== 409) throw err; });
          for (const m of thread) await mail.move(m.id, plan.folder);
          moved = thread.length;
        }
      }
      let contact = await contactByEmail(store, rec.senderEmail);
      const created = !contact;
      if (!contact) {
        const local = rec.senderEmail.split('@')[0] || '';
        const domain = (rec.senderEmail.split('@')[1] || '').split('.')[0] || '';
        const words = local.split(/[._-]+/).filter(Boolean).map((w) => w[0].toUpperCase() + w.slice(1));
        contact = await addContact(store, {
          firstName: (words[0] || '').slice(0, 200),
          lastName: words.slice(1).join(' ').slice(0, 200),
          email: rec.senderEmail,
          companyName: domain.toUpperCase().slice(0, 200),
          jobTitle: (plan.contact?.role || '').slice(0, 200),
          notes: `Registered from the mail triage (${rec.senderType.toLowerCase()}).`,
        }, 'email', nowIso());
      }
      await store.update(RECOMMENDATIONS, (list) => (Array.isArray(list) ? list : []).filter((r) => r.id !== rec.id), []);
      sendJson(res, 200, { success: true, data: { moved, contactCreated: created, contact } });
    },
    'POST /api/recommendations/:id/dismiss': async (req, res, url) => {
      await store.update(RECOMMENDATIONS, (list) => {
        const all = Array.isArray(list) ? list : [];
        if (!all.some((r) => r.id === url.params.id)) throw new HttpError(404, `No recommendation with the id ${JSON.stringify(url.params.id)}.`);
        return all.filter((r) => r.id !== url.params.id);
      }, []);
      sendJson(res, 200, { success: true });
    },
  };
}

/** "host:port" of a setting, or the default. */
function hostPort(value, fallback) {
  const text = (typeof value === 'string' && value.trim() ? value.trim() : fallback).replace(/^[a-z]+:\/\//i, '').replace(/\/+$/, '');
  const at = text.lastIndexOf(':');
  return [text.slice(0, at), Number(text.slice(at + 1))];
}

module.exports = { mailRoutes, addresses, hostPort, ID };
