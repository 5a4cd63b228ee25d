// The accounting page's rules: months, money texts, the expense amount and date, invoice items and actions.

export const CATEGORIES = ['Office', 'Software', 'Marketing', 'Travel', 'Utilities', 'Salaries', 'Professional Services', 'Equipment', 'Other'];
export const CURRENCIES = ['USD', 'EUR', 'GBP', 'SGD', 'AUD', 'CAD'];
export const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];

export interface Month {
  year: number;
  month: number; // 1 to 12
}

export function nextMonth({ year, month }: Month): Month {
  return month === 12 ? { year: year + 1, month: 1 } : { year, month: month + 1 };
}

export function previousMonth({ year, month }: Month): Month {
  return month === 1 ? { year: year - 1, month: 12 } : { year, month: month - 1 };
}

export const monthHeading = (m: Month) => `${MONTHS[m.month - 1]} ${m.year}`;

/** Today's date on the local calendar, YYYY-MM-DD. */
export function todayLocal(now: Date = new Date()): string {
  return `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
}

const DOLLARS = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 3 });

/** A number from a decimal text or number; a missing or unreadable value is 0. */
export const amountOf = (v: unknown) => {
  const n = Number(v ?? 0);
  return Number.isFinite(n) ? n : 0;
};

/** A card amount: "$" and the number in US grouping with two or three decimals; a negative one is the
 *  minus sign U+2212 before the dollar sign. */
export function cardAmount(v: unknown): { text: string; negative: boolean } {
  const n = amountOf(v);
  return { text: `${n < 0 ? '\u2212' : ''}$${DOLLARS.format(Math.abs(n))}`, negative: n < 0 };
}

/** The typed amount read as a decimal number and written back as text ("12.50" → "12.5"). */
export const amountText = (typed: string) => String(parseFloat(typed));

export interface LineItem {
  description: string;
  quantity: string;
  unitPrice: string;
}

export const emptyItem = (): LineItem => ({ description: '', quantity: '1', unitPrice: '' });

/** The items an invoice sends: those with a description and a unit price; an empty quantity is "1". */
export function invoiceItems(items: LineItem[]) {
  return items
    .filter((it) => it.description.trim() !== '' && it.unitPrice.trim() !== '')
    .map((it) => {
      const quantity = it.quantity.trim() === '' ? '1' : it.quantity;
      return { description: it.description, quantity, unitPrice: it.unitPrice, amount: (parseFloat(quantity) * parseFloat(it.unitPrice)).toFixed(2) };
    });
}

/** The breakdown rows, largest first, each with its bar width in per cent of the total expenses. */
export function breakdownRows(breakdown: Record<string, unknown> | null | undefined, totalExpenses: unknown): { category: string; amount: number; width: number }[] {
  const total = amountOf(totalExpenses);
  return Object.entries(breakdown ?? {})
    .map(([category, v]) => ({ category, amount: amountOf(v) }))
    .sort((a, b) => b.amount - a.amount)
    .map((r) => ({ ...r, width: total > 0 ? (r.amount / total) * 100 : 0 }));
}

/** The actions an invoice offers by its status. */
export function invoiceActions(status: string): string[] {
  const out = ['Download PDF'];
  if (status !== 'PAID') out.push('Send via Email');
  if (status === 'SENT' || status === 'OVERDUE' || status === 'DRAFT') out.push('Mark as Paid'); // a DRAFT after a confirmation
  return out;
}

/** "EUR 12.00 · GBP 3.50" from the summary's other currencies. */
export function otherCurrenciesText(other: Record<string, unknown> | null | undefined): string {
  return Object.entries(other ?? {})
    .map(([code, v]) => `${code} ${amountOf(v).toFixed(2)}`)
    .join(' · ');
}
