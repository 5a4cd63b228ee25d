'use strict';
// WhatsApp: linking a personal number needs a bridge this version does not ship, so the status says so.
const { sendJson } = require('../http');

function whatsappRoutes() {
  return {
    'GET /api/whatsapp/status': async (req, res) => {
      sendJson(res, 200, { status: 'DISCONNECTED', personalAvailable: false, mode: 'personal' });
    },
  };
}

module.exports = { whatsappRoutes };
