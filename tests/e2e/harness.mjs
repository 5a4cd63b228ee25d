// Starts the real program in headless mode and Debian's Chromium through playwright-core.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const buildDir = resolve(process.env.ZEMBRA_BUILD_DIR ?? new URL('../../build', import.meta.url).pathname);

/** How much longer every wait is in the sanitizer build (SANITIZE=1), where the program runs several times slower. */
export const SLOWDOWN = process.env.SANITIZE === '1' ? 4 : 1;
/** A wait of `ms` milliseconds, stretched in the sanitizer build. */
export const limit = (ms) => ms * SLOWDOWN;

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The ports tests take theirs from, as tests/support/program_env.cpp (`free_loopback_ports`) does: outside
// the kernel's range for port 0 and outgoing connections, so that no server of another test listening on
// port 0 can be handed one of them between the time it is picked and the time the program binds it. Below
// the range when there is room, else above it.
function testPortRange() {
  let low = 32768;
  let high = 60999;
  try {
    const [l, h] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (l > 0 && l <= h) [low, high] = [l, h];
  } catch {
    // the usual range
  }
  const lowest = 20000;
  const enough = 2000;
  if (low - lowest >= enough) return [lowest, low - 1];
  if (65535 - high >= enough) return [high + 1, 65535];
  return [lowest, 65535];
}

// Each port handed out is reserved until this process ends by an abstract socket named after it, seen by
// every process of the network namespace, so that no other end-to-end test names it meanwhile. (Node pads
// the name to the full address length, so these are not the C++ tests' reservations; the two suites never
// run at the same time.)
const reservations = [];
function listenOn(target) {
  return new Promise((ok) => {
    const server = net.createServer();
    server.once('error', () => ok(null));
    server.listen(target, () => ok(server));
  });
}

/** `n` distinct loopback ports, outside the kernel's range for port 0, reserved for this test process. */
export async function freePorts(n) {
  const [low, high] = testPortRange();
  const ports = [];
  for (let tries = 0; ports.length < n; tries += 1) {
    if (tries === 10000) throw new Error('no free loopback port');
    const port = low + Math.floor(Math.random() * (high - low + 1));
    if (ports.includes(port)) continue;
    const reservation = await listenOn(`\0zembra-test-port-${port}`);
    if (!reservation) continue; // another test's
    const probe = await listenOn({ port, host: '127.0.0.1', exclusive: true });
    if (!probe) {
      // someone outside the tests holds it
      await new Promise((ok) => reservation.close(ok));
      continue;
    }
    await new Promise((ok) => probe.close(ok));
    reservation.unref();
    reservations.push(reservation);
    ports.push(port);
  }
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
export async function startProgram({ env: extraEnv = {}, home: keptHome } = {}) {
  // A `home` given by the caller outlives the program (a restart on the same data); the caller removes it.
  const home = keptHome ?? mkdtempSync(join(tmpdir(), 'zembra-e2e-'));
  const [backendPort, modelServerPort, llamaServerPort, replayPort] = await freePorts(4);
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    ZEMBRA_CREDENTIAL_STORE: 'file',
    ZEMBRA_BACKEND_PORT: String(backendPort),
    BACKEND_URL: `http://127.0.0.1:${backendPort}`,
    OLLAMA_HOST: `http://127.0.0.1:${modelServerPort}`,
    LLAMA_SERVER_URL: `http://127.0.0.1:${llamaServerPort}`,
    LLAMA_SERVER_HOST: `http://127.0.0.1:${llamaServerPort}`,
    ZEMBRA_REPLAY_PORT: String(replayPort),
    ZEMBRA_MODEL_DIR: join(buildDir, 'test-fixtures', 'embed') };
  for (const name of OUTSIDE_SERVICE_VARIABLES) env[name] = CLOSED_URL;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.ZEMBRA_UI_PORT;
  Object.assign(env, extraEnv);
  const child = spawn(join(buildDir, 'zembra-desktop'), ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  let stdout = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const line = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`no UI line within ${limit(20)} s; stderr: ${stderr}`)), limit(20000));
    const rl = createInterface({ input: child.stdout });
    rl.on('line', (l) => {
      stdout += `${l}\n`;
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
    home,
    /** Everything the program wrote to its standard output and error so far. */
    output: () => stdout + stderr,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((ok) => child.once('exit', ok));
      }
      if (!keptHome) rmSync(home, { recursive: true, force: true });
      return child.exitCode;
    },
  };
}

/** A fresh headless Chromium with its own profile folder; `options` adds context options (e.g. bypassCSP). */
export async function startBrowser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'zembra-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    ...options,
  });
  context.setDefaultTimeout(limit(30000));
  context.setDefaultNavigationTimeout(limit(30000));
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

/** Runs a program command through the bridge with the run's token; resolves with its JSON answer (status 200 asserted). */
export async function invokeCommand(program, command, args) {
  const r = await rawRequest(program.port, {
    path: `/ipc/${encodeURIComponent(command)}`,
    headers: { 'X-Zembra-Bridge': program.token, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  assert.equal(r.status, 200, r.body);
  return JSON.parse(r.body);
}

/**
 * Waits until the program's backend service answers its status with the run's local secret. The service
 * starts beside the program and may still be starting after the page is unlocked (slowly on a loaded
 * machine, more so in the sanitizer build): a test that calls it directly first waits here.
 */
export async function waitForBackend(program, secret) {
  const url = `http://127.0.0.1:${program.backendPort}/status`;
  for (let i = 0; i < limit(600); i += 1) {
    const r = await fetch(url, { headers: { 'x-zembra-local': secret } }).catch(() => null);
    if (r?.status === 200) return;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  throw new Error(`the backend service did not answer at ${url} within ${limit(60)} s`);
}

/** Stops a loopback http server: no new connections, the open ones closed; resolves once it is closed. */
export const closeServer = (server) => new Promise((ok) => {
  server.close(ok);
  server.closeAllConnections();
});

/** A loopback server on a free port serving `html` at "/" (a foreign origin for the bridge). */
export async function startForeignSite(html = '<!doctype html><title>elsewhere</title>') {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html', 'Access-Control-Allow-Origin': '*' });
    res.end(html);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    port: server.address().port,
    stop: () => closeServer(server),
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

/** The variables that point the program at a llama-server (both names it reads). */
export const llamaEnv = (url) => ({ LLAMA_SERVER_URL: url, LLAMA_SERVER_HOST: url });

/**
 * A llama-server stand-in on a free loopback port whose every answer is `text` (or `text(body)` of the
 * parsed request), streamed in pieces of 16 characters as the real one streams (or whole when the request
 * does not stream). A streamed answer waits after its first piece for `afterFirstPiece(body)` when given.
 */
export async function startScriptedLlama(text, { afterFirstPiece } = {}) {
  const server = http.createServer((req, res) => {
    if (req.url === '/health') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"status":"ok"}');
      return;
    }
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      let parsed = null;
      try {
        parsed = JSON.parse(body);
      } catch {
        // not JSON
      }
      const stream = parsed?.stream === true;
      const answer = typeof text === 'function' ? text(parsed) : text;
      if (!stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: answer }, finish_reason: 'stop' }] }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      for (let i = 0; i < answer.length; i += 16) {
        res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: answer.slice(i, i + 16) } }] })}\n\n`);
        if (i === 0 && afterFirstPiece) await afterFirstPiece(parsed);
      }
      res.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  const [port] = await freePorts(1);
  await new Promise((ok) => server.listen(port, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${port}`,
    stop: () => closeServer(server),
  };
}

/**
 * The usual set-up of a suite: optionally a llama-server (`llama`: a function that starts one, e.g.
 * startTinyLlamaServer), the program (pointed at that llama-server, plus `env`), a browser (with the
 * context options `browser`) and one page. stop() ends them in reverse order; a failed start stops what
 * had started.
 */
export async function startStack({ llama: startLlama, env = {}, browser: browserOptions = {} } = {}) {
  const stack = {
    async stop() {
      await stack.browser?.stop();
      await stack.program?.stop();
      await stack.llama?.stop();
    },
  };
  try {
    if (startLlama) stack.llama = await startLlama();
    stack.program = await startProgram({ env: { ...(stack.llama ? llamaEnv(stack.llama.url) : {}), ...env } });
    stack.browser = await startBrowser(browserOptions);
    stack.page = await stack.browser.context.newPage();
  } catch (e) {
    await stack.stop();
    throw e;
  }
  return stack;
}

/** The frame's navigation, shown once the vault is unlocked. */
export const frame = (page) => page.getByRole('navigation', { name: 'User Console Navigation' });

/** Types a PIN into the lock gate and submits it. */
export async function typePin(page, pin) {
  await page.locator('.pin-input').pressSequentially(pin);
  await page.keyboard.press('Enter');
}

/** A fresh home: the new PIN, its confirmation, then the frame; the onboarding wizard closed if it opens. */
export async function unlockFreshHome(page, program, pin = '2468') {
  await page.goto(program.url);
  await page.getByRole('heading', { name: 'Create Vault PIN' }).waitFor();
  await typePin(page, pin);
  await page.getByRole('heading', { name: 'Confirm PIN' }).waitFor();
  await typePin(page, pin);
  await frame(page).waitFor();
  await page.getByTestId('onboarding').waitFor({ timeout: limit(10000) }).then(
    () => page.keyboard.press('Escape'),
    () => undefined,
  );
}

/** Waits until the chat composer takes questions (the watchdog reports the model server READY at most every 30 s). */
export async function waitForComposer(page) {
  await page.waitForFunction(() => {
    const input = document.querySelector('.composer-input');
    return input && !input.disabled;
  }, null, { timeout: limit(90000) });
}

/** Records, from inside the page, every text a streaming answer bubble showed (read back as window.streamed). */
export async function watchStreaming(page) {
  await page.evaluate(() => {
    window.streamed = [];
    new MutationObserver(() => {
      const b = document.querySelector('.bubble.assistant.streaming');
      if (b && b.textContent && window.streamed.at(-1) !== b.textContent) window.streamed.push(b.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

// Runs in every document of a page that texts are watched on: each text named in the tab's session storage
// ("zembra-watch:<id>") is marked there as shown ("zembra-shown:<id>") once it is in a visible element. The
// storage outlives a reload of the tab, and so does the mark.
function textWatcher() {
  if (window !== window.top) return; // the page's own text, not a frame's
  if (window.zembraCheckTexts) {
    window.zembraCheckTexts();
    return;
  }
  const flat = (s) => (s ?? '').replace(/\s+/g, ' ');
  const visible = (el) => el.checkVisibility({ visibilityProperty: true }) && el.getClientRects().length > 0;
  const showing = (wanted) => {
    const holds = (el) => flat(el.textContent).includes(wanted);
    return !!document.body && holds(document.body)
      && [...document.body.querySelectorAll('*')].some((el) => holds(el) && ![...el.children].some(holds) && visible(el));
  };
  const check = () => {
    const watches = Object.keys(sessionStorage).filter((key) => key.startsWith('zembra-watch:'));
    for (const key of watches) {
      if (!showing(sessionStorage.getItem(key))) continue;
      sessionStorage.setItem(`zembra-shown:${key.slice('zembra-watch:'.length)}`, '1');
      sessionStorage.removeItem(key);
    }
  };
  window.zembraCheckTexts = check;
  const start = () => {
    new MutationObserver(check).observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
    check();
  };
  if (document.documentElement) start();
  else document.addEventListener('DOMContentLoaded', start, { once: true });
}

const watchedPages = new WeakSet();
let textWatches = 0;

/**
 * Watches, from inside the page, for `text` to show in a visible element, and returns a function that waits
 * (up to `timeout`) until it has shown, however briefly. For the notices that hide themselves after a few
 * seconds and the one shown just before a reload: a wait that polls the page from the test can look too late
 * on a busy machine. Start the watch before the action that makes the text show; a text already showing
 * counts, and the watch goes on in the documents the page opens next.
 */
export async function watchText(page, text) {
  if (!watchedPages.has(page)) {
    watchedPages.add(page);
    await page.addInitScript(textWatcher);
  }
  const id = `${process.pid}-${++textWatches}`;
  await page.evaluate(([key, wanted]) => sessionStorage.setItem(key, wanted), [`zembra-watch:${id}`, text]);
  await page.evaluate(textWatcher);
  return async (timeout = limit(30_000)) => {
    try {
      await page.waitForFunction((key) => sessionStorage.getItem(key) === '1', `zembra-shown:${id}`, { timeout, polling: 100 });
    } catch (err) {
      const alerts = await page.getByRole('alert').allTextContents().catch(() => []);
      throw new Error(`"${text}" was not shown within ${timeout} ms${alerts.length ? `; the page's alerts: ${alerts.join(' | ')}` : ''} (${err.message.split('\n')[0]})`);
    }
  };
}

/**
 * A folder `name` holding `contents` (file name to text or bytes, written in that order) inside a fresh
 * temporary folder, and beside it the file for the open recorder (ZEMBRA_TEST_OPEN_LOG); remove() deletes both.
 */
export function makeVaultFolder(name, contents) {
  const files = realpathSync(mkdtempSync(join(tmpdir(), 'zembra-e2e-folder-')));
  const folder = join(files, name);
  mkdirSync(folder);
  for (const [file, content] of Object.entries(contents)) writeFileSync(join(folder, file), content);
  return { folder, log: join(files, 'opened.txt'), remove: () => rmSync(files, { recursive: true, force: true }) };
}

/** Waits until the open recorder (ZEMBRA_TEST_OPEN_LOG) holds `n` lines; returns them. */
export async function openedTargets(log, n) {
  for (let i = 0; i < 300 * SLOWDOWN; i += 1) {
    const lines = existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
    if (lines.length >= n) return lines;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  assert.fail(`the open recorder did not get ${n} target(s)`);
}

/**
 * The browser sign-in to the maker's service (a stand-in at ZEMBRA_SITE_URL and VITE_API_URL): starts it
 * through the bridge, takes the site address the program opened from the open recorder at `openLog`, and
 * calls the program's loopback callback from a tab of `context` as the site would, with the one-time token
 * `ott`. Resolves once the sign-in command answered 200.
 */
export async function signInThroughSite(program, context, openLog, ott) {
  const opened = existsSync(openLog) ? readFileSync(openLog, 'utf8').split('\n').filter(Boolean).length : 0;
  const flow = invokeCommand(program, 'start_desktop_login_flow', {});
  const address = (await openedTargets(openLog, opened + 1)).at(-1);
  const [, port, state] = /desktop_port=(\d+)&state=([0-9a-f]{64})$/.exec(address);
  const tab = await context.newPage();
  await tab.goto(`http://127.0.0.1:${port}/callback?ott=${encodeURIComponent(ott)}&state=${state}`);
  await tab.close();
  await flow;
}
