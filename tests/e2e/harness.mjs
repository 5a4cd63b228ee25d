// Starts the real program in headless mode and Debian's Chromium through playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const buildDir = resolve(process.env.ZEMBRA_BUILD_DIR ?? new URL('../../build', import.meta.url).pathname);

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** `n` distinct loopback ports that were free a moment ago. */
export async function freePorts(n) {
  const servers = [];
  for (let i = 0; i < n; i += 1) {
    const server = net.createServer();
    await new Promise((ok, fail) => {
      server.once('error', fail);
      server.listen(0, '127.0.0.1', ok);
    });
    servers.push(server);
  }
  const ports = servers.map((s) => s.address().port);
  await Promise.all(servers.map((s) => new Promise((ok) => s.close(ok))));
  return ports;
}

/** A loopback address where nothing listens: requests to it fail at once. */
export const CLOSED_URL = 'http://127.0.0.1:1';

/**
 * Outside services the program can reach, each pointed at CLOSED_URL. The list is the C++ harness's
 * (tests/support/program_env.h, `outside_service_variables`), read from there so both suites keep one.
 */
export const OUTSIDE_SERVICE_VARIABLES = (() => {
  const header = readFileSync(new URL('../support/program_env.h', import.meta.url), 'utf8');
  const block = /outside_service_variables\(\)\s*\{[^}]*\{([^}]*)\}/.exec(header);
  const names = block ? [...block[1].matchAll(/"([A-Z0-9_]+)"/g)].map((m) => m[1]) : [];
  if (names.length === 0) throw new Error('no outside-service variables found in tests/support/program_env.h');
  return names;
})();

/**
 * Runs build/zembra-desktop --headless in private folders, with every server address (backend service,
 * model server, llama-server) at loopback ports of its own and every outside service at a closed port, so
 * that suites run side by side; `env` adds or replaces variables. Resolves once it printed its UI line.
 */
export async function startProgram({ env: extraEnv = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'zembra-e2e-'));
  const [backendPort, modelServerPort, llamaServerPort] = await freePorts(3);
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    ZEMBRA_CREDENTIAL_STORE: 'file',
    ZEMBRA_BACKEND_PORT: String(backendPort),
    BACKEND_URL: `http://127.0.0.1:${backendPort}`,
    OLLAMA_HOST: `http://127.0.0.1:${modelServerPort}`,
    LLAMA_SERVER_URL: `http://127.0.0.1:${llamaServerPort}`,
    LLAMA_SERVER_HOST: `http://127.0.0.1:${llamaServerPort}`,
    ZEMBRA_MODEL_DIR: join(buildDir, 'test-fixtures', 'embed') };
  for (const name of OUTSIDE_SERVICE_VARIABLES) env[name] = CLOSED_URL;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.ZEMBRA_UI_PORT;
  Object.assign(env, extraEnv);
  const child = spawn(join(buildDir, 'zembra-desktop'), ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const line = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no UI line within 20 s; stderr: ${stderr}`)), 20000);
    const rl = createInterface({ input: child.stdout });
    rl.on('line', (l) => {
      if (l.startsWith('UI: ')) {
        clearTimeout(timer);
        ok(l.slice(4));
      }
    });
    child.on('exit', (code) => fail(new Error(`program ended with ${code}: ${stderr}`)));
  });
  const url = new URL(line);
  const token = /bridge=([0-9a-f]{64})/.exec(url.hash)?.[1];
  return {
    url: line,
    origin: url.origin,
    port: Number(url.port),
    backendPort,
    token,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((ok) => child.once('exit', ok));
      }
      rmSync(home, { recursive: true, force: true });
      return child.exitCode;
    },
  };
}

/** A fresh headless Chromium with its own profile folder. */
export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'zembra-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    context,
    async stop() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A plain HTTP request with full control over its headers (Host, Origin). */
export function rawRequest(port, { method = 'POST', path, headers = {}, body = '{}' }) {
  return new Promise((ok, fail) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: { 'Content-Length': Buffer.byteLength(body), ...headers } }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => ok({ status: res.statusCode, body: data }));
    });
    req.on('error', fail);
    req.end(body);
  });
}

/** A loopback server on a free port serving `html` at "/" (a foreign origin for the bridge). */
export async function startForeignSite(html = '<!doctype html><title>elsewhere</title>') {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html', 'Access-Control-Allow-Origin': '*' });
    res.end(html);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    port: server.address().port,
    stop: () => new Promise((ok) => {
      server.close(ok);
      server.closeAllConnections();
    }),
  };
}

/** The real llama-server (build/bin/llama-server) with the tiny generated model on a free loopback port. */
export async function startTinyLlamaServer() {
  const [port] = await freePorts(1);
  const args = ['-m', join(buildDir, 'test-fixtures', 'tiny-llama.gguf'), '--host', '127.0.0.1', '--port', String(port),
    '--ctx-size', '8192', '--parallel', '1', '--flash-attn', 'on', '--threads', '1', '--threads-batch', '1'];
  const child = spawn(join(buildDir, 'bin', 'llama-server'), args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log = (log + d).slice(-20000); });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i += 1) {
    if (child.exitCode !== null) throw new Error(`llama-server ended: ${log}`);
    if (i > 600) throw new Error(`llama-server not healthy within 60 s: ${log}`);
    try {
      if ((await fetch(`${url}/health`)).status === 200) break;
    } catch {
      // not up yet
    }
    await new Promise((ok) => setTimeout(ok, 100));
  }
  return {
    url,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((ok) => child.once('exit', ok));
      }
    },
  };
}
