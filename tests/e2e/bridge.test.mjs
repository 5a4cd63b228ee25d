// The real program, headless, driven by Chromium: the UI loads from the embedded bundle, the bridge
// answers its calls and refuses everything that is not the page itself, and the CSP holds.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { rawRequest, startBrowser, startForeignSite, startProgram } from './harness.mjs';

let program;
let browser;

before(async () => {
  program = await startProgram();
  browser = await startBrowser();
});

after(async () => {
  await browser?.stop();
  await program?.stop();
});

async function openUi() {
  const page = await browser.context.newPage();
  const violations = [];
  await page.exposeFunction('reportViolation', (v) => violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.reportViolation({ directive: e.violatedDirective, blocked: e.blockedURI }));
  });
  await page.goto(program.url);
  return { page, violations };
}

describe('page from the embedded bundle', () => {
  test('loads, moves the token out of the address and asks the program for the PIN state through the bridge', async () => {
    const { page } = await openUi();
    assert.equal(await page.title(), 'ZEMBRA OS');
    // A fresh home has no PIN: the gate asks for a new one.
    await page.getByRole('heading', { name: 'Create Vault PIN' }).waitFor();
    // The page's build-time inline script ran (its hash is in the policy): the token left the address.
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('zembra_bridge_token')), program.token);
    await page.close();
  });

  test('routes without an asset of their own fall back to the home page', async () => {
    const page = await browser.context.newPage();
    const response = await page.goto(`${program.origin}/no/such/page?x=1`);
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-security-policy'], /script-src 'self' 'sha256-/);
    assert.equal(await page.title(), 'ZEMBRA OS');
    await page.close();
  });

  test('the page and its policy name the backend service on the port this program was given', async () => {
    const page = await browser.context.newPage();
    const response = await page.goto(program.url);
    const policy = response.headers()['content-security-policy'];
    const backend = `http://localhost:${program.backendPort}`;
    assert.ok(policy.includes(`connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:${program.backendPort} ${backend} `), policy);
    assert.ok(!policy.includes(':4003'), policy);
    assert.equal(await page.evaluate(() => document.querySelector('meta[name="zembra-backend"]')?.content), backend);
    await page.close();
  });
});

describe('bridge', () => {
  test('answers commands from the page and refuses the ones outside the access table', async () => {
    const { page } = await openUi();
    const results = await page.evaluate(async () => {
      const token = sessionStorage.getItem('zembra_bridge_token');
      const call = async (name, args = {}) => {
        const r = await fetch(`/ipc/${encodeURIComponent(name)}`, {
          method: 'POST', headers: { 'X-Zembra-Bridge': token, 'Content-Type': 'application/json' }, body: JSON.stringify(args),
        });
        return [r.status, await r.json()];
      };
      return {
        version: await call('plugin:app|version'),
        setTitle: await call('plugin:window|set_title', { value: 'x' }),
        startDragging: await call('plugin:window|start_dragging'),
        fs: await call('plugin:fs|read_text_file', { path: '/etc/passwd' }),
        spawn: await call('plugin:shell|spawn', { program: 'sh', args: ['-c', 'true'] }),
        execute: await call('plugin:shell|execute', { program: 'llama-server', args: [] }),
        openFile: await call('plugin:shell|open', { path: '/etc/passwd' }),
        unknown: await call('no_such_command'),
      };
    });
    assert.deepEqual(results.version, [200, '0.1.8']);
    assert.deepEqual(results.setTitle, [400, 'Command plugin:window|set_title not allowed by ACL']);
    assert.deepEqual(results.startDragging, [400, 'Command plugin:window|start_dragging not allowed by ACL']);
    assert.deepEqual(results.fs, [400, 'Command plugin:fs|read_text_file not allowed by ACL']);
    assert.deepEqual(results.spawn, [400, 'Scoped command sh not found']);
    assert.equal(results.execute[0], 400);
    assert.equal(results.openFile[0], 400);
    assert.match(results.openFile[1], /must match/);
    assert.deepEqual(results.unknown, [400, 'Command no_such_command not found']);
    await page.close();
  });

  test('delivers events emitted through the bridge on the event stream', async () => {
    const { page } = await openUi();
    const received = await page.evaluate(async () => {
      const token = sessionStorage.getItem('zembra_bridge_token');
      const source = new EventSource(`/events?bridge=${token}`);
      const got = new Promise((ok) => source.addEventListener('e2e-ping', (e) => ok(JSON.parse(e.data))));
      await new Promise((ok) => source.addEventListener('open', ok));
      await fetch('/ipc/plugin%3Aevent%7Cemit', {
        method: 'POST', headers: { 'X-Zembra-Bridge': token }, body: JSON.stringify({ event: 'e2e-ping', payload: { n: 1 } }),
      });
      const payload = await got;
      source.close();
      return payload;
    });
    assert.deepEqual(received, { n: 1 });
    await page.close();
  });

  test('refuses a request without the token, with a wrong token, a foreign Origin or a foreign Host', async () => {
    const { page } = await openUi();
    const fromPage = await page.evaluate(async () => {
      const noToken = await fetch('/ipc/greet', { method: 'POST', body: '{"name":"x"}' });
      const wrong = await fetch('/ipc/greet', { method: 'POST', headers: { 'X-Zembra-Bridge': '0'.repeat(64) }, body: '{"name":"x"}' });
      const events = await fetch('/events?bridge=nope');
      return [noToken.status, wrong.status, events.status];
    });
    assert.deepEqual(fromPage, [403, 403, 403]);
    await page.close();

    const good = { 'X-Zembra-Bridge': program.token };
    const cases = [
      [{ ...good }, 200],
      [{ ...good, Origin: program.origin }, 200],
      [{ ...good, Origin: 'http://evil.example' }, 403],
      [{ ...good, Origin: 'null' }, 403],
      [{ ...good, Origin: `http://localhost:${program.port}` }, 403],
      [{ ...good, Host: `evil.example:${program.port}` }, 403],
      [{ ...good, Host: `localhost:${program.port}` }, 403],
      [{ ...good, Host: '127.0.0.1:1' }, 403],
    ];
    for (const [headers, status] of cases) {
      const r = await rawRequest(program.port, { path: '/ipc/greet', headers, body: '{"name":"Ada"}' });
      assert.equal(r.status, status, JSON.stringify(headers));
      if (status === 403) assert.equal(r.body, 'forbidden');
    }
  });

  test('a page of another origin cannot call the bridge even with the token', async () => {
    const site = await startForeignSite();
    const page = await browser.context.newPage();
    await page.goto(`http://127.0.0.1:${site.port}/`);
    const outcome = await page.evaluate(async ({ origin, token }) => {
      try {
        const r = await fetch(`${origin}/ipc/greet`, {
          method: 'POST', headers: { 'X-Zembra-Bridge': token, 'Content-Type': 'application/json' }, body: '{"name":"x"}',
        });
        return `status ${r.status}`;
      } catch (e) {
        return `refused: ${e.name}`;
      }
    }, { origin: program.origin, token: program.token });
    assert.equal(outcome, 'refused: TypeError');
    await page.close();
    await site.stop();
  });
});

describe('content-security policy', () => {
  test('an inline script added to the page after the build does not run', async () => {
    const page = await browser.context.newPage();
    const violations = [];
    await page.exposeFunction('reportViolation', (v) => violations.push(v));
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => window.reportViolation(e.violatedDirective));
    });
    await page.route(`${program.origin}/`, async (route) => {
      const response = await route.fetch();
      const body = (await response.text()).replace('</head>', '<script>window.injected = true;</script></head>');
      await route.fulfill({ response, body });
    });
    await page.goto(program.url);
    await page.getByRole('heading', { name: 'Create Vault PIN' }).waitFor();
    assert.equal(await page.evaluate(() => window.injected), undefined);
    // A script element created at run time is refused as well.
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.late = true;';
      document.head.append(s);
    });
    assert.equal(await page.evaluate(() => window.late), undefined);
    await page.waitForTimeout(100);
    assert.ok(violations.filter((d) => d.startsWith('script-src')).length >= 2, JSON.stringify(violations));
    await page.close();
  });

  test('a fetch to a loopback port outside connect-src is refused; the listed ports are not', async () => {
    const site = await startForeignSite();
    const { page, violations } = await openUi();
    const outcome = await page.evaluate(async ({ port, backendPort }) => {
      const attempt = async (url) => {
        try {
          await fetch(url);
          return 'reached';
        } catch {
          return 'failed';
        }
      };
      // The page's fetch holds backend requests until the gate opens: ask the backend with XHR instead.
      const xhr = (url) => new Promise((ok) => {
        const r = new XMLHttpRequest();
        r.open('GET', url);
        r.onload = () => ok('reached');
        r.onerror = () => ok('failed');
        r.send();
      });
      return { other: await attempt(`http://127.0.0.1:${port}/`), backend: await xhr(`http://127.0.0.1:${backendPort}/`) };
    }, { port: site.port, backendPort: program.backendPort });
    // The foreign site answers (and allows any origin), so only the policy can stop the fetch.
    assert.equal(outcome.other, 'failed');
    await page.waitForTimeout(100);
    const blocked = violations.filter((v) => v.directive === 'connect-src').map((v) => v.blocked);
    assert.ok(blocked.some((u) => u.includes(`:${site.port}`)), JSON.stringify(violations));
    assert.ok(!blocked.some((u) => u.includes(`:${program.backendPort}`)), 'the backend port is in connect-src');
    await page.close();
    await site.stop();
  });
});
