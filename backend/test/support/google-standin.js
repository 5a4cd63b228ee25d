'use strict';
// A loopback stand-in for Google's hosts: the sign-in page (redirects straight back with a code), the
// token endpoint (checks PKCE), userinfo, revocation, a small Calendar v3 and Drive v3. It records what it
// got. Each token carries the scopes its sign-in asked for, and Drive answers as Google does: a token with
// only "drive.file" sees only the files the app itself made (`byApp`), one with a Drive read scope sees all.
const http = require('node:http');
const crypto = require('node:crypto');

const b64url = (buf) => buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

async function startGoogleStandIn({ email = 'ada@example.org' } = {}) {
  const g = {
    received: [], // { method, path, body, auth }
    codes: new Map(), // code -> challenge
    codeScopes: new Map(), // code -> the scopes its sign-in asked for
    scopes: new Map(), // access or refresh token -> its scopes
    valid: new Set(), // access tokens that work
    refreshTokens: new Set(),
    refuseNext401: 0, // answer 401 to this many API calls even with a valid token
    failNextEventList: 0, // answer 500 to this many event listings
    calendars: [
      { id: 'primary-id', summary: 'ada@example.org', accessRole: 'owner', primary: true },
      { id: 'team-id', summary: 'Team', accessRole: 'writer' },
      { id: 'holidays-id', summary: 'Holidays', accessRole: 'reader' },
    ],
    events: { 'primary-id': [], 'team-id': [] },
    // Drive: folders by id with their parent.
    driveFolders: [
      { id: 'f-clients', name: 'Clients', parent: 'root' },
      { id: 'f-acme', name: 'Acme', parent: 'f-clients' },
    ],
    driveFiles: [{ id: 'file-1', name: 'notes.txt', parent: 'root', mimeType: 'text/plain' }],
    // People: contact groups and people with their update times; created and updated people are kept.
    groups: [
      { resourceName: 'contactGroups/clients', name: 'Clients', groupType: 'USER_CONTACT_GROUP' },
      { resourceName: 'contactGroups/myContacts', name: 'myContacts', groupType: 'SYSTEM_CONTACT_GROUP' },
    ],
    people: [],
    photo: null, // bytes served at /photo.png
    clock: () => Date.now(), // the People API's update times
    gate: null, // when set, awaited with the path before a People write is answered (a slow Google)
    seq: 0,
  };
  const send = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString('utf8');
    const auth = req.headers.authorization || '';
    if (g.gate && /^\/v1\/people/.test(url.pathname) && req.method !== 'GET') await g.gate(url.pathname);
    g.received.push({ method: req.method, path: url.pathname, query: url.searchParams, body: raw, auth });
    if (url.pathname === '/auth') {
      const code = `code-${++g.seq}`;
      g.codes.set(code, url.searchParams.get('code_challenge'));
      g.codeScopes.set(code, (url.searchParams.get('scope') || '').split(' ').filter(Boolean));
      const back = new URL(url.searchParams.get('redirect_uri'));
      back.searchParams.set('code', code);
      back.searchParams.set('state', url.searchParams.get('state'));
      res.writeHead(302, { Location: back.href });
      return res.end();
    }
    if (url.pathname === '/token' && req.method === 'POST') {
      const form = new URLSearchParams(raw);
      let granted = [];
      if (form.get('grant_type') === 'authorization_code') {
        const challenge = g.codes.get(form.get('code'));
        granted = g.codeScopes.get(form.get('code')) || [];
        g.codes.delete(form.get('code'));
        const verifier = form.get('code_verifier') || '';
        if (!challenge || b64url(crypto.createHash('sha256').update(verifier).digest()) !== challenge) return send(res, 400, { error: 'invalid_grant' });
      } else if (form.get('grant_type') === 'refresh_token') {
        if (!g.refreshTokens.has(form.get('refresh_token'))) return send(res, 400, { error: 'invalid_grant' });
        granted = g.scopes.get(form.get('refresh_token')) || [];
      } else return send(res, 400, { error: 'unsupported_grant_type' });
      const access = `access-${++g.seq}`;
      g.valid.add(access);
      g.scopes.set(access, granted);
      const answer = { access_token: access, expires_in: 3600, token_type: 'Bearer' };
      if (form.get('grant_type') === 'authorization_code') {
        answer.refresh_token = `refresh-${g.seq}`;
        g.refreshTokens.add(answer.refresh_token);
        g.scopes.set(answer.refresh_token, granted);
      }
      return send(res, 200, answer);
    }
    if (url.pathname === '/revoke') return send(res, 200, {});
    if (url.pathname === '/photo.png') {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(g.photo || Buffer.alloc(0));
    }
    const token = auth.replace(/^Bearer /, '');
    if (!g.valid.has(token) || (g.refuseNext401 > 0 && g.refuseNext401--)) return send(res, 401, { error: { message: 'Invalid Credentials' } });
    if (url.pathname === '/oauth2/v3/userinfo') return send(res, 200, { email, sub: '1' });
    if (url.pathname === '/calendar/v3/users/me/calendarList') return send(res, 200, { items: g.calendars });
    const m = /^\/calendar\/v3\/calendars\/([^/]+)\/events$/.exec(url.pathname);
    if (m) {
      const id = decodeURIComponent(m[1]) === 'primary' ? 'primary-id' : decodeURIComponent(m[1]);
      const list = g.events[id];
      if (!list) return send(res, 404, { error: { message: 'Not Found' } });
      if (req.method === 'POST') {
        const e = { id: `ev-${++g.seq}`, ...JSON.parse(raw) };
        list.push(e);
        return send(res, 200, e);
      }
      if (g.failNextEventList > 0 && g.failNextEventList--) return send(res, 500, { error: { message: 'Backend Error' } });
      const timeMin = Date.parse(url.searchParams.get('timeMin'));
      const startOf = (e) => Date.parse(e.start.dateTime || `${e.start.date}T00:00:00`);
      const items = list.filter((e) => startOf(e) >= timeMin).sort((a, b) => startOf(a) - startOf(b));
      return send(res, 200, { items });
    }
    if (url.pathname === '/v1/contactGroups') return send(res, 200, { contactGroups: g.groups });
    if (url.pathname === '/v1/people/me/connections') return send(res, 200, { connections: g.people });
    if (url.pathname === '/v1/people:createContact' && req.method === 'POST') {
      const p = { ...JSON.parse(raw), resourceName: `people/c${++g.seq}`, etag: `e${g.seq}`, metadata: { sources: [{ updateTime: new Date(g.clock()).toISOString() }] } };
      g.people.push(p);
      return send(res, 200, p);
    }
    const up = /^\/v1\/(people\/[^/:]+):updateContact$/.exec(url.pathname);
    if (up && req.method === 'PATCH') {
      const p = g.people.find((x) => x.resourceName === up[1]);
      if (!p) return send(res, 404, { error: { message: 'Not Found' } });
      const body = JSON.parse(raw);
      if (body.etag !== p.etag) return send(res, 400, { error: { message: 'etag mismatch' } });
      Object.assign(p, body, { etag: `e${++g.seq}`, metadata: { sources: [{ updateTime: new Date(g.clock()).toISOString() }] } });
      return send(res, 200, p);
    }
    const driveScope = (s) => (g.scopes.get(token) || []).includes(`https://www.googleapis.com/auth/${s}`);
    const seesAll = driveScope('drive') || driveScope('drive.readonly');
    const visible = (f) => seesAll || (driveScope('drive.file') && f.byApp);
    if (url.pathname.startsWith('/drive/') && !seesAll && !driveScope('drive.file'))
      return send(res, 403, { error: { message: 'Request had insufficient authentication scopes.' } });
    if (url.pathname === '/drive/v3/files') {
      const q = url.searchParams.get('q') || '';
      const m2 = /^'([A-Za-z0-9_-]+)' in parents and mimeType='application\/vnd\.google-apps\.folder' and trashed=false$/.exec(q);
      if (!m2) return send(res, 400, { error: { message: `unexpected query ${q}` } });
      return send(res, 200, { files: g.driveFolders.filter((f) => f.parent === m2[1] && visible(f)).map(({ id, name }) => ({ id, name })) });
    }
    const f2 = /^\/drive\/v3\/files\/([^/]+)$/.exec(url.pathname);
    if (f2) {
      const folder = g.driveFolders.find((f) => f.id === f2[1] && visible(f));
      const file = g.driveFiles.find((f) => f.id === f2[1] && visible(f));
      if (folder) return send(res, 200, { id: folder.id, name: folder.name, mimeType: 'application/vnd.google-apps.folder', trashed: false });
      if (file) return send(res, 200, { id: file.id, name: file.name, mimeType: file.mimeType, trashed: false });
      return send(res, 404, { error: { message: 'File not found' } });
    }
    send(res, 404, { error: { message: 'no such stand-in route' } });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${server.address().port}`;
  g.env = {
    GOOGLE_CLIENT_ID: 'client-1',
    GOOGLE_CLIENT_SECRET: 'client-secret-1',
    ZEMBRA_GOOGLE_AUTH_URL: `${base}/auth`,
    ZEMBRA_GOOGLE_TOKEN_URL: `${base}/token`,
    ZEMBRA_GOOGLE_API_URL: base,
    ZEMBRA_GOOGLE_REVOKE_URL: `${base}/revoke`,
    ZEMBRA_GOOGLE_PEOPLE_URL: base,
    ZEMBRA_FETCH_ALLOW_LOOPBACK: '1',
  };
  g.calls = (path, method) => g.received.filter((r) => r.path === path && (!method || r.method === method));
  g.close = () => new Promise((r) => server.close(r));
  return g;
}

module.exports = { startGoogleStandIn };
