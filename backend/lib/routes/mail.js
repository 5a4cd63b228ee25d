'use strict';
// Mail: the identities (accounts) kept on this computer. Until mail settings are saved there are none.
const { sendJson } = require('../http');

function mailRoutes(ctx) {
  return {
    'GET /api/mail/identities': async (req, res) => {
      const identities = await ctx.store.read('mail-identities', []);
      sendJson(res, 200, Array.isArray(identities) ? identities : []);
    },
  };
}

module.exports = { mailRoutes };
