'use strict';
// Google Calendar: the events of one chosen calendar (the primary one until another is chosen), kept
// sealed on this computer. A sync pushes the events made here and then pulls the calendar's upcoming
// events; events made here stay unsynced until a sync has inserted them, and each is recorded as synced as
// soon as Google has taken it. Every route needs the Google
// account of the `calendar` purpose.
const crypto = require('node:crypto');
const { sendJson, readJson } = require('../http');
const { HttpError } = require('../answers');

const RECORD = 'google-calendar';
const MAX_TITLE = 500;
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

/** True for a real calendar date written YYYY-MM-DD. */
function isRealDate(text) {
  const m = typeof text === 'string' ? DATE.exec(text) : null;
  if (!m) return false;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
}

const localDate = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};
const localMidnight = (date) => {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(y, m - 1, d).getTime();
};

// The order of events: by their start, all-day events at the local midnight of their day.
const startKey = (e) => (e.allDay ? localMidnight(e.startDate) : e.startAt);

/** A new event from the page, checked; throws a 400 naming what is wrong. */
function checkedEvent(body) {
  const bad = (message) => new HttpError(400, message);
  if (!body || typeof body !== 'object') throw bad('The event is missing.');
  const title = typeof body.title === 'string' ? body.title.trim() : '';
  if (!title) throw bad('The event needs a title.');
  if (title.length > MAX_TITLE) throw bad(`The title may be at most ${MAX_TITLE} characters.`);
  if (body.location !== undefined && body.location !== null && typeof body.location !== 'string') throw bad('location must be a text.');
  const location = typeof body.location === 'string' && body.location.trim() ? body.location.trim() : null;
  if (body.allDay === true) {
    if (!isRealDate(body.startDate) || !isRealDate(body.endDate)) throw bad('startDate and endDate must be dates written YYYY-MM-DD.');
    if (body.endDate <= body.startDate) throw bad('The event must end after it starts.');
    return { title, location, allDay: true, startDate: body.startDate, endDate: body.endDate };
  }
  if (body.allDay !== false && body.allDay !== undefined) throw bad('allDay must be true or false.');
  const { startAt, endAt } = body;
  if (!Number.isSafeInteger(startAt) || !Number.isSafeInteger(endAt) || startAt < 0) throw bad('startAt and endAt must be times in milliseconds.');
  if (endAt <= startAt) throw bad('The event must end after it starts.');
  return { title, location, allDay: false, startAt, endAt };
}

// An event of Google's Calendar API in our form; null for one we do not show.
function fromGoogle(item, calendarId) {
  if (!item || typeof item !== 'object' || item.status === 'cancelled' || typeof item.id !== 'string') return null;
  const start = item.start || {};
  const end = item.end || {};
  const base = { id: `g:${item.id}`, googleId: item.id, calendarId, synced: true, title: typeof item.summary === 'string' ? item.summary : '', location: typeof item.location === 'string' ? item.location : null };
  if (typeof start.date === 'string') return { ...base, allDay: true, startDate: start.date, endDate: typeof end.date === 'string' ? end.date : null };
  const startAt = Date.parse(start.dateTime);
  if (!Number.isFinite(startAt)) return null;
  const endAt = Date.parse(end.dateTime);
  return { ...base, allDay: false, startAt, endAt: Number.isFinite(endAt) ? endAt : null };
}

function toGoogle(e) {
  const out = { summary: e.title };
  if (e.location) out.location = e.location;
  if (e.allDay) {
    out.start = { date: e.startDate };
    out.end = { date: e.endDate };
  } else {
    out.start = { dateTime: new Date(e.startAt).toISOString() };
    out.end = { dateTime: new Date(e.endAt).toISOString() };
  }
  return out;
}

// What the page sees of an event.
function shown(e) {
  const out = { id: e.id, title: e.title, location: e.location, allDay: e.allDay, synced: e.synced };
  if (e.allDay) Object.assign(out, { startDate: e.startDate, endDate: e.endDate });
  else Object.assign(out, { startAt: e.startAt, endAt: e.endAt });
  return out;
}

async function googleJson(res, what) {
  if (!res.ok) {
    let detail = '';
    try {
      detail = (await res.json())?.error?.message || '';
    } catch {
      detail = '';
    }
    throw new HttpError(502, `Google Calendar refused to ${what} (${res.status}${detail ? `: ${detail}` : ''}).`);
  }
  return res.json();
}

function calendarRoutes(ctx) {
  const read = async () => {
    const r = await ctx.store.read(RECORD, null);
    return r && typeof r === 'object' ? { calendarId: null, calendarName: null, events: [], ...r } : { calendarId: null, calendarName: null, events: [] };
  };
  const api = (path, init) => ctx.google.request('calendar', path, init);
  async function requireConnected() {
    if (!(await ctx.google.connected('calendar'))) throw ctx.google.notConnectedError('calendar');
  }

  async function writableCalendars() {
    const items = [];
    let pageToken = '';
    do {
      const q = new URLSearchParams({ minAccessRole: 'writer' });
      if (pageToken) q.set('pageToken', pageToken);
      const body = await googleJson(await api(`/calendar/v3/users/me/calendarList?${q}`), 'list your calendars');
      for (const c of Array.isArray(body.items) ? body.items : []) {
        if (typeof c.id === 'string' && (c.accessRole === 'owner' || c.accessRole === 'writer'))
          items.push({ id: c.id, name: typeof c.summary === 'string' ? c.summary : c.id, primary: c.primary === true });
      }
      pageToken = typeof body.nextPageToken === 'string' ? body.nextPageToken : '';
    } while (pageToken);
    return items;
  }

  const chosenId = (rec, calendars) => rec.calendarId || calendars.find((c) => c.primary)?.id || 'primary';

  let syncing = null; // one sync at a time; a second request waits for the running one
  async function sync() {
    const rec = await read();
    const calendars = await writableCalendars();
    const calendarId = chosenId(rec, calendars);
    const enc = encodeURIComponent(calendarId);
    // Push what was made here first, so the pull below brings it back under Google's id.
    const failed = [];
    for (const e of rec.events.filter((x) => !x.synced)) {
      const res = await api(`/calendar/v3/calendars/${enc}/events`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(toGoogle(e)),
      });
      if (!res.ok) {
        failed.push(e);
        continue;
      }
      // Recorded as soon as Google has it: a sync that fails later never inserts it a second time.
      let inserted = null;
      try {
        inserted = fromGoogle(await res.json(), calendarId);
      } catch {
        inserted = null;
      }
      await ctx.store.update(RECORD, (cur) => {
        const now = cur && typeof cur === 'object' ? cur : { events: [] };
        const events = (now.events || []).map((x) => (x.id === e.id ? inserted || { ...x, synced: true } : x));
        return { ...now, events };
      }, { calendarId: null, calendarName: null, events: [] });
    }
    const timeMin = new Date(localMidnight(localDate(ctx.clock()))).toISOString();
    const pulled = [];
    let pageToken = '';
    do {
      const q = new URLSearchParams({ singleEvents: 'true', orderBy: 'startTime', timeMin, maxResults: '250' });
      if (pageToken) q.set('pageToken', pageToken);
      const body = await googleJson(await api(`/calendar/v3/calendars/${enc}/events?${q}`), 'list the events');
      for (const item of Array.isArray(body.items) ? body.items : []) {
        const e = fromGoogle(item, calendarId);
        if (e) pulled.push(e);
      }
      pageToken = typeof body.nextPageToken === 'string' ? body.nextPageToken : '';
    } while (pageToken);
    const name = calendars.find((c) => c.id === calendarId)?.name ?? rec.calendarName;
    await ctx.store.update(RECORD, (cur) => {
      const now = cur && typeof cur === 'object' ? cur : { events: [] };
      // Events made while this sync ran stay unsynced for the next one.
      const pushedIds = new Set(rec.events.filter((x) => !x.synced).map((x) => x.id));
      const madeMeanwhile = (now.events || []).filter((x) => !x.synced && !pushedIds.has(x.id));
      return { ...now, calendarName: name, events: [...pulled, ...failed, ...madeMeanwhile] };
    }, { calendarId: null, calendarName: null, events: [] });
    if (failed.length) throw new HttpError(502, `Google Calendar did not take ${failed.length} of the events made here; they stay for the next sync.`);
  }

  return {
    'GET /api/google/calendar/events': async (req, res, url) => {
      await requireConnected();
      const from = Number(url.searchParams.get('from'));
      const fromDate = url.searchParams.get('fromDate');
      const rec = await read();
      const events = rec.events
        .filter((e) => (e.allDay ? !isRealDate(fromDate) || (e.endDate || e.startDate) > fromDate : !Number.isFinite(from) || (e.endAt ?? e.startAt) >= from))
        .sort((a, b) => startKey(a) - startKey(b))
        .map(shown);
      sendJson(res, 200, { success: true, events });
    },
    'POST /api/google/calendar/events': async (req, res) => {
      await requireConnected();
      const event = { id: crypto.randomUUID(), synced: false, ...checkedEvent(await readJson(req)) };
      await ctx.store.update(RECORD, (cur) => {
        const now = cur && typeof cur === 'object' ? cur : {};
        return { calendarId: null, calendarName: null, ...now, events: [...(now.events || []), event] };
      }, null);
      sendJson(res, 200, { success: true, event: shown(event) });
    },
    'POST /api/google/calendar/sync': async (req, res) => {
      await requireConnected();
      if (!syncing) syncing = sync().finally(() => { syncing = null; });
      await syncing;
      sendJson(res, 200, { success: true });
    },
    'GET /api/google/calendar/calendars': async (req, res) => {
      await requireConnected();
      const rec = await read();
      const calendars = await writableCalendars();
      const selected = chosenId(rec, calendars);
      sendJson(res, 200, { success: true, calendars: calendars.map((c) => ({ ...c, selected: c.id === selected })) });
    },
    'PUT /api/google/calendar/calendar': async (req, res) => {
      await requireConnected();
      const body = await readJson(req);
      const id = body && typeof body.calendarId === 'string' ? body.calendarId : '';
      if (!id) throw new HttpError(400, 'calendarId is required.');
      const calendar = (await writableCalendars()).find((c) => c.id === id);
      if (!calendar) throw new HttpError(400, 'That calendar is not one ZEMBRA can add events to.');
      await ctx.store.update(RECORD, (cur) => {
        const now = cur && typeof cur === 'object' ? cur : {};
        const keep = (now.events || []).filter((e) => !e.synced);
        return { ...now, calendarId: id, calendarName: calendar.name, events: keep };
      }, null);
      sendJson(res, 200, { success: true, calendar: { id: calendar.id, name: calendar.name } });
    },
  };
}

module.exports = { calendarRoutes, checkedEvent, isRealDate };
