'use strict';
// The Cowork connector: an outside integration this version does not ship. Its settings read as all off,
// switching it on is refused, and there are no staged actions.
const { sendJson } = require('../http');
const { fail, NOT_CONNECTED } = require('../answers');

const OFF = Object.freeze({ coworkEnabled: false, allowRead: false, allowAct: false, token: null });

function connectorRoutes() {
  return {
    'GET /api/system/connector-config': async (req, res) => sendJson(res, 200, { ...OFF }),
    'PUT /api/system/connector-config': async (req, res) =>
      fail(res, 503, 'The Cowork connector is not available in this version of ZEMBRA.', NOT_CONNECTED),
    'GET /api/connector/actions': async (req, res) => sendJson(res, 200, []),
    'POST /api/connector/actions/:id/confirm': async (req, res) => fail(res, 404, 'No such connector action.'),
    'POST /api/connector/actions/:id/reject': async (req, res) => fail(res, 404, 'No such connector action.'),
  };
}

module.exports = { connectorRoutes };
