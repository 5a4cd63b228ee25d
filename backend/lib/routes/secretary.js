'use strict';
// Secretary add-on: documents made from the shipped templates or written by the local model, kept with
// every version; remote signing through the signing relay, with the user's consent (off until given).
// The list of documents is one sealed record; each document's content and versions are a record of their
// own. Texts are kept as given; only template variables are escaped, as they go into HTML.
const crypto = require('node:crypto');
const { readJson, sendJson } = require('../http');
const { HttpError, readJsonObject: jsonBody } = require('../answers');
const { TEMPLATES, fillTemplate, findTemplate } = require('../secretary-templates');
const { askModel } = require('../llm');
const { callOutside, joinUrl } = require('../outside');

const RECORD = 'remote-sign-consent';
const INDEX = 'secretary-documents';
const MAX_NAME = 200;
const MAX_VALUE = 2000;
const MAX_DESCRIPTION = 4000;
const RELAY_TIMEOUT_MS = 15_000;
const SIGN_LINK_HOURS = 48;
const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const EMAIL = /^[^\s@<>(),;:"\\[\]]+@[^\s@<>(),;:"\\[\]]+\.[^\s@<>(),;:"\\[\]]+$/;
const DEFAULT_RELAY = 'https://api.zembra.app';

const docRecord = (id) => `secretary-doc-${id}`;
const bad = (message) => new HttpError(400, message);

function summary(d) {
  return { id: d.id, title: d.title, createdAt: d.createdAt, signerName: d.signerName ?? undefined, status: d.status };
}

function checkName(value, field) {
  if (typeof value !== 'string' || value.trim() === '') throw bad(`${field} must be a text that is not blank.`);
  if (value.length > MAX_NAME) throw bad(`${field} must be at most ${MAX_NAME} characters.`);
  return value;
}


function relayUnreachable() {
  return new HttpError(502, 'The signing relay could not be reached.', 'RELAY_UNREACHABLE');
}

// A time the relay gives (Unix seconds, milliseconds or a date text) as Unix seconds.
function unixSeconds(value, fallback) {
  if (typeof value === 'number' && Number.isFinite(value)) return Math.floor(value > 1e12 ? value / 1000 : value);
  if (typeof value === 'string') {
    const t = Date.parse(value);
    if (!Number.isNaN(t)) return Math.floor(t / 1000);
  }
  return fallback;
}

function secretaryRoutes(ctx) {
  const nowSeconds = () => Math.floor(ctx.clock() / 1000);
  const relayBase = () => ctx.settings?.signRelayUrl || DEFAULT_RELAY;
  const readIndex = async () => (await ctx.store.read(INDEX, { documents: [] })).documents;

  async function find(id) {
    const doc = ID.test(id) ? (await readIndex()).find((d) => d.id === id) : undefined;
    if (!doc) throw new HttpError(404, `No document with the id ${JSON.stringify(id)}.`);
    return doc;
  }

  // Changes the list entry of `id` (404 when there is none); resolves with the changed entry.
  async function changeEntry(id, change) {
    let changed;
    await ctx.store.update(INDEX, (index) => {
      const doc = ID.test(id) ? index.documents.find((d) => d.id === id) : undefined;
      if (!doc) throw new HttpError(404, `No document with the id ${JSON.stringify(id)}.`);
      change(doc);
      changed = doc;
      return index;
    }, { documents: [] });
    return changed;
  }

  // Appends the next version with `content` (refused for a signed document); resolves with its number.
  async function addVersion(id, content) {
    let number;
    await ctx.store.update(docRecord(id), (rec) => {
      if (rec.sent) throw pending();
      number = rec.versions.length === 0 ? 1 : rec.versions[rec.versions.length - 1].versionNumber + 1;
      rec.versions.push({ id: crypto.randomUUID(), versionNumber: number, createdAt: nowSeconds(), content });
      rec.content = content;
      return rec;
    }, { content: '', versions: [] });
    await changeEntry(id, (d) => {
      d.updatedAt = nowSeconds();
    });
    return number;
  }

  function refuseSigned(doc) {
    if (doc.status === 'signed') throw new HttpError(409, 'A signed document cannot be changed.');
  }

  // What the signer was sent is what the signed document holds: while a request is pending the document
  // cannot change (the request can be cancelled first).
  const pending = () => new HttpError(409, 'This document is waiting for a signature and cannot be changed. Cancel the signature request to edit it.', 'PENDING_SIGNATURE');
  function refuseChange(doc) {
    refuseSigned(doc);
    if (doc.status === 'pending_signature') throw pending();
  }
  const lastVersion = (rec) => (rec.versions.length === 0 ? 0 : rec.versions[rec.versions.length - 1].versionNumber);

  async function readVersion(doc, versionId) {
    const rec = await ctx.store.read(docRecord(doc.id), { content: '', versions: [] });
    const version = rec.versions.find((v) => v.id === versionId);
    if (!version) throw new HttpError(404, `No version with the id ${JSON.stringify(versionId)}.`);
    return version;
  }

  return {
    'GET /api/addons/secretary/remote-sign-consent': async (req, res) => {
      const rec = await ctx.store.read(RECORD, null);
      sendJson(res, 200, { enabled: rec?.enabled === true });
    },
    'PUT /api/addons/secretary/remote-sign-consent': async (req, res) => {
      const body = await readJson(req);
      if (typeof body?.enabled !== 'boolean') throw new HttpError(400, 'enabled must be true or false.');
      await ctx.store.write(RECORD, { enabled: body.enabled, changedAt: new Date(ctx.clock()).toISOString() });
      sendJson(res, 200, { enabled: body.enabled });
    },

    'GET /api/addons/secretary/templates': async (req, res) => {
      sendJson(res, 200, TEMPLATES.map(({ id, name, description, variables }) => ({ id, name, description, variables })));
    },

    'GET /api/addons/secretary/documents': async (req, res) => {
      const docs = (await readIndex()).slice().sort((a, b) => b.createdAt - a.createdAt);
      sendJson(res, 200, docs.map(summary));
    },

    'POST /api/addons/secretary/documents': async (req, res) => {
      const b = await jsonBody(req);
      const template = typeof b.templateType === 'string' ? findTemplate(b.templateType) : undefined;
      if (!template) throw bad('templateType must name one of the templates.');
      const title = checkName(b.title, 'title');
      const variables = b.variables ?? {};
      if (typeof variables !== 'object' || variables === null || Array.isArray(variables)) throw bad('variables must be an object.');
      for (const [name, value] of Object.entries(variables)) {
        if (!template.variables.includes(name)) throw bad(`variables.${name} is not a variable of this template.`);
        if (typeof value !== 'string' || value.length > MAX_VALUE) throw bad(`variables.${name} must be a text of at most ${MAX_VALUE} characters.`);
      }
      const at = nowSeconds();
      const doc = { id: crypto.randomUUID(), title, templateType: template.id, createdAt: at, updatedAt: at, status: 'draft' };
      const content = fillTemplate(template, variables);
      await ctx.store.write(docRecord(doc.id), {
        content,
        versions: [{ id: crypto.randomUUID(), versionNumber: 1, createdAt: at, content }],
      });
      await ctx.store.update(INDEX, (index) => ({ documents: [...index.documents, doc] }), { documents: [] });
      sendJson(res, 200, { id: doc.id });
    },

    'GET /api/addons/secretary/documents/:id': async (req, res, url) => {
      const doc = await find(url.params.id);
      const rec = await ctx.store.read(docRecord(doc.id), { content: '', versions: [] });
      sendJson(res, 200, {
        id: doc.id,
        title: doc.title,
        content: rec.content,
        status: doc.status,
        createdAt: doc.createdAt,
        signerName: doc.signerName ?? undefined,
        signedAt: doc.signedAt ?? undefined,
      });
    },

    'PUT /api/addons/secretary/documents/:id': async (req, res, url) => {
      const b = await jsonBody(req);
      if (b.content !== undefined && typeof b.content !== 'string') throw bad('content must be a text.');
      if (b.title !== undefined) checkName(b.title, 'title');
      if (b.content === undefined && b.title === undefined) throw bad('content or title is required.');
      const doc = await find(url.params.id);
      refuseChange(doc);
      if (b.title !== undefined) {
        await changeEntry(doc.id, (d) => {
          d.title = b.title;
        });
      }
      const versionNumber = b.content !== undefined ? await addVersion(doc.id, b.content) : undefined;
      sendJson(res, 200, { id: doc.id, versionNumber });
    },

    'DELETE /api/addons/secretary/documents/:id': async (req, res, url) => {
      let id;
      await ctx.store.update(INDEX, (index) => {
        const doc = ID.test(url.params.id) ? index.documents.find((d) => d.id === url.params.id) : undefined;
        if (!doc) throw new HttpError(404, `No document with the id ${JSON.stringify(url.params.id)}.`);
        id = doc.id;
        return { documents: index.documents.filter((d) => d !== doc) };
      }, { documents: [] });
      await ctx.store.remove(docRecord(id));
      sendJson(res, 200, { success: true });
    },

    'GET /api/addons/secretary/documents/:id/versions': async (req, res, url) => {
      const doc = await find(url.params.id);
      const rec = await ctx.store.read(docRecord(doc.id), { content: '', versions: [] });
      sendJson(res, 200, rec.versions.map(({ id, versionNumber, createdAt }) => ({ id, versionNumber, createdAt })));
    },

    'GET /api/addons/secretary/documents/:id/versions/:versionId': async (req, res, url) => {
      const doc = await find(url.params.id);
      const v = await readVersion(doc, url.params.versionId);
      sendJson(res, 200, { id: v.id, versionNumber: v.versionNumber, createdAt: v.createdAt, content: v.content });
    },

    'POST /api/addons/secretary/documents/:id/versions/:versionId/restore': async (req, res, url) => {
      const doc = await find(url.params.id);
      const v = await readVersion(doc, url.params.versionId);
      refuseChange(doc);
      const versionNumber = await addVersion(doc.id, v.content);
      sendJson(res, 200, { content: v.content, versionNumber });
    },

    'POST /api/addons/secretary/draft': async (req, res) => {
      const b = await jsonBody(req);
      if (typeof b.description !== 'string' || b.description.trim() === '') throw bad('description must be a text that is not blank.');
      if (b.description.length > MAX_DESCRIPTION) throw bad(`description must be at most ${MAX_DESCRIPTION} characters.`);
      let template;
      if (b.templateType !== undefined) {
        template = typeof b.templateType === 'string' ? findTemplate(b.templateType) : undefined;
        if (!template) throw bad('templateType must name one of the templates.');
      }
      const system =
        'You draft business documents. Write the complete document as plain text: a title line, then numbered ' +
        'sections in clear, formal language. Leave blanks like [Name] for facts you were not given.' +
        (template ? ` The document is a ${template.name}.` : '');
      const draft = await askModel(ctx, [
        { role: 'system', content: system },
        { role: 'user', content: b.description },
      ]);
      sendJson(res, 200, { draft: draft.trim() });
    },

    'POST /api/addons/secretary/documents/:id/sign-request': async (req, res, url) => {
      const b = await jsonBody(req);
      const signerName = checkName(b.signerName, 'signerName');
      if (typeof b.signerEmail !== 'string' || b.signerEmail.length > MAX_NAME || !EMAIL.test(b.signerEmail)) {
        throw bad('signerEmail must be an e-mail address.');
      }
      const doc = await find(url.params.id);
      refuseSigned(doc);
      const consent = await ctx.store.read(RECORD, null);
      if (consent?.enabled !== true) {
        throw new HttpError(403, 'Remote signing is turned off in the security settings.', 'REMOTE_SIGN_DISABLED');
      }
      const rec = await ctx.store.read(docRecord(doc.id), { content: '', versions: [] });
      const sentVersion = lastVersion(rec);
      let answer;
      try {
        answer = await callOutside(joinUrl(relayBase(), '/sign-requests'), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ title: doc.title, html: rec.content, signerName, signerEmail: b.signerEmail, expiresInHours: SIGN_LINK_HOURS }),
        }, RELAY_TIMEOUT_MS);
      } catch {
        throw relayUnreachable();
      }
      if (answer.status >= 500) throw relayUnreachable();
      const relayId = answer.body?.id;
      const signLink = answer.body?.signLink;
      if (!answer.ok || (typeof relayId !== 'string' && typeof relayId !== 'number') || typeof signLink !== 'string' || !/^https?:\/\//i.test(signLink)) {
        const message = typeof answer.body?.error === 'string' ? answer.body.error : answer.body?.error?.message;
        throw new HttpError(502, typeof message === 'string' && message ? `The signing relay refused the request: ${message}` : 'The signing relay refused the request.', 'RELAY_REFUSED');
      }
      // The document as sent is kept with it; a save that came in while the relay answered wins over
      // this request, which is then refused (sent again, it carries the new text).
      await ctx.store.update(docRecord(doc.id), (cur) => {
        if (lastVersion(cur) !== sentVersion || cur.content !== rec.content) {
          throw new HttpError(409, 'The document changed while the signature request was sent. Send the request again.', 'DOCUMENT_CHANGED');
        }
        return { ...cur, sent: { content: rec.content, versionNumber: sentVersion } };
      }, { content: '', versions: [] });
      await changeEntry(doc.id, (d) => {
        d.status = 'pending_signature';
        d.signerName = signerName;
        d.signerEmail = b.signerEmail;
        d.relayId = String(relayId);
        d.signLink = signLink;
        delete d.signedAt;
      });
      sendJson(res, 200, { signLink });
    },

    'DELETE /api/addons/secretary/documents/:id/sign-request': async (req, res, url) => {
      const doc = await find(url.params.id);
      refuseSigned(doc);
      if (doc.status !== 'pending_signature') throw new HttpError(409, 'No signature request is pending for this document.');
      await changeEntry(doc.id, (d) => {
        if (d.status !== 'pending_signature') return;
        d.status = 'draft';
        for (const k of ['relayId', 'signLink', 'signerName', 'signerEmail']) delete d[k];
      });
      await ctx.store.update(docRecord(doc.id), ({ sent, ...rest }) => rest, { content: '', versions: [] });
      sendJson(res, 200, { success: true });
    },

    'GET /api/addons/secretary/documents/:id/remote-sign-status': async (req, res, url) => {
      const doc = await find(url.params.id);
      if (doc.status === 'signed') return sendJson(res, 200, { signed: true, signedAt: doc.signedAt, signerName: doc.signerName });
      if (doc.status !== 'pending_signature' || !doc.relayId) return sendJson(res, 200, { signed: false });
      let answer;
      try {
        answer = await callOutside(joinUrl(relayBase(), `/sign-requests/${encodeURIComponent(doc.relayId)}`), {}, RELAY_TIMEOUT_MS);
      } catch {
        throw relayUnreachable();
      }
      if (answer.status >= 500 || !answer.ok) throw relayUnreachable();
      if (answer.body?.signed !== true) return sendJson(res, 200, { signed: false });
      const signed = await changeEntry(doc.id, (d) => {
        if (d.status === 'signed') return;
        d.status = 'signed';
        d.signedAt = unixSeconds(answer.body.signedAt, nowSeconds());
        if (typeof answer.body.signerName === 'string' && answer.body.signerName.trim() !== '') d.signerName = answer.body.signerName.slice(0, MAX_NAME);
      });
      sendJson(res, 200, { signed: true, signedAt: signed.signedAt, signerName: signed.signerName });
    },
  };
}

module.exports = { secretaryRoutes, unixSeconds };
