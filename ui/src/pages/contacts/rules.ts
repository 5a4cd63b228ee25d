// The contacts vault's rules: names, avatars, money, the list query, the editor's form and its body.

export interface EmailRow {
  email: string;
  label: string;
  isPrimary: boolean;
}
export interface PhoneRow {
  phone: string;
  label: string;
  isPrimary: boolean;
}
export interface Label {
  id: string;
  name: string;
  color: string;
}
export interface Contact {
  id: string;
  firstName?: string | null;
  lastName?: string | null;
  email?: string | null;
  phone?: string | null;
  companyName?: string | null;
  jobTitle?: string | null;
  department?: string | null;
  addressJson?: string | null;
  birthday?: string | null;
  notes?: string | null;
  starred?: boolean;
  avatarUrl?: string | null;
  source?: string | null;
  labels?: Label[];
  emails?: EmailRow[];
  phones?: PhoneRow[];
  pipelineStage?: string | null;
  dealValue?: number | null;
}
export interface Activity {
  id: string;
  type: string;
  summary: string;
  occurredAt: number;
}
export interface Invoice {
  id: string;
  number: string;
  dueDate?: number | null;
  createdAt?: number | null;
  status: string;
  total: number | string;
}
export interface PageInfo {
  total: number;
  page: number;
  limit: number;
  pages: number;
}
export type Board = Record<string, Contact[]>;

export const STAGES: [string, string][] = [
  ['lead', 'Lead'],
  ['qualified', 'Qualified'],
  ['proposal', 'Proposal'],
  ['won', 'Won'],
  ['lost', 'Lost'],
];
export const EMAIL_LABELS = ['work', 'home', 'other'];
export const PHONE_LABELS = ['mobile', 'work', 'home', 'other'];
export const LIMIT = 30;
export const FIRST_PAGE: PageInfo = { total: 0, page: 1, limit: LIMIT, pages: 1 };
export const SOURCE_BADGES: Record<string, string> = { google: 'G', email: 'M', whatsapp: 'W', import: 'I' };
export const ACTIVITY_ICONS: Record<string, string> = { email: '✉️', whatsapp: '💬', note: '📝', call: '📞' };
export const STATUS_STYLES = ['PAID', 'DRAFT', 'SENT', 'OVERDUE'];

export function displayName(c: Pick<Contact, 'firstName' | 'lastName'>): string {
  return [c.firstName ?? '', c.lastName ?? ''].filter((p) => p !== '').join(' ') || 'Unnamed';
}

export function initials(c: Pick<Contact, 'firstName' | 'lastName'>): string {
  const text = `${(c.firstName ?? '').charAt(0)}${(c.lastName ?? '').charAt(0)}`.toUpperCase();
  return text || '?';
}

export const AVATAR_COLORS = ['blue', 'purple', 'emerald', 'rose', 'amber', 'teal'];

/** The avatar colour of a display name: a 31-multiplier hash over the first code unit of each character. */
export function avatarColor(name: string): string {
  let h = 0;
  for (const ch of name) h = (Math.imul(31, h) + ch.charCodeAt(0)) | 0;
  return AVATAR_COLORS[Math.abs(h) % AVATAR_COLORS.length];
}

const USD = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', maximumFractionDigits: 0, minimumFractionDigits: 0 });

/** US dollars without decimals, "" for a zero or missing amount. */
export function usd(value: number | null | undefined): string {
  const n = Number(value);
  return value && Number.isFinite(n) && n !== 0 ? USD.format(n) : '';
}

/** The query of a list load. */
export function listQuery(o: { query: string; page: number; labelId: string | null; starred: boolean; sort: string }): string {
  const p = new URLSearchParams({ page: String(o.page), limit: String(LIMIT) });
  if (o.query) p.set('q', o.query);
  if (o.labelId) p.set('labelId', o.labelId);
  if (o.starred) p.set('starred', 'true');
  if (o.sort === 'recent') p.set('sort', 'recent');
  return p.toString();
}

export function pageInfo(body: Partial<PageInfo> | null | undefined): PageInfo {
  return {
    total: Number(body?.total) || 0,
    page: Number(body?.page) || 1,
    limit: Number(body?.limit) || LIMIT,
    pages: Number(body?.pages) || 1,
  };
}

export interface ContactForm {
  firstName: string;
  lastName: string;
  email: string;
  phone: string;
  companyName: string;
  jobTitle: string;
  department: string;
  addressJson: string;
  birthday: string;
  notes: string;
  starred: boolean;
  emails: EmailRow[];
  phones: PhoneRow[];
  labelIds: string[];
  /** The deal's value in dollars as typed ('' for none). */
  dealValue: string;
}

export function emptyForm(): ContactForm {
  return {
    firstName: '', lastName: '', email: '', phone: '', companyName: '', jobTitle: '', department: '', addressJson: '',
    birthday: '', notes: '', starred: false,
    emails: [{ email: '', label: 'work', isPrimary: true }],
    phones: [{ phone: '', label: 'mobile', isPrimary: true }],
    labelIds: [],
    dealValue: '',
  };
}

const TEXTS = ['firstName', 'lastName', 'email', 'phone', 'companyName', 'jobTitle', 'department', 'addressJson', 'birthday', 'notes'] as const;

/** The editor's form filled from a contact record. */
export function formFromContact(c: Contact): ContactForm {
  const form = emptyForm();
  for (const k of TEXTS) form[k] = typeof c[k] === 'string' ? (c[k] as string) : '';
  form.starred = c.starred === true;
  form.emails = c.emails && c.emails.length > 0
    ? c.emails.map((e) => ({ email: e.email ?? '', label: e.label || 'work', isPrimary: e.isPrimary === true }))
    : [{ email: form.email, label: 'work', isPrimary: true }];
  form.phones = c.phones && c.phones.length > 0
    ? c.phones.map((p) => ({ phone: p.phone ?? '', label: p.label || 'mobile', isPrimary: p.isPrimary === true }))
    : [{ phone: form.phone, label: 'mobile', isPrimary: true }];
  form.labelIds = (c.labels ?? []).map((l) => l.id);
  form.dealValue = Number(c.dealValue) > 0 ? String(c.dealValue) : '';
  return form;
}

/** The body a save sends: blank rows dropped, `email` and `phone` from the first primary row, else the
 *  first row, else the form's own value. */
export function saveBody(form: ContactForm): Omit<ContactForm, 'dealValue'> & { dealValue?: number } {
  const emails = form.emails.filter((e) => e.email.trim() !== '');
  const phones = form.phones.filter((p) => p.phone.trim() !== '');
  const email = (emails.find((e) => e.isPrimary) ?? emails[0])?.email ?? form.email;
  const phone = (phones.find((p) => p.isPrimary) ?? phones[0])?.phone ?? form.phone;
  const { dealValue: typed, ...rest } = form;
  const deal = dealValueOf(typed);
  return { ...rest, emails, phones, email, phone, ...(deal === null ? {} : { dealValue: deal }) };
}

/** A typed deal value as a number of dollars: blank is 0; null when it is not an amount of 0 or more. */
export function dealValueOf(typed: string): number | null {
  const t = typed.trim().replace(/^\$/, '').replace(/,/g, '');
  if (t === '') return 0;
  if (!/^\d+(\.\d{1,2})?$/.test(t)) return null;
  return Number(t);
}

export interface ImportAnswer {
  created?: number;
  skipped?: number;
  errors?: unknown[];
  skippedRows?: unknown[];
  columns?: unknown[];
  ignored?: unknown[];
}

/** The import summary: the counts, the columns that were read and those that were not, then each row left out or refused and why. */
export function importMessage(d: ImportAnswer | null | undefined): string {
  const texts = (list: unknown[] | undefined) => (Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : []);
  const errors = Array.isArray(d?.errors) ? d!.errors.length : 0;
  let text = `Import complete — ${d?.created ?? 0} added, ${d?.skipped ?? 0} skipped${errors > 0 ? `, ${errors} errors` : ''}.`;
  const columns = texts(d?.columns);
  if (columns.length > 0) text += ` Read: ${columns.join(', ')}.`;
  const ignored = texts(d?.ignored);
  if (ignored.length > 0) text += ` Not read: ${ignored.join(', ')}.`;
  for (const line of [...texts(d?.skippedRows), ...texts(d?.errors)]) text += ` ${line}`;
  return text;
}

/** A board with every stage present and each column an array. */
export function fullBoard(raw: unknown): Board {
  const src = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  return Object.fromEntries(STAGES.map(([key]) => [key, Array.isArray(src[key]) ? (src[key] as Contact[]) : []]));
}

export const sumDeals = (list: Contact[]) => list.reduce((s, c) => s + (Number(c.dealValue) || 0), 0);

/** The board after a card moved: taken out of every column, appended to the target with its new stage. */
export function moveCard(board: Board, id: string, stage: string): Board {
  let card: Contact | undefined;
  const out: Board = {};
  for (const [key, list] of Object.entries(board)) {
    out[key] = list.filter((c) => {
      if (c.id !== id) return true;
      card = c;
      return false;
    });
  }
  if (card) out[stage] = [...(out[stage] ?? []), { ...card, pipelineStage: stage }];
  return out;
}

/** Only backend routes are loaded as avatars; an outside address never goes into an image. */
export function avatarRoute(url: string | null | undefined): string | null {
  return typeof url === 'string' && /^\/api\/[A-Za-z0-9/_.-]*$/.test(url) && !url.includes('..') ? url : null;
}
