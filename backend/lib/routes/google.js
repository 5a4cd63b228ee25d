'use strict';
// Google sign-in routes: the sign-in address per purpose, the browser's return (served without the local
// secret: the browser cannot send it; it acts only on a state this service handed out), the status per
// purpose, disconnecting, and the contacts' sync mode. The desktop's Drive connector asks for the folder
// to sync (none is chosen here: the whole Drive) and for the Drive access token (409 while Drive is not
// connected or Google refuses the stored sign-in, so the connector stops until the user connects again).
const { succeed, fail, HttpError } = require('../answers');
const { sendJson, readJson } = require('../http');

function googleRoutes(ctx) {
  const google = () => ctx.google;
  return {
    'GET /api/auth/google/status': async (req, res) => succeed(res, await google().status()),
    'GET /api/auth/google': async (req, res, url) => {
      const syncMode = url.searchParams.get('syncMode');
      const target = google().signInUrl(url.searchParams.get('purpose'), syncMode === null ? undefined : syncMode);
      sendJson(res, 200, { success: true, url: target });
    },
    'GET /api/auth/google/callback': async (req, res, url) => {
      const location = await google().complete(url.searchParams);
      res.writeHead(302, { Location: location, 'Cache-Control': 'no-store' });
      res.end();
    },
    'DELETE /api/auth/google': async (req, res, url) => {
      await google().disconnect(url.searchParams.get('purpose'));
      succeed(res);
    },
    'PATCH /api/auth/google/sync-mode': async (req, res) => {
      const body = await readJson(req);
      if (!body || typeof body.syncMode !== 'string') return fail(res, 400, 'syncMode is required.');
      await google().setSyncMode(body.syncMode);
      succeed(res);
    },
  };
}

// Routes a browser reaches without the local secret.
const PUBLIC_ROUTES = ['GET /api/auth/google/callback'];

module.exports = { googleRoutes, PUBLIC_ROUTES };
