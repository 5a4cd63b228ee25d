'use strict';
// Who the user is and what the business does (the assistant's context): three short texts and a description.
const { sendJson } = require('../http');
const { HttpError, readJsonObject } = require('../answers');

const RECORD = 'profile';
const LIMITS = { name: 200, businessName: 200, address: 200, description: 4000 };
const EMPTY = { name: '', businessName: '', address: '', description: '' };

function profileRoutes(ctx) {
  const read = async () => ({ ...EMPTY, ...((await ctx.store.read(RECORD, null)) || {}) });
  return {
    'GET /api/profile': async (req, res) => sendJson(res, 200, await read()),
    'POST /api/profile': async (req, res) => {
      const b = await readJsonObject(req);
      const next = {};
      for (const [field, max] of Object.entries(LIMITS)) {
        const v = b[field];
        if (v === undefined) continue;
        if (typeof v !== 'string') throw new HttpError(400, `${field} must be a text.`);
        if (v.length > max) throw new HttpError(400, `${field} must be at most ${max} characters.`);
        next[field] = v;
      }
      sendJson(res, 200, await ctx.store.update(RECORD, (cur) => ({ ...EMPTY, ...(cur || {}), ...next }), null));
    },
  };
}

module.exports = { profileRoutes };
