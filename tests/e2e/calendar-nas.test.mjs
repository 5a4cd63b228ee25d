// The calendar and NAS pages against the real program and its backend service in Chromium. Google is a
// loopback stand-in reached by following the sign-in address; its events (hostile titles among them) show
// grouped by day and a new event reaches it. NAS: a local folder holding a file with a hostile name, a
// guest share of a real private smbd and an S3 stand-in bucket are added through the form and searched;
// the local hit reaches the open recorder as its path, the share hit as its smb:// address, the bucket hit
// downloads with its bytes. Hostile text shows literally and runs nothing.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { buildDir, frame, invokeCommand, limit, makeVaultFolder, openedTargets, startBrowser, startProgram, unlockFreshHome, waitForBackend } from './harness.mjs';

const require = createRequire(import.meta.url);
const { startGoogleStandIn } = require('../../backend/test/support/google-standin.js');
const { startS3StandIn } = require('../../backend/test/support/s3-standin.js');
const { startSmbd } = require('../../backend/test/support/smbd.js');
const { sanitizerLog } = require('../../backend/test/support/sanitizer-log.js');

const HOSTILE_TITLE = '<img src=x onerror="window.__hostile=1">Board';
const HOSTILE_FILE = '<img src=x onerror=window.__hostile=1>x.txt';
const BUCKET_BYTES = 'bucket bytes \u00e9';
const SHARE_FILE = 'Quarter report \u00dc (final).pdf';

let google;
let s3;
let smbd;
let files;
let program;
let browser;
let page;
// In the sanitizer build, the reports of the programs started here (the share-listing program among them)
// go to a log of this file's own instead of into their standard error, and must be empty.
const san = sanitizerLog();

const localDate = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

before(async () => {
  google = await startGoogleStandIn();
  s3 = await startS3StandIn({ bucket: 'e2e-bucket', accessKeyId: 'AKIDE2E', secretAccessKey: 'e2e-secret', objects: { 'reports/q1.bin': BUCKET_BYTES } });
  files = makeVaultFolder('nas-folder', { 'plain.txt': 'plain' });
  mkdirSync(join(files.folder, 'sub'));
  writeFileSync(join(files.folder, 'sub', HOSTILE_FILE), 'hostile name');
  smbd = await startSmbd({ buildDir });
  mkdirSync(join(smbd.guestDir, 'Team Folder'));
  writeFileSync(join(smbd.guestDir, 'Team Folder', SHARE_FILE), 'share bytes');
  // A typed \\server\share is dialled on the test server's port.
  program = await startProgram({ env: { ...san.env, ...google.env, ZEMBRA_TEST_OPEN_LOG: files.log, ZEMBRA_SMB_PORT: String(smbd.port) } });
  browser = await startBrowser({ acceptDownloads: true });
  page = await browser.context.newPage();
  await unlockFreshHome(page, program);
});

after(async () => {
  await browser?.stop();
  await program?.stop();
  await google?.close();
  await s3?.close();
  await smbd?.stop();
  files?.remove();
  const reports = san.reports();
  san.remove();
  assert.equal(reports, '', 'the programs ran clean under the sanitizers');
});

async function open(path) {
  await page.goto(`${program.origin}${path}`);
  await frame(page).waitFor();
}
const hostileRan = () => page.evaluate(() => window.__hostile === 1);

describe('calendar', () => {
  test('Google connected by following the sign-in address; events by day; a new event reaches Google', async () => {
    const tomorrow = new Date();
    tomorrow.setDate(tomorrow.getDate() + 1);
    tomorrow.setHours(9, 0, 0, 0);
    google.events['primary-id'].push({ id: 'h1', summary: HOSTILE_TITLE, start: { dateTime: tomorrow.toISOString() },
      end: { dateTime: new Date(tomorrow.getTime() + 3600e3).toISOString() } });
    const secret = await invokeCommand(program, 'get_local_secret');
    await waitForBackend(program, secret);
    const asked = await fetch(`http://127.0.0.1:${program.backendPort}/api/auth/google?purpose=calendar`, { headers: { 'x-zembra-local': secret } });
    assert.equal(asked.status, 200);
    const signIn = await fetch((await asked.json()).url, { redirect: 'manual' });
    const back = await fetch(signIn.headers.get('location'), { redirect: 'manual' });
    assert.equal(back.headers.get('location'), `${program.origin}/settings?tab=integrations&connected=calendar`);

    await open('/calendar');
    await page.getByText('Synced with Google Calendar · ada@example.org (ada@example.org)').waitFor({ timeout: limit(15000) });
    await page.getByRole('button', { name: 'Sync now' }).click();
    await page.getByText(HOSTILE_TITLE, { exact: true }).waitFor({ timeout: limit(15000) });
    assert.equal(await page.locator('.calendar-day h2').first().textContent(), 'Tomorrow');

    await page.getByRole('button', { name: 'New event' }).click();
    await page.locator('input[name="title"]').fill('E2E planning');
    await page.locator('input[name="date"]').fill(localDate(tomorrow));
    await page.getByRole('switch', { name: 'All day' }).click();
    await page.getByRole('button', { name: 'Save to Google Calendar' }).click();
    await page.getByText('E2E planning', { exact: true }).waitFor({ timeout: limit(15000) });
    const made = google.events['primary-id'].find((e) => e.summary === 'E2E planning');
    assert.deepEqual([made.start, made.end], [{ date: localDate(tomorrow) }, { date: localDate(new Date(tomorrow.getTime() + 86400e3)) }]);
    assert.equal(await hostileRan(), false);
  });
});

describe('NAS', () => {
  test('a local folder, a share and a bucket are added through the form, searched, opened and downloaded', async () => {
    await open('/nas');
    await page.getByRole('button', { name: 'Add Drive' }).click();
    await page.locator('input[name="label"]').fill('Local files');
    await page.locator('input[name="path"]').fill(`  ${files.folder}  `);
    await page.getByRole('button', { name: 'Add & Index' }).click();
    await page.locator('strong', { hasText: 'Local files' }).waitFor({ timeout: limit(15000) });

    await page.getByRole('button', { name: 'Add Drive' }).click();
    await page.getByRole('tab', { name: 'S3 / R2 / B2' }).click();
    const fill = async (name, value) => page.locator(`input[name="${name}"]`).fill(value);
    await fill('label', 'Bucket');
    await fill('bucket', 'e2e-bucket');
    await fill('endpoint', s3.endpoint);
    await fill('accessKeyId', 'AKIDE2E');
    await fill('secretAccessKey', 'wrong');
    await page.getByRole('button', { name: 'Connect & Scan' }).click();
    await page.getByRole('alert').filter({ hasText: 'SignatureDoesNotMatch' }).waitFor({ timeout: limit(15000) });
    await fill('secretAccessKey', 'e2e-secret');
    await page.getByRole('button', { name: 'Connect & Scan' }).click();
    await page.getByText('s3://e2e-bucket/', { exact: true }).waitFor({ timeout: limit(15000) });

    // The share is listed while it is added: its row comes with its files counted.
    await page.getByRole('button', { name: 'Add Drive' }).click();
    await fill('label', 'Team share');
    await fill('path', `\\\\127.0.0.1\\${smbd.guestShare}`);
    await page.getByRole('button', { name: 'Add & Index' }).click();
    await page.getByText(`smb://127.0.0.1/${smbd.guestShare}`, { exact: true }).waitFor({ timeout: limit(15000) });

    // The local scan runs in the background: search until the hostile file is indexed.
    const search = async (text) => {
      await page.locator('input[name="q"]').fill(text);
      await page.getByTestId('main-area').getByRole('button', { name: 'Search', exact: true }).click();
    };
    for (let i = 0; i < 50; i += 1) {
      await search('<img');
      if (await page.getByText(HOSTILE_FILE, { exact: true }).count()) break;
      await page.waitForTimeout(200);
    }
    await page.getByText(HOSTILE_FILE, { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Open', exact: true }).first().click();
    assert.deepEqual(await openedTargets(files.log, 1), [join(files.folder, 'sub', HOSTILE_FILE)]);

    await search('quarter report');
    await page.getByText(SHARE_FILE, { exact: true }).waitFor({ timeout: limit(15000) });
    await page.getByText(`Team Folder/${SHARE_FILE}`, { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Open', exact: true }).first().click();
    assert.deepEqual((await openedTargets(files.log, 2))[1],
      `smb://127.0.0.1/${smbd.guestShare}/Team%20Folder/Quarter%20report%20%C3%9C%20(final).pdf`);

    await search('q1');
    await page.getByText('reports/q1.bin', { exact: true }).waitFor({ timeout: limit(15000) });
    const [file] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download' }).click()]);
    assert.equal(file.suggestedFilename(), 'q1.bin');
    const target = join(files.folder, '..', 'downloaded.bin');
    await file.saveAs(target);
    assert.equal(readFileSync(target, 'utf8'), BUCKET_BYTES);
    assert.equal(await hostileRan(), false);
  });
});
