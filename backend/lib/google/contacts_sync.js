'use strict';
// The Google Contacts sync (People API) by the mode the user chose: pull (Google → here), push (here →
// Google) or both; a contact changed on both sides since the last sync takes the newer change. Google's
// contact groups become labels; a contact's photo (at most 1 MiB, fetched through the guarded fetch) is
// kept here and served by the backend's avatar route. Contacts are matched by Google's resource name,
// else by e-mail address.
const crypto = require('node:crypto');
const { HttpError } = require('../answers');
const { cappedText } = require('../outside');
const { safeFetch, loopbackAllowed } = require('../safe_fetch');

const CONTACTS = 'contacts';
const LABELS = 'contact-labels';
const photoName = (id) => `contact-photo-${id}`;
const MAX_PHOTO = 1024 * 1024;
const PERSON_FIELDS = 'names,emailAddresses,phoneNumbers,organizations,memberships,photos,metadata';
const PULLS = new Set(['ONE_WAY_PULL', 'TWO_WAY']);
const PUSHES = new Set(['ONE_WAY_PUSH', 'TWO_WAY']);
const SYNC_OFF = 'Google Contacts sync is off. Choose a sync mode in Settings → Integrations.';
const PHONE = /^[0-9+()\- ]{1,32}$/;
const EMAIL = /^[^\s@<>()[\]",;:\\]+@[^\s@<>()[\]",;:\\]+\.[^\s@<>()[\]",;:\\]+$/;

const clip = (t, n) => (typeof t === 'string' ? t.slice(0, n) : '');
const updateTime = (p) => {
  const times = (p.metadata?.sources || []).map((s) => Date.parse(s.updateTime)).filter(Number.isFinite);
  return times.length ? Math.max(...times) : 0;
};

/** The local fields a Google person gives (texts cut to the contacts' limits, unusable values left out). */
function fieldsOf(p, groupNames) {
  const name = p.names?.[0] || {};
  const emails = (p.emailAddresses || []).map((e) => clip(e.value, 254)).filter((e) => EMAIL.test(e)).slice(0, 20);
  const phones = (p.phoneNumbers || []).map((x) => clip(x.value, 32)).filter((x) => PHONE.test(x)).slice(0, 20);
  const org = p.organizations?.[0] || {};
  const labels = (p.memberships || [])
    .map((m) => m.contactGroupMembership?.contactGroupResourceName)
    .filter((r) => groupNames.has(r))
    .map((r) => ({ id: r, name: groupNames.get(r) }));
  return {
    firstName: clip(name.givenName, 200),
    lastName: clip(name.familyName, 200),
    email: emails[0] || '',
    emails: emails.map((email, i) => ({ email, label: 'work', isPrimary: i === 0 })),
    phone: phones[0] || '',
    phones: phones.map((phone, i) => ({ phone, label: 'mobile', isPrimary: i === 0 })),
    companyName: clip(org.name, 200),
    jobTitle: clip(org.title, 200),
    labels,
  };
}

function personOf(c) {
  const emails = c.emails?.length ? c.emails.map((e) => e.email) : c.email ? [c.email] : [];
  const phones = c.phones?.length ? c.phones.map((x) => x.phone) : c.phone ? [c.phone] : [];
  return {
    names: [{ givenName: c.firstName || '', familyName: c.lastName || '' }],
    emailAddresses: emails.map((value) => ({ value })),
    phoneNumbers: phones.map((value) => ({ value })),
    organizations: c.companyName || c.jobTitle ? [{ name: c.companyName || '', title: c.jobTitle || '' }] : [],
    // The contact's labels are its groups; "My Contacts" stays so the contact stays listed at Google.
    memberships: [...(Array.isArray(c.labels) ? c.labels : []).map((l) => l.id), 'contactGroups/myContacts']
      .map((g) => ({ contactGroupMembership: { contactGroupResourceName: g } })),
  };
}

/**
 * Runs one sync. `google`: the sign-in module; `peopleUrl`: the People API base; `clock`; `env` for the
 * guarded fetch's test setting. Resolves with { pulled, pushed, updated }.
 */
async function syncGoogleContacts({ store, google, peopleUrl, clock, env, lookup }) {
  const status = (await google.status()).contacts;
  if (!status?.connected) return null;
  const mode = status.syncMode || 'NONE';
  if (mode === 'NONE') throw new HttpError(409, SYNC_OFF, 'SYNC_OFF');
  const base = peopleUrl.replace(/\/+$/, '');
  const token = (await google.accessToken('contacts')).accessToken;

  async function call(path, init = {}) {
    let res;
    try {
      res = await fetch(`${base}${path}`, {
        ...init,
        headers: { ...(init.headers || {}), Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        signal: AbortSignal.timeout(20_000),
      });
    } catch {
      throw new HttpError(502, 'Google Contacts did not answer.');
    }
    let body = null;
    try {
      body = JSON.parse(await cappedText(res, 16 * 1024 * 1024));
    } catch {
      body = null;
    }
    if (!res.ok) throw new HttpError(502, `Google Contacts refused the sync${body?.error?.message ? `: ${body.error.message}` : '.'}`);
    return body || {};
  }

  async function pages(path, key) {
    const out = [];
    let token2 = '';
    do {
      const sep = path.includes('?') ? '&' : '?';
      const body = await call(`${path}${token2 ? `${sep}pageToken=${encodeURIComponent(token2)}` : ''}`);
      out.push(...(Array.isArray(body[key]) ? body[key] : []));
      token2 = typeof body.nextPageToken === 'string' ? body.nextPageToken : '';
    } while (token2 && out.length < 20000);
    return out;
  }

  const groups = await pages('/v1/contactGroups?pageSize=1000', 'contactGroups');
  const groupNames = new Map(groups.filter((g) => g.groupType === 'USER_CONTACT_GROUP' && typeof g.resourceName === 'string')
    .map((g) => [g.resourceName, clip(g.name, 200)]));
  const people = await pages(`/v1/people/me/connections?personFields=${PERSON_FIELDS}&pageSize=1000`, 'connections');
  await store.write(LABELS, [...groupNames].map(([id, name]) => ({ id, name })));

  const photos = []; // [contact id, url] fetched after the record is written
  const pushes = []; // contacts to create or update on Google
  const counts = { pulled: 0, pushed: 0, updated: 0 };
  const nowIso = new Date(clock()).toISOString();
  const rec = await store.read(CONTACTS, { contacts: [] });
  const contacts = rec.contacts;
  // Each contact as this run found it: the final merge replaces a contact only when it is still exactly so.
  const asFound = new Map(contacts.map((c) => [c.id, JSON.stringify(c)]));
  const seen = new Set();
  for (const p of people) {
    if (typeof p.resourceName !== 'string') continue;
    const fields = fieldsOf(p, groupNames);
    const remoteAt = updateTime(p);
    let local = contacts.find((c) => c.googleResourceName === p.resourceName);
    if (!local && fields.email) local = contacts.find((c) => !c.googleResourceName && (c.email || '').toLowerCase() === fields.email.toLowerCase());
    const photo = (p.photos || []).find((x) => !x.default && typeof x.url === 'string');
    if (!local) {
      if (!PULLS.has(mode)) continue;
      local = {
        id: crypto.randomUUID(), firstName: '', lastName: '', email: '', phone: '', companyName: '', jobTitle: '', department: '', addressJson: '',
        birthday: '', notes: '', starred: false, avatarUrl: null, source: 'google', emails: [], phones: [], pipelineStage: null, dealValue: 0,
        ...fields, googleResourceName: p.resourceName, googleEtag: p.etag || null, googleUpdatedAt: remoteAt,
        createdAt: nowIso, updatedAt: nowIso, lastActivityAt: null, activities: [],
      };
      contacts.push(local);
      seen.add(local.id);
      counts.pulled += 1;
      if (photo) photos.push([local.id, photo.url]);
      continue;
    }
    seen.add(local.id);
    const localAt = Date.parse(local.updatedAt) || 0;
    const lastSync = local.googleSyncedAt ? Date.parse(local.googleSyncedAt) : 0;
    const remoteChanged = remoteAt > (local.googleUpdatedAt || 0);
    const localChanged = localAt > lastSync;
    local.googleResourceName = p.resourceName;
    local.googleEtag = p.etag || local.googleEtag || null;
    if (PULLS.has(mode) && remoteChanged && (!localChanged || !PUSHES.has(mode) || remoteAt >= localAt)) {
      Object.assign(local, fields, { googleUpdatedAt: remoteAt, updatedAt: nowIso });
      counts.updated += 1;
      if (photo) photos.push([local.id, photo.url]);
    } else if (PUSHES.has(mode) && localChanged && localAt > remoteAt) {
      pushes.push(local);
      local.googleUpdatedAt = remoteAt;
    } else {
      local.labels = fields.labels;
      local.googleUpdatedAt = remoteAt;
    }
  }
  if (PUSHES.has(mode)) for (const c of contacts) if (!c.googleResourceName && !seen.has(c.id)) pushes.push(c);

  for (const c of pushes) {
    if (c.googleResourceName) {
      const updated = await call(`/v1/${c.googleResourceName}:updateContact?updatePersonFields=names,emailAddresses,phoneNumbers,organizations,memberships`, {
        method: 'PATCH', body: JSON.stringify({ ...personOf(c), etag: c.googleEtag }),
      });
      c.googleEtag = updated.etag || c.googleEtag;
      c.googleUpdatedAt = updateTime(updated) || c.googleUpdatedAt;
    } else {
      const created = await call('/v1/people:createContact', { method: 'POST', body: JSON.stringify(personOf(c)) });
      c.googleResourceName = typeof created.resourceName === 'string' ? created.resourceName : null;
      c.googleEtag = created.etag || null;
      c.googleUpdatedAt = updateTime(created);
    }
    counts.pushed += 1;
  }
  const syncedAt = new Date(clock()).toISOString();
  for (const c of contacts) if (c.googleResourceName) c.googleSyncedAt = syncedAt;

  // Written back under the record's lock, contact by contact: a contact this run found and that was not
  // changed meanwhile takes this run's version; one edited meanwhile keeps the edit (the newer change,
  // pushed by the next sync) with only Google's bookkeeping taken over; one deleted meanwhile stays deleted;
  // one new from Google is added; contacts made meanwhile are kept.
  const GOOGLE_FIELDS = ['googleResourceName', 'googleEtag', 'googleUpdatedAt'];
  const kept = new Set();
  await store.update(CONTACTS, (cur) => {
    const mine = new Map(contacts.map((c) => [c.id, c]));
    const curList = Array.isArray(cur?.contacts) ? cur.contacts : [];
    const merged = curList.map((c) => {
      const ours = mine.get(c.id);
      if (!ours || !asFound.has(c.id)) return c;
      if (JSON.stringify(c) === asFound.get(c.id)) return ours;
      kept.add(c.id);
      const next = { ...c };
      for (const k of GOOGLE_FIELDS) if (ours[k] !== undefined) next[k] = ours[k];
      return next;
    });
    for (const c of contacts) if (!asFound.has(c.id) && !curList.some((x) => x.id === c.id)) merged.push(c);
    return { ...(cur || {}), contacts: merged };
  }, { contacts: [] });

  for (const [id, url] of photos) {
    if (kept.has(id)) continue;
    try {
      const got = await safeFetch(url, { kind: 'image', lookup, allowLoopback: loopbackAllowed(env) });
      if (got.body.length > MAX_PHOTO) continue;
      await store.write(photoName(id), { type: got.contentType, data: got.body.toString('base64') });
      await store.update(CONTACTS, (cur) => {
        const c = cur.contacts.find((x) => x.id === id);
        if (c) c.avatarUrl = `/api/contacts/${id}/avatar`;
        return cur;
      }, { contacts: [] });
    } catch {
      // a photo that cannot be fetched leaves the contact without one
    }
  }
  return counts;
}

module.exports = { syncGoogleContacts, SYNC_OFF, LABELS, photoName, fieldsOf, personOf };
