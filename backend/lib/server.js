'use strict';
// The HTTP server: local-secret check, CORS for the desktop UI's own origin, route table.
const http = require('node:http');
const { secretMatches, presentedSecret } = require('./auth');
const { sendJson } = require('./http');
const { systemRoutes } = require('./system');

function createBackend({ secret, dataDir, uiOrigins = [], llamaServerUrl = 'http://127.0.0.1:8080' }) {
  const ctx = { dataDir, llamaServerUrl };
  const routes = { ...systemRoutes(ctx) };
  const allowed = new Set(uiOrigins);

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const origin = req.headers.origin;
    if (origin !== undefined) {
      if (!allowed.has(origin)) {
        sendJson(res, 403, { error: 'origin not allowed' });
        return;
      }
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
        'Access-Control-Allow-Headers': 'Content-Type, x-zembra-local',
        'Access-Control-Max-Age': '600',
      });
      res.end();
      return;
    }
    if (!secretMatches(secret, presentedSecret(req, url))) {
      sendJson(res, 401, { error: 'missing or wrong local secret' });
      return;
    }
    const handler = routes[`${req.method} ${url.pathname}`];
    if (!handler) {
      sendJson(res, 404, { error: `no route ${req.method} ${url.pathname}` });
      return;
    }
    try {
      await handler(req, res, url);
    } catch (err) {
      if (!res.headersSent) sendJson(res, err.status || 500, { error: err.message || 'internal error' });
      else res.destroy();
    }
  });

  return {
    server,
    listen(port, host) {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => resolve(server.address()));
      });
    },
    close() {
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

module.exports = { createBackend };
