// The vault page's peer path between two real programs of one organisation: A indexes a folder, the rows
// replicate to B, and on B's vault page (Chromium) a hit of A's carries the remote badge; its button
// fetches the file from A over the sync transport and QUIC and opens the received copy (the open
// recorder), and a file A refuses to serve (a link out of its vault folder) shows the refusal on the button.
//
// The programs find each other over mDNS on their own loopback addresses (ZEMBRA_SYNC_ADDR 127.0.0.2 and
// 127.0.0.3), which only a private network namespace gives: the file runs itself again inside a fresh one
// (unshare -n) with those addresses on its loopback interface, and is skipped where none can be made.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { frame, invokeCommand, limit, makeVaultFolder, openedTargets, startProgram, startStack, typePin } from './harness.mjs';

const MARKER = 'ZEMBRA_PRIVATE_NETNS';
const ORG = '0b7f1c2e-5a4d-4e3f-9a8b-7c6d5e4f3a2b';
const RARE = 'brackwaterly';
const A_ADDR = '127.0.0.2';
const B_ADDR = '127.0.0.3';

/** Polls `probe` (async) every `every` ms until it returns true; fails with `what` after `ms`. */
async function until(probe, what, ms = limit(60000), every = 250) {
  const end = Date.now() + ms;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > end) assert.fail(`not within ${ms / 1000} s: ${what}`);
    await new Promise((ok) => setTimeout(ok, every));
  }
}

/** The answer of a command whose JSON value may arrive as JSON text. */
async function value(program, command, args = {}) {
  const v = await invokeCommand(program, command, args);
  return typeof v === 'string' && /^[[{]/.test(v) ? JSON.parse(v) : v;
}

if (process.env[MARKER] !== '1') {
  const unshare = spawnSync('unshare', ['-n', 'true']).status === 0 && spawnSync('sh', ['-c', 'command -v ip']).status === 0;
  test('the vault page fetches a hit of another device (in a private network namespace)',
    { skip: unshare ? false : 'no private network namespace can be made here (needs unshare -n and ip)' }, async () => {
      const setup = ['ip link set lo up', 'ip link set lo multicast on', 'ip route add 224.0.0.0/4 dev lo',
        `ip addr add ${A_ADDR}/8 dev lo`, `ip addr add ${B_ADDR}/8 dev lo`].join(' && ');
      // Without the outer runner's variable, which would make the inner runner report to it alone.
      const { NODE_TEST_CONTEXT: _outer, ...env } = process.env;
      const child = spawn('unshare', ['-n', 'sh', '-c',
        `${setup} && exec env ${MARKER}=1 ZEMBRA_TEST_NETNS=1 "$0" --test --test-reporter=tap --test-timeout=${limit(480000)} "$1"`,
        process.execPath, fileURLToPath(import.meta.url)], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
      let output = '';
      child.stdout.on('data', (d) => { output += d; });
      child.stderr.on('data', (d) => { output += d; });
      const killer = setTimeout(() => process.kill(-child.pid, 'SIGKILL'), limit(540000));
      const code = await new Promise((ok) => child.on('close', ok));
      clearTimeout(killer);
      assert.equal(code, 0, `the run in the private network namespace failed:\n${output}`);
    });
} else {
  describe('vault page, a hit indexed by another device', () => {
    let a;
    let stack;
    let files;
    let nodeA;

    before(async () => {
      files = makeVaultFolder('Ledgers', {
        'harbour.txt': `The harbour master writes ${RARE} notes on every boat at dawn.\n`,
        'tides.txt': `The tide table marks ${RARE} water twice a day.\n`,
      });
      const sync = (address) => ({ ZEMBRA_SYNC_ADDR: address, ZEMBRA_SYNC_REQUERY_SECS: '2' });
      a = await startProgram({ env: sync(A_ADDR) });
      stack = await startStack({ env: { ...sync(B_ADDR), ZEMBRA_TEST_OPEN_LOG: files.log } });
    });

    after(async () => {
      await stack?.stop();
      await a?.stop();
      files?.remove();
    });

    test('both join the organisation and unlock (B through its lock gate); each sees the other', async () => {
      const b = stack.program;
      const { page } = stack;
      for (const p of [a, b]) {
        await invokeCommand(p, 'config_set', { key: 'org_id', value: ORG });
        await invokeCommand(p, 'identity_set_pin', { pin: '2468' });
      }
      await invokeCommand(a, 'identity_unlock', { pin: '2468' });
      // Replication starts with the first PIN and again with each unlock (B's through its lock gate).
      await page.goto(b.url);
      await page.getByRole('heading', { name: 'ZEMBRA Vault Locked', exact: true }).waitFor();
      await typePin(page, '2468');
      await frame(page).waitFor();
      await page.getByTestId('onboarding').waitFor({ timeout: limit(10000) }).then(
        () => page.keyboard.press('Escape'),
        () => undefined,
      );
      nodeA = await invokeCommand(a, 'get_node_id', {});
      assert.match(nodeA, /\S{8}/);
      for (const [p, other] of [[a, B_ADDR], [b, A_ADDR]]) {
        await until(async () => (await value(p, 'get_sync_status')).status === 'synced', `${other} seen as a peer`);
        const peers = await value(p, 'get_sync_peers');
        assert.deepEqual(peers.map((peer) => peer.host_addr), [other]);
      }
    });

    test("A's folder reaches B; B's hit carries A's badge and opens the copy fetched from A", async () => {
      const b = stack.program;
      const { page } = stack;
      const indexed = await invokeCommand(a, 'vault_index_folder', { path: files.folder });
      assert.ok(indexed !== null, 'the folder was not indexed on A');
      await until(async () => (await value(b, 'vault_get_stats')).total_documents === 2, "A's two documents on B");

      await page.goto(`${b.origin}/vault`);
      await frame(page).waitFor();
      await page.getByRole('searchbox', { name: 'Search your knowledge vault' }).fill(RARE);
      const hit = page.getByTestId('vault-hit').filter({ hasText: 'harbour.txt' });
      await hit.waitFor({ timeout: limit(60000) });
      assert.match(await hit.getAttribute('class'), /\bremote\b/);
      assert.equal(await hit.locator('.vault-badge').textContent(), `Remote: ${nodeA.slice(0, 8)}`);
      assert.equal(await hit.locator('.vault-path').textContent(), join(files.folder, 'harbour.txt'));

      await hit.getByRole('button', { name: 'Fetch from peer & open' }).click();
      const [opened] = await openedTargets(files.log, 1);
      // The received copy in B's own receive folder, not A's file (both live on this one machine).
      assert.equal(opened, join(b.home, 'run', 'zembra_p2p_recv', 'harbour.txt'));
      assert.equal(readFileSync(opened, 'utf8'), readFileSync(join(files.folder, 'harbour.txt'), 'utf8'));
      await hit.getByRole('button', { name: 'Fetch from peer & open' }).waitFor();
    });

    test("a link A's folder gained to a file outside it: the button shows A's refusal and nothing opens", async () => {
      const { page } = stack;
      const outside = join(dirname(files.folder), 'private.txt');
      writeFileSync(outside, 'Not part of any vault folder.\n');
      rmSync(join(files.folder, 'tides.txt'));
      symlinkSync(outside, join(files.folder, 'tides.txt'));
      const hit = page.getByTestId('vault-hit').filter({ hasText: 'tides.txt' });
      await hit.getByRole('button', { name: 'Fetch from peer & open' }).click();
      const failed = hit.getByRole('button', { name: /^Fetch failed/ });
      await failed.waitFor({ timeout: limit(30000) });
      assert.equal(await failed.getAttribute('title'), 'Fetch failed: peer rejected request: not shared');
      assert.equal(readFileSync(files.log, 'utf8').split('\n').filter(Boolean).length, 1);
      assert.ok(!existsSync(join(stack.program.home, 'run', 'zembra_p2p_recv', 'tides.txt')));
    });
  });
}
