// The calendar page's rules: day keys, grouping, headings, times and the new event's body.

export interface CalendarEvent {
  id: string;
  title?: string;
  location?: string | null;
  allDay?: boolean;
  startAt?: number | null;
  endAt?: number | null;
  startDate?: string | null;
  endDate?: string | null;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** The local date of an instant (or of now) as YYYY-MM-DD. */
export function localDateText(at: number | Date = new Date()): string {
  const d = at instanceof Date ? at : new Date(at);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function parseDate(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
}

/** The day after a YYYY-MM-DD date. */
export function nextDay(text: string): string {
  const d = parseDate(text);
  if (!d) return text;
  d.setDate(d.getDate() + 1);
  return localDateText(d);
}

/** Local midnight of today, in Unix milliseconds. */
export function todayMidnight(now: Date = new Date()): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

const timed = (e: CalendarEvent) => !e.allDay && typeof e.startAt === 'number';

/** The day an event is listed under. */
export function dayKey(e: CalendarEvent): string {
  if (!timed(e)) return e.startDate ?? '';
  return localDateText(e.startAt as number);
}

export interface DayGroup {
  key: string;
  events: CalendarEvent[];
}

/** Consecutive events of the same day form one group; the backend's order is kept. */
export function groupEvents(events: CalendarEvent[]): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const e of events) {
    const key = dayKey(e);
    const last = groups[groups.length - 1];
    if (last && last.key === key) last.events.push(e);
    else groups.push({ key, events: [e] });
  }
  return groups;
}

/** "Today", "Tomorrow", or the date with the weekday and month written out. */
export function dayHeading(key: string, now: Date = new Date()): string {
  const today = localDateText(now);
  if (key === today) return 'Today';
  if (key === nextDay(today)) return 'Tomorrow';
  const d = parseDate(key);
  if (!d) return key;
  return d.toLocaleDateString(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
}

const clock = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });

/** The time column of an event row. */
export function timeText(e: CalendarEvent): string {
  if (!timed(e)) return 'All day';
  const start = clock(e.startAt as number);
  return typeof e.endAt === 'number' ? `${start} – ${clock(e.endAt)}` : start;
}

/** An instant from a local date and an "HH:MM" time; NaN when either is missing. */
export function instant(date: string, time: string): number {
  const d = parseDate(date);
  const t = /^(\d{2}):(\d{2})$/.exec(time);
  if (!d || !t) return Number.NaN;
  d.setHours(Number(t[1]), Number(t[2]), 0, 0);
  return d.getTime();
}

export interface EventForm {
  title: string;
  date: string;
  allDay: boolean;
  start: string;
  end: string;
  location: string;
}

/** Whether a timed event ends after it starts (always true for an all-day one). */
export function endsAfterStart(f: EventForm): boolean {
  return f.allDay || instant(f.date, f.end) > instant(f.date, f.start);
}

/** The body of POST /api/google/calendar/events for the form. */
export function eventBody(f: EventForm): Record<string, unknown> {
  const location = f.location.trim() ? f.location.trim() : null;
  if (f.allDay) return { title: f.title.trim(), location, allDay: true, startDate: f.date, endDate: nextDay(f.date) };
  return { title: f.title.trim(), location, allDay: false, startAt: instant(f.date, f.start), endAt: instant(f.date, f.end) };
}
