'use strict';
// Which events alert the user, on which channel and to which number. Only the preferences are kept here.
const { readJson, sendJson } = require('../http');

const PREFS = 'notification-prefs';
const EVENTS = ['urgent_mail', 'invoice_overdue', 'deal_stage'];
const DEFAULTS = { enabled: false, recipient: '', events: ['urgent_mail'], primaryChannel: 'whatsapp' };

function invalid(res, field, message) {
  sendJson(res, 400, { error: { message, field } });
}

function alertRoutes(ctx) {
  const { store } = ctx;
  return {
    'GET /api/system/notification-prefs': async (req, res) => {
      sendJson(res, 200, { ...DEFAULTS, ...(await store.read(PREFS, {})) });
    },

    'PUT /api/system/notification-prefs': async (req, res) => {
      const body = (await readJson(req)) || {};
      if (typeof body.enabled !== 'boolean') return invalid(res, 'enabled', 'enabled must be true or false.');
      const recipient = typeof body.recipient === 'string' ? body.recipient.trim() : null;
      if (recipient === null || (recipient !== '' && !/^\+[0-9]{8,15}$/.test(recipient))) return invalid(res, 'recipient', 'recipient must be "+" and the number with its country code, or empty.');
      if (!Array.isArray(body.events) || body.events.some((e) => !EVENTS.includes(e))) return invalid(res, 'events', `events must list only ${EVENTS.join(', ')}.`);
      if (body.primaryChannel !== 'whatsapp' && body.primaryChannel !== 'telegram') return invalid(res, 'primaryChannel', 'primaryChannel must be whatsapp or telegram.');
      const prefs = { enabled: body.enabled, recipient, events: EVENTS.filter((e) => body.events.includes(e)), primaryChannel: body.primaryChannel };
      await store.write(PREFS, prefs);
      sendJson(res, 200, prefs);
    },
  };
}

module.exports = { alertRoutes, DEFAULTS };
