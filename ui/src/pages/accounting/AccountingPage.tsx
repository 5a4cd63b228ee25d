// The route "/accounting": expenses with their receipts, the monthly profit and loss (US dollars), and
// invoices with their PDF, sending and settling. Everything lives in the backend service.
import { useCallback, useEffect, useRef, useState } from 'react';

import { PageTitle } from '../../components/PageTitle';
import { Analytics } from '../../lib/analytics';
import { backendUrl } from '../../lib/backend';
import { askConfirm } from '../../lib/confirm';
import { apiErrorMessage, downloadBackendFile } from '../../lib/http';
import { SettingsError } from '../settings/common';
import {
  amountOf, amountText, breakdownRows, cardAmount, CATEGORIES, CURRENCIES, emptyItem, invoiceActions, invoiceItems, monthHeading,
  nextMonth, otherCurrenciesText, previousMonth, todayLocal, type LineItem, type Month,
} from './rules';
import './accounting.css';
import { Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

interface Expense {
  id: string;
  date: string;
  category: string;
  description?: string;
  amount: number;
  currency: string;
}
interface Summary {
  income?: number | string;
  expenses?: number | string;
  profit?: number | string;
  expenseBreakdown?: Record<string, number | string>;
  otherCurrencies?: Record<string, number | string>;
}
interface Invoice {
  id: string;
  number: string;
  entityName?: string | null;
  dueDate?: number | null;
  status: string;
  total: number | string;
}
interface Entity {
  id: string;
  name: string;
}
type Tab = 'expenses' | 'pnl' | 'invoices';

const JSON_HEADERS = { 'Content-Type': 'application/json' };
const STATUS_CLASS: Record<string, string> = { SENT: 'badge-blue', PAID: 'badge-green', OVERDUE: 'badge-red' };

async function bodyOf(res: Response): Promise<unknown> {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

const emptyExpenseForm = () => ({ category: CATEGORIES[0], description: '', amount: '', currency: 'USD', date: todayLocal() });

export default function AccountingPage() {
  const [tab, setTab] = useState<Tab>('expenses');
  const [expenses, setExpenses] = useState<Expense[]>([]);
  const [summary, setSummary] = useState<Summary | null>(null);
  const [invoices, setInvoices] = useState<Invoice[]>([]);
  const [entities, setEntities] = useState<Entity[]>([]);
  const [ym, setYm] = useState<Month>(() => {
    const d = new Date();
    return { year: d.getFullYear(), month: d.getMonth() + 1 };
  });
  const [expenseForm, setExpenseForm] = useState(emptyExpenseForm);
  const [receipt, setReceipt] = useState<File | null>(null);
  const [expenseOpen, setExpenseOpen] = useState(false);
  const [invoiceOpen, setInvoiceOpen] = useState(false);
  const [number, setNumber] = useState('');
  const [dueDate, setDueDate] = useState('');
  const [entityId, setEntityId] = useState('');
  const [items, setItems] = useState<LineItem[]>(() => [emptyItem()]);
  const [sendFor, setSendFor] = useState<Invoice | null>(null);
  const [toEmail, setToEmail] = useState('');
  const [sendError, setSendError] = useState('');
  const [savingExpense, setSavingExpense] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [sending, setSending] = useState<string | null>(null);
  const [loadError, setLoadError] = useState('');
  const [actionError, setActionError] = useState('');
  const receiptInput = useRef<HTMLInputElement>(null);
  const ymRef = useRef(ym);
  ymRef.current = ym;

  const loadExpenses = useCallback(async () => {
    try {
      const res = await fetch(backendUrl('/api/addons/accounting/expenses'));
      if (!res.ok) throw new Error(String(res.status));
      const body = await res.json();
      setExpenses(Array.isArray(body) ? body : []);
    } catch {
      setLoadError('Could not load expenses. Check backend is running.');
    }
  }, []);
  // The figures of a month left before they arrived are dropped.
  const loadSummary = useCallback(async () => {
    const { year, month } = ymRef.current;
    const still = () => ymRef.current.year === year && ymRef.current.month === month;
    try {
      const res = await fetch(backendUrl(`/api/addons/accounting/pnl?year=${year}&month=${month}`));
      if (!res.ok) throw new Error(String(res.status));
      const summary = (await res.json()) as Summary;
      if (still()) setSummary(summary);
    } catch {
      if (still()) setLoadError('Could not load P&L data. Check backend is running.');
    }
  }, []);
  const loadInvoices = useCallback(async () => {
    try {
      const res = await fetch(backendUrl('/api/business/invoices'));
      if (!res.ok) throw new Error(String(res.status));
      const body = await res.json();
      setInvoices(Array.isArray(body) ? body : []);
    } catch {
      setLoadError('Could not load invoices. Check backend is running.');
    }
  }, []);
  const loadEntities = useCallback(async () => {
    try {
      const res = await fetch(backendUrl('/api/business/entities'));
      if (!res.ok) return;
      const body = (await res.json()) as Entity[] | { entities?: Entity[] };
      const list = Array.isArray(body) ? body : Array.isArray(body?.entities) ? body.entities : [];
      setEntities(list);
      setEntityId((current) => current || list[0]?.id || '');
    } catch {
      // ignored
    }
  }, []);

  useEffect(() => {
    void loadExpenses();
    void loadSummary();
    void loadInvoices();
    void loadEntities();
  }, [ym, loadExpenses, loadSummary, loadInvoices, loadEntities]);

  const retryLoads = () => {
    setLoadError('');
    void loadExpenses();
    void loadSummary();
    void loadInvoices();
  };

  const saveExpense = async () => {
    if (savingExpense) return;
    setSavingExpense(true);
    const fallback = 'Could not save expense — check backend is running.';
    try {
      const data = new FormData();
      data.append('category', expenseForm.category);
      data.append('description', expenseForm.description);
      data.append('amount', amountText(expenseForm.amount));
      data.append('currency', expenseForm.currency);
      data.append('date', expenseForm.date);
      if (receipt) data.append('receipt', receipt);
      const res = await fetch(backendUrl('/api/addons/accounting/expenses'), { method: 'POST', body: data });
      if (!res.ok) {
        // A refusal keeps the entry as typed.
        setActionError(apiErrorMessage(await bodyOf(res), fallback));
        return;
      }
      setExpenseForm(emptyExpenseForm());
      setReceipt(null);
      setExpenseOpen(false);
      await loadExpenses();
      await loadSummary();
    } catch {
      setActionError(fallback);
    } finally {
      setSavingExpense(false);
    }
  };

  const deleteExpense = async (id: string) => {
    if (deleting) return;
    setDeleting(id);
    const fallback = 'Could not delete expense — check backend is running.';
    try {
      const res = await fetch(backendUrl(`/api/addons/accounting/expenses/${encodeURIComponent(id)}`), { method: 'DELETE' });
      if (!res.ok) {
        setActionError(apiErrorMessage(await bodyOf(res), fallback));
        return;
      }
      await loadExpenses();
      await loadSummary();
    } catch {
      setActionError(fallback);
    } finally {
      setDeleting(null);
    }
  };

  const createInvoice = async () => {
    if (creating) return;
    setCreating(true);
    try {
      const body: Record<string, unknown> = { number, dueDate, items: invoiceItems(items) };
      if (entityId) body.entityId = entityId;
      let res: Response;
      try {
        res = await fetch(backendUrl('/api/business/invoices'), { method: 'POST', headers: JSON_HEADERS, body: JSON.stringify(body) });
      } catch {
        setActionError('Could not create invoice — check backend is running.');
        return;
      }
      if (!res.ok) {
        setActionError(apiErrorMessage(await bodyOf(res), 'Could not create invoice.'));
        return;
      }
      setInvoiceOpen(false);
      setNumber('');
      setDueDate('');
      setItems([emptyItem()]);
      Analytics.trackEvent('invoice_created');
      await loadInvoices();
    } finally {
      setCreating(false);
    }
  };

  const sendInvoice = async () => {
    const address = toEmail.trim();
    if (!sendFor || !address || sending) return;
    setSending(sendFor.id);
    setSendError('');
    try {
      const res = await fetch(backendUrl(`/api/business/invoices/${encodeURIComponent(sendFor.id)}/send`), {
        method: 'POST', headers: JSON_HEADERS, body: JSON.stringify({ toEmail: address }),
      });
      if (!res.ok) {
        setSendError(apiErrorMessage(await bodyOf(res), 'Could not send invoice.'));
        return;
      }
      setSendFor(null);
      setToEmail('');
      Analytics.trackEvent('invoice_sent');
      await loadInvoices();
    } catch {
      setActionError('Could not send invoice — check backend is running.');
    } finally {
      setSending(null);
    }
  };

  const markPaid = async (inv: Invoice) => {
    const fallback = 'Could not update invoice status.';
    if (inv.status === 'DRAFT' && !(await askConfirm(`Invoice ${inv.number} was never sent. Mark it as paid anyway?`))) return;
    try {
      const res = await fetch(backendUrl(`/api/business/invoices/${encodeURIComponent(inv.id)}/status`), {
        method: 'PATCH', headers: JSON_HEADERS, body: JSON.stringify({ status: 'PAID' }),
      });
      if (!res.ok) {
        setActionError(apiErrorMessage(await bodyOf(res), fallback));
        return;
      }
      Analytics.trackEvent('invoice_paid');
      await loadInvoices();
    } catch {
      setActionError(fallback);
    }
  };

  const downloadPdf = async (inv: Invoice) => {
    try {
      await downloadBackendFile(backendUrl(`/api/business/invoices/${encodeURIComponent(inv.id)}/pdf`), `Invoice-${inv.number}.pdf`);
    } catch {
      setActionError('Could not generate the invoice PDF.');
    }
  };

  const heading = monthHeading(ym);
  const breakdown = breakdownRows(summary?.expenseBreakdown, summary?.expenses);
  const profit = cardAmount(summary?.profit);
  const others = otherCurrenciesText(summary?.otherCurrencies);

  return (
    <div className="accounting-page">
      {loadError ? <SettingsError message={loadError} onRetry={retryLoads} /> : null}
      {actionError ? <SettingsError message={actionError} onDismiss={() => setActionError('')} /> : null}
      <div className="accounting-head">
        <PageTitle title="Accounting" subtitle="Expense tracking and profit & loss summary." />
        <div className="page-tabs" role="tablist">
          {([['expenses', 'Expenses'], ['pnl', 'P&L'], ['invoices', 'Invoices']] as [Tab, string][]).map(([key, label]) => (
            <button key={key} role="tab" aria-selected={tab === key} className={tab === key ? 'active' : ''} onClick={() => setTab(key)}>{label}</button>
          ))}
        </div>
      </div>

      {tab === 'expenses' ? (
        <section data-testid="expenses-tab">
          <button className="primary" onClick={() => setExpenseOpen((o) => !o)}>Add Expense</button>
          {expenseOpen ? (
            <form className="acc-form" onSubmit={(e) => { e.preventDefault(); void saveExpense(); }}>
              <h3>New Expense</h3>
              <label>Category
                <select value={expenseForm.category} onChange={(e) => setExpenseForm({ ...expenseForm, category: e.target.value })}>
                  {CATEGORIES.map((c) => <option key={c} value={c}>{c}</option>)}
                </select>
              </label>
              <label>Date<input type="date" required value={expenseForm.date} onChange={(e) => setExpenseForm({ ...expenseForm, date: e.target.value })} /></label>
              <label>Description<input placeholder="e.g. AWS monthly bill" value={expenseForm.description} onChange={(e) => setExpenseForm({ ...expenseForm, description: e.target.value })} /></label>
              <label>Amount<input type="number" min="0" step="0.01" required placeholder="0.00" value={expenseForm.amount} onChange={(e) => setExpenseForm({ ...expenseForm, amount: e.target.value })} /></label>
              <label>Currency
                <select value={expenseForm.currency} onChange={(e) => setExpenseForm({ ...expenseForm, currency: e.target.value })}>
                  {CURRENCIES.map((c) => <option key={c} value={c}>{c}</option>)}
                </select>
              </label>
              <div className="receipt-field">
                <span>Receipt (optional)</span>
                <button type="button" onClick={() => receiptInput.current?.click()}>{receipt ? receipt.name : 'Attach receipt'}</button>
                {receipt ? <button type="button" onClick={() => setReceipt(null)}>Remove</button> : null}
                <input
                  ref={receiptInput}
                  type="file"
                  accept="image/*,application/pdf"
                  hidden
                  data-testid="receipt-input"
                  onChange={(e) => {
                    setReceipt(e.currentTarget.files?.[0] ?? null);
                    e.currentTarget.value = '';
                  }}
                />
              </div>
              <div className="acc-buttons">
                <button type="button" onClick={() => setExpenseOpen(false)}>Cancel</button>
                <button type="submit" className="primary" disabled={savingExpense}>{savingExpense ? <span className="spin">↻</span> : null} Save</button>
              </div>
            </form>
          ) : null}
          {expenses.length === 0 ? (
            <p className="muted">No expenses yet. Add your first expense above.</p>
          ) : (
            <table className="acc-table">
              <thead>
                <tr><th>Date</th><th>Category</th><th>Description</th><th className="num">Amount</th><th /></tr>
              </thead>
              <tbody>
                {expenses.map((e) => (
                  <tr key={e.id} data-testid="expense-row">
                    <td>{e.date}</td>
                    <td><span className="badge">{e.category}</span></td>
                    <td>{e.description || '—'}</td>
                    <td className="num">{e.currency} {amountOf(e.amount).toFixed(2)}</td>
                    <td>
                      <button aria-label="Delete expense" onClick={() => void deleteExpense(e.id)}>
                        {deleting === e.id ? <span className="spin">↻</span> : <Icon ch="🗑" />}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </section>
      ) : null}

      {tab === 'pnl' ? (
        <section data-testid="pnl-tab">
          <div className="month-switch">
            <button aria-label="Previous month" onClick={() => setYm((m) => previousMonth(m))}>‹</button>
            <h3>{heading}</h3>
            <button aria-label="Next month" onClick={() => setYm((m) => nextMonth(m))}>›</button>
            <button aria-label="Refresh" onClick={() => void loadSummary()}>↻</button>
          </div>
          <div className="pnl-cards">
            <div className="pnl-card income" data-testid="card-income"><span>Income</span><strong>{cardAmount(summary?.income).text}</strong></div>
            <div className="pnl-card expenses" data-testid="card-expenses"><span>Expenses</span><strong>{cardAmount(summary?.expenses).text}</strong></div>
            <div className={profit.negative ? 'pnl-card profit negative' : 'pnl-card profit'} data-testid="card-profit"><span>Net Profit</span><strong>{profit.text}</strong></div>
          </div>
          {others ? <p className="muted" data-testid="other-currencies">Not included (other currencies): {others}</p> : null}
          <h3>Expense Breakdown</h3>
          {!summary || breakdown.length === 0 ? (
            <p className="muted">No data for {heading}.</p>
          ) : (
            <ul className="breakdown">
              {breakdown.map((r) => (
                <li key={r.category} data-testid="breakdown-row">
                  <div className="breakdown-line"><span>{r.category}</span><span>${r.amount.toFixed(2)}</span></div>
                  <div className="bar-track"><div className="bar-fill" style={{ width: `${r.width}%` }} /></div>
                </li>
              ))}
            </ul>
          )}
        </section>
      ) : null}

      {tab === 'invoices' ? (
        <section data-testid="invoices-tab">
          <button className="primary" onClick={() => setInvoiceOpen((o) => !o)}>New Invoice</button>
          {invoiceOpen ? (
            <form className="acc-form" onSubmit={(e) => { e.preventDefault(); void createInvoice(); }}>
              <h3>New Invoice</h3>
              <label>Invoice #<input required placeholder="INV-001" value={number} onChange={(e) => setNumber(e.target.value)} /></label>
              <label>Due Date<input type="date" required value={dueDate} onChange={(e) => setDueDate(e.target.value)} /></label>
              <label>Entity
                <select value={entityId} onChange={(e) => setEntityId(e.target.value)}>
                  {entities.map((en) => <option key={en.id} value={en.id}>{en.name}</option>)}
                </select>
              </label>
              <fieldset>
                <legend>Line Items</legend>
                {items.map((it, i) => (
                  <div className="item-row" key={i} data-testid="item-row">
                    <input aria-label={`Item ${i + 1} description`} placeholder="Description" value={it.description} onChange={(e) => setItems(items.map((x, j) => (j === i ? { ...x, description: e.target.value } : x)))} />
                    <input aria-label={`Item ${i + 1} quantity`} placeholder="Qty" value={it.quantity} onChange={(e) => setItems(items.map((x, j) => (j === i ? { ...x, quantity: e.target.value } : x)))} />
                    <input aria-label={`Item ${i + 1} unit price`} placeholder="Unit price" value={it.unitPrice} onChange={(e) => setItems(items.map((x, j) => (j === i ? { ...x, unitPrice: e.target.value } : x)))} />
                    <button type="button" aria-label={`Remove item ${i + 1}`} onClick={() => setItems(items.filter((_, j) => j !== i))}>×</button>
                  </div>
                ))}
                <button type="button" onClick={() => setItems([...items, emptyItem()])}>Add line item</button>
              </fieldset>
              <div className="acc-buttons">
                <button type="button" onClick={() => setInvoiceOpen(false)}>Cancel</button>
                <button type="submit" className="primary" disabled={creating}>{creating ? <span className="spin">↻</span> : null} Create Invoice</button>
              </div>
            </form>
          ) : null}
          {invoices.length === 0 ? (
            <p className="muted">No invoices yet. Create your first invoice above.</p>
          ) : (
            <table className="acc-table">
              <thead>
                <tr><th>Number</th><th>Entity</th><th>Due</th><th>Status</th><th className="num">Total</th><th /></tr>
              </thead>
              <tbody>
                {invoices.map((inv) => (
                  <tr key={inv.id} data-testid="invoice-row">
                    <td>{inv.number}</td>
                    <td>{inv.entityName || '—'}</td>
                    <td>{inv.dueDate ? new Date(inv.dueDate * 1000).toLocaleDateString() : '—'}</td>
                    <td><span className={`badge ${STATUS_CLASS[inv.status] ?? 'badge-grey'}`}>{inv.status}</span></td>
                    <td className="num">${amountOf(inv.total).toFixed(2)}</td>
                    <td className="row-actions">
                      {invoiceActions(inv.status).map((action) => (
                        <button
                          key={action}
                          onClick={() => {
                            if (action === 'Download PDF') void downloadPdf(inv);
                            else if (action === 'Send via Email') {
                              setSendFor(inv);
                              setToEmail('');
                              setSendError('');
                            } else void markPaid(inv);
                          }}
                        >
                          {action}
                        </button>
                      ))}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </section>
      ) : null}

      {sendFor ? (
        <div className="acc-dialog-backdrop">
          <div className="acc-dialog" role="dialog" aria-label="Send Invoice via Email">
            <h3>Send Invoice via Email</h3>
            <p className="muted">The PDF will be attached and the invoice marked as Sent.</p>
            <input
              type="email"
              autoFocus
              placeholder="client@example.com"
              value={toEmail}
              onChange={(e) => setToEmail(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  void sendInvoice();
                }
              }}
            />
            {sendError ? <p className="send-error" role="alert"><ErrorText error={sendError} /></p> : null}
            <div className="acc-buttons">
              <button onClick={() => setSendFor(null)}>Cancel</button>
              <button className="primary" disabled={!toEmail.trim() || sending === sendFor.id} onClick={() => void sendInvoice()}>
                {sending === sendFor.id ? <span className="spin">↻</span> : null} Send
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}
