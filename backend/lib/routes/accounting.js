'use strict';
// Accounting: expenses with their receipts, the monthly profit and loss, the business entities (the
// companies of the contacts) and invoices with their PDF. Money is kept in whole cents and written as
// decimal texts with two decimals, so sums are exact. Receipts are sealed records of their own, removed
// with their expense.
const crypto = require('node:crypto');
const { readJson, sendJson, sendFile } = require('../http');
const { HttpError } = require('../answers');
const { readMultipart } = require('../multipart');
const { isRealDate } = require('./contacts');

const EXPENSES = 'expenses';
const INVOICES = 'invoices';
const CONTACTS = 'contacts';
const receiptRecord = (id) => `receipt-${id}`;
const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const CATEGORIES = ['Office', 'Software', 'Marketing', 'Travel', 'Utilities', 'Salaries', 'Professional Services', 'Equipment', 'Other'];
const CURRENCIES = ['USD', 'EUR', 'GBP', 'SGD', 'AUD', 'CAD'];
const MAX_RECEIPT = 10 * 1024 * 1024;
const MAX_DESCRIPTION = 500;
const MAX_NUMBER = 50;
const MAX_ITEMS = 200;
const { addresses: addressesOf } = require('./mail');
const NO_MAIL = 'No mail account is connected. Add one in Settings → Mail.';
// Entity ids are name-based UUIDs (version 5) under this namespace, so a company keeps its id.
const ENTITY_NAMESPACE = '5b0e7a52-3c1d-4f7e-9a61-2f8d0c4b9e13';

const bad = (message) => new HttpError(400, message);

// ------------------------------------------------------------------ money

/** Cents of a decimal text or number ≥ 0 with at most two decimals, or null. */
function cents(value) {
  const t = typeof value === 'number' && Number.isFinite(value) ? String(value) : value;
  if (typeof t !== 'string') return null;
  const m = /^(\d{1,12})(?:\.(\d{1,2}))?$/.exec(t.trim());
  if (!m) return null;
  return Number(m[1]) * 100 + Number((m[2] || '').padEnd(2, '0'));
}

/** A decimal ≥ 0 with up to six decimals as [integer scaled by 10^6] (BigInt), or null. */
function micro(value) {
  const t = typeof value === 'number' && Number.isFinite(value) ? String(value) : value;
  if (typeof t !== 'string') return null;
  const m = /^(\d{1,12})(?:\.(\d{1,6}))?$/.exec(t.trim());
  if (!m) return null;
  return BigInt(m[1]) * 1000000n + BigInt((m[2] || '').padEnd(6, '0'));
}

/** quantity × unit price in cents, rounded half up. */
function lineCents(quantity, unitPrice) {
  const product = micro(quantity) * micro(unitPrice); // scaled by 10^12; cents are 10^10 of it
  return Number((product + 5000000000n) / 10000000000n);
}

function money(c) {
  const sign = c < 0 ? '-' : '';
  const a = Math.abs(c);
  return `${sign}${Math.floor(a / 100)}.${String(a % 100).padStart(2, '0')}`;
}

// ------------------------------------------------------------------ dates

const localDate = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};
/** Unix seconds of the local midnight that begins a YYYY-MM-DD date. */
const dateSeconds = (text) => {
  const [y, m, d] = text.split('-').map(Number);
  return Math.floor(new Date(y, m - 1, d).getTime() / 1000);
};

// ------------------------------------------------------------------ receipts

function receiptType(data) {
  const starts = (bytes, at = 0) => bytes.every((b, i) => data[at + i] === b);
  if (starts([0xff, 0xd8, 0xff])) return 'image/jpeg';
  if (starts([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return 'image/png';
  if (starts([0x52, 0x49, 0x46, 0x46]) && starts([0x57, 0x45, 0x42, 0x50], 8)) return 'image/webp';
  if (starts([0x25, 0x50, 0x44, 0x46, 0x2d])) return 'application/pdf';
  return null;
}

// ------------------------------------------------------------------ entities

function uuidV5(name) {
  const ns = Buffer.from(ENTITY_NAMESPACE.replace(/-/g, ''), 'hex');
  const h = crypto.createHash('sha1').update(ns).update(name, 'utf8').digest().subarray(0, 16);
  h[6] = (h[6] & 0x0f) | 0x50;
  h[8] = (h[8] & 0x3f) | 0x80;
  const x = h.toString('hex');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

const entityKey = (name) => name.trim().toLowerCase();
const entityId = (name) => uuidV5(entityKey(name));

/** The distinct company names of the contacts (the first spelling met, by creation), sorted by name. */
function entitiesOf(contacts) {
  const byKey = new Map();
  for (const c of contacts.slice().sort((a, b) => a.createdAt.localeCompare(b.createdAt))) {
    const name = typeof c.companyName === 'string' ? c.companyName.trim() : '';
    if (name && !byKey.has(entityKey(name))) byKey.set(entityKey(name), { id: entityId(name), name });
  }
  return [...byKey.values()].sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: 'base' }));
}

// ------------------------------------------------------------------ invoices

function checkInvoice(b) {
  if (!b || typeof b !== 'object' || Array.isArray(b)) throw bad('The body must be a JSON object.');
  if (typeof b.number !== 'string' || b.number.trim() === '') throw bad('number must be a text that is not blank.');
  if (b.number.length > MAX_NUMBER) throw bad(`number must be at most ${MAX_NUMBER} characters.`);
  if (typeof b.dueDate !== 'string' || !isRealDate(b.dueDate)) throw bad('dueDate must be a real date (YYYY-MM-DD).');
  if (b.entityId !== undefined && b.entityId !== null && typeof b.entityId !== 'string') throw bad('entityId must be a text.');
  if (!Array.isArray(b.items) || b.items.length === 0) throw bad('items must hold at least one line item.');
  if (b.items.length > MAX_ITEMS) throw bad(`items may hold at most ${MAX_ITEMS} line items.`);
  const items = b.items.map((item, i) => {
    if (!item || typeof item !== 'object') throw bad(`items[${i}] must be an object.`);
    if (typeof item.description !== 'string' || item.description.trim() === '') throw bad(`items[${i}].description must be a text that is not blank.`);
    if (item.description.length > MAX_DESCRIPTION) throw bad(`items[${i}].description must be at most ${MAX_DESCRIPTION} characters.`);
    if (micro(item.quantity) === null) throw bad(`items[${i}].quantity must be a decimal number of 0 or more.`);
    if (micro(item.unitPrice) === null) throw bad(`items[${i}].unitPrice must be a decimal number of 0 or more.`);
    const amount = lineCents(item.quantity, item.unitPrice);
    if (!Number.isSafeInteger(amount)) throw bad(`items[${i}] comes to an amount too large.`);
    return { description: item.description, quantity: String(item.quantity).trim(), unitPrice: String(item.unitPrice).trim(), amountCents: amount };
  });
  return { number: b.number, dueDate: b.dueDate, entityId: b.entityId || null, items };
}

// The invoice as answers carry it: a SENT invoice past its due date reads OVERDUE.
function shownInvoice(inv, today) {
  const status = inv.status === 'SENT' && inv.dueDate < today ? 'OVERDUE' : inv.status;
  return {
    id: inv.id,
    number: inv.number,
    entityId: inv.entityId,
    entityName: inv.entityName,
    dueDate: dateSeconds(inv.dueDate),
    createdAt: inv.createdAt,
    status,
    paidAt: inv.paidAt,
    items: inv.items.map((it) => ({ description: it.description, quantity: it.quantity, unitPrice: it.unitPrice, amount: money(it.amountCents) })),
    total: money(inv.totalCents),
  };
}

// ------------------------------------------------------------------ PDF

function invoicePdf(inv) {
  const PDFDocument = require('pdfkit');
  return new Promise((resolve, reject) => {
    const doc = new PDFDocument({ size: 'A4', margin: 56, info: { Title: `Invoice ${inv.number}` } });
    const chunks = [];
    doc.on('data', (c) => chunks.push(c));
    doc.on('end', () => resolve(Buffer.concat(chunks)));
    doc.on('error', reject);
    doc.font('Helvetica-Bold').fontSize(22).text('INVOICE');
    doc.moveDown(0.5).font('Helvetica').fontSize(11);
    doc.text(`Invoice number: ${inv.number}`);
    doc.text(`Bill to: ${inv.entityName || '—'}`);
    doc.text(`Due date: ${inv.dueDate}`);
    doc.text(`Status: ${inv.status}`);
    doc.moveDown();
    doc.font('Helvetica-Bold').text('Items');
    doc.font('Helvetica');
    for (const it of inv.items) {
      doc.text(`${it.description} — ${it.quantity} × $${it.unitPrice} = $${money(it.amountCents)}`);
    }
    doc.moveDown();
    doc.font('Helvetica-Bold').fontSize(13).text(`Total: $${money(inv.totalCents)}`);
    doc.end();
  });
}

// ------------------------------------------------------------------ routes

function accountingRoutes(ctx) {
  const today = () => localDate(ctx.clock());
  const readExpenses = async () => (await ctx.store.read(EXPENSES, { expenses: [] })).expenses;
  const readInvoices = async () => (await ctx.store.read(INVOICES, { invoices: [] })).invoices;
  const readContacts = async () => (await ctx.store.read(CONTACTS, { contacts: [] })).contacts;

  async function body(req) {
    try {
      return await readJson(req);
    } catch (err) {
      throw bad(err.status === 413 ? 'The request is too large.' : 'The body is not valid JSON.');
    }
  }

  async function findInvoice(id) {
    const inv = ID.test(id) ? (await readInvoices()).find((x) => x.id === id) : undefined;
    if (!inv) throw new HttpError(404, `No invoice with the id ${JSON.stringify(id)}.`);
    return inv;
  }

  const shownExpense = (e) => ({
    id: e.id, date: e.date, category: e.category, description: e.description, amount: e.amountCents / 100,
    currency: e.currency, hasReceipt: e.receipt !== null, createdAt: e.createdAt,
  });

  return {
    'GET /api/addons/accounting/expenses': async (req, res) => {
      const list = (await readExpenses()).slice().sort((a, b) => b.date.localeCompare(a.date) || b.createdAt.localeCompare(a.createdAt));
      sendJson(res, 200, list.map(shownExpense));
    },
    'POST /api/addons/accounting/expenses': async (req, res) => {
      const tooLarge = 'receipt must be at most 10 MiB.';
      const { fields, files } = await readMultipart(req, { limit: MAX_RECEIPT + 64 * 1024, tooLarge });
      if (!CATEGORIES.includes(fields.category)) throw bad(`category must be one of ${CATEGORIES.join(', ')}.`);
      if (!CURRENCIES.includes(fields.currency)) throw bad(`currency must be one of ${CURRENCIES.join(', ')}.`);
      const amountCents = cents(fields.amount);
      if (amountCents === null) throw bad('amount must be a decimal number of 0 or more with at most two decimals.');
      if (typeof fields.date !== 'string' || !isRealDate(fields.date)) throw bad('date must be a real date (YYYY-MM-DD).');
      const description = fields.description ?? '';
      if (description.length > MAX_DESCRIPTION) throw bad(`description must be at most ${MAX_DESCRIPTION} characters.`);
      let receipt = null;
      const file = files.receipt;
      if (file && file.data.length > 0) {
        if (file.data.length > MAX_RECEIPT) throw new HttpError(413, tooLarge);
        const type = receiptType(file.data);
        if (!type) throw bad('receipt must be a JPEG, PNG, WebP or PDF file.');
        receipt = { type, name: file.filename, size: file.data.length };
      }
      const expense = {
        id: crypto.randomUUID(), date: fields.date, category: fields.category, description, amountCents,
        currency: fields.currency, receipt, createdAt: new Date(ctx.clock()).toISOString(),
      };
      if (receipt) await ctx.store.write(receiptRecord(expense.id), { ...receipt, data: file.data.toString('base64') });
      try {
        await ctx.store.update(EXPENSES, (rec) => ({ expenses: [...rec.expenses, expense] }), { expenses: [] });
      } catch (err) {
        if (receipt) await ctx.store.remove(receiptRecord(expense.id)).catch(() => undefined);
        throw err;
      }
      sendJson(res, 201, shownExpense(expense));
    },
    'DELETE /api/addons/accounting/expenses/:id': async (req, res, url) => {
      let gone;
      await ctx.store.update(EXPENSES, (rec) => {
        gone = ID.test(url.params.id) ? rec.expenses.find((e) => e.id === url.params.id) : undefined;
        if (!gone) throw new HttpError(404, `No expense with the id ${JSON.stringify(url.params.id)}.`);
        return { expenses: rec.expenses.filter((e) => e !== gone) };
      }, { expenses: [] });
      if (gone.receipt) await ctx.store.remove(receiptRecord(gone.id));
      sendJson(res, 200, { success: true });
    },
    'GET /api/addons/accounting/pnl': async (req, res, url) => {
      const y = url.searchParams.get('year') || '';
      const m = url.searchParams.get('month') || '';
      if (!/^\d{4}$/.test(y)) throw bad('year must be a year of four digits.');
      if (!/^\d{1,2}$/.test(m) || Number(m) < 1 || Number(m) > 12) throw bad('month must be a number from 1 to 12.');
      const prefix = `${y}-${String(Number(m)).padStart(2, '0')}-`;
      let income = 0;
      for (const inv of await readInvoices()) if (inv.status === 'PAID' && inv.paidOn?.startsWith(prefix)) income += inv.totalCents;
      let expenses = 0;
      const breakdown = {};
      const other = {};
      for (const e of await readExpenses()) {
        if (!e.date.startsWith(prefix)) continue;
        if (e.currency === 'USD') {
          expenses += e.amountCents;
          breakdown[e.category] = (breakdown[e.category] || 0) + e.amountCents;
        } else {
          other[e.currency] = (other[e.currency] || 0) + e.amountCents;
        }
      }
      const texts = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, money(v)]));
      sendJson(res, 200, {
        year: Number(y), month: Number(m), currency: 'USD',
        income: money(income), expenses: money(expenses), profit: money(income - expenses),
        expenseBreakdown: texts(breakdown), otherCurrencies: texts(other),
      });
    },
    'GET /api/business/entities': async (req, res) => sendJson(res, 200, entitiesOf(await readContacts())),
    'GET /api/business/invoices': async (req, res) => {
      const t = today();
      const list = (await readInvoices()).slice().sort((a, b) => b.createdAt - a.createdAt || b.seq - a.seq);
      sendJson(res, 200, list.map((inv) => shownInvoice(inv, t)));
    },
    'POST /api/business/invoices': async (req, res) => {
      const fields = checkInvoice(await body(req));
      let entityName = null;
      if (fields.entityId) {
        const entity = entitiesOf(await readContacts()).find((e) => e.id === fields.entityId);
        if (!entity) throw bad('entityId names no business entity.');
        entityName = entity.name;
      }
      const ms = ctx.clock();
      let created;
      await ctx.store.update(INVOICES, (rec) => {
        const key = fields.number.trim().toLowerCase();
        if (rec.invoices.some((x) => x.number.trim().toLowerCase() === key)) {
          throw new HttpError(409, `Invoice number ${fields.number.trim()} already exists.`);
        }
        created = {
          id: crypto.randomUUID(), ...fields, entityName, status: 'DRAFT',
          totalCents: fields.items.reduce((s, it) => s + it.amountCents, 0),
          createdAt: Math.floor(ms / 1000), seq: rec.invoices.length, paidAt: null, paidOn: null,
        };
        return { invoices: [...rec.invoices, created] };
      }, { invoices: [] });
      sendJson(res, 201, shownInvoice(created, today()));
    },
    'PATCH /api/business/invoices/:id/status': async (req, res, url) => {
      const b = await body(req);
      if (b?.status !== 'PAID') throw bad('status must be "PAID".');
      const ms = ctx.clock();
      let changed;
      await ctx.store.update(INVOICES, (rec) => {
        const inv = ID.test(url.params.id) ? rec.invoices.find((x) => x.id === url.params.id) : undefined;
        if (!inv) throw new HttpError(404, `No invoice with the id ${JSON.stringify(url.params.id)}.`);
        if (inv.status === 'PAID') throw new HttpError(409, `Invoice ${inv.number} is already paid.`);
        Object.assign(inv, { status: 'PAID', paidAt: Math.floor(ms / 1000), paidOn: localDate(ms) });
        changed = inv;
        return rec;
      }, { invoices: [] });
      sendJson(res, 200, shownInvoice(changed, today()));
    },
    'POST /api/business/invoices/:id/send': async (req, res, url) => {
      const inv = await findInvoice(url.params.id);
      const b = await body(req);
      if (typeof b?.toEmail !== 'string' || !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(b.toEmail.trim())) throw bad('toEmail must be an e-mail address.');
      const sender = (await ctx.mail.readIdentities())[0];
      if (!sender) return sendJson(res, 409, { error: NO_MAIL });
      const to = addressesOf(b.toEmail, 'toEmail');
      const pdf = await invoicePdf({ ...inv, status: shownInvoice(inv, today()).status });
      // The invoice turns SENT only once the mail server accepted the message.
      await ctx.mail.sendFrom(sender, {
        to,
        subject: `Invoice ${inv.number}`,
        text: `Please find invoice ${inv.number} attached.`,
        attachments: [{ filename: `Invoice-${inv.number}.pdf`, contentType: 'application/pdf', content: pdf }],
      });
      let changed;
      await ctx.store.update(INVOICES, (rec) => {
        const cur = rec.invoices.find((x) => x.id === inv.id);
        if (cur && cur.status === 'DRAFT') cur.status = 'SENT';
        changed = cur || inv;
        return rec;
      }, { invoices: [] });
      sendJson(res, 200, shownInvoice(changed, today()));
    },
    'GET /api/business/invoices/:id/pdf': async (req, res, url) => {
      const inv = await findInvoice(url.params.id);
      const pdf = await invoicePdf({ ...inv, status: shownInvoice(inv, today()).status });
      sendFile(res, { body: pdf, type: 'application/pdf', name: `Invoice-${inv.number}.pdf` });
    },
    'GET /api/contacts/:id/invoices': async (req, res, url) => {
      const id = url.params.id;
      const c = ID.test(id) ? (await readContacts()).find((x) => x.id === id) : undefined;
      if (!c) throw new HttpError(404, `No contact with the id ${JSON.stringify(id)}.`);
      const name = typeof c.companyName === 'string' ? c.companyName.trim() : '';
      if (!name) return sendJson(res, 200, []);
      const eid = entityId(name);
      const t = today();
      sendJson(res, 200, (await readInvoices()).filter((inv) => inv.entityId === eid).map((inv) => shownInvoice(inv, t)));
    },
  };
}

module.exports = { accountingRoutes, cents, lineCents, money, receiptType, entitiesOf, entityId, NO_MAIL };
