'use strict';
// Google sign-in: which Google services are connected. None can be linked in this version.
const { succeed } = require('../answers');

function googleRoutes() {
  return {
    'GET /api/auth/google/status': async (req, res) => {
      succeed(res, { drive: { connected: false }, calendar: { connected: false }, contacts: { connected: false } });
    },
  };
}

module.exports = { googleRoutes };
