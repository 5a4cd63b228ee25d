'use strict';
// WhatsApp. Linking the user's own number needs a bridge this version does not ship (`personalAvailable`
// stays false); its settings are still kept. A business number runs on Meta's WhatsApp Cloud API
// (ZEMBRA_META_GRAPH_URL): messages arrive through the webhook route, signed with the app secret, and
// leave through the Graph API under the sending limits that protect the number. Chats, messages, media,
// the token and the secret live in sealed records; the token and secret are never answered or logged.
const crypto = require('node:crypto');
const { readJson, sendJson, sendFile, readBody, openEventStream } = require('../http');
const { fail, notConnected, HttpError } = require('../answers');
const { readMultipart } = require('../multipart');
const { safeFetch, loopbackAllowed } = require('../safe_fetch');
const { readPreview } = require('../preview');

const GRAPH_DEFAULT = 'https://graph.facebook.com/v21.0';
const CLOUD = 'whatsapp-cloud';
const PINS = 'whatsapp-pins'; // phone number id -> the two-step PIN registration set, kept until the number is removed
const CHATS = 'whatsapp-chats';
const SENDS = 'whatsapp-sends';
const SETTINGS = 'whatsapp-settings';
const TOS = 'whatsapp-tos';
const AUTO_DRAFT = 'whatsapp-auto-draft';
const LIMITS = 'whatsapp-send-limits';
const MEDIA_PREFIX = 'wa-media-';

const CHAT_PAGE = 20;
const MESSAGE_PAGE = 50;
const MAX_MEDIA = 16 * 1024 * 1024;
const MINUTE = 60 * 1000;
const DAY = 24 * 60 * MINUTE;

const LIMIT_DEFAULTS = { perMinute: 10, firstMessagesPerDay: 5, perDay: 200 };
const LIMIT_MAX = { perMinute: 60, firstMessagesPerDay: 50, perDay: 1000 };
const LIMIT_LABELS = { perMinute: 'messages per minute', firstMessagesPerDay: 'first messages per 24 hours', perDay: 'messages per 24 hours' };

// The file types the Cloud API takes, and the kind of message each goes out as.
const MEDIA_KINDS = {
  'image/jpeg': 'image',
  'image/png': 'image',
  'image/webp': 'sticker',
  'video/mp4': 'video',
  'video/3gpp': 'video',
  'audio/aac': 'audio',
  'audio/mp4': 'audio',
  'audio/mpeg': 'audio',
  'audio/amr': 'audio',
  'audio/ogg': 'audio',
  'application/pdf': 'document',
  'text/plain': 'document',
  'application/msword': 'document',
  'application/vnd.openxmlformats-officedocument.wordprocessingml.document': 'document',
  'application/vnd.ms-excel': 'document',
  'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet': 'document',
  'application/vnd.ms-powerpoint': 'document',
  'application/vnd.openxmlformats-officedocument.presentationml.presentation': 'document',
};

const OLE_TYPES = ['application/msword', 'application/vnd.ms-excel', 'application/vnd.ms-powerpoint'];
const ZIP_TYPES = [
  'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  'application/vnd.openxmlformats-officedocument.presentationml.presentation',
];

/**
 * A file's type as its bytes show it, among the types the Cloud API sends; null when the bytes are none of
 * them. The declared type only chooses between formats that share a container (the Office files).
 */
function mediaTypeOf(data, declared) {
  const head = (n) => data.subarray(0, n).toString('latin1');
  if (data.length >= 3 && data[0] === 0xff && data[1] === 0xd8 && data[2] === 0xff) return 'image/jpeg';
  if (data.length >= 8 && data.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return 'image/png';
  if (data.length >= 12 && head(4) === 'RIFF' && data.subarray(8, 12).toString('latin1') === 'WEBP') return 'image/webp';
  if (data.length >= 12 && data.subarray(4, 8).toString('latin1') === 'ftyp') {
    const brand = data.subarray(8, 12).toString('latin1');
    if (brand.startsWith('3g')) return 'video/3gpp';
    if (brand === 'M4A ' || brand === 'M4B ') return 'audio/mp4';
    return 'video/mp4';
  }
  if (head(5) === '%PDF-') return 'application/pdf';
  if (head(4) === 'OggS') return 'audio/ogg';
  if (head(5) === '#!AMR') return 'audio/amr';
  if (head(3) === 'ID3') return 'audio/mpeg';
  if (data.length >= 2 && data[0] === 0xff && (data[1] & 0xf6) === 0xf0) return 'audio/aac'; // ADTS frame
  if (data.length >= 2 && data[0] === 0xff && (data[1] & 0xe0) === 0xe0) return 'audio/mpeg'; // MPEG audio frame
  if (data.length >= 8 && data.subarray(0, 8).equals(Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]))) {
    return OLE_TYPES.includes(declared) ? declared : null;
  }
  if (head(4) === 'PK\x03\x04') return ZIP_TYPES.includes(declared) ? declared : null;
  if (!data.includes(0)) {
    try {
      new TextDecoder('utf-8', { fatal: true }).decode(data);
      return 'text/plain';
    } catch {
      return null;
    }
  }
  return null;
}

const ACK_OF_STATUS = { sent: 1, delivered: 2, read: 3 };
const PHONE = /^[0-9]{8,15}$/;
const NUMERIC_ID = /^[0-9]{1,30}$/;
const TIME = /^([01][0-9]|2[0-3]):[0-5][0-9]$/;

function invalid(res, field, message) {
  sendJson(res, 400, { error: { message, field } });
}

function realTimeZone(name) {
  if (typeof name !== 'string' || name === '' || name.length > 64) return false;
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: name });
    return true;
  } catch {
    return false;
  }
}

function monthName(ms) {
  return new Date(ms).toLocaleString('en-US', { month: 'long', year: 'numeric' });
}

function monthKey(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`;
}

function displayTime(seconds, nowMs) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  const now = new Date(nowMs);
  if (d.toDateString() === now.toDateString()) return d.toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit' });
  return d.toLocaleDateString('en-GB', { day: 'numeric', month: 'short' });
}

/** The chat id a request names: a WhatsApp number, digits only (a leading "+" is dropped). */
function chatIdOf(value) {
  const text = typeof value === 'string' ? value.trim().replace(/^\+/, '') : '';
  return PHONE.test(text) ? text : null;
}

function serializedId(fromMe, chatId, id) {
  return `${fromMe ? 'true' : 'false'}_${chatId}_${id}`;
}

// A message as the page reads it (internal fields left out).
function publicMessage(m) {
  const { graphMediaId, reactionsBy, chatId, ...rest } = m;
  return rest;
}

function reactionCounts(by) {
  const counts = {};
  for (const emoji of Object.values(by || {})) if (emoji) counts[emoji] = (counts[emoji] || 0) + 1;
  return counts;
}

function timingSafeHexEqual(expectedHex, presented) {
  const a = Buffer.from(expectedHex, 'hex');
  const b = /^[0-9a-f]+$/i.test(presented) && presented.length === expectedHex.length ? Buffer.from(presented, 'hex') : Buffer.alloc(a.length);
  return crypto.timingSafeEqual(a, b) && presented.length === expectedHex.length;
}

function whatsappRoutes(ctx) {
  const { store, clock } = ctx;
  const env = ctx.env || process.env;
  const graphBase = () => (env.ZEMBRA_META_GRAPH_URL || GRAPH_DEFAULT).replace(/\/+$/, '');
  const fetchOptions = () => ({ allowLoopback: loopbackAllowed(env), lookup: ctx.lookup });
  const streams = new Set();
  if (ctx.closers) ctx.closers.push(() => streams.forEach((res) => res.end()));

  function emit(type, payload) {
    const line = `data: ${JSON.stringify({ type, payload })}\n\n`;
    for (const res of streams) res.write(line);
  }

  const readCloud = () => store.read(CLOUD, null);
  const connected = (cloud) => Boolean(cloud && cloud.status === 'CONNECTED');

  async function requireCloud(res) {
    const cloud = await readCloud();
    if (!connected(cloud)) {
      notConnected(res, 'WhatsApp');
      return null;
    }
    return cloud;
  }

  // One Graph request. Graph's own error message is passed on; the token never appears in it.
  async function graph(token, method, route, body, { failStatus = 502 } = {}) {
    let res;
    try {
      res = await fetch(`${graphBase()}${route}`, {
        method,
        headers: { Authorization: `Bearer ${token}`, ...(body && !(body instanceof FormData) ? { 'Content-Type': 'application/json' } : {}) },
        body: body instanceof FormData ? body : body ? JSON.stringify(body) : undefined,
        signal: AbortSignal.timeout(15000),
      });
    } catch {
      throw new HttpError(502, 'The WhatsApp Cloud API could not be reached.');
    }
    const answer = await res.json().catch(() => null);
    if (!res.ok) {
      const message = answer && answer.error && typeof answer.error.message === 'string' ? answer.error.message : `The WhatsApp Cloud API answered ${res.status}.`;
      throw new HttpError(failStatus, message, 'GRAPH_ERROR');
    }
    return answer || {};
  }

  async function setStatus(status) {
    const cloud = await store.update(CLOUD, (c) => (c ? { ...c, status } : c), null);
    emit('status_change', { status: cloud ? cloud.status : 'DISCONNECTED' });
  }

  async function statusRecord() {
    const cloud = await readCloud();
    return cloud
      ? { status: cloud.status, mode: 'business', personalAvailable: false }
      : { status: 'DISCONNECTED', personalAvailable: false, mode: 'personal' };
  }

  // ------------------------------------------------------------ sending limits and usage
  async function currentLimits() {
    const saved = await store.read(LIMITS, null);
    return { ...LIMIT_DEFAULTS, ...(saved || {}) };
  }

  // Sends run one at a time, so that two cannot both pass the last free place under a limit.
  let sendChain = Promise.resolve();
  function oneAtATime(op) {
    const next = sendChain.then(op, op);
    sendChain = next.catch(() => undefined);
    return next;
  }

  // Checks the limits for one message to `chatId`, runs `send` and counts it. `first`: the chat never wrote.
  async function limitedSend(chatId, send) {
    return oneAtATime(async () => {
      const now = clock();
      const [limits, log, chats] = await Promise.all([currentLimits(), store.read(SENDS, { log: [], month: '', sent: 0 }), store.read(CHATS, { chats: {} })]);
      const chat = chats.chats[chatId];
      const first = !chat || !chat.messages.some((m) => !m.fromMe);
      const recent = log.log.filter((e) => e.at > now - DAY);
      const lastMinute = recent.filter((e) => e.at > now - MINUTE).length;
      const over = (key) => new HttpError(429, `Sending limit reached: ${limits[key]} ${LIMIT_LABELS[key]}. Nothing was sent.`, 'SEND_LIMIT');
      if (lastMinute >= limits.perMinute) throw over('perMinute');
      if (recent.length >= limits.perDay) throw over('perDay');
      if (first && recent.filter((e) => e.first).length >= limits.firstMessagesPerDay) throw over('firstMessagesPerDay');
      const result = await send();
      await store.update(SENDS, (l) => {
        const month = monthKey(now);
        const kept = l.log.filter((e) => e.at > now - DAY);
        return { log: [...kept, { at: now, first }], month, sent: (l.month === month ? l.sent : 0) + 1 };
      }, { log: [], month: '', sent: 0 });
      return result;
    });
  }

  // ------------------------------------------------------------ chats and messages
  function emptyChat(id, name) {
    return { id, name: name || `+${id}`, isPinned: false, isArchived: false, unread: 0, messages: [] };
  }

  async function addMessage(chatId, message, { name, incoming }) {
    let added = false;
    await store.update(CHATS, (all) => {
      const chat = all.chats[chatId] || emptyChat(chatId, name);
      if (name) chat.name = name;
      if (!chat.messages.some((m) => m.id === message.id)) {
        chat.messages.push(message);
        added = true;
        if (incoming) chat.unread += 1;
      }
      all.chats[chatId] = chat;
      return all;
    }, { chats: {} });
    if (added) emit('new_message', { ...publicMessage(message), chatId });
    return added;
  }

  function outgoing(chatId, id, fields) {
    return {
      id,
      _serialized: serializedId(true, chatId, id),
      chatId,
      body: '',
      fromMe: true,
      timestamp: Math.floor(clock() / 1000),
      author: 'me',
      authorName: '',
      ack: 1,
      hasMedia: false,
      mediaPath: '',
      mimetype: '',
      filename: '',
      type: 'chat',
      hasQuotedMsg: false,
      quotedMsg: null,
      reactions: {},
      reactionsBy: {},
      isStarred: false,
      ...fields,
    };
  }

  async function findMessage(chatId, msgId) {
    const all = await store.read(CHATS, { chats: {} });
    const chat = all.chats[chatId];
    const message = chat && chat.messages.find((m) => m.id === msgId);
    if (!message) throw new HttpError(404, 'No such message.');
    return message;
  }

  async function changeMessage(chatId, msgId, change) {
    let found = null;
    await store.update(CHATS, (all) => {
      const m = all.chats[chatId] && all.chats[chatId].messages.find((x) => x.id === msgId);
      if (m) {
        change(m);
        found = m;
      }
      return all;
    }, { chats: {} });
    if (!found) throw new HttpError(404, 'No such message.');
    return found;
  }

  async function changeChat(chatId, change) {
    let found = false;
    await store.update(CHATS, (all) => {
      const chat = all.chats[chatId];
      if (chat) {
        change(chat);
        found = true;
      }
      return all;
    }, { chats: {} });
    if (!found) throw new HttpError(404, 'No such chat.');
  }

  // ------------------------------------------------------------ media
  async function storeMedia(data, mimetype, filename) {
    const id = crypto.randomBytes(16).toString('hex');
    await store.write(MEDIA_PREFIX + id, { mimetype, filename, data: data.toString('base64') });
    return id;
  }

  // Fetches an incoming message's file from Graph once, keeps it sealed and names it by an id.
  async function fetchIncomingMedia(cloud, message) {
    const info = await graph(cloud.token, 'GET', `/${encodeURIComponent(message.graphMediaId)}`);
    if (typeof info.url !== 'string' || !/^https?:\/\//.test(info.url)) throw new HttpError(502, 'The WhatsApp Cloud API gave no media address.');
    if (Number(info.file_size) > MAX_MEDIA) throw new HttpError(413, 'The file is larger than 16 MiB.');
    let res;
    try {
      res = await fetch(info.url, { headers: { Authorization: `Bearer ${cloud.token}` }, signal: AbortSignal.timeout(30000) });
    } catch {
      throw new HttpError(502, 'The file could not be fetched.');
    }
    if (!res.ok || !res.body) throw new HttpError(502, `The file could not be fetched (${res.status}).`);
    const chunks = [];
    let size = 0;
    for await (const chunk of res.body) {
      size += chunk.length;
      if (size > MAX_MEDIA) throw new HttpError(413, 'The file is larger than 16 MiB.');
      chunks.push(Buffer.from(chunk));
    }
    const mimetype = message.mimetype || String(info.mime_type || 'application/octet-stream');
    return storeMedia(Buffer.concat(chunks), mimetype, message.filename || '');
  }

  async function uploadMedia(cloud, data, mimetype, filename) {
    const form = new FormData();
    form.append('messaging_product', 'whatsapp');
    form.append('type', mimetype);
    form.append('file', new Blob([data], { type: mimetype }), filename || 'file');
    const answer = await graph(cloud.token, 'POST', `/${cloud.phoneNumberId}/media`, form);
    if (typeof answer.id !== 'string') throw new HttpError(502, 'The WhatsApp Cloud API did not take the file.');
    return answer.id;
  }

  async function sendToGraph(cloud, payload) {
    const answer = await graph(cloud.token, 'POST', `/${cloud.phoneNumberId}/messages`, { messaging_product: 'whatsapp', recipient_type: 'individual', ...payload });
    const id = answer.messages && answer.messages[0] && answer.messages[0].id;
    if (typeof id !== 'string') throw new HttpError(502, 'The WhatsApp Cloud API did not confirm the message.');
    return id;
  }

  async function sendText(cloud, chatId, text, quoted) {
    const id = await limitedSend(chatId, () =>
      sendToGraph(cloud, { to: chatId, type: 'text', text: { body: text, preview_url: false }, ...(quoted ? { context: { message_id: quoted.id } } : {}) }),
    );
    const quotedMsg = quoted ? { id: quoted.id, body: quoted.body, fromMe: quoted.fromMe, author: quoted.author, type: quoted.type } : null;
    await addMessage(chatId, outgoing(chatId, id, { body: text, hasQuotedMsg: Boolean(quoted), quotedMsg }), { incoming: false });
    return id;
  }

  async function sendMediaFile(cloud, chatId, data, mimetype, filename) {
    const kind = MEDIA_KINDS[mimetype];
    const id = await limitedSend(chatId, async () => {
      const mediaId = await uploadMedia(cloud, data, mimetype, filename);
      return sendToGraph(cloud, { to: chatId, type: kind, [kind]: { id: mediaId, ...(kind === 'document' && filename ? { filename } : {}) } });
    });
    const mediaPath = await storeMedia(data, mimetype, filename);
    const type = kind === 'document' ? 'document' : kind;
    await addMessage(chatId, outgoing(chatId, id, { hasMedia: true, mediaPath, mimetype, filename, type }), { incoming: false });
    return id;
  }

  // ------------------------------------------------------------ the webhook
  function checkSignature(cloud, raw, header) {
    if (!cloud || !cloud.appSecret) return false;
    const m = /^sha256=([0-9a-f]{64})$/i.exec(String(header || ''));
    const expected = crypto.createHmac('sha256', cloud.appSecret).update(raw).digest('hex');
    return timingSafeHexEqual(expected, m ? m[1].toLowerCase() : '');
  }

  function incomingMessage(chatId, m, contactName) {
    const type = String(m.type || 'unknown');
    const seconds = Number(m.timestamp) || Math.floor(clock() / 1000);
    const media = ['image', 'video', 'audio', 'document', 'sticker'].includes(type) && m[type] && typeof m[type].id === 'string' ? m[type] : null;
    const typeName = type === 'text' ? 'chat' : type === 'audio' && media && media.voice ? 'ptt' : type;
    const body = type === 'text' ? String((m.text && m.text.body) || '') : media && typeof media.caption === 'string' ? media.caption : type === 'button' && m.button ? String(m.button.text || '') : '';
    return {
      id: String(m.id),
      _serialized: serializedId(false, chatId, String(m.id)),
      chatId,
      body,
      fromMe: false,
      timestamp: seconds,
      author: chatId,
      authorName: contactName || '',
      ack: 3,
      hasMedia: Boolean(media),
      mediaPath: '',
      mimetype: media ? String(media.mime_type || '') : '',
      filename: media && typeof media.filename === 'string' ? media.filename : '',
      type: typeName,
      hasQuotedMsg: false,
      quotedMsg: null,
      reactions: {},
      reactionsBy: {},
      isStarred: false,
      ...(media ? { graphMediaId: media.id } : {}),
      ...(m.context && typeof m.context.id === 'string' ? { quotedId: m.context.id } : {}),
    };
  }

  async function takeWebhook(cloud, payload) {
    for (const entry of Array.isArray(payload && payload.entry) ? payload.entry : []) {
      for (const change of Array.isArray(entry && entry.changes) ? entry.changes : []) {
        const value = change && change.value;
        if (!value || !value.metadata || String(value.metadata.phone_number_id) !== cloud.phoneNumberId) continue;
        const names = {};
        for (const c of Array.isArray(value.contacts) ? value.contacts : []) {
          if (c && typeof c.wa_id === 'string' && c.profile && typeof c.profile.name === 'string') names[c.wa_id] = c.profile.name.slice(0, 200);
        }
        for (const m of Array.isArray(value.messages) ? value.messages : []) {
          const chatId = chatIdOf(m && m.from);
          if (!chatId || typeof m.id !== 'string') continue;
          if (m.type === 'reaction' && m.reaction && typeof m.reaction.message_id === 'string') {
            await react(chatId, m.reaction.message_id, 'contact', String(m.reaction.emoji || ''));
            continue;
          }
          const message = incomingMessage(chatId, m, names[chatId]);
          if (message.quotedId) {
            const all = await store.read(CHATS, { chats: {} });
            const q = all.chats[chatId] && all.chats[chatId].messages.find((x) => x.id === message.quotedId);
            if (q) Object.assign(message, { hasQuotedMsg: true, quotedMsg: { id: q.id, body: q.body, fromMe: q.fromMe, author: q.author, type: q.type } });
            delete message.quotedId;
          }
          await addMessage(chatId, message, { name: names[chatId], incoming: true });
        }
        for (const s of Array.isArray(value.statuses) ? value.statuses : []) {
          const ack = ACK_OF_STATUS[s && s.status];
          const chatId = chatIdOf(s && s.recipient_id);
          if (!ack || !chatId || typeof s.id !== 'string') continue;
          let raised = false;
          await store.update(CHATS, (all) => {
            const m = all.chats[chatId] && all.chats[chatId].messages.find((x) => x.id === s.id);
            if (m && m.ack < ack) {
              m.ack = ack;
              raised = true;
            }
            return all;
          }, { chats: {} });
          if (raised) emit('message_ack', { id: s.id, ack });
        }
      }
    }
  }

  async function react(chatId, msgId, who, emoji) {
    let message = null;
    await store.update(CHATS, (all) => {
      const m = all.chats[chatId] && all.chats[chatId].messages.find((x) => x.id === msgId);
      if (m) {
        m.reactionsBy = { ...(m.reactionsBy || {}), [who]: emoji };
        m.reactions = reactionCounts(m.reactionsBy);
        message = m;
      }
      return all;
    }, { chats: {} });
    if (message) emit('reaction', { msgId: message._serialized, reactions: message.reactions });
    return message;
  }

  // ------------------------------------------------------------ request readers
  async function jsonBody(req) {
    const body = await readJson(req);
    return body && typeof body === 'object' && !Array.isArray(body) ? body : {};
  }

  function chatParam(url) {
    const id = chatIdOf(url.params.chat);
    if (!id) throw new HttpError(404, 'No such chat.');
    return id;
  }

  async function readSettings() {
    return { ownerPhone: '', isBotEnabled: false, pulseTimes: [{ time: '08:00', label: '' }], pulseTimezone: 'UTC', lastPulse: null, ...(await store.read(SETTINGS, {})) };
  }

  return {
    // ---------------------------------------------------------- connection
    'GET /api/whatsapp/status': async (req, res) => sendJson(res, 200, await statusRecord()),

    'GET /api/whatsapp/tos-ack': async (req, res) => sendJson(res, 200, { acked: Boolean((await store.read(TOS, {})).acked) }),

    'POST /api/whatsapp/tos-ack': async (req, res) => {
      await store.write(TOS, { acked: true, at: new Date(clock()).toISOString() });
      sendJson(res, 200, { acked: true });
    },

    'POST /api/whatsapp/initialize': async (req, res) => {
      const cloud = await readCloud();
      if (!cloud) return fail(res, 503, "Linking your own WhatsApp number isn't available in this version.", 'PERSONAL_UNAVAILABLE');
      await setStatus('CONNECTING');
      try {
        await graph(cloud.token, 'GET', `/${cloud.phoneNumberId}?fields=id`, undefined, { failStatus: 400 });
      } catch (err) {
        await setStatus('ERROR');
        throw err;
      }
      await setStatus('CONNECTED');
      sendJson(res, 200, await statusRecord());
    },

    'POST /api/whatsapp/logout': async (req, res) => {
      if (!(await readCloud())) return fail(res, 503, "Linking your own WhatsApp number isn't available in this version.", 'PERSONAL_UNAVAILABLE');
      await store.remove(CLOUD);
      emit('status_change', { status: 'DISCONNECTED' });
      sendJson(res, 200, { success: true });
    },

    'GET /api/whatsapp/events': async (req, res) => {
      openEventStream(req, res, streams);
    },

    // ---------------------------------------------------------- the assistant's settings (own number)
    'GET /api/whatsapp/settings': async (req, res) => sendJson(res, 200, await readSettings()),

    'POST /api/whatsapp/settings': async (req, res) => {
      const body = await jsonBody(req);
      const next = {};
      const phone = typeof body.ownerPhone === 'string' ? body.ownerPhone.trim() : body.ownerPhone;
      if (typeof phone !== 'string' || (phone !== '' && !PHONE.test(phone))) return invalid(res, 'ownerPhone', 'ownerPhone must be the full international number, 8 to 15 digits, no symbols.');
      next.ownerPhone = phone;
      if (typeof body.isBotEnabled !== 'boolean') return invalid(res, 'isBotEnabled', 'isBotEnabled must be true or false.');
      next.isBotEnabled = body.isBotEnabled;
      if (body.pulseTimes !== undefined) {
        if (!Array.isArray(body.pulseTimes) || body.pulseTimes.length === 0 || body.pulseTimes.length > 24) return invalid(res, 'pulseTimes', 'pulseTimes must list 1 to 24 times.');
        const seen = new Set();
        const times = [];
        for (const t of body.pulseTimes) {
          if (!t || typeof t.time !== 'string' || !TIME.test(t.time)) return invalid(res, 'pulseTimes', 'Each summary time must be HH:MM.');
          if (seen.has(t.time)) return invalid(res, 'pulseTimes', `The time ${t.time} is listed twice.`);
          seen.add(t.time);
          times.push({ time: t.time, label: typeof t.label === 'string' ? t.label.slice(0, 60) : '' });
        }
        next.pulseTimes = times.sort((a, b) => a.time.localeCompare(b.time));
        if (!realTimeZone(body.pulseTimezone)) return invalid(res, 'pulseTimezone', 'pulseTimezone must be a time-zone name such as Europe/Berlin.');
        next.pulseTimezone = body.pulseTimezone;
      }
      const saved = await store.update(SETTINGS, (s) => ({ ...(s || {}), ...next }), {});
      sendJson(res, 200, { success: true, settings: { ...(await readSettings()), ...saved } });
    },

    'GET /api/whatsapp/auto-draft': async (req, res) => sendJson(res, 200, { autoDraft: (await store.read(AUTO_DRAFT, { autoDraft: true })).autoDraft }),

    'PUT /api/whatsapp/auto-draft': async (req, res) => {
      const body = await jsonBody(req);
      if (typeof body.autoDraft !== 'boolean') return invalid(res, 'autoDraft', 'autoDraft must be true or false.');
      await store.write(AUTO_DRAFT, { autoDraft: body.autoDraft });
      sendJson(res, 200, { autoDraft: body.autoDraft });
    },

    'POST /api/whatsapp/pulse': async (req, res) => fail(res, 409, "No summary sent: your own WhatsApp number isn't linked in this version."),

    // ---------------------------------------------------------- usage and sending limits
    'GET /api/whatsapp/usage': async (req, res) => {
      const now = clock();
      const log = await store.read(SENDS, { log: [], month: '', sent: 0 });
      sendJson(res, 200, {
        period: monthName(now),
        sent: log.month === monthKey(now) ? log.sent : 0,
        sendLimits: { current: await currentLimits(), defaults: LIMIT_DEFAULTS, max: LIMIT_MAX },
      });
    },

    'PUT /api/whatsapp/send-limits': async (req, res) => {
      const body = await jsonBody(req);
      const next = {};
      for (const key of Object.keys(LIMIT_DEFAULTS)) {
        const v = body[key];
        if (!Number.isInteger(v) || v < 1 || v > LIMIT_MAX[key]) return invalid(res, key, `${key} must be a whole number from 1 to ${LIMIT_MAX[key]}.`);
        next[key] = v;
      }
      await store.write(LIMITS, next);
      sendJson(res, 200, { current: next });
    },

    'DELETE /api/whatsapp/send-limits': async (req, res) => {
      await store.remove(LIMITS);
      sendJson(res, 200, { current: LIMIT_DEFAULTS });
    },

    // ---------------------------------------------------------- the business number
    'GET /api/whatsapp/cloud/settings': async (req, res) => {
      const cloud = await readCloud();
      sendJson(res, 200, cloud
        ? { mode: 'business', status: cloud.status, phoneNumberId: cloud.phoneNumberId, wabaId: cloud.wabaId }
        : { mode: 'personal', status: 'DISCONNECTED', phoneNumberId: '', wabaId: '' });
    },

    'POST /api/whatsapp/cloud/settings': async (req, res) => {
      const body = await jsonBody(req);
      const old = await readCloud();
      const phoneNumberId = typeof body.phoneNumberId === 'string' ? body.phoneNumberId.trim() : '';
      const wabaId = typeof body.wabaId === 'string' ? body.wabaId.trim() : '';
      if (!NUMERIC_ID.test(phoneNumberId)) return invalid(res, 'phoneNumberId', 'phoneNumberId must be the numeric id Meta shows for the number.');
      if (wabaId !== '' && !NUMERIC_ID.test(wabaId)) return invalid(res, 'wabaId', 'wabaId must be numeric.');
      const token = typeof body.metaSystemToken === 'string' && body.metaSystemToken.trim() ? body.metaSystemToken.trim() : old && old.token;
      if (!token) return invalid(res, 'metaSystemToken', 'metaSystemToken is required.');
      if (body.appSecret !== undefined && typeof body.appSecret !== 'string') return invalid(res, 'appSecret', 'appSecret must be text.');
      const appSecret = body.appSecret && body.appSecret.trim() ? body.appSecret.trim() : (old && old.appSecret) || '';
      await graph(token, 'GET', `/${phoneNumberId}?fields=id,display_phone_number`, undefined, { failStatus: 400 });
      await store.write(CLOUD, { phoneNumberId, wabaId, token, appSecret, status: 'CONNECTED' });
      emit('status_change', { status: 'CONNECTED' });
      sendJson(res, 200, { status: 'CONNECTED' });
    },

    'POST /api/whatsapp/cloud/otp/request': async (req, res) => {
      const body = await jsonBody(req);
      const wabaId = String(body.wabaId || '').trim();
      const token = typeof body.token === 'string' ? body.token.trim() : '';
      const cc = String(body.cc || '').trim();
      const phoneNumber = String(body.phoneNumber || '').trim();
      if (!NUMERIC_ID.test(wabaId)) return invalid(res, 'wabaId', 'wabaId must be numeric.');
      if (!token) return invalid(res, 'token', 'token is required.');
      if (!/^[0-9]{1,4}$/.test(cc)) return invalid(res, 'cc', 'cc must be 1 to 4 digits.');
      if (!/^[1-9][0-9]{3,14}$/.test(phoneNumber)) return invalid(res, 'phoneNumber', 'phoneNumber must be digits without a leading zero.');
      if (body.method !== 'SMS' && body.method !== 'VOICE') return invalid(res, 'method', 'method must be SMS or VOICE.');
      const added = await graph(token, 'POST', `/${wabaId}/phone_numbers`, { cc, phone_number: phoneNumber }, { failStatus: 400 });
      const phoneNumberId = String(added.id || '');
      if (!NUMERIC_ID.test(phoneNumberId)) return fail(res, 502, 'The WhatsApp Cloud API did not give the number an id.');
      await graph(token, 'POST', `/${phoneNumberId}/request_code`, { code_method: body.method, language: 'en_US' }, { failStatus: 400 });
      sendJson(res, 200, { phoneNumberId });
    },

    'POST /api/whatsapp/cloud/otp/verify': async (req, res) => {
      const body = await jsonBody(req);
      const phoneNumberId = String(body.phoneNumberId || '').trim();
      const wabaId = String(body.wabaId || '').trim();
      const token = typeof body.token === 'string' ? body.token.trim() : '';
      const code = String(body.code || '');
      if (!NUMERIC_ID.test(phoneNumberId)) return invalid(res, 'phoneNumberId', 'phoneNumberId must be numeric.');
      if (!/^[0-9]{6}$/.test(code)) return invalid(res, 'code', 'code must be 6 digits.');
      if (!token) return invalid(res, 'token', 'token is required.');
      if (wabaId !== '' && !NUMERIC_ID.test(wabaId)) return invalid(res, 'wabaId', 'wabaId must be numeric.');
      if (body.appSecret !== undefined && typeof body.appSecret !== 'string') return invalid(res, 'appSecret', 'appSecret must be text.');
      await graph(token, 'POST', `/${phoneNumberId}/verify_code`, { code }, { failStatus: 400 });
      // Registering sets the number's two-step PIN. A number registered here before keeps its PIN (Meta
      // asks for it again); a new one is shown to the user once, in this answer, and kept sealed until the
      // user removes the number.
      const known = ((await store.read(PINS, {})) || {})[phoneNumberId];
      const pin = known ? known.pin : String(crypto.randomInt(0, 1000000)).padStart(6, '0');
      await graph(token, 'POST', `/${phoneNumberId}/register`, { messaging_product: 'whatsapp', pin }, { failStatus: 400 });
      if (!known) await store.update(PINS, (all) => ({ ...(all || {}), [phoneNumberId]: { pin, at: new Date(clock()).toISOString() } }), {});
      await store.write(CLOUD, { phoneNumberId, wabaId, token, appSecret: (body.appSecret || '').trim(), status: 'CONNECTED' });
      emit('status_change', { status: 'CONNECTED' });
      sendJson(res, 200, known ? { status: 'CONNECTED', pinKept: true } : { status: 'CONNECTED', pin });
    },

    // Disconnecting forgets the token and settings; the number's PIN stays (sealed) so the number can be
    // registered again, until the user removes the number.
    'POST /api/whatsapp/cloud/disconnect': async (req, res) => {
      const cloud = await readCloud();
      if (cloud && cloud.pin && cloud.phoneNumberId) {
        // a PIN kept with the settings by an earlier version moves to the kept PINs
        await store.update(PINS, (all) => ({ [cloud.phoneNumberId]: { pin: cloud.pin, at: null }, ...(all || {}) }), {});
      }
      await store.remove(CLOUD);
      emit('status_change', { status: 'DISCONNECTED' });
      const pins = (await store.read(PINS, {})) || {};
      const kept = Object.keys(pins);
      sendJson(res, 200, {
        success: true,
        keptPinFor: kept,
        message: kept.length
          ? 'Disconnected. The access token and settings are deleted; the two-step PIN of the registered number is kept sealed on this computer so the number can be connected again. Remove the number to delete it.'
          : 'Disconnected. The access token and settings are deleted.',
      });
    },

    'GET /api/whatsapp/cloud/numbers': async (req, res) => {
      const pins = (await store.read(PINS, {})) || {};
      sendJson(res, 200, Object.entries(pins).map(([phoneNumberId, p]) => ({ phoneNumberId, registeredAt: p.at || null })));
    },

    'DELETE /api/whatsapp/cloud/numbers/:id': async (req, res, url) => {
      const id = String(url.params.id || '');
      let found = false;
      await store.update(PINS, (all) => {
        const next = { ...(all || {}) };
        found = Object.prototype.hasOwnProperty.call(next, id);
        delete next[id];
        return next;
      }, {});
      if (!found) return fail(res, 404, 'No number with that id is kept here.');
      sendJson(res, 200, { success: true });
    },

    'GET /api/whatsapp/cloud/templates': async (req, res) => {
      const cloud = await requireCloud(res);
      if (!cloud) return;
      if (!cloud.wabaId) return fail(res, 400, 'Templates need the WhatsApp Business Account id (WABA ID).');
      const answer = await graph(cloud.token, 'GET', `/${cloud.wabaId}/message_templates?fields=name,language,status,components&limit=100`);
      const list = Array.isArray(answer.data) ? answer.data : [];
      sendJson(res, 200, list.map((t) => ({
        name: String(t.name || ''),
        language: String(t.language || 'en_US'),
        status: String(t.status || ''),
        components: Array.isArray(t.components) ? t.components.map((c) => ({ type: String(c.type || ''), text: typeof c.text === 'string' ? c.text : '' })) : [],
      })));
    },

    'POST /api/whatsapp/cloud/templates/send': async (req, res) => {
      const body = await jsonBody(req);
      const to = chatIdOf(body.to);
      if (!to) return invalid(res, 'to', 'to must be a WhatsApp number with its country code.');
      if (typeof body.templateName !== 'string' || !/^[a-z0-9_]{1,512}$/.test(body.templateName)) return invalid(res, 'templateName', 'templateName must be a template name.');
      const languageCode = body.languageCode === undefined ? 'en_US' : body.languageCode;
      if (typeof languageCode !== 'string' || !/^[a-z]{2,3}(_[A-Z]{2})?$/.test(languageCode)) return invalid(res, 'languageCode', 'languageCode must be a language code such as en_US.');
      if (!Array.isArray(body.components)) return invalid(res, 'components', 'components must be a list.');
      const cloud = await requireCloud(res);
      if (!cloud) return;
      const id = await limitedSend(to, () => sendToGraph(cloud, { to, type: 'template', template: { name: body.templateName, language: { code: languageCode }, components: body.components } }));
      await addMessage(to, outgoing(to, id, { body: `Template: ${body.templateName}` }), { incoming: false });
      sendJson(res, 200, { success: true, id });
    },

    // Meta's webhook calls, handed on to this computer: signed with the app secret over the raw body.
    'POST /api/whatsapp/cloud/webhook': async (req, res) => {
      const raw = await readBody(req, 4 * 1024 * 1024);
      const cloud = await readCloud();
      if (!checkSignature(cloud, raw, req.headers['x-hub-signature-256'])) return fail(res, 401, 'The webhook signature is missing or wrong.');
      let payload;
      try {
        payload = JSON.parse(raw.toString('utf8'));
      } catch {
        return fail(res, 400, 'The webhook body is not valid JSON.');
      }
      await takeWebhook(cloud, payload);
      sendJson(res, 200, { received: true });
    },

    // ---------------------------------------------------------- the page
    'GET /api/whatsapp/chats': async (req, res, url) => {
      const offset = Number(url.searchParams.get('offset') || '0');
      if (!Number.isInteger(offset) || offset < 0) return invalid(res, 'offset', 'offset must be a whole number of 0 or more.');
      if (!(await requireCloud(res))) return;
      const now = clock();
      const all = await store.read(CHATS, { chats: {} });
      const latest = (c) => (c.messages.length ? c.messages[c.messages.length - 1].timestamp : 0);
      const list = Object.values(all.chats).sort((a, b) => latest(b) - latest(a));
      sendJson(res, 200, list.slice(offset, offset + CHAT_PAGE).map((c) => {
        const last = c.messages[c.messages.length - 1];
        return { id: c.id, name: c.name, isGroup: false, isPinned: c.isPinned, isArchived: c.isArchived, isOnline: false, time: last ? displayTime(last.timestamp, now) : '', lastMsg: last ? last.body || (last.hasMedia ? `[${last.type}]` : '') : '', unread: c.unread };
      }));
    },

    'GET /api/whatsapp/recent': async (req, res) => {
      const cloud = await readCloud();
      if (!connected(cloud)) return sendJson(res, 200, []);
      const all = await store.read(CHATS, { chats: {} });
      sendJson(res, 200, Object.values(all.chats).filter((c) => c.unread > 0).map((c) => {
        const last = c.messages[c.messages.length - 1];
        return { name: c.name, unread: c.unread, conversation: last ? last.body : '' };
      }));
    },

    'GET /api/whatsapp/messages/:chat': async (req, res, url) => {
      const chatId = chatParam(url);
      const beforeText = url.searchParams.get('before');
      const before = beforeText === null ? Infinity : Number(beforeText);
      if (Number.isNaN(before)) return invalid(res, 'before', 'before must be a Unix time in seconds.');
      if (!(await requireCloud(res))) return;
      const all = await store.read(CHATS, { chats: {} });
      const chat = all.chats[chatId];
      if (!chat) return fail(res, 404, 'No such chat.');
      const older = chat.messages.filter((m) => m.timestamp < before);
      if (beforeText === null && chat.unread > 0) await changeChat(chatId, (c) => { c.unread = 0; });
      sendJson(res, 200, older.slice(-MESSAGE_PAGE).map(publicMessage));
    },

    'POST /api/whatsapp/send': async (req, res) => {
      const body = await jsonBody(req);
      const to = chatIdOf(body.to);
      if (!to) return invalid(res, 'to', 'to must be a chat id.');
      if (typeof body.message !== 'string' || body.message.trim() === '' || body.message.length > 4096) return invalid(res, 'message', 'message must be a text of 1 to 4,096 characters.');
      if (body.quotedMessageId !== undefined && typeof body.quotedMessageId !== 'string') return invalid(res, 'quotedMessageId', 'quotedMessageId must be a message id.');
      const cloud = await requireCloud(res);
      if (!cloud) return;
      const quoted = body.quotedMessageId ? await findMessage(to, body.quotedMessageId) : null;
      const id = await sendText(cloud, to, body.message, quoted);
      sendJson(res, 200, { success: true, id });
    },

    'POST /api/whatsapp/send-media': async (req, res) => {
      const cloud = await requireCloud(res);
      if (!cloud) {
        req.resume();
        return;
      }
      const { fields, files } = await readMultipart(req, { limit: MAX_MEDIA + 64 * 1024, tooLarge: 'The file is larger than 16 MiB.' });
      const to = chatIdOf(fields.to);
      if (!to) return invalid(res, 'to', 'to must be a chat id.');
      const file = files.file;
      if (!file) return invalid(res, 'file', 'file is required.');
      if (file.data.length > MAX_MEDIA) return fail(res, 413, 'The file is larger than 16 MiB.');
      const declared = file.contentType.split(';')[0].trim().toLowerCase();
      const mimetype = mediaTypeOf(file.data, declared);
      if (!mimetype || !MEDIA_KINDS[mimetype]) {
        return invalid(res, 'file', `This file's content is not a type the WhatsApp Cloud API can send (images JPEG, PNG or WebP; MP4 or 3GP video; AAC, MP4, MPEG, AMR or OGG audio; PDF, text or Office documents).`);
      }
      const filename = file.filename.replace(/[\\/]/g, '_').slice(0, 200);
      const id = await sendMediaFile(cloud, to, file.data, mimetype, filename);
      sendJson(res, 200, { success: true, id });
    },

    'PUT /api/whatsapp/messages/:chat/:msg': async (req, res) => fail(res, 409, "Editing messages isn't supported by the WhatsApp Cloud API.", 'NOT_SUPPORTED'),

    'DELETE /api/whatsapp/messages/:chat/:msg': async (req, res) => fail(res, 409, "Deleting messages isn't supported by the WhatsApp Cloud API.", 'NOT_SUPPORTED'),

    'POST /api/whatsapp/messages/:chat/:msg/react': async (req, res, url) => {
      const chatId = chatParam(url);
      const body = await jsonBody(req);
      if (typeof body.emoji !== 'string' || [...body.emoji].length > 8) return invalid(res, 'emoji', 'emoji must be one emoji, or empty to take the reaction back.');
      const cloud = await requireCloud(res);
      if (!cloud) return;
      await findMessage(chatId, url.params.msg);
      await sendToGraph(cloud, { to: chatId, type: 'reaction', reaction: { message_id: url.params.msg, emoji: body.emoji } });
      const m = await react(chatId, url.params.msg, 'me', body.emoji);
      sendJson(res, 200, { reactions: m.reactions });
    },

    'POST /api/whatsapp/messages/:chat/:msg/star': async (req, res, url) => {
      const chatId = chatParam(url);
      const body = await jsonBody(req);
      if (typeof body.starred !== 'boolean') return invalid(res, 'starred', 'starred must be true or false.');
      if (!(await requireCloud(res))) return;
      await changeMessage(chatId, url.params.msg, (m) => { m.isStarred = body.starred; });
      sendJson(res, 200, { isStarred: body.starred });
    },

    'POST /api/whatsapp/messages/:chat/:msg/forward': async (req, res, url) => {
      const chatId = chatParam(url);
      const body = await jsonBody(req);
      const to = chatIdOf(body.toChatId);
      if (!to) return invalid(res, 'toChatId', 'toChatId must be a chat id.');
      const cloud = await requireCloud(res);
      if (!cloud) return;
      const m = await findMessage(chatId, url.params.msg);
      let id;
      if (m.hasMedia) {
        let mediaPath = m.mediaPath;
        if (!mediaPath) {
          mediaPath = await fetchIncomingMedia(cloud, m);
          await changeMessage(chatId, m.id, (x) => { x.mediaPath = mediaPath; });
        }
        const media = await store.read(MEDIA_PREFIX + mediaPath, null);
        if (!media) return fail(res, 404, 'The file of this message is gone.');
        if (!MEDIA_KINDS[media.mimetype]) return fail(res, 409, `Files of type ${media.mimetype} cannot be sent with the WhatsApp Cloud API.`);
        id = await sendMediaFile(cloud, to, Buffer.from(media.data, 'base64'), media.mimetype, media.filename);
      } else {
        if (!m.body) return fail(res, 409, 'This message has nothing that can be forwarded.');
        id = await sendText(cloud, to, m.body, null);
      }
      sendJson(res, 200, { success: true, id });
    },

    'POST /api/whatsapp/chats/:chat/archive': async (req, res, url) => {
      const chatId = chatParam(url);
      const body = await jsonBody(req);
      if (typeof body.archived !== 'boolean') return invalid(res, 'archived', 'archived must be true or false.');
      if (!(await requireCloud(res))) return;
      await changeChat(chatId, (c) => { c.isArchived = body.archived; });
      sendJson(res, 200, { isArchived: body.archived });
    },

    'POST /api/whatsapp/chats/:chat/pin': async (req, res, url) => {
      const chatId = chatParam(url);
      const body = await jsonBody(req);
      if (typeof body.pinned !== 'boolean') return invalid(res, 'pinned', 'pinned must be true or false.');
      if (!(await requireCloud(res))) return;
      await changeChat(chatId, (c) => { c.isPinned = body.pinned; });
      sendJson(res, 200, { isPinned: body.pinned });
    },

    // The Cloud API has no typing indicator of its own: taken and answered.
    'POST /api/whatsapp/chats/:chat/typing': async (req, res) => { res.writeHead(204); res.end(); },
    'DELETE /api/whatsapp/chats/:chat/typing': async (req, res) => { res.writeHead(204); res.end(); },

    'GET /api/whatsapp/chats/:chat/info': async (req, res) => fail(res, 404, 'Business chats are not groups.'),
    'GET /api/whatsapp/contacts/:chat/avatar': async (req, res) => fail(res, 404, 'The WhatsApp Cloud API gives no profile pictures.'),

    'GET /api/whatsapp/message-media/:serialized': async (req, res, url) => {
      const serialized = url.params.serialized;
      const cloud = await requireCloud(res);
      if (!cloud) return;
      const all = await store.read(CHATS, { chats: {} });
      let found = null;
      for (const chat of Object.values(all.chats)) {
        found = chat.messages.find((m) => m._serialized === serialized);
        if (found) break;
      }
      if (!found || !found.hasMedia) return fail(res, 404, 'No such message with a file.');
      let mediaPath = found.mediaPath;
      if (!mediaPath) {
        mediaPath = await fetchIncomingMedia(cloud, found);
        await changeMessage(found.chatId, found.id, (m) => { m.mediaPath = mediaPath; });
      }
      sendJson(res, 200, { mediaPath, mimetype: found.mimetype, filename: found.filename });
    },

    'GET /api/whatsapp/media/:id': async (req, res, url) => {
      if (!/^[0-9a-f]{32}$/.test(url.params.id)) return fail(res, 404, 'No such file.');
      const media = await store.read(MEDIA_PREFIX + url.params.id, null);
      if (!media) return fail(res, 404, 'No such file.');
      sendFile(res, { body: Buffer.from(media.data, 'base64'), type: media.mimetype || 'application/octet-stream', name: media.filename || 'file' });
    },

    'POST /api/whatsapp/preview': async (req, res) => {
      const body = await jsonBody(req);
      if (typeof body.url !== 'string' || !/^https?:\/\//i.test(body.url) || body.url.length > 2048) return invalid(res, 'url', 'url must be an http or https address.');
      const page = await safeFetch(body.url, { kind: 'page', ...fetchOptions() });
      sendJson(res, 200, { ...readPreview(page.body.toString('utf8'), page.url), url: body.url });
    },

    'GET /api/whatsapp/proxy-image': async (req, res, url) => {
      const address = url.searchParams.get('url') || '';
      if (!/^https?:\/\//i.test(address) || address.length > 2048) return invalid(res, 'url', 'url must be an http or https address.');
      const image = await safeFetch(address, { kind: 'image', ...fetchOptions() });
      res.writeHead(200, { 'Content-Type': image.contentType, 'Content-Length': image.body.length, 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'private, max-age=3600' });
      res.end(image.body);
    },

    'GET /api/whatsapp/status-updates': async (req, res) => sendJson(res, 200, []),
    'POST /api/whatsapp/status-updates/text': async (req, res) => fail(res, 409, "Status updates aren't available with the WhatsApp Cloud API.", 'NOT_SUPPORTED'),
    'POST /api/whatsapp/status-updates/media': async (req, res) => {
      req.resume();
      fail(res, 409, "Status updates aren't available with the WhatsApp Cloud API.", 'NOT_SUPPORTED');
    },

    'POST /api/whatsapp/broadcast': async (req, res) => {
      const body = await jsonBody(req);
      if (typeof body.message !== 'string' || body.message.trim() === '' || body.message.length > 4096) return invalid(res, 'message', 'message must be a text of 1 to 4,096 characters.');
      if (!Array.isArray(body.recipients) || body.recipients.length === 0 || body.recipients.length > 256) return invalid(res, 'recipients', 'recipients must list 1 to 256 chat ids.');
      const recipients = body.recipients.map(chatIdOf);
      if (recipients.some((r) => !r)) return invalid(res, 'recipients', 'Each recipient must be a chat id.');
      const cloud = await requireCloud(res);
      if (!cloud) return;
      let sent = 0;
      let failed = 0;
      for (const to of new Set(recipients)) {
        try {
          await sendText(cloud, to, body.message, null);
          sent += 1;
        } catch {
          failed += 1;
        }
      }
      sendJson(res, 200, { sent, failed });
    },
  };
}

module.exports = { mediaTypeOf, whatsappRoutes, LIMIT_DEFAULTS, LIMIT_MAX };
