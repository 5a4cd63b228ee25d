'use strict';
// System routes: readiness, start-up health, crash and telemetry relays, storage, local-data erase.
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { readBody, readJson, sendJson } = require('../http');
const { hasCloudKey } = require('./ai');

async function answers(baseUrl, route) {
  try {
    const res = await fetch(`${baseUrl.replace(/\/+$/, '')}${route}`, { signal: AbortSignal.timeout(1500) });
    return res.ok;
  } catch {
    return false;
  }
}

async function dataDirUsable(dataDir) {
  try {
    await fsp.mkdir(dataDir, { recursive: true });
    await fsp.access(dataDir, fs.constants.R_OK | fs.constants.W_OK);
    return true;
  } catch {
    return false;
  }
}

// Writes a file whole or not at all: temp name in the same folder, then rename.
async function writeAtomic(file, data) {
  await fsp.mkdir(path.dirname(file), { recursive: true });
  const tmp = `${file}.${process.pid}.${Date.now()}.tmp`;
  await fsp.writeFile(tmp, data, { mode: 0o600 });
  await fsp.rename(tmp, file);
}

const DATABASE_FILES = ['zembra.db', 'zembra.db-wal', 'zembra.db-shm'];

// Bytes of regular files beneath a folder (links not followed); a missing folder counts 0.
async function folderBytes(dir) {
  let sum = 0;
  const entries = await fsp.readdir(dir, { withFileTypes: true }).catch(() => []);
  for (const e of entries) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) sum += await folderBytes(p);
    else if (e.isFile()) sum += await fsp.lstat(p).then((s) => s.size, () => 0);
  }
  return sum;
}

async function vaultBytes(appDataDir) {
  let sum = 0;
  for (const name of DATABASE_FILES) sum += await fsp.lstat(path.join(appDataDir, name)).then((s) => (s.isFile() ? s.size : 0), () => 0);
  return sum + (await folderBytes(path.join(appDataDir, 'vault')));
}

function systemRoutes(ctx) {
  const outbox = path.join(ctx.dataDir, 'relay');
  let relaySeq = 0;

  return {
    'GET /status': async (req, res) => {
      sendJson(res, 200, { status: 'ok', service: 'zembra-backend', uptimeSeconds: Math.round(process.uptime()) });
    },

    'GET /api/system/startup-health': async (req, res) => {
      const [dbOk, llama, modelServer, hasApiKey] = await Promise.all([
        dataDirUsable(ctx.dataDir),
        answers(ctx.llamaServerUrl, '/health'),
        answers(ctx.modelServerUrl, '/api/version'),
        hasCloudKey(ctx.store),
      ]);
      const aiPath = llama ? 'local' : hasApiKey ? 'cloud' : 'unavailable';
      sendJson(res, 200, { db: dbOk ? 'ok' : 'error', aiPath, hasApiKey, llamaServerRunning: llama, ollamaRunning: modelServer });
    },

    // A crash report from the desktop program, kept in the relay outbox. Answers 2xx only once it is stored.
    'POST /api/system/crash-relay': async (req, res) => {
      const body = await readBody(req, 1024 * 1024);
      let report;
      try {
        report = JSON.parse(body.toString('utf8'));
      } catch {
        sendJson(res, 400, { error: 'crash report is not valid JSON' });
        return;
      }
      if (report === null || typeof report !== 'object' || Array.isArray(report)) {
        sendJson(res, 400, { error: 'crash report must be a JSON object' });
        return;
      }
      const name = `crash-${Date.now()}-${process.pid}-${relaySeq++}.json`;
      await writeAtomic(path.join(outbox, 'crash', name), body);
      sendJson(res, 202, { success: true });
    },

    'POST /api/system/telemetry-relay': async (req, res) => {
      const event = await readJson(req);
      if (!event || typeof event.event !== 'string' || event.event.length === 0) {
        sendJson(res, 400, { error: 'telemetry event needs a name in "event"' });
        return;
      }
      const line = JSON.stringify({
        event: event.event,
        properties: event.properties && typeof event.properties === 'object' ? event.properties : {},
        timestamp: typeof event.timestamp === 'string' ? event.timestamp : new Date().toISOString(),
      });
      await fsp.mkdir(outbox, { recursive: true });
      await fsp.appendFile(path.join(outbox, 'telemetry.ndjson'), `${line}\n`, { mode: 0o600 });
      sendJson(res, 202, { success: true });
    },

    // The vault's own bytes (the database and the vault's files in the program's data folder), and the
    // share of the disk space they could take that they take.
    'GET /api/system/storage': async (req, res) => {
      const st = await fsp.statfs(ctx.dataDir);
      const total = st.blocks * st.bsize;
      const free = st.bavail * st.bsize;
      const used = await vaultBytes(ctx.appDataDir);
      const percent = used + free > 0 ? Math.round((used / (used + free)) * 1000) / 10 : 0;
      sendJson(res, 200, {
        percent,
        usedMb: Math.round(used / (1024 * 1024)),
        freeMb: Math.round(free / (1024 * 1024)),
        totalMb: Math.round(total / (1024 * 1024)),
      });
    },

    // Erases what the service stored under its data folder. The unpacked application folders stay:
    // the running service is started from one of them.
    'POST /api/system/erase-local-data': async (req, res) => {
      const entries = await fsp.readdir(ctx.dataDir, { withFileTypes: true }).catch(() => []);
      const failed = [];
      for (const e of entries) {
        if (e.name === 'app-backend' || e.name.startsWith('app-backend-')) continue;
        try {
          await fsp.rm(path.join(ctx.dataDir, e.name), { recursive: true, force: true });
        } catch (err) {
          failed.push(e.name);
        }
      }
      if (failed.length > 0) {
        sendJson(res, 500, { success: false, error: `could not erase: ${failed.join(', ')}` });
        return;
      }
      sendJson(res, 200, { success: true });
    },
  };
}

module.exports = { systemRoutes };
