// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, json, SECRET, type Fakes } from '../../test/fakes';
import { byText, click, render, settle, typeInto, until, type Rendered } from '../../test/render';
import { amountText, breakdownRows, cardAmount, invoiceActions, invoiceItems, todayLocal } from './rules';

let fakes: Fakes;
let view: Rendered | undefined;

const SUMMARY = { income: '0.00', expenses: '0.00', profit: '0.00', expenseBreakdown: {}, otherCurrencies: {} };

async function mount() {
  vi.resetModules();
  const { acquireLocalSecret } = await import('../../lib/localSecret');
  await acquireLocalSecret(true);
  const { default: AccountingPage } = await import('./AccountingPage');
  view = await render(<AccountingPage />);
  return view;
}

const button = (text: string) => byText(view!.container, 'button', text)!;
const requests = (method: string, path: string) => fakes.requests.filter((r) => r.method === method && new URL(r.url).pathname === path);
const sentBodies = (method: string, path: string) =>
  fakes.fetch.mock.calls
    .filter(([u, init]) => new URL(String(u), location.href).pathname === path && (init?.method ?? 'GET') === method)
    .map(([, init]) => init?.body);
const input = (selector: string) => view!.container.querySelector<HTMLInputElement>(selector)!;

beforeEach(() => {
  fakes = installFakes(
    { get_local_secret: () => SECRET },
    {
      'GET /api/addons/accounting/expenses': () => json(200, []),
      'GET /api/addons/accounting/pnl': () => json(200, SUMMARY),
      'GET /api/business/invoices': () => json(200, []),
      'GET /api/business/entities': () => json(200, [{ id: 'e1', name: 'Acme Corp' }, { id: 'e2', name: 'Beta' }]),
    },
  );
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('accounting rules', () => {
  it.each([
    ['12', '12'],
    ['12.50', '12.5'],
    ['0.10', '0.1'],
    ['1000', '1000'],
  ])('amount typed %s is sent as %s', (typed, sent) => expect(amountText(typed)).toBe(sent));

  it.each([
    [-12.5, '\u2212$12.50', true],
    ['-12.50', '\u2212$12.50', true],
    ['1234.5', '$1,234.50', false],
    [0.125, '$0.125', false],
    [undefined, '$0.00', false],
    ['0.00', '$0.00', false],
  ])('card amount %s reads %s', (v, text, negative) => expect(cardAmount(v)).toEqual({ text, negative }));

  it('three items of which one has no unit price send two; an empty quantity is "1"', () => {
    expect(invoiceItems([
      { description: 'Design', quantity: '', unitPrice: '12.5' },
      { description: 'No price', quantity: '3', unitPrice: '' },
      { description: 'Hours', quantity: '3', unitPrice: '0.1' },
    ])).toEqual([
      { description: 'Design', quantity: '1', unitPrice: '12.5', amount: '12.50' },
      { description: 'Hours', quantity: '3', unitPrice: '0.1', amount: '0.30' },
    ]);
  });

  it('bars are shares of the total expenses, 0 wide when that total is 0, largest first', () => {
    expect(breakdownRows({ Travel: '0.00', Office: '0.00' }, '0.00').map((r) => r.width)).toEqual([0, 0]);
    expect(breakdownRows({ Office: '25.00', Travel: '75.00' }, '100.00')).toEqual([
      { category: 'Travel', amount: 75, width: 75 },
      { category: 'Office', amount: 25, width: 25 },
    ]);
  });

  it.each([
    ['DRAFT', ['Download PDF', 'Send via Email', 'Mark as Paid']],
    ['SENT', ['Download PDF', 'Send via Email', 'Mark as Paid']],
    ['OVERDUE', ['Download PDF', 'Send via Email', 'Mark as Paid']],
    ['PAID', ['Download PDF']],
  ])('a %s invoice offers %o', (status, actions) => expect(invoiceActions(status)).toEqual(actions));

  it('the expense date is the local calendar day, not the UTC one', () => {
    const tz = process.env.TZ;
    process.env.TZ = 'Asia/Singapore';
    try {
      // 07:30 on 1 March in UTC+8 is still 28 February in UTC.
      const early = new Date(Date.UTC(2026, 1, 28, 23, 30));
      expect(todayLocal(early)).toBe('2026-03-01');
      expect(early.toISOString().slice(0, 10)).toBe('2026-02-28');
    } finally {
      process.env.TZ = tz;
    }
  });
});

describe('accounting page', () => {
  it('December 2025 → January 2026 asks for year 2026, month 1', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2025, 11, 15, 12, 0));
    await mount();
    await click(button('P&L'));
    await until(() => requests('GET', '/api/addons/accounting/pnl').length === 1);
    expect(view!.container.querySelector('.month-switch h3')!.textContent).toBe('December 2025');
    await click(view!.container.querySelector('button[aria-label="Next month"]')!);
    await until(() => requests('GET', '/api/addons/accounting/pnl').length === 2);
    expect(view!.container.querySelector('.month-switch h3')!.textContent).toBe('January 2026');
    const q = new URL(requests('GET', '/api/addons/accounting/pnl')[1].url).searchParams;
    expect([q.get('year'), q.get('month')]).toEqual(['2026', '1']);
  });

  it('the figures of a month left before they arrived do not show under the month chosen since', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 2, 15, 12, 0));
    let releaseMarch!: (r: Response) => void;
    fakes.routes['GET /api/addons/accounting/pnl'] = (_, url) => (url.searchParams.get('month') === '3'
      ? new Promise<Response>((r) => (releaseMarch = r))
      : json(200, { ...SUMMARY, income: '222.00' }));
    await mount();
    await click(button('P&L'));
    await until(() => typeof releaseMarch === 'function');
    await click(view!.container.querySelector('button[aria-label="Previous month"]')!);
    await until(() => view!.container.querySelector('[data-testid="card-income"] strong')?.textContent === '$222.00');
    await act(async () => releaseMarch(json(200, { ...SUMMARY, income: '999.00' })));
    await settle(5);
    expect(view!.container.querySelector('[data-testid="card-income"] strong')!.textContent).toBe('$222.00');
  });

  it('a loss shows in amber with the minus sign; other currencies are listed as not included; zero totals give 0-wide bars', async () => {
    fakes.routes['GET /api/addons/accounting/pnl'] = () =>
      json(200, { income: '0.00', expenses: '0.00', profit: '-12.50', expenseBreakdown: { Office: '0.00' }, otherCurrencies: { EUR: '12.00', GBP: '3.50' } });
    await mount();
    await click(button('P&L'));
    await until(() => view!.container.querySelector('[data-testid="card-profit"] strong')?.textContent === '\u2212$12.50');
    expect(view!.container.querySelector('[data-testid="card-profit"]')!.classList.contains('negative')).toBe(true);
    expect(view!.container.querySelector('[data-testid="other-currencies"]')!.textContent).toBe('Not included (other currencies): EUR 12.00 · GBP 3.50');
    expect(view!.container.querySelector<HTMLElement>('.bar-fill')!.style.width).toBe('0%');
  });

  it('a refused expense shows the backend message and keeps the entry; an accepted one resets the form', async () => {
    let refuse = true;
    fakes.routes['POST /api/addons/accounting/expenses'] = () => (refuse ? json(400, { error: 'date must be a real date (YYYY-MM-DD).' }) : json(201, { id: 'x' }));
    await mount();
    await click(button('Add Expense'));
    expect(input('input[type="date"]').value).toBe(todayLocal());
    await typeInto(input('input[placeholder="e.g. AWS monthly bill"]'), 'AWS bill');
    await typeInto(input('input[placeholder="0.00"]'), '12.50');
    await act(async () => {
      view!.container.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    await until(() => view!.text().includes('date must be a real date (YYYY-MM-DD).'));
    expect(input('input[placeholder="e.g. AWS monthly bill"]').value).toBe('AWS bill');
    expect(input('input[placeholder="0.00"]').value).toBe('12.50');
    const form = sentBodies('POST', '/api/addons/accounting/expenses')[0] as FormData;
    expect([form.get('amount'), form.get('currency'), form.get('category'), form.get('date')]).toEqual(['12.5', 'USD', 'Office', todayLocal()]);

    refuse = false;
    const loadsBefore = requests('GET', '/api/addons/accounting/expenses').length;
    await act(async () => {
      view!.container.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    await until(() => view!.container.querySelector('form') === null);
    await until(() => requests('GET', '/api/addons/accounting/expenses').length === loadsBefore + 1);
  });

  it.each([
    ['DELETE', '/api/addons/accounting/expenses/x1', 'Delete expense', 'expenses'],
    ['PATCH', '/api/business/invoices/i1/status', 'Mark as Paid', 'invoices'],
  ])('a refused %s shows the backend message', async (method, path, action, tabName) => {
    fakes.routes['GET /api/addons/accounting/expenses'] = () => json(200, [{ id: 'x1', date: '2026-03-01', category: 'Office', description: '', amount: 12, currency: 'EUR' }]);
    fakes.routes['GET /api/business/invoices'] = () => json(200, [{ id: 'i1', number: 'INV-1', status: 'SENT', total: '5.00', dueDate: null }]);
    fakes.routes[`${method} ${path}`] = () => json(409, { error: 'Refused by the backend.' });
    await mount();
    if (tabName === 'invoices') await click(button('Invoices'));
    await until(() => view!.container.querySelector(tabName === 'expenses' ? '[data-testid="expense-row"]' : '[data-testid="invoice-row"]') !== null);
    await click(view!.container.querySelector(`button[aria-label="${action}"]`) ?? button(action));
    await until(() => view!.text().includes('Refused by the backend.'));
  });

  it('invoices: OVERDUE and PAID actions; the create body; the send dialog keeps a refusal inside it', async () => {
    fakes.routes['GET /api/business/invoices'] = () => json(200, [
      { id: 'i1', number: 'INV-1', entityName: 'Acme Corp', status: 'OVERDUE', total: '12', dueDate: 1767225600 },
      { id: 'i2', number: 'INV-2', status: 'PAID', total: 3.5 },
    ]);
    fakes.routes['POST /api/business/invoices'] = () => json(201, { id: 'i3' });
    fakes.routes['POST /api/business/invoices/i1/send'] = () => json(409, { error: 'No mail account is connected. Add one in Settings → Mail.' });
    await mount();
    await click(button('Invoices'));
    await until(() => view!.container.querySelectorAll('[data-testid="invoice-row"]').length === 2);
    const actions = Array.from(view!.container.querySelectorAll('[data-testid="invoice-row"]')).map((row) =>
      Array.from(row.querySelectorAll('.row-actions button')).map((b) => b.textContent));
    expect(actions).toEqual([['Download PDF', 'Send via Email', 'Mark as Paid'], ['Download PDF']]);
    expect(view!.container.querySelectorAll('[data-testid="invoice-row"]')[1].textContent).toContain('—');

    await click(button('New Invoice'));
    await typeInto(input('input[placeholder="INV-001"]'), 'INV-3');
    await typeInto(input('form input[type="date"]'), '2026-04-01');
    await typeInto(input('input[aria-label="Item 1 description"]'), 'Design');
    await typeInto(input('input[aria-label="Item 1 unit price"]'), '12.50');
    await click(button('Add line item'));
    await typeInto(input('input[aria-label="Item 2 description"]'), 'Unpriced');
    await act(async () => {
      view!.container.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    await until(() => sentBodies('POST', '/api/business/invoices').length === 1);
    expect(JSON.parse(String(sentBodies('POST', '/api/business/invoices')[0]))).toEqual({
      number: 'INV-3', dueDate: '2026-04-01', entityId: 'e1', items: [{ description: 'Design', quantity: '1', unitPrice: '12.50', amount: '12.50' }],
    });

    await click(button('Send via Email'));
    const email = input('[role="dialog"] input[type="email"]');
    expect(byText(view!.container, '[role="dialog"] button', 'Send')!.hasAttribute('disabled')).toBe(true);
    await typeInto(email, '  billing@acme.example ');
    await click(byText(view!.container, '[role="dialog"] button', 'Send')!);
    await until(() => view!.container.querySelector('[role="dialog"] .send-error') !== null);
    expect(view!.container.querySelector('[role="dialog"] .send-error')!.textContent).toBe('No mail account is connected. Add one in Settings → Mail.');
    expect(JSON.parse(String(sentBodies('POST', '/api/business/invoices/i1/send')[0]))).toEqual({ toEmail: 'billing@acme.example' });
  });

  it('an OVERDUE invoice is marked paid at once; a DRAFT only after the user confirms', async () => {
    fakes.routes['GET /api/business/invoices'] = () => json(200, [
      { id: 'i1', number: 'INV-1', status: 'OVERDUE', total: '12', dueDate: 1767225600 },
      { id: 'i2', number: 'INV-2', status: 'DRAFT', total: '3', dueDate: null },
    ]);
    fakes.routes['PATCH /api/business/invoices/i1/status'] = () => json(200, {});
    fakes.routes['PATCH /api/business/invoices/i2/status'] = () => json(200, {});
    const answers = [false, true];
    const asked: string[] = [];
    vi.stubGlobal('confirm', (m: string) => (asked.push(m), answers.shift()));
    await mount();
    await click(button('Invoices'));
    await until(() => view!.container.querySelectorAll('[data-testid="invoice-row"]').length === 2);
    const paid = (row: number) => byText(view!.container.querySelectorAll('[data-testid="invoice-row"]')[row], 'button', 'Mark as Paid')!;
    await click(paid(0));
    await until(() => sentBodies('PATCH', '/api/business/invoices/i1/status').length === 1);
    expect(asked).toEqual([]);
    await click(paid(1));
    await settle(5);
    expect(sentBodies('PATCH', '/api/business/invoices/i2/status')).toHaveLength(0);
    await click(paid(1));
    await until(() => sentBodies('PATCH', '/api/business/invoices/i2/status').length === 1);
    expect(asked).toEqual(['Invoice INV-2 was never sent. Mark it as paid anyway?', 'Invoice INV-2 was never sent. Mark it as paid anyway?']);
  });

  it('a failed load shows its banner; Retry clears it and loads again', async () => {
    let up = false;
    fakes.routes['GET /api/business/invoices'] = () => (up ? json(200, []) : json(500, { error: 'x' }));
    await mount();
    await until(() => view!.text().includes('Could not load invoices. Check backend is running.'));
    up = true;
    await click(view!.container.querySelector('.settings-error button')!);
    await until(() => !view!.text().includes('Could not load invoices.'));
  });
});
