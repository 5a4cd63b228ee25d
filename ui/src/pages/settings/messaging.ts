// Rules of the WhatsApp, Telegram and Notifications tabs, apart from their views.

export type LimitKey = 'firstMessagesPerDay' | 'perMinute' | 'perDay';
export type Limits = Record<LimitKey, number>;

/** The sending limits in their order on screen. */
export const LIMITS: { key: LimitKey; label: string }[] = [
  { key: 'firstMessagesPerDay', label: "First messages per 24 hours, to people who haven't written to you" },
  { key: 'perMinute', label: 'Messages per minute' },
  { key: 'perDay', label: 'Messages per 24 hours' },
];

export const grouped = (n: number) => n.toLocaleString('en-US');

/** The error of the first typed limit (in screen order) that is not a whole number from 1 to its max. */
export function limitsError(typed: Record<LimitKey, string>, max: Limits): string | null {
  for (const { key, label } of LIMITS) {
    const text = typed[key].trim();
    const n = Number(text);
    if (text === '' || !/^[0-9]+$/.test(text) || !Number.isInteger(n) || n < 1 || n > max[key]) return `${label}: enter a whole number from 1 to ${grouped(max[key])}.`;
  }
  return null;
}

export const raisesAny = (typed: Record<LimitKey, string>, defaults: Limits) => LIMITS.some(({ key }) => Number(typed[key]) > defaults[key]);
export const sameLimits = (a: Limits, b: Limits) => LIMITS.every(({ key }) => a[key] === b[key]);

export const RAISE_QUESTION =
  'Raising these limits increases the risk that WhatsApp bans your number. A ban can be permanent, and you would lose access to WhatsApp on that number. ZEMBRA cannot undo a ban. Raise the limits anyway?';

export interface PulseTime {
  time: string;
  label: string;
}

/** The times with `time` added (with an empty label), sorted by the HH:MM text; unchanged when listed. */
export function addPulseTime(times: PulseTime[], time: string): PulseTime[] {
  if (!time || times.some((t) => t.time === time)) return times;
  return [...times, { time, label: '' }].sort((a, b) => a.time.localeCompare(b.time));
}

const TEMPLATE_VARIABLE = /\{\{\d+\}\}/g;

/** How many numbered variables ({{1}}, {{2}} …) a template's BODY text holds. */
export function variableCount(body: string): number {
  return (body.match(TEMPLATE_VARIABLE) ?? []).length;
}

/** The `components` of a template send: none without variables, else one body of n text parameters. */
export function templateComponents(body: string, values: string[]): unknown[] {
  const n = variableCount(body);
  if (n === 0) return [];
  return [{ type: 'body', parameters: Array.from({ length: n }, (_, k) => ({ type: 'text', text: values[k] ?? '' })) }];
}

/** The OTP field's value: digits only, at most 6. */
export const otpDigits = (text: string) => text.replace(/\D/g, '').slice(0, 6);

/** The browser's time zone, or "Asia/Singapore" when none can be read. */
export function browserTimeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'Asia/Singapore';
  } catch {
    return 'Asia/Singapore';
  }
}

export const NOTIFICATION_EVENTS = [
  { id: 'urgent_mail', label: 'Urgent / Action emails', description: 'Emails flagged as high-priority or action-required' },
  { id: 'invoice_overdue', label: 'Overdue invoices', description: 'Invoices unpaid after their due date' },
  { id: 'deal_stage', label: 'Deal stage changes', description: 'When a CRM contact moves to Won or Lost' },
] as const;

export interface NotificationPrefs {
  enabled: boolean;
  recipient: string;
  events: string[];
  primaryChannel: 'whatsapp' | 'telegram';
}

export const DEFAULT_PREFS: NotificationPrefs = { enabled: false, recipient: '', events: ['urgent_mail'], primaryChannel: 'whatsapp' };

// The relay that hands Meta's webhook calls on; a build setting.
export const RELAY_BASE: string = (import.meta.env?.VITE_ZEMBRA_RELAY_URL as string | undefined) ?? 'https://api.zembra.app';
// The Telegram tab's backend base; a build setting.
export const TELEGRAM_BACKEND: string | undefined = import.meta.env?.VITE_ZEMBRA_TELEGRAM_BACKEND as string | undefined;
