// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { installFakes, json, SECRET, type Fakes } from '../../test/fakes';
import { byText, click, render, typeInto, until, type Rendered } from '../../test/render';
import { dayHeading, dayKey, eventBody, groupEvents, nextDay, timeText, type CalendarEvent } from './rules';

let fakes: Fakes;
let view: Rendered | undefined;

async function mount() {
  vi.resetModules();
  const { acquireLocalSecret } = await import('../../lib/localSecret');
  await acquireLocalSecret(true);
  const { default: CalendarPage } = await import('./CalendarPage');
  view = await render(<CalendarPage />);
  return view;
}

const button = (text: string) => byText(view!.container, 'button', text);
const posted = (path: string) =>
  fakes.fetch.mock.calls
    .filter(([u, init]) => new URL(String(u), location.href).pathname === path && init?.method === 'POST')
    .map(([, init]) => (init?.body ? JSON.parse(String(init.body)) : null));
const input = (name: string) => view!.container.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
const at = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();

const STATUS_ON = { success: true, data: { calendar: { connected: true, accountEmail: 'ada@example.org' } } };
let events: CalendarEvent[];

beforeEach(() => {
  events = [];
  fakes = installFakes(
    { get_local_secret: () => SECRET },
    {
      'GET /api/auth/google/status': () => json(200, STATUS_ON),
      'GET /api/google/calendar/events': () => json(200, { success: true, events }),
      'GET /api/google/calendar/calendars': () => json(200, { success: true, calendars: [{ name: 'Other' }, { name: 'Work', selected: true }] }),
      'POST /api/google/calendar/sync': () => json(200, { success: true }),
      'POST /api/google/calendar/events': () => json(200, { success: true }),
    },
  );
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('calendar rules', () => {
  it('events of one day separated by another day form two sections; no start at all groups under an empty key', () => {
    const list: CalendarEvent[] = [
      { id: 'a', allDay: true, startDate: '2026-03-04' },
      { id: 'b', startAt: at(2026, 3, 5, 9) },
      { id: 'c', allDay: true, startDate: '2026-03-04' },
      { id: 'd', allDay: false },
    ];
    expect(groupEvents(list).map((g) => [g.key, g.events.map((e) => e.id)])).toEqual([
      ['2026-03-04', ['a']],
      ['2026-03-05', ['b']],
      ['2026-03-04', ['c']],
      ['', ['d']],
    ]);
    expect(dayKey({ id: 'e', allDay: false, startAt: at(2026, 3, 5, 23, 59) })).toBe('2026-03-05');
    expect(timeText({ id: 'd', allDay: false })).toBe('All day');
    expect(timeText({ id: 'f', allDay: true, startAt: at(2026, 3, 5, 9) })).toBe('All day');
  });

  it.each([
    // [now, key, heading]
    [at(2026, 3, 4, 23, 59), '2026-03-04', 'Today'],
    [at(2026, 3, 4, 23, 59), '2026-03-05', 'Tomorrow'],
    [at(2026, 3, 5, 0, 0), '2026-03-05', 'Today'],
    [at(2026, 3, 5, 0, 0), '2026-03-04', null],
    [at(2026, 12, 31, 23, 59), '2027-01-01', 'Tomorrow'],
  ])('at %s the day %s reads %s', (now, key, heading) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(now);
    const text = dayHeading(key);
    if (heading) expect(text).toBe(heading);
    else expect(['Today', 'Tomorrow']).not.toContain(text);
  });

  it.each([
    ['2026-03-04', '2026-03-05'],
    ['2026-02-28', '2026-03-01'],
    ['2028-02-28', '2028-02-29'],
    ['2026-12-31', '2027-01-01'],
  ])('an all-day event on %s is sent ending %s', (date, end) => {
    expect(nextDay(date)).toBe(end);
    expect(eventBody({ title: ' Trip ', date, allDay: true, start: '09:00', end: '10:00', location: '  ' })).toEqual({
      title: 'Trip', location: null, allDay: true, startDate: date, endDate: end,
    });
  });
});

describe('calendar page', () => {
  it('a build that cannot sign in to Google says so and offers no connection', async () => {
    fakes.routes['GET /api/auth/google/status'] = () => json(200, { success: true, data: { calendar: { available: false, connected: false } } });
    await mount();
    await until(() => view!.text().includes('Google Calendar is not available in this build of ZEMBRA'), 'the notice');
    expect(byText(view!.container, 'a', 'Connect in Settings')).toBeUndefined();
    expect(view!.text()).not.toContain('Connect Google Calendar');
  });

  it('a disconnected account shows only the connect panel', async () => {
    fakes.routes['GET /api/auth/google/status'] = () => json(200, { success: true, data: { calendar: { connected: false } } });
    await mount();
    await until(() => view!.text().includes('Connect Google Calendar to see your events here.'), 'the connect panel');
    const link = byText(view!.container, 'a', 'Connect in Settings')!;
    expect(link.getAttribute('href')).toBe('/settings?tab=integrations');
    expect(button('Sync now')).toBeUndefined();
    expect(button('New event')).toBeUndefined();
    expect(view!.text()).toContain('Your upcoming events.');
    expect(fakes.requests.some((r) => r.url.includes('/api/google/calendar/'))).toBe(false);
  });

  it('connected: the subtitle names the calendar and the account; events grouped with hostile titles as text', async () => {
    const now = new Date();
    const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
    events = [
      { id: '1', title: '<img src=x onerror=alert(1)>', allDay: true, startDate: today, endDate: nextDay(today) },
      { id: '2', title: '', allDay: false, startAt: undefined, startDate: undefined, location: 'Room 1' },
    ];
    await mount();
    await until(() => view!.text().includes('Synced with Google Calendar · Work (ada@example.org)'), 'the subtitle');
    await until(() => view!.text().includes('(no title)'), 'the events');
    expect(view!.container.querySelector('img')).toBeNull();
    expect(view!.text()).toContain('<img src=x onerror=alert(1)>');
    expect(Array.from(view!.container.querySelectorAll('.calendar-day h2')).map((h) => h.textContent)).toEqual(['Today', '']);
    const listing = fakes.requests.find((r) => r.url.includes('/api/google/calendar/events'))!;
    const q = new URL(listing.url).searchParams;
    expect(q.get('fromDate')).toBe(today);
    expect(Number(q.get('from'))).toBe(new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime());
  });

  it('10:00 to 09:00 cannot be saved until all day is on; the all-day event goes with the next day as its end, then a sync runs', async () => {
    await mount();
    await until(() => Boolean(button('New event')), 'the buttons');
    await click(button('New event')!);
    await typeInto(input('title'), 'Planning');
    await typeInto(input('date'), '2026-03-04');
    await typeInto(input('start'), '10:00');
    await typeInto(input('end'), '09:00');
    expect(view!.text()).toContain('The event must end after it starts.');
    expect((button('Save to Google Calendar') as HTMLButtonElement).disabled).toBe(true);
    await click(view!.container.querySelector('[role="switch"]')!);
    expect(view!.text()).not.toContain('The event must end after it starts.');
    expect(input('start')).toBeNull();
    await click(button('Save to Google Calendar')!);
    await until(() => posted('/api/google/calendar/sync').length === 1, 'the sync');
    expect(posted('/api/google/calendar/events')).toEqual([
      { title: 'Planning', location: null, allDay: true, startDate: '2026-03-04', endDate: '2026-03-05' },
    ]);
    expect(input('title')).toBeNull();
  });

  it('a refused save shows its message in the form, which keeps its content', async () => {
    fakes.routes['POST /api/google/calendar/events'] = () => json(400, { error: 'The title may be at most 500 characters.' });
    await mount();
    await until(() => Boolean(button('New event')), 'the buttons');
    await click(button('New event')!);
    await typeInto(input('title'), 'Long');
    await click(button('Save to Google Calendar')!);
    await until(() => view!.text().includes('The title may be at most 500 characters.'), 'the form error');
    expect(input('title').value).toBe('Long');
    expect(posted('/api/google/calendar/sync')).toEqual([]);
  });

  it('a failed sync shows its message, or the fallback', async () => {
    fakes.routes['POST /api/google/calendar/sync'] = () => json(502, {});
    await mount();
    await until(() => Boolean(button('Sync now')), 'the buttons');
    await click(button('Sync now')!);
    await until(() => view!.text().includes('Sync failed.'), 'the error');
    expect(view!.container.querySelector('[role="alert"]')).not.toBeNull();
  });
});
