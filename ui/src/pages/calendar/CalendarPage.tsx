// The route "/calendar": upcoming Google Calendar events grouped by day, a sync, and new events. The
// Google connection, the events and the sync all live in the backend service.
import { useCallback, useEffect, useState } from 'react';

import { PageTitle } from '../../components/PageTitle';
import { backendUrl } from '../../lib/backend';
import { apiErrorMessage } from '../../lib/http';
import { onAppLinkClick } from '../../shell/router';
import { SettingsError, Switch } from '../settings/common';
import {
  dayHeading, endsAfterStart, eventBody, groupEvents, localDateText, timeText, todayMidnight, type CalendarEvent, type EventForm,
} from './rules';
import './calendar.css';
import { Icon } from '../../components/Icon';
import { ErrorText } from '../../shell/FailureText';

const JSON_HEADERS = { 'Content-Type': 'application/json' };
const UNREACHABLE = 'Could not reach the backend.';
const SETTINGS = '/settings?tab=integrations';

async function bodyOf(res: Response): Promise<unknown> {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

/** The answer's body; a failure status raises its error message. */
async function call(route: string, init: RequestInit | undefined, fallback: string): Promise<Record<string, unknown>> {
  const res = await fetch(backendUrl(route), init);
  const body = await bodyOf(res);
  if (!res.ok) throw new Error(apiErrorMessage(body, fallback));
  return body && typeof body === 'object' ? (body as Record<string, unknown>) : {};
}

const messageOf = (e: unknown) => (e instanceof Error && e.message ? e.message : UNREACHABLE);

const emptyForm = (): EventForm => ({ title: '', date: localDateText(), allDay: false, start: '09:00', end: '10:00', location: '' });

export default function CalendarPage() {
  const [connected, setConnected] = useState<boolean | null>(null);
  // False when this build cannot sign in to Google: the page says so instead of offering a connection.
  const [available, setAvailable] = useState(true);
  const [account, setAccount] = useState<string | null>(null);
  const [calendarName, setCalendarName] = useState<string | null>(null);
  const [events, setEvents] = useState<CalendarEvent[] | null>(null);
  const [error, setError] = useState('');
  const [syncing, setSyncing] = useState(false);
  const [formOpen, setFormOpen] = useState(false);

  const loadEvents = useCallback(async () => {
    const now = new Date();
    const q = new URLSearchParams({ from: String(todayMidnight(now)), fromDate: localDateText(now) });
    const body = await call(`/api/google/calendar/events?${q}`, undefined, 'Could not load events.');
    setEvents(Array.isArray(body.events) ? (body.events as CalendarEvent[]) : []);
  }, []);

  useEffect(() => {
    let live = true;
    (async () => {
      setError('');
      try {
        const body = await call('/api/auth/google/status', undefined, UNREACHABLE);
        const status = ((body.data as Record<string, { available?: boolean; connected?: boolean; accountEmail?: string | null }> | undefined) ?? {}).calendar;
        if (!live) return;
        setAvailable(status?.available !== false);
        const isConnected = status?.connected === true;
        setConnected(isConnected);
        setAccount(status?.accountEmail || null);
        if (!isConnected) return;
        await loadEvents();
        call('/api/google/calendar/calendars', undefined, '').then(
          (list) => {
            const calendars = Array.isArray(list.calendars) ? (list.calendars as { name?: string; selected?: boolean }[]) : [];
            if (live) setCalendarName(calendars.find((c) => c.selected === true)?.name ?? null);
          },
          () => undefined,
        );
      } catch (e) {
        if (live) setError(messageOf(e));
      }
    })();
    return () => {
      live = false;
    };
  }, [loadEvents]);

  const syncNow = useCallback(async () => {
    setSyncing(true);
    setError('');
    try {
      await call('/api/google/calendar/sync', { method: 'POST' }, 'Sync failed.');
      await loadEvents();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setSyncing(false);
    }
  }, [loadEvents]);

  let subtitle = 'Your upcoming events.';
  if (connected) {
    subtitle = 'Synced with Google Calendar';
    if (calendarName) subtitle += ` · ${calendarName}`;
    if (account) subtitle += ` (${account})`;
  }

  return (
    <div className="calendar-page">
      <PageTitle title="Calendar" subtitle={connected === null ? undefined : subtitle} />
      {error ? <SettingsError message={error} /> : null}
      {connected === false && !available ? (
        <div className="calendar-connect" data-testid="calendar-unavailable">
          <p>Google Calendar is not available in this build of ZEMBRA, so there are no events to show here.</p>
        </div>
      ) : connected === false ? (
        <div className="calendar-connect">
          <p>Connect Google Calendar to see your events here.</p>
          <a href={SETTINGS} onClick={onAppLinkClick(SETTINGS)}>
            Connect in Settings
          </a>
        </div>
      ) : null}
      {connected ? (
        <>
          <div className="calendar-actions">
            <button onClick={() => void syncNow()} disabled={syncing}>
              {syncing ? 'Syncing…' : 'Sync now'}
            </button>
            <button onClick={() => setFormOpen((open) => !open)}>New event</button>
          </div>
          {formOpen ? (
            <NewEventForm
              onClose={() => setFormOpen(false)}
              onSaved={() => {
                setFormOpen(false);
                void syncNow();
              }}
            />
          ) : null}
          {events === null ? (
            <p className="muted">Loading events…</p>
          ) : events.length === 0 ? (
            <p className="muted">No upcoming events. Try Sync now, or add one.</p>
          ) : (
            groupEvents(events).map((group, i) => (
              <section className="calendar-day" key={`${group.key}-${i}`}>
                <h2>{dayHeading(group.key)}</h2>
                <ul>
                  {group.events.map((e) => (
                    <li key={e.id} className="calendar-event">
                      <span className="calendar-time">{timeText(e)}</span>
                      <span className="calendar-title">{e.title || '(no title)'}</span>
                      {e.location ? (
                        <span className="calendar-location">
                          <span aria-hidden="true"><Icon ch="📍" /></span> {e.location}
                        </span>
                      ) : null}
                    </li>
                  ))}
                </ul>
              </section>
            ))
          )}
        </>
      ) : null}
    </div>
  );
}

function NewEventForm({ onClose, onSaved }: { onClose(): void; onSaved(): void }) {
  const [form, setForm] = useState<EventForm>(emptyForm);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const set = (patch: Partial<EventForm>) => setForm((f) => ({ ...f, ...patch }));
  const order = endsAfterStart(form);
  const disabled = saving || !form.title.trim() || !form.date || !order;

  const save = async () => {
    if (disabled) return;
    setSaving(true);
    setError('');
    try {
      await call('/api/google/calendar/events', { method: 'POST', headers: JSON_HEADERS, body: JSON.stringify(eventBody(form)) }, 'Could not save the event.');
      onSaved();
    } catch (e) {
      setError(messageOf(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="calendar-form" role="group" aria-label="New event">
      <div className="calendar-form-head">
        <h2>New event</h2>
        <button type="button" aria-label="Close" onClick={onClose}>
          <Icon ch="✕" />
        </button>
      </div>
      <label>
        Title
        <input name="title" value={form.title} placeholder="Meeting with…" onChange={(e) => set({ title: e.target.value })} />
      </label>
      <label>
        Date
        <input name="date" type="date" value={form.date} onChange={(e) => set({ date: e.target.value })} />
      </label>
      <div className="calendar-allday">
        <Switch checked={form.allDay} label="All day" onChange={(allDay) => set({ allDay })} />
        <span>All day</span>
      </div>
      {form.allDay ? null : (
        <div className="calendar-times">
          <label>
            Starts
            <input name="start" type="time" value={form.start} onChange={(e) => set({ start: e.target.value })} />
          </label>
          <label>
            Ends
            <input name="end" type="time" value={form.end} onChange={(e) => set({ end: e.target.value })} />
          </label>
        </div>
      )}
      {order ? null : <p className="calendar-note">The event must end after it starts.</p>}
      <label>
        Location (optional)
        <input name="location" value={form.location} onChange={(e) => set({ location: e.target.value })} />
      </label>
      {error ? (
        <p className="calendar-form-error" role="alert">
          <ErrorText error={error} />
        </p>
      ) : null}
      <button type="button" disabled={disabled} onClick={() => void save()}>
        {saving ? 'Saving…' : 'Save to Google Calendar'}
      </button>
    </div>
  );
}
