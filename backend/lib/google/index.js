'use strict';
// The Google sign-in every Google integration uses (contacts, Drive, Calendar, mail): one Google account
// per purpose, signed in through the browser with a single-use state and PKCE, its tokens sealed in the
// store, refreshed shortly before they expire and once more when Google answers 401. The tokens never
// leave this module: callers get `request` (an authorised fetch against the Google API base) and the
// status without them.
const crypto = require('node:crypto');
const { HttpError, NOT_CONNECTED } = require('../answers');

const NO_CLIENT = 'Google sign-in is not available in this build of ZEMBRA (no Google OAuth client is configured).';
const SYNC_MODES = ['NONE', 'ONE_WAY_PULL', 'ONE_WAY_PUSH', 'TWO_WAY'];
const RECORD = 'google-accounts';
const STATE_LIFETIME_MS = 10 * 60 * 1000;
const REFRESH_MARGIN_MS = 60 * 1000;
const EXCHANGE_TIMEOUT_MS = 20 * 1000;

const IDENTITY = ['openid', 'email'];
const PURPOSES = {
  contacts: { label: 'Google Contacts', scopes: [...IDENTITY, 'https://www.googleapis.com/auth/contacts'] },
  // The desktop connector reads all of My Drive (read-only); backups to Drive write only files they made.
  drive: {
    label: 'Google Drive',
    scopes: [...IDENTITY, 'https://www.googleapis.com/auth/drive.readonly', 'https://www.googleapis.com/auth/drive.file'],
  },
  calendar: { label: 'Google Calendar', scopes: [...IDENTITY, 'https://www.googleapis.com/auth/calendar'] },
  mail: { label: 'Gmail', scopes: [...IDENTITY, 'https://mail.google.com/'] },
};

const trimSlash = (s) => s.replace(/\/+$/, '');

/** The client and the Google hosts from the service's environment; each host defaults to the real one. */
function googleSettings(env = process.env) {
  const text = (name) => (typeof env[name] === 'string' ? env[name].trim() : '');
  return {
    clientId: text('GOOGLE_CLIENT_ID'),
    clientSecret: text('GOOGLE_CLIENT_SECRET'),
    redirectUri: text('GOOGLE_REDIRECT_URI'),
    authUrl: text('ZEMBRA_GOOGLE_AUTH_URL') || 'https://accounts.google.com/o/oauth2/v2/auth',
    tokenUrl: text('ZEMBRA_GOOGLE_TOKEN_URL') || 'https://oauth2.googleapis.com/token',
    apiUrl: trimSlash(text('ZEMBRA_GOOGLE_API_URL') || 'https://www.googleapis.com'),
    revokeUrl: text('ZEMBRA_GOOGLE_REVOKE_URL') || 'https://oauth2.googleapis.com/revoke',
  };
}

const base64url = (buf) => buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

function isPurpose(p) {
  return typeof p === 'string' && Object.hasOwn(PURPOSES, p);
}

/**
 * settings: googleSettings(); selfOrigin(): the service's own loopback origin (for the default redirect);
 * uiOrigin: where the browser goes back to after the sign-in ('' gives a path on the service's origin).
 */
function createGoogle({ store, settings, clock = () => Date.now(), selfOrigin, uiOrigin = '', log = (l) => console.error(l) }) {
  const pending = new Map(); // state -> { purpose, verifier, syncMode, expiresAt }

  const configured = () => Boolean(settings.clientId && settings.clientSecret);
  const redirectUri = () => settings.redirectUri || `${selfOrigin()}/api/auth/google/callback`;
  const accounts = async () => {
    const all = await store.read(RECORD, {});
    return all && typeof all === 'object' ? all : {};
  };

  function dropExpiredStates() {
    const now = clock();
    for (const [state, entry] of pending) if (entry.expiresAt <= now) pending.delete(state);
  }

  /** The Google sign-in address for a purpose (and the contacts' sync mode). */
  function signInUrl(purpose, syncMode) {
    if (!isPurpose(purpose)) throw new HttpError(400, 'Unknown sign-in purpose.');
    if (!configured()) throw new HttpError(503, NO_CLIENT);
    if (syncMode !== undefined && syncMode !== null && (purpose !== 'contacts' || !SYNC_MODES.includes(syncMode)))
      throw new HttpError(400, `syncMode must be one of ${SYNC_MODES.join(', ')}.`);
    dropExpiredStates();
    const state = base64url(crypto.randomBytes(24));
    const verifier = base64url(crypto.randomBytes(48));
    pending.set(state, { purpose, verifier, syncMode: syncMode || null, expiresAt: clock() + STATE_LIFETIME_MS });
    const url = new URL(settings.authUrl);
    url.searchParams.set('client_id', settings.clientId);
    url.searchParams.set('redirect_uri', redirectUri());
    url.searchParams.set('response_type', 'code');
    url.searchParams.set('scope', PURPOSES[purpose].scopes.join(' '));
    url.searchParams.set('access_type', 'offline');
    url.searchParams.set('prompt', 'consent');
    url.searchParams.set('state', state);
    url.searchParams.set('code_challenge', base64url(crypto.createHash('sha256').update(verifier).digest()));
    url.searchParams.set('code_challenge_method', 'S256');
    return url.href;
  }

  async function postForm(url, fields) {
    const res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
      body: new URLSearchParams(fields).toString(),
      signal: AbortSignal.timeout(EXCHANGE_TIMEOUT_MS),
    });
    let body = null;
    try {
      body = await res.json();
    } catch {
      body = null;
    }
    return { ok: res.ok, status: res.status, body };
  }

  function tokensFrom(body, previous) {
    if (!body || typeof body.access_token !== 'string' || body.access_token === '') return null;
    const life = Number(body.expires_in);
    return {
      accessToken: body.access_token,
      refreshToken: typeof body.refresh_token === 'string' && body.refresh_token ? body.refresh_token : previous?.refreshToken || null,
      expiresAt: clock() + (Number.isFinite(life) && life > 0 ? life * 1000 : 3600 * 1000),
    };
  }

  const uiTarget = (query) => `${uiOrigin}/settings?tab=integrations&${query}`;

  /** Completes a sign-in; answers where the browser goes next. Acts only on a known, unexpired state. */
  async function complete(params) {
    const state = params.get('state') || '';
    const entry = pending.get(state);
    pending.delete(state);
    if (!entry || entry.expiresAt <= clock()) return uiTarget('error=invalid_state');
    const purpose = entry.purpose;
    const refusal = params.get('error');
    const code = params.get('code');
    if (refusal || !code) return uiTarget(`error=${encodeURIComponent(refusal || 'no_code')}&purpose=${purpose}`);
    try {
      const exchange = await postForm(settings.tokenUrl, {
        grant_type: 'authorization_code',
        code,
        redirect_uri: redirectUri(),
        client_id: settings.clientId,
        client_secret: settings.clientSecret,
        code_verifier: entry.verifier,
      });
      const tokens = exchange.ok ? tokensFrom(exchange.body) : null;
      if (!tokens) {
        log(`[google] the code exchange for ${purpose} was refused (status ${exchange.status})`);
        return uiTarget(`error=token_exchange_failed&purpose=${purpose}`);
      }
      const who = await fetch(`${settings.apiUrl}/oauth2/v3/userinfo`, {
        headers: { Authorization: `Bearer ${tokens.accessToken}` },
        signal: AbortSignal.timeout(EXCHANGE_TIMEOUT_MS),
      });
      const info = who.ok ? await who.json().catch(() => null) : null;
      const email = info && typeof info.email === 'string' ? info.email : null;
      await store.update(RECORD, (all) => {
        const next = all && typeof all === 'object' ? { ...all } : {};
        const old = next[purpose] || {};
        next[purpose] = {
          accountEmail: email,
          tokens,
          updatedAt: clock(),
          ...(purpose === 'contacts' ? { syncMode: entry.syncMode || old.syncMode || 'NONE' } : {}),
        };
        return next;
      }, {});
      return uiTarget(`connected=${purpose}`);
    } catch (err) {
      log(`[google] the sign-in for ${purpose} failed: ${err.name === 'TimeoutError' ? 'Google did not answer in time' : err.message}`);
      return uiTarget(`error=sign_in_failed&purpose=${purpose}`);
    }
  }

  async function status() {
    const all = await accounts();
    const data = {};
    for (const purpose of Object.keys(PURPOSES)) {
      const a = all[purpose];
      data[purpose] = {
        // Whether this build can sign in to Google at all (an OAuth client is configured).
        available: configured(),
        connected: Boolean(a && a.tokens),
        accountEmail: a?.accountEmail ?? null,
        ...(purpose === 'contacts' ? { syncMode: a?.syncMode || 'NONE' } : {}),
        updatedAt: a?.updatedAt ?? null,
      };
    }
    return data;
  }

  async function disconnect(purpose) {
    if (!isPurpose(purpose)) throw new HttpError(400, 'Unknown sign-in purpose.');
    const all = await accounts();
    const tokens = all[purpose]?.tokens;
    if (tokens) {
      try {
        await postForm(settings.revokeUrl, { token: tokens.refreshToken || tokens.accessToken });
      } catch {
        // A revocation Google does not take is no reason to keep the tokens here.
      }
    }
    await store.update(RECORD, (current) => {
      const next = current && typeof current === 'object' ? { ...current } : {};
      delete next[purpose];
      return next;
    }, {});
  }

  async function setSyncMode(mode) {
    if (!SYNC_MODES.includes(mode)) throw new HttpError(400, `syncMode must be one of ${SYNC_MODES.join(', ')}.`);
    await store.update(RECORD, (all) => {
      const next = all && typeof all === 'object' ? { ...all } : {};
      next.contacts = { ...(next.contacts || {}), syncMode: mode, updatedAt: clock() };
      return next;
    }, {});
  }

  async function connected(purpose) {
    return Boolean((await accounts())[purpose]?.tokens);
  }

  const notConnectedError = (purpose) =>
    new HttpError(503, `${PURPOSES[purpose].label} is not connected on this computer.`, NOT_CONNECTED);

  // Refreshes the purpose's access token; resolves with the new tokens or throws "not connected" when
  // Google no longer takes the refresh token.
  async function refresh(purpose) {
    return store.update(RECORD, async (all) => {
      const next = all && typeof all === 'object' ? { ...all } : {};
      const account = next[purpose];
      if (!account?.tokens?.refreshToken) throw notConnectedError(purpose);
      const answer = await postForm(settings.tokenUrl, {
        grant_type: 'refresh_token',
        refresh_token: account.tokens.refreshToken,
        client_id: settings.clientId,
        client_secret: settings.clientSecret,
      });
      const tokens = answer.ok ? tokensFrom(answer.body, account.tokens) : null;
      if (!tokens) {
        log(`[google] the ${purpose} token could not be refreshed (status ${answer.status})`);
        throw new HttpError(502, `${PURPOSES[purpose].label} refused the stored sign-in; connect it again in Settings.`);
      }
      next[purpose] = { ...account, tokens };
      return next;
    }, {}).then((all) => all[purpose].tokens);
  }

  /**
   * fetch against the Google API base (`path` begins with "/") with the purpose's access token.
   * Throws the service's not-connected answer when the purpose has no account.
   */
  async function request(purpose, path, init = {}) {
    const account = (await accounts())[purpose];
    if (!account?.tokens) throw notConnectedError(purpose);
    let tokens = account.tokens;
    if (tokens.expiresAt - REFRESH_MARGIN_MS <= clock()) tokens = await refresh(purpose);
    const send = (t) => fetch(`${settings.apiUrl}${path}`, {
      ...init,
      headers: { ...(init.headers || {}), Authorization: `Bearer ${t.accessToken}` },
      signal: AbortSignal.timeout(EXCHANGE_TIMEOUT_MS),
    });
    let res = await send(tokens);
    if (res.status === 401) {
      tokens = await refresh(purpose);
      res = await send(tokens);
    }
    return res;
  }

  /** A current access token and its expiry (ms) for a purpose, refreshed when due; for a login (XOAUTH2) or
   *  for the desktop program's own Drive reads. */
  async function accessToken(purpose) {
    const account = (await accounts())[purpose];
    if (!account?.tokens) throw notConnectedError(purpose);
    let tokens = account.tokens;
    if (tokens.expiresAt - REFRESH_MARGIN_MS <= clock()) tokens = await refresh(purpose);
    return tokens;
  }

  return { configured, signInUrl, complete, status, disconnect, setSyncMode, connected, request, notConnectedError, accessToken };
}

module.exports = { createGoogle, googleSettings, PURPOSES, SYNC_MODES, NO_CLIENT };
