'use strict';
// Secretary add-on: the user's consent to remote signing (off until given).
const { readJson, sendJson } = require('../http');
const { HttpError } = require('../answers');

const RECORD = 'remote-sign-consent';

function secretaryRoutes(ctx) {
  return {
    'GET /api/addons/secretary/remote-sign-consent': async (req, res) => {
      const rec = await ctx.store.read(RECORD, null);
      sendJson(res, 200, { enabled: rec?.enabled === true });
    },
    'PUT /api/addons/secretary/remote-sign-consent': async (req, res) => {
      const body = await readJson(req);
      if (typeof body?.enabled !== 'boolean') throw new HttpError(400, 'enabled must be true or false.');
      await ctx.store.write(RECORD, { enabled: body.enabled, changedAt: new Date(ctx.clock()).toISOString() });
      sendJson(res, 200, { enabled: body.enabled });
    },
  };
}

module.exports = { secretaryRoutes };
