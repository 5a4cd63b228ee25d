'use strict';
// Social add-on: connected Instagram, LinkedIn and Facebook accounts (their tokens sealed in the store and
// never answered or logged), posts with an optional picture kept as drafts or scheduled, publishing now or
// when due (a timer, and at start for posts that fell due while the service was stopped), caption ideas
// from the local model and the engagement figures of published posts.
// Instagram's publishing API takes a picture only from a public web address, which this computer does not
// have; publishing there therefore fails with that reason.
const crypto = require('node:crypto');
const { sendJson } = require('../http');
const { HttpError, readJsonObject: jsonBody } = require('../answers');
const { readMultipart } = require('../multipart');
const { askModel } = require('../llm');
const { callOutside, joinUrl } = require('../outside');

const ACCOUNTS = 'social-accounts';
const POSTS = 'social-posts';
const imageRecord = (id) => `social-image-${id}`;

const PLATFORMS = {
  instagram: { label: 'Instagram', limit: 2200 },
  linkedin: { label: 'LinkedIn', limit: 3000 },
  facebook: { label: 'Facebook', limit: 63206 },
};
const MAX_CAPTION = 63206;
const MAX_NAME = 200;
const MAX_TOKEN = 4096;
const MAX_DESCRIPTION = 4000;
const MAX_IMAGE = 8 * 1024 * 1024;
const FORM_CAP = MAX_IMAGE + 512 * 1024;
const STATE_LIFETIME_MS = 10 * 60 * 1000;
const OUTSIDE_TIMEOUT_MS = 30_000;
const SCHEDULER_INTERVAL_MS = 30_000;
const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const DEFAULTS = {
  metaGraphUrl: 'https://graph.facebook.com/v21.0',
  linkedinAuthUrl: 'https://www.linkedin.com/oauth/v2',
  linkedinApiUrl: 'https://api.linkedin.com',
};
const LINKEDIN_VERSION = '202401';
const LINKEDIN_NOT_CONFIGURED = 'LinkedIn sign-in is not available in this build of ZEMBRA (no LinkedIn OAuth client is configured).';
const INSTAGRAM_NEEDS_PUBLIC_URL =
  'Instagram publishing needs the image at a public web address, which this computer does not have.';
const CALLBACK = '/api/addons/social/oauth/linkedin/callback';
const PUBLIC_ROUTES = [`GET ${CALLBACK}`];

const bad = (message) => new HttpError(400, message);

/** The picture's type by its first bytes: JPEG, PNG, GIF or WebP; null for anything else. */
function imageType(data) {
  if (data.length >= 3 && data[0] === 0xff && data[1] === 0xd8 && data[2] === 0xff) return 'image/jpeg';
  if (data.length >= 8 && data.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return 'image/png';
  if (data.length >= 6 && /^GIF8[79]a$/.test(data.subarray(0, 6).toString('latin1'))) return 'image/gif';
  if (data.length >= 12 && data.subarray(0, 4).toString('latin1') === 'RIFF' && data.subarray(8, 12).toString('latin1') === 'WEBP') return 'image/webp';
  return null;
}

function publicAccount(a) {
  return { id: a.id, platform: a.platform, accountId: a.accountId, accountName: a.accountName, tokenExpiresAt: a.tokenExpiresAt ?? undefined };
}

function publicPost(p) {
  return {
    id: p.id,
    platformAccountId: p.platformAccountId,
    platform: p.platform,
    caption: p.caption,
    status: p.status,
    scheduledAt: p.scheduledAt ?? undefined,
    publishedAt: p.publishedAt ?? undefined,
    error: p.error ?? undefined,
    hasImage: p.hasImage,
    createdAt: p.createdAt,
  };
}

function checkText(value, field, max, { blank = false } = {}) {
  if (typeof value !== 'string' || (!blank && value.trim() === '')) throw bad(`${field} must be a text${blank ? '' : ' that is not blank'}.`);
  if (value.length > max) throw bad(`${field} must be at most ${max} characters.`);
  return value;
}

function checkToken(value) {
  const token = checkText(value, 'accessToken', MAX_TOKEN).trim();
  if (/[\s\u0000-\u001f\u007f]/.test(token)) throw bad('accessToken contains blanks or control characters.');
  return token;
}

function checkPlatform(value, allowed = Object.keys(PLATFORMS)) {
  if (typeof value !== 'string' || !allowed.includes(value)) throw bad(`platform must be one of ${allowed.map((p) => `"${p}"`).join(', ')}.`);
  return value;
}


// The figure a platform reports, or null when it reports none.
const figure = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// The error text an outside service's answer carries (Graph: error.message; LinkedIn: message).
function serviceMessage(body) {
  const m = body?.error?.message ?? body?.message ?? body?.error_description;
  return typeof m === 'string' && m.trim() !== '' ? m.slice(0, 500) : null;
}

// Cuts the model's reply into at most three captions: they are separated by lines of dashes, or, when the
// model used none, by blank lines.
function splitCaptions(text) {
  let parts = text.split(/^\s*-{3,}\s*$/m);
  if (parts.length < 2) parts = text.split(/\n\s*\n/);
  return parts
    .map((p) => p.trim().replace(/^(?:option\s*)?\d+[.):]\s*/i, '').trim())
    .filter((p) => p !== '')
    .slice(0, 3);
}

function socialRoutes(ctx) {
  const setting = (name) => ctx.settings?.[name] || DEFAULTS[name];
  const now = () => new Date(ctx.clock()).toISOString();
  const states = new Map(); // sign-in state -> expiry (ms)
  const publishing = new Set(); // ids of posts being published

  const readAccounts = async () => (await ctx.store.read(ACCOUNTS, { accounts: [] })).accounts;
  const readPosts = async () => (await ctx.store.read(POSTS, { posts: [] })).posts;

  async function findPost(id) {
    const post = ID.test(id) ? (await readPosts()).find((p) => p.id === id) : undefined;
    if (!post) throw new HttpError(404, `No post with the id ${JSON.stringify(id)}.`);
    return post;
  }

  async function changePost(id, change) {
    let changed;
    await ctx.store.update(POSTS, (rec) => {
      const post = rec.posts.find((p) => p.id === id);
      if (!post) throw new HttpError(404, `No post with the id ${JSON.stringify(id)}.`);
      change(post);
      changed = post;
      return rec;
    }, { posts: [] });
    return changed;
  }

  // Stores the account; the same platform and account id again replaces the token and name.
  async function saveAccount({ platform, accountId, accountName, accessToken, tokenExpiresAt }) {
    let saved;
    await ctx.store.update(ACCOUNTS, (rec) => {
      const same = rec.accounts.find((a) => a.platform === platform && a.accountId === accountId);
      if (same) {
        Object.assign(same, { accountName, accessToken, tokenExpiresAt });
        saved = same;
      } else {
        saved = { id: crypto.randomUUID(), platform, accountId, accountName, accessToken, tokenExpiresAt, createdAt: now() };
        rec.accounts.push(saved);
      }
      return rec;
    }, { accounts: [] });
    return saved;
  }

  // ---- publishing

  async function publishFacebook(post, account, image) {
    const graph = setting('metaGraphUrl');
    let answer;
    if (image) {
      const form = new FormData();
      form.set('message', post.caption);
      form.set('access_token', account.accessToken);
      form.set('source', new Blob([image.data], { type: image.type }), 'image');
      answer = await callOutside(joinUrl(graph, `/${encodeURIComponent(account.accountId)}/photos`), { method: 'POST', body: form }, OUTSIDE_TIMEOUT_MS);
    } else {
      const form = new URLSearchParams({ message: post.caption, access_token: account.accessToken });
      answer = await callOutside(joinUrl(graph, `/${encodeURIComponent(account.accountId)}/feed`), { method: 'POST', body: form }, OUTSIDE_TIMEOUT_MS);
    }
    if (!answer.ok) throw new Error(`Facebook refused the post: ${serviceMessage(answer.body) ?? `status ${answer.status}`}`);
    const remoteId = answer.body?.post_id ?? answer.body?.id;
    if (typeof remoteId !== 'string' || remoteId === '') throw new Error('Facebook gave no id for the post.');
    return remoteId;
  }

  function linkedinHeaders(account, extra = {}) {
    return {
      Authorization: `Bearer ${account.accessToken}`,
      'LinkedIn-Version': LINKEDIN_VERSION,
      'X-Restli-Protocol-Version': '2.0.0',
      ...extra,
    };
  }

  async function publishLinkedin(post, account, image) {
    const api = setting('linkedinApiUrl');
    let media;
    if (image) {
      const init = await callOutside(joinUrl(api, '/rest/images?action=initializeUpload'), {
        method: 'POST',
        headers: linkedinHeaders(account, { 'Content-Type': 'application/json' }),
        body: JSON.stringify({ initializeUploadRequest: { owner: account.accountId } }),
      }, OUTSIDE_TIMEOUT_MS);
      const uploadUrl = init.body?.value?.uploadUrl;
      media = init.body?.value?.image;
      if (!init.ok || typeof uploadUrl !== 'string' || typeof media !== 'string') {
        throw new Error(`LinkedIn refused the image: ${serviceMessage(init.body) ?? `status ${init.status}`}`);
      }
      // The token goes only to LinkedIn's own upload address: https, or the API's own origin.
      let target;
      try {
        target = new URL(uploadUrl);
      } catch {
        throw new Error('LinkedIn gave an invalid upload address.');
      }
      if (target.protocol !== 'https:' && target.origin !== new URL(api).origin) throw new Error('LinkedIn gave an invalid upload address.');
      const put = await callOutside(target.href, { method: 'PUT', headers: linkedinHeaders(account, { 'Content-Type': image.type }), body: image.data }, OUTSIDE_TIMEOUT_MS);
      if (!put.ok) throw new Error(`LinkedIn refused the image upload (status ${put.status}).`);
    }
    const body = {
      author: account.accountId,
      commentary: post.caption,
      visibility: 'PUBLIC',
      distribution: { feedDistribution: 'MAIN_FEED', targetEntities: [], thirdPartyDistributionChannels: [] },
      lifecycleState: 'PUBLISHED',
      isReshareDisabledByAuthor: false,
      ...(media ? { content: { media: { id: media } } } : {}),
    };
    const answer = await callOutside(joinUrl(api, '/rest/posts'), {
      method: 'POST',
      headers: linkedinHeaders(account, { 'Content-Type': 'application/json' }),
      body: JSON.stringify(body),
    }, OUTSIDE_TIMEOUT_MS);
    if (!answer.ok) throw new Error(`LinkedIn refused the post: ${serviceMessage(answer.body) ?? `status ${answer.status}`}`);
    const remoteId = answer.headers.get('x-restli-id') ?? answer.body?.id;
    if (typeof remoteId !== 'string' || remoteId === '') throw new Error('LinkedIn gave no id for the post.');
    return remoteId;
  }

  // Publishes the post; resolves with it as stored afterwards (PUBLISHED, or FAILED with the reason).
  async function publish(id) {
    if (publishing.has(id)) throw new HttpError(409, 'This post is being published.');
    publishing.add(id);
    try {
      const post = await findPost(id);
      if (post.status === 'PUBLISHED') throw new HttpError(409, 'This post is published already.');
      let remoteId;
      let reason;
      try {
        const account = (await readAccounts()).find((a) => a.id === post.platformAccountId);
        const platform = PLATFORMS[post.platform];
        if (!account) throw new Error('The account of this post is no longer connected.');
        if (post.platform === 'instagram') throw new Error(INSTAGRAM_NEEDS_PUBLIC_URL);
        if (post.caption.length > platform.limit) {
          throw new Error(`The caption is longer than ${platform.label} allows (${platform.limit.toLocaleString('en-US')} characters).`);
        }
        let image = null;
        if (post.hasImage) {
          const stored = await ctx.store.read(imageRecord(post.id), null);
          if (!stored) throw new Error('The picture of this post is missing.');
          image = { type: stored.type, data: Buffer.from(stored.data, 'base64') };
        }
        remoteId = post.platform === 'facebook' ? await publishFacebook(post, account, image) : await publishLinkedin(post, account, image);
      } catch (err) {
        reason = err.unreachable ? `${PLATFORMS[post.platform]?.label ?? 'The platform'} could not be reached.` : err.message;
      }
      return await changePost(id, (p) => {
        if (reason === undefined) {
          p.status = 'PUBLISHED';
          p.publishedAt = now();
          p.remoteId = remoteId;
          delete p.error;
        } else {
          p.status = 'FAILED';
          p.error = reason;
        }
      });
    } finally {
      publishing.delete(id);
    }
  }

  // Publishes every scheduled post whose time has come, one after the other.
  async function publishDue() {
    let due;
    try {
      due = (await readPosts()).filter((p) => p.status === 'SCHEDULED' && Date.parse(p.scheduledAt) <= ctx.clock());
    } catch (err) {
      console.error(`[social] scheduled posts could not be read: ${err.message}`);
      return;
    }
    for (const p of due) {
      if (publishing.has(p.id)) continue;
      await publish(p.id).catch((err) => {
        if (err.status !== 404 && err.status !== 409) console.error(`[social] a scheduled post could not be published: ${err.message}`);
      });
    }
  }

  ctx.tasks?.push(() => {
    let running = Promise.resolve();
    const run = () => {
      running = running.then(publishDue);
    };
    run();
    const timer = setInterval(run, ctx.settings?.schedulerIntervalMs || SCHEDULER_INTERVAL_MS);
    timer.unref();
    return () => clearInterval(timer);
  });

  // ---- figures

  async function figuresOf(post, account) {
    if (post.platform === 'facebook') {
      const graph = setting('metaGraphUrl');
      const auth = { headers: { Authorization: `Bearer ${account.accessToken}` } };
      const counts = await callOutside(joinUrl(graph, `/${encodeURIComponent(post.remoteId)}?fields=${encodeURIComponent('likes.summary(true),comments.summary(true),shares')}`), auth, OUTSIDE_TIMEOUT_MS);
      if (!counts.ok) throw new HttpError(502, `Facebook refused the request: ${serviceMessage(counts.body) ?? `status ${counts.status}`}`);
      let impressions = null;
      const insights = await callOutside(joinUrl(graph, `/${encodeURIComponent(post.remoteId)}/insights?metric=post_impressions`), auth, OUTSIDE_TIMEOUT_MS).catch(() => null);
      if (insights?.ok) impressions = figure(insights.body?.data?.find?.((d) => d.name === 'post_impressions')?.values?.[0]?.value);
      return {
        impressions,
        likes: figure(counts.body?.likes?.summary?.total_count),
        comments: figure(counts.body?.comments?.summary?.total_count),
        shares: figure(counts.body?.shares?.count),
      };
    }
    const api = setting('linkedinApiUrl');
    const answer = await callOutside(joinUrl(api, `/rest/socialActions/${encodeURIComponent(post.remoteId)}`), { headers: linkedinHeaders(account) }, OUTSIDE_TIMEOUT_MS);
    if (!answer.ok) throw new HttpError(502, `LinkedIn refused the request: ${serviceMessage(answer.body) ?? `status ${answer.status}`}`);
    return {
      impressions: null,
      likes: figure(answer.body?.likesSummary?.totalLikes),
      comments: figure(answer.body?.commentsSummary?.aggregatedTotalComments ?? answer.body?.commentsSummary?.totalFirstLevelComments),
      shares: null,
    };
  }

  // ---- LinkedIn sign-in

  const linkedinConfigured = () => Boolean(ctx.settings?.linkedinClientId && ctx.settings?.linkedinClientSecret);
  const redirectUri = (req) => ctx.settings?.linkedinRedirectUri || `http://${req.headers.host}${CALLBACK}`;

  function takeState(state) {
    for (const [s, expires] of states) if (expires <= ctx.clock()) states.delete(s);
    if (typeof state !== 'string' || !states.has(state)) return false;
    states.delete(state);
    return true;
  }

  function backToPage(res, query) {
    const origin = ctx.uiOrigins?.[0] ?? '';
    res.writeHead(302, { Location: `${origin}/social?${query}`, 'Cache-Control': 'no-store' });
    res.end();
  }

  async function linkedinSignIn(req, code) {
    const auth = setting('linkedinAuthUrl');
    const api = setting('linkedinApiUrl');
    const exchange = await callOutside(joinUrl(auth, '/accessToken'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({
        grant_type: 'authorization_code',
        code,
        redirect_uri: redirectUri(req),
        client_id: ctx.settings.linkedinClientId,
        client_secret: ctx.settings.linkedinClientSecret,
      }),
    }, OUTSIDE_TIMEOUT_MS);
    const token = exchange.body?.access_token;
    if (!exchange.ok || typeof token !== 'string' || token === '' || token.length > MAX_TOKEN) return false;
    const me = await callOutside(joinUrl(api, '/v2/userinfo'), { headers: { Authorization: `Bearer ${token}` } }, OUTSIDE_TIMEOUT_MS);
    const sub = me.body?.sub;
    if (!me.ok || typeof sub !== 'string' || sub === '' || sub.length > MAX_NAME) return false;
    const name = typeof me.body.name === 'string' ? me.body.name.slice(0, MAX_NAME) : '';
    const seconds = Number(exchange.body.expires_in);
    await saveAccount({
      platform: 'linkedin',
      accountId: `urn:li:person:${sub}`,
      accountName: name,
      accessToken: token,
      tokenExpiresAt: Number.isFinite(seconds) && seconds > 0 ? new Date(ctx.clock() + seconds * 1000).toISOString() : undefined,
    });
    return true;
  }

  return {
    'GET /api/addons/social/accounts': async (req, res) => {
      sendJson(res, 200, (await readAccounts()).map(publicAccount));
    },

    'POST /api/addons/social/accounts': async (req, res) => {
      const b = await jsonBody(req);
      const platform = checkPlatform(b.platform);
      const accountId = checkText(b.accountId, 'accountId', MAX_NAME).trim();
      const accountName = b.accountName === undefined || b.accountName === null ? '' : checkText(b.accountName, 'accountName', MAX_NAME, { blank: true });
      const accessToken = checkToken(b.accessToken);
      let tokenExpiresAt;
      if (b.tokenExpiresAt !== undefined && b.tokenExpiresAt !== null) {
        if (typeof b.tokenExpiresAt !== 'string' || Number.isNaN(Date.parse(b.tokenExpiresAt))) throw bad('tokenExpiresAt must be a date and time.');
        tokenExpiresAt = new Date(Date.parse(b.tokenExpiresAt)).toISOString();
      }
      const saved = await saveAccount({ platform, accountId, accountName, accessToken, tokenExpiresAt });
      sendJson(res, 200, publicAccount(saved));
    },

    'DELETE /api/addons/social/accounts/:id': async (req, res, url) => {
      let found = false;
      await ctx.store.update(ACCOUNTS, (rec) => {
        const left = rec.accounts.filter((a) => a.id !== url.params.id);
        found = left.length !== rec.accounts.length;
        if (!found) throw new HttpError(404, `No account with the id ${JSON.stringify(url.params.id)}.`);
        return { accounts: left };
      }, { accounts: [] });
      sendJson(res, 200, { success: true });
    },

    'POST /api/addons/social/oauth/meta/verify': async (req, res) => {
      const b = await jsonBody(req);
      const accessToken = checkToken(b.accessToken);
      const platform = checkPlatform(b.platform, ['facebook', 'instagram']);
      const fields = platform === 'facebook' ? 'id,name' : 'instagram_business_account{id,username}';
      let answer;
      try {
        answer = await callOutside(joinUrl(setting('metaGraphUrl'), `/me?fields=${encodeURIComponent(fields)}`), {
          headers: { Authorization: `Bearer ${accessToken}` },
        }, OUTSIDE_TIMEOUT_MS);
      } catch {
        throw new HttpError(502, 'Meta could not be reached.');
      }
      if (!answer.ok) throw bad(serviceMessage(answer.body) ?? 'Meta refused the token.');
      if (platform === 'facebook') {
        if (typeof answer.body?.id !== 'string') throw bad('Meta did not name the page of this token.');
        return sendJson(res, 200, { accountId: answer.body.id, accountName: typeof answer.body.name === 'string' ? answer.body.name : '' });
      }
      const iba = answer.body?.instagram_business_account;
      if (typeof iba?.id !== 'string') throw bad('This token has no Instagram business account.');
      sendJson(res, 200, { accountId: iba.id, accountName: typeof iba.username === 'string' ? iba.username : '' });
    },

    'GET /api/addons/social/oauth/linkedin/url': async (req, res) => {
      if (!linkedinConfigured()) throw new HttpError(503, LINKEDIN_NOT_CONFIGURED);
      const state = crypto.randomBytes(24).toString('hex');
      states.set(state, ctx.clock() + STATE_LIFETIME_MS);
      const params = new URLSearchParams({
        response_type: 'code',
        client_id: ctx.settings.linkedinClientId,
        redirect_uri: redirectUri(req),
        state,
        scope: 'openid profile w_member_social',
      });
      sendJson(res, 200, { url: `${joinUrl(setting('linkedinAuthUrl'), '/authorization')}?${params}` });
    },

    [`GET ${CALLBACK}`]: async (req, res, url) => {
      if (!linkedinConfigured() || !takeState(url.searchParams.get('state'))) return backToPage(res, 'social_error=invalid_state');
      if (url.searchParams.has('error')) return backToPage(res, 'social_error=linkedin_denied');
      const code = url.searchParams.get('code');
      let ok = false;
      if (code) ok = await linkedinSignIn(req, code).catch(() => false);
      backToPage(res, ok ? 'social_connected=linkedin' : 'social_error=linkedin_failed');
    },

    'GET /api/addons/social/oauth/status': async (req, res) => {
      sendJson(res, 200, { accounts: (await readAccounts()).map(publicAccount) });
    },

    'GET /api/addons/social/posts': async (req, res) => {
      const posts = (await readPosts()).slice().sort((a, b) => b.createdAt.localeCompare(a.createdAt));
      sendJson(res, 200, posts.map(publicPost));
    },

    'POST /api/addons/social/posts': async (req, res) => {
      const { fields, files } = await readMultipart(req, { limit: FORM_CAP, tooLarge: 'The request is too large.' });
      const accounts = await readAccounts();
      const account = accounts.find((a) => a.id === fields.platformAccountId);
      if (!account) throw bad('platformAccountId must name a connected account.');
      if (fields.platform !== undefined && fields.platform !== account.platform) throw bad('platform must be the platform of the account.');
      // Publishing to Instagram cannot succeed from here: refused when saved, with the reason publishing gives.
      if (account.platform === 'instagram') throw new HttpError(409, INSTAGRAM_NEEDS_PUBLIC_URL, 'INSTAGRAM_NEEDS_PUBLIC_URL');
      const caption = checkText(fields.caption, 'caption', MAX_CAPTION);
      let scheduledAt;
      if (fields.scheduledAt !== undefined && fields.scheduledAt !== '') {
        const t = Date.parse(fields.scheduledAt);
        if (Number.isNaN(t)) throw bad('scheduledAt must be a date and time.');
        if (t <= ctx.clock()) throw bad('scheduledAt must be in the future.');
        scheduledAt = new Date(t).toISOString();
      }
      let image = null;
      if (files.image) {
        const data = files.image.data;
        if (data.length > MAX_IMAGE) throw bad('image must be at most 8 MiB.');
        const type = imageType(data);
        if (!type) throw bad('image must be a JPEG, PNG, GIF or WebP picture.');
        image = { type, data };
      }
      const post = {
        id: crypto.randomUUID(),
        platformAccountId: account.id,
        platform: account.platform,
        caption,
        status: scheduledAt ? 'SCHEDULED' : 'DRAFT',
        scheduledAt,
        hasImage: image !== null,
        createdAt: now(),
      };
      if (image) await ctx.store.write(imageRecord(post.id), { type: image.type, data: image.data.toString('base64') });
      await ctx.store.update(POSTS, (rec) => ({ posts: [...rec.posts, post] }), { posts: [] });
      sendJson(res, 200, publicPost(post));
    },

    'POST /api/addons/social/posts/:id/publish': async (req, res, url) => {
      const post = await findPost(url.params.id);
      sendJson(res, 200, publicPost(await publish(post.id)));
    },

    'DELETE /api/addons/social/posts/:id': async (req, res, url) => {
      let found;
      await ctx.store.update(POSTS, (rec) => {
        found = rec.posts.find((p) => p.id === url.params.id);
        if (!found) throw new HttpError(404, `No post with the id ${JSON.stringify(url.params.id)}.`);
        return { posts: rec.posts.filter((p) => p !== found) };
      }, { posts: [] });
      if (found.hasImage) await ctx.store.remove(imageRecord(found.id));
      sendJson(res, 200, { success: true });
    },

    'POST /api/addons/social/captions': async (req, res) => {
      const b = await jsonBody(req);
      const description = checkText(b.description, 'description', MAX_DESCRIPTION);
      const platform = b.platform === undefined ? 'instagram' : checkPlatform(b.platform);
      const { label, limit } = PLATFORMS[platform];
      const reply = await askModel(ctx, [
        {
          role: 'system',
          content:
            `You write social media captions for ${label} (at most ${limit} characters each). Write three different ` +
            'captions for the post the user describes. Separate the captions with a line holding only ---. ' +
            'Answer with the captions only.',
        },
        { role: 'user', content: description },
      ]);
      const captions = splitCaptions(reply);
      if (captions.length === 0) throw new HttpError(502, 'The AI model gave no captions.');
      sendJson(res, 200, { captions });
    },

    'GET /api/addons/social/posts/:id/analytics': async (req, res, url) => {
      const post = await findPost(url.params.id);
      if (post.status !== 'PUBLISHED' || !post.remoteId) throw new HttpError(409, 'Figures exist only for published posts.');
      const account = (await readAccounts()).find((a) => a.id === post.platformAccountId);
      if (!account) throw new HttpError(409, 'The account of this post is no longer connected.');
      try {
        sendJson(res, 200, await figuresOf(post, account));
      } catch (err) {
        if (err.unreachable) throw new HttpError(502, `${PLATFORMS[post.platform].label} could not be reached.`);
        throw err;
      }
    },
  };
}

module.exports = { socialRoutes, PUBLIC_ROUTES, imageType, splitCaptions, INSTAGRAM_NEEDS_PUBLIC_URL, LINKEDIN_NOT_CONFIGURED };
