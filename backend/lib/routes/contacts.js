'use strict';
// The address book and sales pipeline: contacts with their notes (activities), kept in one sealed record
// so an import is stored whole or not at all and two changes of one contact never overwrite each other
// (every change reads, changes and writes the record as one serialised step). Texts are stored as given.
const crypto = require('node:crypto');
const { readJson, sendJson, sendFile } = require('../http');
const { HttpError } = require('../answers');
const { readMultipart } = require('../multipart');
const { parseCsv, toCsv, CsvError } = require('../csv');
const { syncGoogleContacts, LABELS, photoName } = require('../google/contacts_sync');

const RECORD = 'contacts';
const EMPTY = () => ({ contacts: [] });
const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const STAGES = ['lead', 'qualified', 'proposal', 'won', 'lost'];
const EMAIL_LABELS = new Set(['work', 'home', 'other']);
const PHONE_LABELS = new Set(['mobile', 'work', 'home', 'other']);
const SHORT_TEXTS = ['firstName', 'lastName', 'companyName', 'jobTitle', 'department'];
const MAX_SHORT = 200;
const MAX_NOTES = 20000;
const MAX_ADDRESS = 2000;
const MAX_ROWS = 20;
const MAX_SUMMARY = 5000;
const MAX_LIMIT = 100;
const DEFAULT_LIMIT = 30;
const MAX_CSV = 5 * 1024 * 1024;
const EMAIL = /^[^\s@<>()[\]",;:\\]+@[^\s@<>()[\]",;:\\]+\.[^\s@<>()[\]",;:\\]+$/;
const PHONE = /^[0-9+()\- ]{1,32}$/;
const SYNC_NOT_CONNECTED = 'Google Contacts is not connected. Connect it in Settings → Integrations.';

const bad = (message) => new HttpError(400, message);
const notFound = (id) => new HttpError(404, `No contact with the id ${JSON.stringify(id)}.`);

/** A real calendar date written YYYY-MM-DD. */
function isRealDate(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === mo - 1 && date.getUTCDate() === d;
}

const isEmail = (t) => t.length <= 254 && EMAIL.test(t);

function text(b, field, max) {
  const v = b[field];
  if (v === undefined) return undefined;
  if (v === null) return '';
  if (typeof v !== 'string') throw bad(`${field} must be a text.`);
  if (v.length > max) throw bad(`${field} must be at most ${max} characters.`);
  return v;
}

function rows(b, field, key, labels, check, what) {
  const v = b[field];
  if (v === undefined) return undefined;
  if (!Array.isArray(v)) throw bad(`${field} must be a list.`);
  if (v.length > MAX_ROWS) throw bad(`${field} may hold at most ${MAX_ROWS} entries.`);
  return v.map((row, i) => {
    if (!row || typeof row !== 'object') throw bad(`${field}[${i}] must be an object.`);
    const value = row[key];
    if (typeof value !== 'string' || !check(value)) throw bad(`${field}[${i}].${key} must be ${what}.`);
    const label = row.label === undefined ? [...labels][0] : row.label;
    if (!labels.has(label)) throw bad(`${field}[${i}].label must be one of ${[...labels].join(', ')}.`);
    if (row.isPrimary !== undefined && typeof row.isPrimary !== 'boolean') throw bad(`${field}[${i}].isPrimary must be true or false.`);
    return { [key]: value, label, isPrimary: row.isPrimary === true };
  });
}

/** The fields a body sets, checked; fields it leaves out are absent. Throws a 400 naming the field. */
function contactFields(b) {
  if (!b || typeof b !== 'object' || Array.isArray(b)) throw bad('The body must be a JSON object.');
  const out = {};
  for (const f of SHORT_TEXTS) out[f] = text(b, f, MAX_SHORT);
  out.notes = text(b, 'notes', MAX_NOTES);
  out.addressJson = text(b, 'addressJson', MAX_ADDRESS);
  out.email = text(b, 'email', 254);
  if (out.email && !isEmail(out.email)) throw bad('email must be an e-mail address.');
  out.phone = text(b, 'phone', 32);
  if (out.phone && !PHONE.test(out.phone)) throw bad('phone may hold only digits, "+", blanks and "()-" (at most 32).');
  out.birthday = text(b, 'birthday', 10);
  if (out.birthday && !isRealDate(out.birthday)) throw bad('birthday must be a real date (YYYY-MM-DD).');
  if (b.starred !== undefined) {
    if (typeof b.starred !== 'boolean') throw bad('starred must be true or false.');
    out.starred = b.starred;
  }
  out.emails = rows(b, 'emails', 'email', EMAIL_LABELS, isEmail, 'an e-mail address');
  out.phones = rows(b, 'phones', 'phone', PHONE_LABELS, (p) => PHONE.test(p), 'digits, "+", blanks and "()-" (at most 32)');
  if (b.pipelineStage !== undefined) {
    if (b.pipelineStage !== null && !STAGES.includes(b.pipelineStage)) throw bad(`pipelineStage must be one of ${STAGES.join(', ')}.`);
    out.pipelineStage = b.pipelineStage;
  }
  if (b.dealValue !== undefined) {
    if (b.dealValue !== null && (typeof b.dealValue !== 'number' || !Number.isFinite(b.dealValue) || b.dealValue < 0)) {
      throw bad('dealValue must be a number of 0 or more.');
    }
    out.dealValue = b.dealValue;
  }
  // Labels come from Google's contact groups; the ids are checked against them by withLabels.
  if (b.labelIds !== undefined) {
    if (!Array.isArray(b.labelIds) || b.labelIds.length > 200 || !b.labelIds.every((x) => typeof x === 'string' && x.length <= 300)) {
      throw bad('labelIds must be a list of label ids.');
    }
    out.labelIds = [...new Set(b.labelIds)];
  }
  for (const k of Object.keys(out)) if (out[k] === undefined) delete out[k];
  return out;
}

function blankContact() {
  return {
    firstName: '', lastName: '', email: '', phone: '', companyName: '', jobTitle: '', department: '', addressJson: '',
    birthday: '', notes: '', starred: false, avatarUrl: null, source: null, emails: [], phones: [],
    pipelineStage: null, dealValue: 0,
  };
}

const addresses = (c) => [c.email, ...c.emails.map((e) => e.email)].filter(Boolean).map((e) => e.toLowerCase());
const displayName = (c) => [c.firstName, c.lastName].filter(Boolean).join(' ');

// The contact as answers carry it (notes of the activity log stay with their own route).
function shown(c) {
  const { activities, googleEtag, googleUpdatedAt, googleSyncedAt, ...rest } = c;
  return { ...rest, labels: Array.isArray(c.labels) ? c.labels : [] };
}

/** The contact with this address, or null; for other areas (mail triage). */
async function contactByEmail(store, email) {
  const key = String(email || '').trim().toLowerCase();
  if (!key) return null;
  const rec = await store.read(RECORD, EMPTY());
  const c = rec.contacts.find((x) => addresses(x).includes(key));
  return c ? shown(c) : null;
}

/** Stores a new contact from another area (fields checked as the contacts route checks them). */
async function addContact(store, body, source, at) {
  const fields = contactFields(body);
  delete fields.labelIds; // other areas set no labels
  if (fields.email) fields.emails = [{ email: fields.email, label: 'work', isPrimary: true }];
  const contact = { id: crypto.randomUUID(), ...blankContact(), ...fields, source, createdAt: at, updatedAt: at, lastActivityAt: null, activities: [] };
  await store.update(RECORD, (rec) => ({ ...rec, contacts: [...rec.contacts, contact] }), EMPTY());
  return shown(contact);
}

// ------------------------------------------------------------------ CSV import

// The header names (matched without case) of each field, as the common address-book exports write them
// (Google, Outlook, Apple, Thunderbird, LinkedIn and spreadsheets of hand).
const CSV_COLUMNS = {
  fullName: ['name', 'full name', 'display name', 'contact name'],
  firstName: ['first name', 'given name', 'firstname', 'first'],
  lastName: ['last name', 'family name', 'surname', 'lastname', 'last'],
  email: ['email', 'e-mail', 'email address', 'e-mail address', 'e-mail 1 - value', 'email 1', 'e-mail 1', 'primary email',
    'email address 1', 'work email', 'home email', 'personal email', 'mail'],
  phone: ['phone', 'phone number', 'telephone', 'mobile', 'mobile phone', 'mobile number', 'cell', 'cell phone', 'primary phone',
    'business phone', 'work phone', 'home phone', 'phone 1 - value'],
  companyName: ['company', 'company name', 'organization', 'organisation', 'organization 1 - name', 'organization name'],
  jobTitle: ['job title', 'position', 'organization 1 - title'],
  department: ['department', 'organization 1 - department'],
  birthday: ['birthday', 'date of birth'],
  notes: ['notes', 'note'],
};
const EXPORT_HEADER = ['First Name', 'Last Name', 'Email', 'Phone', 'Company', 'Job Title', 'Department', 'Birthday', 'Notes'];
const EXPORT_FIELDS = ['firstName', 'lastName', 'email', 'phone', 'companyName', 'jobTitle', 'department', 'birthday', 'notes'];

// The names the import summary gives the columns it read.
const COLUMN_NAMES = {
  fullName: 'Name', firstName: 'First Name', lastName: 'Last Name', email: 'Email', phone: 'Phone', companyName: 'Company',
  jobTitle: 'Job Title', department: 'Department', birthday: 'Birthday', notes: 'Notes',
};

/** A whole name split into given and family name: "Family, Given" at a comma, else the last word is the
 *  family name and the words before it the given name; one word is a given name. */
function splitFullName(full) {
  const comma = full.indexOf(',');
  if (comma >= 0) {
    const family = full.slice(0, comma).trim();
    const given = full.slice(comma + 1).trim();
    return { firstName: given || undefined, lastName: family || undefined };
  }
  const words = full.split(/\s+/).filter(Boolean);
  if (words.length <= 1) return { firstName: words[0] };
  return { firstName: words.slice(0, -1).join(' '), lastName: words[words.length - 1] };
}

/** The contacts a CSV text adds to `existing`: { created: [field sets], skipped, skippedRows, errors, columns, ignored }.
 *  Rows are numbered as a spreadsheet shows them (the header is row 1); `skippedRows` says why each skipped
 *  row was left out and `columns` names the columns that were read. */
function importRows(textIn, existing) {
  let records;
  try {
    records = parseCsv(textIn);
  } catch (err) {
    if (err instanceof CsvError) throw bad(`The CSV file is malformed: ${err.message}.`);
    throw err;
  }
  if (records.length === 0) throw bad('file: the CSV file is empty.');
  const header = records[0].map((h) => h.trim().toLowerCase());
  const column = {};
  for (const [field, names] of Object.entries(CSV_COLUMNS)) {
    const at = header.findIndex((h) => names.includes(h));
    if (at >= 0) column[field] = at;
  }
  if (column.fullName === undefined && column.firstName === undefined && column.lastName === undefined && column.email === undefined) {
    throw bad('file: the CSV file has no "Name", "First Name", "Last Name" or "Email" column.');
  }
  const seen = new Set(existing);
  const created = [];
  const errors = [];
  const skippedRows = [];
  records.slice(1).forEach((record, i) => {
    const row = i + 2;
    const body = {};
    for (const [field, at] of Object.entries(column)) {
      const v = (record[at] ?? '').trim();
      if (v !== '') body[field] = v;
    }
    // A whole name counts where the file has no given and family name of its own for the row.
    if (body.fullName !== undefined) {
      if (!body.firstName && !body.lastName) {
        const split = splitFullName(body.fullName);
        if (split.firstName) body.firstName = split.firstName;
        if (split.lastName) body.lastName = split.lastName;
      }
      delete body.fullName;
    }
    if (!body.firstName && !body.lastName && !body.email) {
      if (record.some((cell) => cell.trim() !== '')) skippedRows.push(`Row ${row}: no name and no e-mail.`);
      else skippedRows.push(`Row ${row}: empty.`);
      return;
    }
    let fields;
    try {
      fields = contactFields(body);
      delete fields.labelIds; // an import sets no labels
    } catch (err) {
      errors.push(`Row ${row}: ${err.message}`);
      return;
    }
    const key = fields.email ? fields.email.toLowerCase() : null;
    if (key && seen.has(key)) {
      skippedRows.push(`Row ${row}: ${fields.email} is already in your contacts.`);
      return;
    }
    if (key) seen.add(key);
    if (fields.email) fields.emails = [{ email: fields.email, label: 'work', isPrimary: true }];
    if (fields.phone) fields.phones = [{ phone: fields.phone, label: 'mobile', isPrimary: true }];
    created.push(fields);
  });
  const columns = Object.keys(CSV_COLUMNS).filter((field) => column[field] !== undefined).map((field) => COLUMN_NAMES[field]);
  // The columns not read, named as the file names them, so a user sees what did not come in.
  const used = new Set(Object.values(column));
  const ignored = records[0].map((h, at) => (used.has(at) ? '' : h.trim())).filter((h) => h !== '');
  return { created, skipped: skippedRows.length, skippedRows, errors, columns, ignored };
}

// ------------------------------------------------------------------ vCard 3.0

const vEscape = (t) => String(t).replace(/\\/g, '\\\\').replace(/\r\n|\r|\n/g, '\\n').replace(/([,;])/g, '\\$1');

// Lines longer than 75 octets are folded (CRLF and a blank), never inside a UTF-8 sequence.
function fold(line) {
  const out = [];
  let current = '';
  let bytes = 0;
  for (const ch of line) {
    const n = Buffer.byteLength(ch);
    if (bytes + n > 75) {
      out.push(current);
      current = ' ';
      bytes = 1;
    }
    current += ch;
    bytes += n;
  }
  out.push(current);
  return out.join('\r\n');
}

function vcard(c) {
  const lines = ['BEGIN:VCARD', 'VERSION:3.0'];
  lines.push(`N:${vEscape(c.lastName)};${vEscape(c.firstName)};;;`);
  lines.push(`FN:${vEscape(displayName(c) || c.email || 'Unnamed')}`);
  if (c.companyName || c.department) lines.push(`ORG:${vEscape(c.companyName)}${c.department ? `;${vEscape(c.department)}` : ''}`);
  if (c.jobTitle) lines.push(`TITLE:${vEscape(c.jobTitle)}`);
  const emails = c.emails.length > 0 ? c.emails : c.email ? [{ email: c.email, label: 'work', isPrimary: true }] : [];
  for (const e of emails) lines.push(`EMAIL;TYPE=INTERNET,${e.label.toUpperCase()}${e.isPrimary ? ',PREF' : ''}:${vEscape(e.email)}`);
  const phones = c.phones.length > 0 ? c.phones : c.phone ? [{ phone: c.phone, label: 'mobile', isPrimary: true }] : [];
  for (const p of phones) lines.push(`TEL;TYPE=${p.label === 'mobile' ? 'CELL' : p.label.toUpperCase()}${p.isPrimary ? ',PREF' : ''}:${vEscape(p.phone)}`);
  if (c.birthday) lines.push(`BDAY:${c.birthday}`);
  if (c.notes) lines.push(`NOTE:${vEscape(c.notes)}`);
  lines.push(`UID:${c.id}`);
  lines.push('END:VCARD');
  return `${lines.map(fold).join('\r\n')}\r\n`;
}

// ------------------------------------------------------------------ routes

function integer(url, name, fallback, min, max) {
  const v = url.searchParams.get(name);
  if (v === null || v === '') return fallback;
  if (!/^[0-9]{1,9}$/.test(v) || Number(v) < min) throw bad(`${name} must be a whole number of ${min} or more.`);
  return Math.min(Number(v), max);
}

function contactsRoutes(ctx) {
  const nowIso = () => new Date(ctx.clock()).toISOString();

  // The fields with `labelIds` turned into the labels they name; an id no label has is refused.
  async function withLabels(fields) {
    if (fields.labelIds === undefined) return fields;
    const { labelIds, ...rest } = fields;
    const known = await ctx.store.read(LABELS, []);
    const byId = new Map((Array.isArray(known) ? known : []).map((l) => [l.id, l]));
    const unknown = labelIds.find((id) => !byId.has(id));
    if (unknown !== undefined) throw bad(`labelIds names a label that does not exist (${JSON.stringify(unknown)}).`);
    return { ...rest, labels: labelIds.map((id) => ({ id, name: byId.get(id).name })) };
  }
  const read = () => ctx.store.read(RECORD, EMPTY());
  const update = (change) => ctx.store.update(RECORD, change, EMPTY());

  async function body(req) {
    try {
      return await readJson(req);
    } catch (err) {
      throw bad(err.status === 413 ? 'The request is too large.' : 'The body is not valid JSON.');
    }
  }

  async function findContact(id) {
    const c = ID.test(id) ? (await read()).contacts.find((x) => x.id === id) : undefined;
    if (!c) throw notFound(id);
    return c;
  }

  // Changes one contact inside the serialised update; resolves with the changed contact.
  async function changeContact(id, change) {
    let changed;
    await update((rec) => {
      const c = ID.test(id) ? rec.contacts.find((x) => x.id === id) : undefined;
      if (!c) throw notFound(id);
      change(c);
      changed = c;
      return rec;
    });
    return changed;
  }

  function create(fields, source, at) {
    return { id: crypto.randomUUID(), ...blankContact(), ...fields, source, createdAt: at, updatedAt: at, lastActivityAt: null, activities: [] };
  }

  function board(contacts) {
    const out = Object.fromEntries(STAGES.map((s) => [s, []]));
    for (const c of contacts) out[STAGES.includes(c.pipelineStage) ? c.pipelineStage : 'lead'].push(shown(c));
    return out;
  }

  function sorted(contacts, sort) {
    const list = contacts.slice();
    if (sort === 'recent') {
      const when = (c) => c.lastActivityAt || c.updatedAt;
      return list.sort((a, b) => when(b).localeCompare(when(a)));
    }
    const key = (c) => displayName(c) || c.email || '';
    return list.sort((a, b) => {
      const [ka, kb] = [key(a), key(b)];
      if (!ka !== !kb) return ka ? -1 : 1; // unnamed last
      return ka.localeCompare(kb, undefined, { sensitivity: 'base' }) || a.createdAt.localeCompare(b.createdAt);
    });
  }

  return {
    'GET /api/contacts': async (req, res, url) => {
      const page = integer(url, 'page', 1, 1, 1e9);
      const limit = integer(url, 'limit', DEFAULT_LIMIT, 1, MAX_LIMIT);
      const q = (url.searchParams.get('q') || '').trim().toLowerCase();
      const starred = url.searchParams.get('starred') === 'true';
      const labelId = url.searchParams.get('labelId');
      let list = (await read()).contacts;
      if (q) {
        list = list.filter((c) =>
          [c.firstName, c.lastName, displayName(c), c.companyName, ...addresses(c), c.phone, ...c.phones.map((p) => p.phone)]
            .some((t) => t && t.toLowerCase().includes(q)));
      }
      if (starred) list = list.filter((c) => c.starred);
      if (labelId) list = list.filter((c) => Array.isArray(c.labels) && c.labels.some((l) => l.id === labelId)); // labels come from Google's contact groups
      list = sorted(list, url.searchParams.get('sort'));
      const total = list.length;
      sendJson(res, 200, {
        data: list.slice((page - 1) * limit, page * limit).map(shown),
        total,
        page,
        limit,
        pages: Math.max(1, Math.ceil(total / limit)),
      });
    },
    'GET /api/contacts/labels/list': async (req, res) => {
      const labels = await ctx.store.read(LABELS, []);
      sendJson(res, 200, { success: true, data: Array.isArray(labels) ? labels : [] });
    },
    'GET /api/contacts/search': async (req, res, url) => {
      const email = (url.searchParams.get('email') || '').trim().toLowerCase();
      if (!email) throw bad('email is required.');
      const c = (await read()).contacts.find((x) => addresses(x).includes(email));
      sendJson(res, 200, c ? { success: true, data: shown(c) } : { success: false });
    },
    'GET /api/contacts/pipeline/board': async (req, res) => sendJson(res, 200, board((await read()).contacts)),
    'POST /api/contacts/sync/google': async (req, res) => {
      const counts = await syncGoogleContacts({
        store: ctx.store,
        google: ctx.google,
        peopleUrl: (ctx.env?.ZEMBRA_GOOGLE_PEOPLE_URL || '').trim() || 'https://people.googleapis.com',
        clock: ctx.clock,
        env: ctx.env,
        lookup: ctx.lookup,
      });
      if (!counts) return sendJson(res, 409, { error: SYNC_NOT_CONNECTED });
      sendJson(res, 200, { success: true, data: counts });
    },
    'GET /api/contacts/:id/avatar': async (req, res, url) => {
      const c = await findContact(url.params.id);
      const photo = await ctx.store.read(photoName(c.id), null);
      if (!photo) throw new HttpError(404, 'This contact has no photo.');
      sendFile(res, { body: Buffer.from(photo.data, 'base64'), type: photo.type, name: 'avatar' });
    },
    'POST /api/contacts': async (req, res) => {
      const fields = await withLabels(contactFields(await body(req)));
      const at = nowIso();
      const contact = create(fields, null, at);
      await update((rec) => ({ ...rec, contacts: [...rec.contacts, contact] }));
      sendJson(res, 201, { success: true, data: shown(contact) });
    },
    'GET /api/contacts/:id': async (req, res, url) => sendJson(res, 200, { success: true, data: shown(await findContact(url.params.id)) }),
    'PATCH /api/contacts/:id': async (req, res, url) => {
      const fields = await withLabels(contactFields(await body(req)));
      const at = nowIso();
      const c = await changeContact(url.params.id, (x) => Object.assign(x, fields, { updatedAt: at }));
      sendJson(res, 200, { success: true, data: shown(c) });
    },
    'DELETE /api/contacts/:id': async (req, res, url) => {
      await update((rec) => {
        const at = ID.test(url.params.id) ? rec.contacts.findIndex((x) => x.id === url.params.id) : -1;
        if (at < 0) throw notFound(url.params.id);
        return { ...rec, contacts: rec.contacts.filter((_, i) => i !== at) };
      });
      await ctx.store.remove(photoName(url.params.id));
      sendJson(res, 200, { success: true });
    },
    'PATCH /api/contacts/:id/pipeline': async (req, res, url) => {
      const b = await body(req);
      if (!STAGES.includes(b?.pipelineStage)) throw bad(`pipelineStage must be one of ${STAGES.join(', ')}.`);
      const at = nowIso();
      const c = await changeContact(url.params.id, (x) => Object.assign(x, { pipelineStage: b.pipelineStage, updatedAt: at }));
      sendJson(res, 200, { success: true, data: shown(c) });
    },
    'GET /api/contacts/:id/activities': async (req, res, url) => {
      const c = await findContact(url.params.id);
      sendJson(res, 200, c.activities.slice().sort((a, b) => b.occurredAt - a.occurredAt));
    },
    'POST /api/contacts/:id/activities': async (req, res, url) => {
      const b = await body(req);
      if (b?.type !== 'note') throw bad('type must be "note".');
      if (typeof b.summary !== 'string' || b.summary.trim() === '') throw bad('summary must be a text that is not blank.');
      if (b.summary.length > MAX_SUMMARY) throw bad(`summary must be at most ${MAX_SUMMARY} characters.`);
      const ms = ctx.clock();
      const activity = { id: crypto.randomUUID(), type: 'note', summary: b.summary, occurredAt: Math.floor(ms / 1000) };
      await changeContact(url.params.id, (x) => {
        x.activities.push(activity);
        x.lastActivityAt = new Date(ms).toISOString();
      });
      sendJson(res, 201, { success: true, data: activity });
    },
    'POST /api/contacts/import/csv': async (req, res) => {
      const { files } = await readMultipart(req, { limit: MAX_CSV + 64 * 1024, tooLarge: 'file must be at most 5 MiB.' });
      const file = files.file;
      if (!file) throw bad('file is required (a CSV file in the form field "file").');
      if (file.data.length > MAX_CSV) throw new HttpError(413, 'file must be at most 5 MiB.');
      let textIn;
      try {
        textIn = new TextDecoder('utf-8', { fatal: true }).decode(file.data);
      } catch {
        throw bad('file must be UTF-8 text.');
      }
      let result;
      const at = nowIso();
      await update((rec) => {
        result = importRows(textIn, rec.contacts.flatMap(addresses));
        return { ...rec, contacts: [...rec.contacts, ...result.created.map((f) => create(f, 'import', at))] };
      });
      sendJson(res, 200, { success: true, data: { created: result.created.length, skipped: result.skipped, errors: result.errors, skippedRows: result.skippedRows, columns: result.columns, ignored: result.ignored } });
    },
    'GET /api/contacts/export/csv': async (req, res) => {
      const rowsOut = sorted((await read()).contacts, 'name').map((c) => EXPORT_FIELDS.map((f) => c[f] ?? ''));
      sendFile(res, { body: Buffer.from(toCsv([EXPORT_HEADER, ...rowsOut]), 'utf8'), type: 'text/csv; charset=utf-8', name: 'contacts.csv' });
    },
    'GET /api/contacts/:id/export.vcf': async (req, res, url) => {
      const c = await findContact(url.params.id);
      sendFile(res, { body: Buffer.from(vcard(c), 'utf8'), type: 'text/vcard; charset=utf-8', name: `${displayName(c) || 'Unnamed'}.vcf` });
    },
  };
}

module.exports = { contactsRoutes, contactByEmail, addContact, contactFields, importRows, vcard, isRealDate, STAGES, SYNC_NOT_CONNECTED };
