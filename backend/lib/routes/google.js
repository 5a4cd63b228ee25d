'use strict';
// Google sign-in: which Google services are connected, and the Drive link the desktop asks for. None can
// be linked in this version: a sign-in request is answered with the reason, a removal has nothing to do.
// The desktop's Drive connector asks for the folder to sync (none chosen) and for an access token (409:
// Drive is not linked, so the connector stops until the user links it).
const { fail, succeed } = require('../answers');
const { sendJson } = require('../http');

const DRIVE_NOT_CONNECTED = 'Google Drive is not connected in this version of ZEMBRA.';

function purposeOf(url) {
  return url.searchParams.get('purpose');
}

function googleRoutes() {
  return {
    'GET /api/auth/google/status': async (req, res) => {
      succeed(res, { drive: { connected: false }, calendar: { connected: false }, contacts: { connected: false } });
    },
    'GET /api/auth/google': async (req, res, url) => {
      if (purposeOf(url) !== 'drive') return fail(res, 400, 'Unknown sign-in purpose.');
      fail(res, 503, DRIVE_NOT_CONNECTED);
    },
    'DELETE /api/auth/google': async (req, res, url) => {
      if (purposeOf(url) !== 'drive') return fail(res, 400, 'Unknown sign-in purpose.');
      succeed(res);
    },
    'GET /api/google/drive/sync-folder': async (req, res) => {
      sendJson(res, 200, { folder: null });
    },
    'GET /api/google/drive/token': async (req, res) => {
      fail(res, 409, DRIVE_NOT_CONNECTED);
    },
  };
}

module.exports = { googleRoutes, DRIVE_NOT_CONNECTED };
