'use strict';
// The HTTP server: local-secret check, CORS for the desktop UI's own origin, route table.
const http = require('node:http');
const { secretMatches, presentedSecret } = require('./auth');
const path = require('node:path');
const { sendJson } = require('./http');
const { fail } = require('./answers');
const { createStore } = require('./store');
const { systemRoutes } = require('./routes/system');
const { mailRoutes } = require('./routes/mail');
const { whatsappRoutes } = require('./routes/whatsapp');
const { googleRoutes, PUBLIC_ROUTES: GOOGLE_PUBLIC } = require('./routes/google');
const { calendarRoutes } = require('./routes/calendar');
const { nasRoutes } = require('./routes/nas');
const { createGoogle, googleSettings } = require('./google');
const { backupRoutes, readPolicy, POLICY } = require('./routes/backup');
const { aiRoutes } = require('./routes/ai');
const { secretaryRoutes } = require('./routes/secretary');
const { connectorRoutes } = require('./routes/connector');
const { chatRoutes } = require('./routes/chat');
const { contactsRoutes } = require('./routes/contacts');
const { accountingRoutes } = require('./routes/accounting');
const { socialRoutes, PUBLIC_ROUTES: SOCIAL_PUBLIC } = require('./routes/social');
const { telegramRoutes } = require('./routes/telegram');
const { alertRoutes } = require('./routes/alerts');
const { profileRoutes } = require('./routes/profile');
const { driveRoutes } = require('./routes/drive');
const { scheduleNightly } = require('./nightly');

// One module per area; a route claimed twice is a programming error caught at start.
const AREAS = [systemRoutes, mailRoutes, whatsappRoutes, googleRoutes, backupRoutes, aiRoutes, secretaryRoutes, connectorRoutes, chatRoutes, contactsRoutes, accountingRoutes, socialRoutes, telegramRoutes, alertRoutes,
  calendarRoutes, nasRoutes, profileRoutes, driveRoutes];

// Routes a browser reaches without the local secret (a sign-in provider's redirect back); each acts only on
// what it can check itself.
const PUBLIC = new Set([...SOCIAL_PUBLIC, ...GOOGLE_PUBLIC]);

function routeTable(ctx) {
  const table = {};
  for (const area of AREAS) {
    for (const [key, handler] of Object.entries(area(ctx))) {
      if (table[key]) throw new Error(`route ${key} is defined twice`);
      table[key] = handler;
    }
  }
  return table;
}

// Routes with ":name" segments ("POST /api/connector/actions/:id/confirm") match one path segment each;
// the handler finds the decoded values in `url.params`.
function compilePatterns(table) {
  return Object.entries(table)
    .filter(([key]) => key.includes('/:'))
    .map(([key, handler]) => {
      const [method, pattern] = key.split(' ');
      const names = [];
      const source = pattern.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/\/:([a-zA-Z]+)/g, (_, name) => {
        names.push(name);
        return '/([^/]+)';
      });
      return { method, regex: new RegExp(`^${source}$`), names, handler };
    });
}

function findRoute(table, patterns, method, url) {
  const exact = table[`${method} ${url.pathname}`];
  if (exact) return exact;
  for (const p of patterns) {
    if (p.method !== method) continue;
    const m = p.regex.exec(url.pathname);
    if (!m) continue;
    try {
      url.params = Object.fromEntries(p.names.map((n, i) => [n, decodeURIComponent(m[i + 1])]));
    } catch {
      continue;
    }
    return p.handler;
  }
  return undefined;
}

// `storeSecret`: the long-lived secret the records are sealed under (JWT_SECRET from the program).
// `settings`: the outside services' addresses and client settings (see index.js); `env`: the settings of
// outside services read from the environment (base URLs); `lookup`: the name resolver of guarded fetches. The
// environment also gives the Google client and hosts and the share listing program.
function createBackend({ secret, dataDir, appDataDir = undefined, uiOrigins = [], llamaServerUrl = 'http://127.0.0.1:8080', modelServerUrl = 'http://127.0.0.1:11434', storeSecret = '', clock = () => Date.now(), settings = {}, env = process.env, lookup = undefined }) {
  const store = createStore({ dir: path.join(dataDir, 'store'), secret: storeSecret });
  // `tasks`: work an area runs while the service listens; each start function returns its stop function.
  // `closers`: what ends an area's open event streams when the service closes.
  const tasks = [];
  // The program's data folder (the database and the vault's files): by default the service's folder's parent.
  const ctx = { dataDir, appDataDir: appDataDir || path.dirname(path.resolve(dataDir)), llamaServerUrl, modelServerUrl, store, clock, settings, uiOrigins, tasks, env, lookup, closers: [] };
  let server;
  ctx.google = createGoogle({
    store,
    settings: googleSettings(env),
    clock,
    selfOrigin: () => `http://127.0.0.1:${server.address().port}`,
    uiOrigin: uiOrigins[0] || '',
  });
  const routes = routeTable(ctx);
  const patterns = compilePatterns(routes);
  const allowed = new Set(uiOrigins);

  // Responses under way. Once the service closes, each ends its connection when it is done, as does any
  // request still arriving over an open one: the server closes only when its last connection has, and a client
  // that asks again within the keep-alive timeout (the page's status poll) would keep its connection for ever.
  const underWay = new Set();
  let closing = false;
  const endConnectionAfter = (res) => {
    if (!res.headersSent) res.setHeader('Connection', 'close');
    else res.once('finish', () => res.socket?.destroySoon());
  };

  server = http.createServer(async (req, res) => {
    underWay.add(res);
    res.once('close', () => underWay.delete(res));
    if (closing) endConnectionAfter(res);
    const url = new URL(req.url, 'http://127.0.0.1');
    const origin = req.headers.origin;
    if (origin !== undefined) {
      if (!allowed.has(origin)) {
        sendJson(res, 403, { error: 'origin not allowed' });
        return;
      }
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
      res.setHeader('Access-Control-Expose-Headers', 'X-Total-Count');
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
    if (!PUBLIC.has(`${req.method} ${url.pathname}`) && !secretMatches(secret, presentedSecret(req, url))) {
      sendJson(res, 401, { error: 'missing or wrong local secret' });
      return;
    }
    const handler = findRoute(routes, patterns, req.method, url);
    if (!handler) {
      fail(res, 404, `no route ${req.method} ${url.pathname}`);
      return;
    }
    try {
      await handler(req, res, url);
    } catch (err) {
      if (!err.status) console.error(`[backend] ${req.method} ${url.pathname} failed: ${err.stack || err}`);
      if (res.headersSent) res.destroy();
      else if (err.status) fail(res, err.status, err.message, err.code);
      else fail(res, 500, 'internal error');
    }
  });

  // The nightly backups run only in the service proper (`nightly: true`), not in every test instance.
  let stopNightly = () => undefined;
  let stopTasks = [];

  return {
    server,
    store,
    startNightly(opts = {}) {
      stopNightly = scheduleNightly({
        store,
        dataDir,
        clock,
        readPolicy: () => readPolicy(store),
        recordRun: (at) => store.update(POLICY, (p) => ({ ...p, lastBackupAt: at }), { mode: 'undecided' }),
        ...opts,
      });
      return stopNightly;
    },
    listen(port, host) {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          stopTasks = tasks.map((start) => start());
          resolve(server.address());
        });
      });
    },
    close() {
      stopNightly();
      for (const stop of stopTasks) stop();
      stopTasks = [];
      closing = true;
      for (const res of underWay) endConnectionAfter(res);
      const closed = new Promise((resolve) => server.close(() => resolve()));
      // Open event streams would hold the server forever: their areas end them.
      for (const end of ctx.closers) end();
      return closed;
    },
  };
}

module.exports = { createBackend, routeTable };
