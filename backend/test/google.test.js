'use strict';
const { test, describe, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { start, UI_ORIGIN } = require('./helpers');
const { startGoogleStandIn } = require('./support/google-standin');

const HOUR = 3600 * 1000;

function allBytes(dir) {
  let out = '';
  for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) out += fs.readFileSync(path.join(e.parentPath ?? e.path, e.name), 'latin1');
  }
  return out;
}

// Follows the sign-in address through the stand-in and back to the service's callback; answers where the
// callback sends the browser.
async function signIn(b, purpose, query = '') {
  const { body } = await b.json(`/api/auth/google?purpose=${purpose}${query}`);
  const page = await fetch(body.url, { redirect: 'manual' });
  const back = page.headers.get('location');
  const done = await fetch(back, { redirect: 'manual' }); // no local secret: a browser cannot send it
  assert.equal(done.status, 302);
  return { url: new URL(body.url), location: done.headers.get('location'), callback: back };
}

describe('Google sign-in', () => {
  let g;
  let b;
  let now;
  before(async () => { g = await startGoogleStandIn(); });
  after(async () => g.close());
  beforeEach(async () => {
    if (b) await b.stop();
    now = Date.parse('2026-03-02T08:00:00Z');
    b = await start({ env: g.env, clock: () => now });
    g.received.length = 0;
  });
  after(async () => b.stop());

  test('a sign-in with state and PKCE connects the purpose; tokens are neither answered nor kept in clear', async () => {
    const { url, location } = await signIn(b, 'calendar');
    assert.equal(url.searchParams.get('code_challenge_method'), 'S256');
    assert.equal(url.searchParams.get('redirect_uri'), `${b.base}/api/auth/google/callback`);
    assert.match(url.searchParams.get('scope'), /auth\/calendar/);
    assert.equal(location, `${UI_ORIGIN}/settings?tab=integrations&connected=calendar`);
    const exchange = new URLSearchParams(g.calls('/token')[0].body);
    assert.ok(exchange.get('code_verifier'));
    const status = await b.json('/api/auth/google/status');
    assert.deepEqual(status.body.data.calendar, { available: true, connected: true, accountEmail: 'ada@example.org', updatedAt: now });
    assert.equal(status.body.data.drive.connected, false);
    const text = JSON.stringify(status.body) + allBytes(b.dataDir);
    for (const t of [...g.valid, ...g.refreshTokens]) assert.ok(!text.includes(t), 'a token leaked');
  });

  test('the Drive token for the desktop: 409 until Drive is connected, then the token, refreshed near its expiry', async () => {
    assert.deepEqual(await b.json('/api/google/drive/token'),
      { status: 409, body: { error: 'Google Drive is not connected on this computer.' } });
    await signIn(b, 'drive');
    const first = await b.json('/api/google/drive/token');
    assert.equal(first.status, 200);
    assert.ok(g.valid.has(first.body.access_token));
    assert.equal(first.body.expires_at, now + HOUR);
    assert.deepEqual(await b.json('/api/google/drive/token'), first);
    now += HOUR - 30 * 1000; // inside the refresh margin
    const renewed = await b.json('/api/google/drive/token');
    assert.notEqual(renewed.body.access_token, first.body.access_token);
    assert.equal(renewed.body.expires_at, now + HOUR);
    g.refreshTokens.clear(); // Google no longer takes the stored sign-in
    now += HOUR;
    assert.equal((await b.json('/api/google/drive/token')).status, 409);
  });

  test('an unknown, reused or expired state ends in an error redirect and stores nothing', async () => {
    const first = await signIn(b, 'drive');
    assert.match(first.location, /connected=drive$/);
    await b.send('DELETE', '/api/auth/google?purpose=drive');
    const tokenCalls = g.calls('/token').length;
    const cases = [
      ['reused', first.callback],
      ['unknown', `${b.base}/api/auth/google/callback?code=code-x&state=not-handed-out`],
    ];
    // An expired one: handed out, then eleven minutes pass.
    const late = (await b.json('/api/auth/google?purpose=drive')).body.url;
    const lateBack = (await fetch(late, { redirect: 'manual' })).headers.get('location');
    now += 11 * 60 * 1000;
    cases.push(['expired', lateBack]);
    for (const [name, target] of cases) {
      const res = await fetch(target, { redirect: 'manual' });
      assert.equal(res.headers.get('location'), `${UI_ORIGIN}/settings?tab=integrations&error=invalid_state`, name);
    }
    assert.equal(g.calls('/token').length, tokenCalls);
    assert.equal((await b.json('/api/auth/google/status')).body.data.drive.connected, false);
  });

  test('contacts keep their sync mode; only the four values are taken', async () => {
    assert.equal((await b.json('/api/auth/google?purpose=contacts&syncMode=SOMETIMES')).status, 400);
    assert.equal((await b.json('/api/auth/google?purpose=drive&syncMode=TWO_WAY')).status, 400);
    await signIn(b, 'contacts', '&syncMode=ONE_WAY_PULL');
    assert.equal((await b.json('/api/auth/google/status')).body.data.contacts.syncMode, 'ONE_WAY_PULL');
    for (const [mode, status] of [['TWO_WAY', 200], ['two_way', 400], ['', 400], [7, 400]]) {
      assert.equal((await b.send('PATCH', '/api/auth/google/sync-mode', { syncMode: mode })).status, status, String(mode));
    }
    assert.equal((await b.json('/api/auth/google/status')).body.data.contacts.syncMode, 'TWO_WAY');
  });

  test('disconnecting revokes at Google and forgets the tokens, even when the revocation fails', async () => {
    await signIn(b, 'mail');
    const refresh = [...g.refreshTokens].pop();
    assert.deepEqual(await b.send('DELETE', '/api/auth/google?purpose=mail'), { status: 200, body: { success: true } });
    assert.equal(new URLSearchParams(g.calls('/revoke')[0].body).get('token'), refresh);
    assert.equal((await b.json('/api/auth/google/status')).body.data.mail.connected, false);
    await b.stop();
    b = await start({ env: { ...g.env, ZEMBRA_GOOGLE_REVOKE_URL: 'http://127.0.0.1:9/revoke' }, clock: () => now });
    await signIn(b, 'mail');
    assert.equal((await b.send('DELETE', '/api/auth/google?purpose=mail')).status, 200);
    assert.equal((await b.json('/api/auth/google/status')).body.data.mail.connected, false);
  });
});

describe('Google Calendar', () => {
  let g;
  let b;
  let now;
  const today = '2026-03-02';
  before(async () => {
    g = await startGoogleStandIn();
    now = new Date(2026, 2, 2, 8, 0).getTime();
    b = await start({ env: g.env, clock: () => now });
  });
  after(async () => { await b.stop(); await g.close(); });

  test('not connected: every calendar route answers the not-connected answer', async () => {
    for (const [method, route, body] of [['GET', '/api/google/calendar/events'], ['POST', '/api/google/calendar/sync'],
      ['GET', '/api/google/calendar/calendars'], ['POST', '/api/google/calendar/events', { title: 'x', allDay: true, startDate: today, endDate: '2026-03-03' }],
      ['PUT', '/api/google/calendar/calendar', { calendarId: 'team-id' }]]) {
      const r = method === 'GET' ? await b.json(route) : await b.send(method, route, body);
      assert.equal(r.status, 503, route);
      assert.equal(r.body.error.code, 'NOT_CONNECTED', route);
    }
  });

  test('a new event is checked', async () => {
    await signIn(b, 'calendar');
    const at = new Date(2026, 2, 2, 10, 0).getTime();
    const cases = [
      [{ title: '  ', allDay: false, startAt: at, endAt: at + HOUR }, 'The event needs a title.'],
      [{ title: 'x'.repeat(501), allDay: false, startAt: at, endAt: at + HOUR }, 'The title may be at most 500 characters.'],
      [{ title: 'Late', allDay: false, startAt: at, endAt: at - HOUR }, 'The event must end after it starts.'],
      [{ title: 'Same', allDay: false, startAt: at, endAt: at }, 'The event must end after it starts.'],
      [{ title: 'Day', allDay: true, startDate: '2026-02-30', endDate: '2026-03-01' }, 'startDate and endDate must be dates written YYYY-MM-DD.'],
      [{ title: 'Day', allDay: true, startDate: '2026-3-2', endDate: '2026-03-03' }, 'startDate and endDate must be dates written YYYY-MM-DD.'],
      [{ title: 'Day', allDay: true, startDate: today, endDate: today }, 'The event must end after it starts.'],
    ];
    for (const [body, error] of cases) assert.deepEqual(await b.send('POST', '/api/google/calendar/events', body), { status: 400, body: { error } }, JSON.stringify(body).slice(0, 60));
  });

  test('sync pulls the chosen calendar and pushes what was made here; events list from today by start', async () => {
    const hostile = '<img src=x onerror=alert(1)>';
    g.events['primary-id'].push(
      { id: 'p2', summary: hostile, start: { dateTime: new Date(2026, 2, 3, 9).toISOString() }, end: { dateTime: new Date(2026, 2, 3, 10).toISOString() } },
      { id: 'p1', summary: 'Offsite', start: { date: today }, end: { date: '2026-03-03' } },
      { id: 'old', summary: 'Yesterday', start: { dateTime: new Date(2026, 2, 1, 9).toISOString() }, end: { dateTime: new Date(2026, 2, 1, 10).toISOString() } },
    );
    const made = await b.send('POST', '/api/google/calendar/events', { title: ' Lunch ', location: ' ', allDay: false, startAt: new Date(2026, 2, 2, 12).getTime(), endAt: new Date(2026, 2, 2, 13).getTime() });
    assert.equal(made.status, 200);
    assert.deepEqual([made.body.event.title, made.body.event.location, made.body.event.synced], ['Lunch', null, false]);
    assert.deepEqual(await b.send('POST', '/api/google/calendar/sync'), { status: 200, body: { success: true } });
    const pushed = g.calls('/calendar/v3/calendars/primary-id/events', 'POST');
    assert.equal(pushed.length, 1);
    assert.equal(JSON.parse(pushed[0].body).summary, 'Lunch');
    const pull = g.calls('/calendar/v3/calendars/primary-id/events', 'GET').pop();
    assert.equal(pull.query.get('singleEvents'), 'true');
    assert.equal(pull.query.get('orderBy'), 'startTime');
    assert.equal(Date.parse(pull.query.get('timeMin')), new Date(2026, 2, 2).getTime());
    const from = new Date(2026, 2, 2).getTime();
    const listed = await b.json(`/api/google/calendar/events?from=${from}&fromDate=${today}`);
    assert.deepEqual(listed.body.events.map((e) => [e.title, e.synced]), [['Offsite', true], ['Lunch', true], [hostile, true]]);
    // A second sync pushes nothing again.
    await b.send('POST', '/api/google/calendar/sync');
    assert.equal(g.calls('/calendar/v3/calendars/primary-id/events', 'POST').length, 1);
  });

  test('a sync that fails after its push records the push: the next sync does not insert the event again', async () => {
    const at = new Date(2026, 2, 5, 12).getTime();
    await b.send('POST', '/api/google/calendar/events', { title: 'Dentist', allDay: false, startAt: at, endAt: at + HOUR });
    g.failNextEventList = 1;
    assert.equal((await b.send('POST', '/api/google/calendar/sync')).status, 502);
    assert.deepEqual(await b.send('POST', '/api/google/calendar/sync'), { status: 200, body: { success: true } });
    assert.equal(g.events['primary-id'].filter((e) => e.summary === 'Dentist').length, 1);
    const from = new Date(2026, 2, 2).getTime();
    const listed = (await b.json(`/api/google/calendar/events?from=${from}&fromDate=${today}`)).body.events;
    assert.deepEqual(listed.filter((e) => e.title === 'Dentist').map((e) => e.synced), [true]);
  });

  test('an expired token is refreshed before the call, a 401 once more after it', async () => {
    now += 2 * HOUR;
    await b.send('POST', '/api/google/calendar/sync');
    const grants = () => g.calls('/token').map((c) => new URLSearchParams(c.body).get('grant_type'));
    assert.equal(grants().filter((x) => x === 'refresh_token').length, 1);
    g.refuseNext401 = 1;
    assert.equal((await b.send('POST', '/api/google/calendar/sync')).status, 200);
    assert.equal(grants().filter((x) => x === 'refresh_token').length, 2);
  });

  test('calendars: only writable ones; switching drops the old events and keeps the unsynced for the new', async () => {
    const list = await b.json('/api/google/calendar/calendars');
    assert.deepEqual(list.body.calendars, [
      { id: 'primary-id', name: 'ada@example.org', primary: true, selected: true },
      { id: 'team-id', name: 'Team', primary: false, selected: false },
    ]);
    assert.equal((await b.send('PUT', '/api/google/calendar/calendar', { calendarId: 'holidays-id' })).status, 400);
    await b.send('POST', '/api/google/calendar/events', { title: 'Standup', allDay: true, startDate: '2026-03-04', endDate: '2026-03-05' });
    const put = await b.send('PUT', '/api/google/calendar/calendar', { calendarId: 'team-id' });
    assert.deepEqual(put, { status: 200, body: { success: true, calendar: { id: 'team-id', name: 'Team' } } });
    const from = new Date(2026, 2, 2).getTime();
    assert.deepEqual((await b.json(`/api/google/calendar/events?from=${from}&fromDate=${today}`)).body.events.map((e) => e.title), ['Standup']);
    await b.send('POST', '/api/google/calendar/sync');
    assert.deepEqual(g.events['team-id'].map((e) => e.summary), ['Standup']);
    assert.equal((await b.json('/api/google/calendar/calendars')).body.calendars.find((c) => c.selected).id, 'team-id');
  });
});

describe('Google Drive', () => {
  let g;
  let b;
  before(async () => {
    g = await startGoogleStandIn();
    b = await start({ env: g.env });
  });
  after(async () => { await b.stop(); await g.close(); });

  test('not connected: the token answers 409, the folder routes the not-connected answer', async () => {
    assert.equal((await b.json('/api/google/drive/token')).status, 409);
    // The desktop connector's read: no folder chosen while Drive is not linked.
    assert.deepEqual(await b.json('/api/google/drive/sync-folder'), { status: 200, body: { folder: null } });
    for (const [method, route, body] of [['GET', '/api/google/drive/folders?parentId=root'], ['PUT', '/api/google/drive/sync-folder', { folderId: 'root' }]]) {
      const r = method === 'GET' ? await b.json(route) : await b.send(method, route, body);
      assert.equal(r.status, 503, route);
      assert.equal(r.body.error.code, 'NOT_CONNECTED', route);
    }
  });

  test('choosing the folder to sync: root is My Drive, ids never reach the query unchecked, files are not folders', async () => {
    const { url } = await signIn(b, 'drive');
    // The whole Drive is readable (folders the app never made included), and backups keep their own scope.
    const scopes = url.searchParams.get('scope').split(' ');
    for (const s of ['drive.readonly', 'drive.file']) assert.ok(scopes.includes(`https://www.googleapis.com/auth/${s}`), s);
    assert.deepEqual((await b.json('/api/google/drive/sync-folder')).body, { folder: { id: 'root', name: 'My Drive' } });
    assert.deepEqual((await b.json('/api/google/drive/folders?parentId=root')).body, { folders: [{ id: 'f-clients', name: 'Clients' }] });
    assert.deepEqual((await b.json('/api/google/drive/folders?parentId=f-clients')).body, { folders: [{ id: 'f-acme', name: 'Acme' }] });
    const injected = await b.json(`/api/google/drive/folders?parentId=${encodeURIComponent("root' in parents or '1'='1")}`);
    assert.equal(injected.status, 400);
    assert.match(injected.body.error, /^parentId/);
    for (const [folderId, status] of [['file-1', 400], ['missing', 404], ['../x', 400]]) {
      assert.equal((await b.send('PUT', '/api/google/drive/sync-folder', { folderId })).status, status, folderId);
    }
    assert.deepEqual((await b.send('PUT', '/api/google/drive/sync-folder', { folderId: 'f-acme' })).body, { folder: { id: 'f-acme', name: 'Acme' } });
    assert.deepEqual((await b.json('/api/google/drive/sync-folder')).body.folder, { id: 'f-acme', name: 'Acme' });
    const token = (await b.json('/api/google/drive/token')).body;
    assert.ok(g.valid.has(token.access_token));
    assert.ok(Number.isInteger(token.expires_at) && token.expires_at > Date.now());
  });
});

describe('Google Contacts sync', () => {
  let g;
  let b;
  let now;
  before(async () => { g = await startGoogleStandIn(); });
  after(async () => g.close());
  beforeEach(async () => {
    if (b) await b.stop();
    now = Date.parse('2026-03-02T08:00:00Z');
    b = await start({ env: g.env, clock: () => now });
    g.clock = () => now;
    g.people.length = 0;
    g.photo = Buffer.from('89504e470d0a1a0a', 'hex');
  });
  after(async () => b && b.stop());

  const person = (id, given, email, updated, extra = {}) => ({
    resourceName: `people/${id}`, etag: `e-${id}`, names: [{ givenName: given, familyName: 'G' }], emailAddresses: [{ value: email }],
    metadata: { sources: [{ updateTime: updated }] }, ...extra,
  });
  const contacts = async () => (await b.json('/api/contacts?limit=100')).body.data;

  test('mode NONE is refused with its text; not connected keeps the connect answer', async () => {
    assert.equal((await b.send('POST', '/api/contacts/sync/google')).status, 409);
    await signIn(b, 'contacts');
    assert.deepEqual(await b.send('POST', '/api/contacts/sync/google'), {
      status: 409, body: { error: { message: 'Google Contacts sync is off. Choose a sync mode in Settings → Integrations.', code: 'SYNC_OFF' } },
    });
  });

  test('two-way: pulls new people with their groups as labels and photos, links by address, pushes local ones; the newer change wins', async () => {
    g.people.push(
      person('ana', 'Ana', 'ana@client.test', '2026-03-01T00:00:00Z', {
        memberships: [{ contactGroupMembership: { contactGroupResourceName: 'contactGroups/clients' } }, { contactGroupMembership: { contactGroupResourceName: 'contactGroups/myContacts' } }],
        photos: [{ url: `${g.env.ZEMBRA_GOOGLE_API_URL}/photo.png` }],
      }),
      person('bo', 'Bo', 'bo@client.test', '2026-03-01T00:00:00Z'),
    );
    await b.send('POST', '/api/contacts', { firstName: 'Bo-local', email: 'bo@client.test' });
    await b.send('POST', '/api/contacts', { firstName: 'Cy', lastName: 'Local', email: 'cy@here.test' });
    await signIn(b, 'contacts', '&syncMode=TWO_WAY');
    const first = await b.send('POST', '/api/contacts/sync/google');
    assert.equal(first.status, 200, JSON.stringify(first.body));
    assert.deepEqual(first.body.data, { pulled: 1, pushed: 2, updated: 0 });
    const list = await contacts();
    const ana = list.find((c) => c.email === 'ana@client.test');
    assert.deepEqual(ana.labels, [{ id: 'contactGroups/clients', name: 'Clients' }]);
    assert.equal(ana.avatarUrl, `/api/contacts/${ana.id}/avatar`);
    const avatar = await b.req(ana.avatarUrl);
    assert.equal(avatar.headers.get('content-type'), 'image/png');
    assert.deepEqual(Buffer.from(await avatar.arrayBuffer()), g.photo);
    assert.equal(list.find((c) => c.email === 'bo@client.test').firstName, 'Bo-local', 'the local copy was changed after Google\'s');
    assert.equal(g.people[1].names[0].givenName, 'Bo-local', 'and wins on Google too');
    assert.equal(list.filter((c) => c.email === 'bo@client.test').length, 1, 'linked by address, not doubled');
    assert.deepEqual(g.people.map((p) => p.emailAddresses[0].value), ['ana@client.test', 'bo@client.test', 'cy@here.test']);
    assert.deepEqual((await b.json('/api/contacts/labels/list')).body.data, [{ id: 'contactGroups/clients', name: 'Clients' }]);
    assert.deepEqual((await b.json('/api/contacts?labelId=contactGroups%2Fclients')).body.data.map((c) => c.email), ['ana@client.test']);

    // A local change after the sync is pushed (with Google's etag); a newer Google change is pulled.
    now += 60_000;
    await b.send('PATCH', `/api/contacts/${ana.id}`, { jobTitle: 'Buyer', lastName: 'Changed' });
    const second = await b.send('POST', '/api/contacts/sync/google');
    assert.equal(second.status, 200, JSON.stringify(second.body));
    assert.equal(second.body.data.pushed, 1);
    assert.equal(g.people[0].names[0].familyName, 'Changed');
    const bo = g.people[1];
    bo.names = [{ givenName: 'Bob', familyName: 'G' }];
    bo.metadata = { sources: [{ updateTime: new Date(now + 120_000).toISOString() }] };
    now += 180_000;
    const third = await b.send('POST', '/api/contacts/sync/google');
    assert.equal(third.body.data.updated, 1);
    assert.equal((await contacts()).find((c) => c.email === 'bo@client.test').firstName, 'Bob');
  });

  test('an edit, a deletion and a new contact made while a sync waits on Google all survive it', async () => {
    g.people.push(person('ana', 'Ana', 'ana@client.test', '2026-03-01T00:00:00Z'), person('bo', 'Bo', 'bo@client.test', '2026-03-01T00:00:00Z'));
    await signIn(b, 'contacts', '&syncMode=TWO_WAY');
    assert.equal((await b.send('POST', '/api/contacts/sync/google')).status, 200);
    const byMail = async (e) => (await contacts()).find((c) => c.email === e);
    const anaId = (await byMail('ana@client.test')).id;
    const boId = (await byMail('bo@client.test')).id;
    now += 60_000;
    await b.send('POST', '/api/contacts', { firstName: 'Cy', email: 'cy@here.test' }); // pushed by the next sync
    let release;
    const held = new Promise((r) => { release = r; });
    let arrived;
    const waiting = new Promise((r) => { arrived = r; });
    g.gate = async () => { arrived(); await held; };
    const sync = b.send('POST', '/api/contacts/sync/google');
    await waiting;
    now += 1000;
    assert.equal((await b.send('PATCH', `/api/contacts/${anaId}`, { notes: 'typed during the sync' })).status, 200);
    assert.equal((await b.send('DELETE', `/api/contacts/${boId}`)).status, 200);
    await b.send('POST', '/api/contacts', { firstName: 'Dee', email: 'dee@here.test' });
    g.gate = null;
    release();
    assert.equal((await sync).status, 200);
    const list = await contacts();
    assert.equal(list.find((c) => c.id === anaId).notes, 'typed during the sync');
    assert.equal(list.some((c) => c.id === boId), false, 'a contact deleted meanwhile stays deleted');
    assert.deepEqual(list.map((c) => c.email).sort(), ['ana@client.test', 'cy@here.test', 'dee@here.test']);
    // The pushed contact keeps its link to Google: the next sync does not create it twice.
    now += 60_000;
    assert.equal((await b.send('POST', '/api/contacts/sync/google')).status, 200);
    assert.equal(g.people.filter((p) => p.emailAddresses[0].value === 'cy@here.test').length, 1);
  });

  test('labels changed here go to Google as groups and stay after the next syncs', async () => {
    g.people.push(person('ana', 'Ana', 'ana@client.test', '2026-03-01T00:00:00Z', {
      memberships: [{ contactGroupMembership: { contactGroupResourceName: 'contactGroups/clients' } }],
    }));
    await signIn(b, 'contacts', '&syncMode=TWO_WAY');
    await b.send('POST', '/api/contacts/sync/google');
    const ana = (await contacts()).find((c) => c.email === 'ana@client.test');
    assert.deepEqual(ana.labels.map((l) => l.id), ['contactGroups/clients']);
    now += 60_000;
    assert.equal((await b.send('PATCH', `/api/contacts/${ana.id}`, { labelIds: [] })).status, 200);
    for (let i = 0; i < 2; i += 1) {
      now += 60_000;
      assert.equal((await b.send('POST', '/api/contacts/sync/google')).status, 200);
      assert.deepEqual((await contacts()).find((c) => c.id === ana.id).labels, [], `after sync ${i + 1}`);
    }
    assert.deepEqual(g.people[0].memberships.map((m) => m.contactGroupMembership.contactGroupResourceName), ['contactGroups/myContacts']);
  });

  test('pull only: local contacts stay here', async () => {
    g.people.push(person('dee', 'Dee', 'dee@client.test', '2026-03-01T00:00:00Z'));
    await b.send('POST', '/api/contacts', { firstName: 'Cy', email: 'cy@here.test' });
    await signIn(b, 'contacts', '&syncMode=ONE_WAY_PULL');
    assert.deepEqual((await b.send('POST', '/api/contacts/sync/google')).body.data, { pulled: 1, pushed: 0, updated: 0 });
    assert.equal(g.people.length, 1);
  });
});

describe('Gmail through the Google sign-in', () => {
  test('an identity GMAIL_OAUTH logs in with XOAUTH2 over STARTTLS at the Gmail settings, with the mail purpose\'s token', async (t) => {
    const { startXoauthImap } = require('../../tests/support/imap_xoauth_standin');
    const { startSmtpReceiver } = require('../../tests/support/smtp_receiver');
    const g = await startGoogleStandIn({ email: 'ada@gmail.test' });
    const imap = await startXoauthImap({ tokenOk: (user, token) => user === 'ada@gmail.test' && g.valid.has(token) });
    const smtp = await startSmtpReceiver({ mode: 'starttls', tokenOk: (user, token) => user === 'ada@gmail.test' && g.valid.has(token) });
    const b = await start({ env: { ...g.env, ZEMBRA_GMAIL_IMAP: `127.0.0.1:${imap.port}`, ZEMBRA_GMAIL_SMTP: `127.0.0.1:${smtp.port}` } });
    t.after(async () => { await b.stop(); await imap.stop(); await smtp.stop(); await g.close(); });

    assert.equal((await b.send('POST', '/api/mail/identities/google')).status, 409, 'not signed in yet');
    await signIn(b, 'mail');
    const added = await b.send('POST', '/api/mail/identities/google');
    assert.equal(added.status, 201, JSON.stringify(added.body));
    assert.deepEqual([added.body.emailAddress, added.body.protocol, added.body.imapPort, added.body.smtpPort], ['ada@gmail.test', 'GMAIL_OAUTH', imap.port, smtp.port]);
    const auth = imap.lines.find((l) => /AUTHENTICATE XOAUTH2/i.test(l.line));
    assert.ok(auth && auth.encrypted, 'XOAUTH2 only after STARTTLS');
    assert.ok(!imap.lines.some((l) => /^\S+ LOGIN /i.test(l.line)));
    assert.equal(smtp.logins.at(-1).user, 'ada@gmail.test');
    assert.ok(g.valid.has(smtp.logins.at(-1).token) && smtp.logins.at(-1).encrypted);
    const store = fs.readdirSync(path.join(b.dataDir, 'store')).map((f) => fs.readFileSync(path.join(b.dataDir, 'store', f), 'utf8')).join('');
    assert.ok(!store.includes(smtp.logins.at(-1).token), 'tokens only sealed');
  });
});
