'use strict';
const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { start } = require('./helpers');
const { cents, lineCents, receiptType } = require('../lib/routes/accounting');

const EXP = '/api/addons/accounting/expenses';
const INV = '/api/business/invoices';

const PDF_BYTES = Buffer.from('%PDF-1.4\n% receipt\n%%EOF\n');

function expenseForm(fields, receipt) {
  const form = new FormData();
  for (const [k, v] of Object.entries({ category: 'Office', currency: 'USD', date: '2026-03-10', description: '', ...fields })) form.append(k, v);
  if (receipt) form.append('receipt', new Blob([receipt.bytes]), receipt.name);
  return form;
}

// The text a PDF shows: its content streams inflated, the strings of their text operators decoded.
function pdfText(buf) {
  const out = [];
  const raw = buf.toString('latin1');
  const re = /stream\r?\n/g;
  let m;
  while ((m = re.exec(raw)) !== null) {
    const startAt = m.index + m[0].length;
    const endAt = raw.indexOf('endstream', startAt);
    let content;
    try {
      content = zlib.inflateSync(buf.subarray(startAt, endAt)).toString('latin1');
    } catch {
      content = raw.slice(startAt, endAt);
    }
    for (const arr of content.match(/\[(.*?)\]\s*TJ/g) || []) {
      out.push((arr.match(/<([0-9a-fA-F]*)>/g) || []).map((h) => Buffer.from(h.slice(1, -1), 'hex').toString('latin1')).join(''));
    }
  }
  return out.join('\n');
}

describe('money and receipt rules', () => {
  test('amounts in cents', () => {
    const cases = [['12', 1200], ['12.5', 1250], ['12.50', 1250], ['0.1', 10], [0.3, 30], ['0', 0],
      ['-1', null], ['1.234', null], ['1e3', null], ['', null], ['abc', null], ['1,5', null]];
    for (const [input, want] of cases) assert.equal(cents(input), want, JSON.stringify(input));
  });
  test('line amounts are exact and rounded half up', () => {
    const cases = [['3', '0.1', 30], ['1', '0.1', 10], ['0.5', '0.05', 3], ['1.5', '19.99', 2999], ['1000000', '0.01', 1000000], ['2', '0.125', 25]];
    for (const [q, p, want] of cases) assert.equal(lineCents(q, p), want, `${q} × ${p}`);
  });
  test('receipt types come from the first bytes', () => {
    const riff = Buffer.concat([Buffer.from('RIFF'), Buffer.alloc(4), Buffer.from('WEBPVP8 ')]);
    const cases = [[Buffer.from([0xff, 0xd8, 0xff, 0xe0]), 'image/jpeg'], [Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), 'image/png'],
      [riff, 'image/webp'], [PDF_BYTES, 'application/pdf'], [Buffer.from('RIFF\0\0\0\0WAVE'), null], [Buffer.from('<svg/>'), null], [Buffer.alloc(0), null]];
    for (const [bytes, want] of cases) assert.equal(receiptType(bytes), want);
  });
});

describe('accounting', () => {
  let b;
  let now = new Date(2026, 2, 15, 10, 0, 0).getTime(); // 15 March 2026, local time
  before(async () => { b = await start({ clock: () => now }); });
  after(async () => b.stop());
  beforeEach(async () => {
    for (const r of ['expenses', 'invoices', 'contacts']) await b.backend.store.remove(r);
  });

  const postExpense = async (fields, receipt) => {
    const r = await b.req(EXP, { method: 'POST', body: expenseForm(fields, receipt) });
    return { status: r.status, body: await r.json() };
  };
  const storeFiles = () => fs.readdirSync(path.join(b.dataDir, 'store')).filter((f) => f.startsWith('receipt-'));
  const pnl = async (y, m) => (await b.json(`/api/addons/accounting/pnl?year=${y}&month=${m}`)).body;
  const contact = async (companyName) => (await b.send('POST', '/api/contacts', { firstName: 'C', companyName })).body.data;
  const invoice = (body) => b.send('POST', INV, { number: 'INV-001', dueDate: '2026-04-01', items: [{ description: 'Work', quantity: '1', unitPrice: '10' }], ...body });

  test('expenses: a receipt is stored sealed and removed with its expense; newest date first; sums are exact', async () => {
    const withReceipt = await postExpense({ amount: '0.1', date: '2026-03-02', description: 'pens RECEIPT-MARK' }, { bytes: Buffer.concat([PDF_BYTES, Buffer.from('RECEIPT-MARK')]), name: 'r.pdf' });
    assert.equal(withReceipt.status, 201);
    await postExpense({ amount: '0.2', date: '2026-03-20', category: 'Software' });
    await postExpense({ amount: '12', date: '2026-03-01', currency: 'EUR' });
    await postExpense({ amount: '3.5', date: '2026-03-05', currency: 'GBP', category: 'Travel' });
    await postExpense({ amount: '99', date: '2026-02-28' });
    const listed = (await b.json(EXP)).body;
    assert.deepEqual(listed.map((e) => [e.date, e.amount, e.currency, e.hasReceipt]), [
      ['2026-03-20', 0.2, 'USD', false], ['2026-03-05', 3.5, 'GBP', false], ['2026-03-02', 0.1, 'USD', true],
      ['2026-03-01', 12, 'EUR', false], ['2026-02-28', 99, 'USD', false],
    ]);
    assert.equal(storeFiles().length, 1);
    const raw = fs.readFileSync(path.join(b.dataDir, 'store', storeFiles()[0]), 'latin1');
    assert.ok(!raw.includes('RECEIPT-MARK') && !raw.includes('%PDF'));

    assert.deepEqual(await pnl(2026, 3), {
      year: 2026, month: 3, currency: 'USD', income: '0.00', expenses: '0.30', profit: '-0.30',
      expenseBreakdown: { Office: '0.10', Software: '0.20' }, otherCurrencies: { EUR: '12.00', GBP: '3.50' },
    });

    assert.deepEqual(await b.send('DELETE', `${EXP}/${withReceipt.body.id}`), { status: 200, body: { success: true } });
    assert.deepEqual(storeFiles(), []);
    assert.equal((await b.send('DELETE', `${EXP}/${withReceipt.body.id}`)).status, 404);
  });

  test('a bad expense is refused naming the field and stores nothing', async () => {
    const cases = [
      [{ category: 'Food' }, null, 'category'], [{ currency: 'JPY' }, null, 'currency'], [{ amount: '-5' }, null, 'amount'],
      [{ amount: '1.999' }, null, 'amount'], [{ amount: '' }, null, 'amount'], [{ amount: '5', date: '2026-02-30' }, null, 'date'],
      [{ amount: '5', date: '10/03/2026' }, null, 'date'], [{ amount: '5' }, { bytes: Buffer.from('<svg onload=x>'), name: 'x.pdf' }, 'receipt'],
      [{ amount: '5', description: 'd'.repeat(501) }, null, 'description'],
    ];
    for (const [fields, receipt, field] of cases) {
      const r = await postExpense(fields, receipt);
      assert.equal(r.status, 400, JSON.stringify(fields));
      assert.ok(r.body.error.includes(field), r.body.error);
    }
    const big = await postExpense({ amount: '5' }, { bytes: Buffer.concat([PDF_BYTES, Buffer.alloc(10 * 1024 * 1024)]), name: 'big.pdf' });
    assert.equal(big.status, 413);
    assert.equal((await b.send('POST', EXP, { amount: '5' })).status, 400, 'JSON instead of a form');
    assert.deepEqual((await b.json(EXP)).body, []);
    assert.deepEqual(storeFiles(), []);
  });

  test('P&L asks for a year and a month', async () => {
    for (const q of ['', '?year=2026', '?month=3', '?year=26&month=3', '?year=2026&month=13', '?year=2026&month=0', '?year=2026&month=x']) {
      assert.equal((await b.json(`/api/addons/accounting/pnl${q}`)).status, 400, q);
    }
  });

  test('entities are the distinct companies of the contacts with ids stable per name', async () => {
    await contact('  Acme Corp ');
    await contact('acme corp');
    await contact('Beta LLC');
    await contact('');
    const first = (await b.json('/api/business/entities')).body;
    assert.deepEqual(first.map((e) => e.name), ['Acme Corp', 'Beta LLC']);
    assert.match(first[0].id, /^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await b.backend.store.remove('contacts');
    await contact('ACME CORP');
    assert.equal((await b.json('/api/business/entities')).body[0].id, first[0].id);
  });

  test('invoices: totals computed here, unique numbers, DRAFT to PAID, OVERDUE when sent and past due, income in the P&L', async () => {
    const c = await contact('Acme Corp');
    await contact('Other Co');
    const [acme] = (await b.json('/api/business/entities')).body;
    const created = await invoice({
      entityId: acme.id, dueDate: '2026-03-20',
      items: [{ description: 'A', quantity: '3', unitPrice: '0.1', amount: '999.00' }, { description: 'B', quantity: 2, unitPrice: '0.2', amount: '0' }],
    });
    assert.equal(created.status, 201);
    const inv = created.body;
    assert.deepEqual([inv.status, inv.total, inv.entityName, inv.items.map((i) => i.amount)], ['DRAFT', '0.70', 'Acme Corp', ['0.30', '0.40']]);
    assert.equal(inv.dueDate, new Date(2026, 2, 20).getTime() / 1000);

    assert.deepEqual(await invoice({ number: ' inv-001 ' }), { status: 409, body: { error: 'Invoice number inv-001 already exists.' } });
    const other = await invoice({ number: 'INV-002', dueDate: '2026-03-01' });
    assert.equal(other.body.entityName, null);

    // Sending needs a mail account; a SENT invoice (as the mail sender leaves it) past its due date reads OVERDUE.
    assert.deepEqual(await b.send('POST', `${INV}/${inv.id}/send`, { toEmail: ' billing@acme.example ' }), {
      status: 409, body: { error: 'No mail account is connected. Add one in Settings → Mail.' },
    });
    assert.equal((await b.send('POST', `${INV}/${inv.id}/send`, { toEmail: 'nope' })).status, 400);
    await b.backend.store.update('invoices', (rec) => ({ invoices: rec.invoices.map((x) => ({ ...x, status: 'SENT' })) }));
    const statuses = async () => Object.fromEntries((await b.json(INV)).body.map((x) => [x.number, x.status]));
    assert.deepEqual(await statuses(), { 'INV-001': 'SENT', 'INV-002': 'OVERDUE' });

    assert.equal((await b.send('PATCH', `${INV}/${other.body.id}/status`, { status: 'SENT' })).status, 400);
    assert.equal((await b.send('PATCH', `${INV}/${other.body.id}/status`, { status: 'PAID' })).status, 200);
    assert.equal((await b.send('PATCH', `${INV}/${other.body.id}/status`, { status: 'PAID' })).status, 409);
    const paid = (await b.json(INV)).body.find((x) => x.number === 'INV-002');
    assert.deepEqual([paid.status, paid.paidAt], ['PAID', Math.floor(now / 1000)]);
    assert.equal((await pnl(2026, 3)).income, '10.00');
    assert.equal((await pnl(2026, 4)).income, '0.00');

    const billing = (await b.json(`/api/contacts/${c.id}/invoices`)).body;
    assert.deepEqual(billing.map((x) => x.number), ['INV-001']);
  });

  test('a bad invoice is refused naming the field and stores nothing', async () => {
    const cases = [
      [{ number: '  ' }, 'number'], [{ number: 'N'.repeat(51) }, 'number'], [{ dueDate: '2026-02-29' }, 'dueDate'],
      [{ dueDate: undefined }, 'dueDate'], [{ items: [] }, 'items'], [{ items: [{ description: '', quantity: '1', unitPrice: '1' }] }, 'items[0].description'],
      [{ items: [{ description: 'x'.repeat(501), quantity: '1', unitPrice: '1' }] }, 'items[0].description'],
      [{ items: [{ description: 'a', quantity: '-1', unitPrice: '1' }] }, 'items[0].quantity'],
      [{ items: [{ description: 'a', quantity: '1', unitPrice: 'ten' }] }, 'items[0].unitPrice'],
      [{ entityId: '00000000-0000-5000-8000-000000000000' }, 'entityId'],
    ];
    for (const [body, field] of cases) {
      const r = await invoice(body);
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.ok(r.body.error.includes(field), r.body.error);
    }
    assert.deepEqual((await b.json(INV)).body, []);
    for (const [method, route, body] of [['PATCH', `${INV}/nope/status`, { status: 'PAID' }], ['POST', `${INV}/3f1b2c4d-0000-4000-8000-000000000000/send`, { toEmail: 'a@b.co' }], ['GET', `${INV}/nope/pdf`]]) {
      assert.equal((await b.send(method, route, body)).status, 404, route);
    }
  });

  test('the invoice PDF holds the number, entity, due date, items and total, named after the number', async () => {
    await contact('Zeta Ltd');
    const [zeta] = (await b.json('/api/business/entities')).body;
    const inv = (await invoice({ number: 'INV-Ä/7', entityId: zeta.id, dueDate: '2026-05-31', items: [{ description: 'Consulting', quantity: '1.5', unitPrice: '19.99' }] })).body;
    const r = await b.req(`${INV}/${inv.id}/pdf`);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/pdf');
    assert.equal(r.headers.get('content-disposition'), `attachment; filename="Invoice-INV-_/7.pdf"; filename*=UTF-8''Invoice-INV-%C3%84%2F7.pdf`);
    const buf = Buffer.from(await r.arrayBuffer());
    assert.equal(buf.subarray(0, 5).toString(), '%PDF-');
    const shownText = pdfText(buf);
    for (const part of ['INV-Ä/7', 'Zeta Ltd', '2026-05-31', 'Consulting', '29.99']) assert.ok(shownText.includes(part), `${part} in ${shownText}`);
  });
});
