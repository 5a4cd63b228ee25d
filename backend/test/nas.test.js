'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { start } = require('./helpers');
const { startS3StandIn } = require('./support/s3-standin');
const { startSmbd, defaultBuildDir } = require('./support/smbd');
const { sanitizerLog } = require('./support/sanitizer-log');
const { authorization, EMPTY_HASH, virtualHosted, target, listObjects, getObject } = require('../lib/nas/s3');
const { classifyPath, listShare, walkLocal, ownFolders, refusedSourceFolder, DRIVE_PATH } = require('../lib/nas/sources');

const until = async (ready, what) => {
  for (let i = 0; i < 300; i += 1) {
    if (await ready()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
};

function allBytes(dir) {
  let out = '';
  for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) out += fs.readFileSync(path.join(e.parentPath ?? e.path, e.name), 'latin1');
  }
  return out;
}

describe('S3 signing and addressing', () => {
  // The published Signature V4 examples for S3 (GET Object with a range; ListObjects).
  const common = { accessKeyId: 'AKIAIOSFODNN7EXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY', region: 'us-east-1', date: '20130524T000000Z', payloadHash: EMPTY_HASH };
  const headers = { host: 'examplebucket.s3.amazonaws.com', 'x-amz-content-sha256': EMPTY_HASH, 'x-amz-date': '20130524T000000Z' };
  for (const [name, req, signature] of [
    ['GET Object', { method: 'GET', path: '/test.txt', headers: { ...headers, range: 'bytes=0-9' } }, 'f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41'],
    ['ListObjects', { method: 'GET', path: '/', query: [['prefix', 'J'], ['max-keys', '2']], headers }, '34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7'],
  ]) {
    test(`the published example: ${name}`, () => {
      assert.ok(authorization({ ...common, ...req }).endsWith(`Signature=${signature}`));
    });
  }

  test('automatic addressing: virtual-hosted under amazonaws.com only; keys encoded per segment', () => {
    const cases = [
      ['https://s3.us-east-1.amazonaws.com', 'auto', true],
      ['https://s3.amazonaws.com.evil.example', 'auto', false],
      ['https://abc.r2.cloudflarestorage.com', 'auto', false],
      ['http://127.0.0.1:9000', 'virtual', true],
      ['https://s3.amazonaws.com', 'path', false],
    ];
    for (const [endpoint, addressing, virtual] of cases) assert.equal(virtualHosted(endpoint, addressing), virtual, endpoint);
    assert.deepEqual(target({ endpoint: 'http://127.0.0.1:9000', addressing: 'auto', bucket: 'b1' }, 'a b/ü+?.txt'),
      { origin: 'http://127.0.0.1:9000', host: '127.0.0.1:9000', path: '/b1/a%20b/%C3%BC%2B%3F.txt' });
    assert.equal(target({ endpoint: 'https://s3.amazonaws.com', addressing: 'auto', bucket: 'b1' }, 'k').host, 'b1.s3.amazonaws.com');
  });
});

describe('NAS paths typed by the user', () => {
  test('local, network and refused forms', () => {
    const cases = [
      ['/mnt/share/', { kind: 'local', path: '/mnt/share' }],
      ['  /mnt/a/../b ', { kind: 'local', path: '/mnt/b' }],
      ['\\\\nas\\Docs', { kind: 'smb', path: 'smb://nas/Docs' }],
      ['\\\\nas\\Docs\\Q1 2026\\', { kind: 'smb', path: 'smb://nas/Docs/Q1%202026' }],
      ['//nas.local/Docs/sub', { kind: 'smb', path: 'smb://nas.local/Docs/sub' }],
      ['smb://127.0.0.1:4450/guest/a%20b', { kind: 'smb', path: 'smb://127.0.0.1:4450/guest/a%20b' }],
      ['D:\\Share', { error: DRIVE_PATH }],
      ['c:/Users', { error: DRIVE_PATH }],
      ['Docs/relative', { error: 'Give an absolute folder such as /mnt/share or a network path \\\\server\\share.' }],
      ['\\\\nas\\Docs\\..\\Other', { error: 'A network path names a share: \\\\server\\share.' }],
      ['smb://nas/', { error: 'A network path names a share: \\\\server\\share.' }],
      ['\\\\na s\\Docs', { error: 'The network path has no usable server name.' }],
      ['smb://nas:99999/Docs', { error: 'The network path has an invalid port.' }],
    ];
    for (const [typed, expected] of cases) assert.deepEqual(classifyPath(typed), expected, typed);
  });
});

describe("the program's own folders are no source", () => {
  // The same rule as the program's open rule: XDG values only when absolute, links resolved on both sides,
  // and the list the program hands over (its installation folder among them) when it does.
  test('relative XDG values, a linked data folder and the folders the program names are refused', () => {
    const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-own-')));
    try {
      const home = path.join(root, 'home');
      const realShare = path.join(root, 'elsewhere', 'share');
      for (const d of [path.join(home, '.local', 'share', 'com.vovureva.app', 'logs'), path.join(realShare, 'com.zembra.desktop'),
        path.join(realShare, 'com.vovureva.app'), path.join(root, 'install', 'bin'), path.join(home, 'Documents')]) fs.mkdirSync(d, { recursive: true });
      fs.symlinkSync(realShare, path.join(home, 'linked-share'));
      const refused = (folder, env) => refusedSourceFolder(fs.realpathSync(folder), ownFolders(env, null));
      const cases = [
        ['the logs folder, XDG_DATA_HOME relative (the program reads its default)', path.join(home, '.local', 'share', 'com.vovureva.app', 'logs'),
          { HOME: home, XDG_DATA_HOME: 'relative/share' }, true],
        ['the data folder through a linked data home', path.join(realShare, 'com.zembra.desktop'), { HOME: home, XDG_DATA_HOME: path.join(home, 'linked-share') }, true],
        ['a folder around it', path.join(root, 'elsewhere'), { HOME: home, XDG_DATA_HOME: path.join(home, 'linked-share') }, true],
        ['the installation folder the program names', path.join(root, 'install', 'bin'),
          { HOME: home, ZEMBRA_OWN_FOLDERS: JSON.stringify({ home, own: [path.join(realShare, 'com.zembra.desktop'), path.join(root, 'install')] }) }, true],
        ['the home folder the program names', home, { HOME: '/nowhere', ZEMBRA_OWN_FOLDERS: JSON.stringify({ home, own: [] }) }, true],
        ['a folder of documents', path.join(home, 'Documents'), { HOME: home, XDG_DATA_HOME: path.join(home, 'linked-share') }, false],
      ];
      for (const [name, folder, env, isRefused] of cases) assert.equal(refused(folder, env) !== null, isRefused, name);
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
});

describe('share listing program', () => {
  let dir;
  before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-smb-list-')); });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const program = (name, body) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
    return file;
  };

  test('lines become files; an error text and exit 1 become the refusal; a hung program is stopped', async () => {
    const good = program('good', 'printf \'%s\\n\' "{\\"relativePath\\":\\"a/b.txt\\",\\"sizeBytes\\":3,\\"modifiedAt\\":100}" "" "{\\"relativePath\\":\\"$1\\",\\"sizeBytes\\":1,\\"modifiedAt\\":1}"');
    assert.deepEqual(await listShare(good, 'smb://h/s; rm -rf x'), [
      { relativePath: 'a/b.txt', sizeBytes: 3, modifiedAt: 100 },
      { relativePath: 'smb://h/s; rm -rf x', sizeBytes: 1, modifiedAt: 1 },
    ]);
    const refused = program('refused', 'echo "This share needs a user name and password." >&2; exit 1');
    await assert.rejects(listShare(refused, 'smb://h/s'), { message: 'This share needs a user name and password.' });
    const garbage = program('garbage', 'echo not-json');
    await assert.rejects(listShare(garbage, 'smb://h/s'), /not a file line/);
    const pidFile = path.join(dir, 'pid');
    const hung = program('hung', `echo $$ > ${pidFile}; exec sleep 30`);
    await assert.rejects(listShare(hung, 'smb://h/s', { timeoutMs: 300 }), { message: 'Listing the share took too long.' });
    const pid = Number(fs.readFileSync(pidFile, 'utf8'));
    assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
    await assert.rejects(listShare('', 'smb://h/s'), /program is missing/);
  });

  test('a listing without end is cut at the file cap, a line without end at the line cap; the program is stopped', async () => {
    const pidFile = path.join(dir, 'endless-pid');
    const endless = program('endless', `echo $$ > ${pidFile}; while :; do echo '{"relativePath":"a.txt","sizeBytes":1,"modifiedAt":1}'; done`);
    await assert.rejects(listShare(endless, 'smb://h/s', { maxFiles: 1000 }), { message: 'The share holds more than 1000 files to list.' });
    const endlessLine = program('endless-line', 'while :; do printf xxxxxxxxxxxxxxxx; done');
    await assert.rejects(listShare(endlessLine, 'smb://h/s', { maxLine: 4096 }), { message: 'The share listing program wrote a line longer than 4096 bytes.' });
    // Lines each under the line cap: a path over the path cap, and more paths in all than the listing keeps.
    const longPath = program('long-path', `printf '{"relativePath":"%s","sizeBytes":1}\\n' "$(head -c 5000 /dev/zero | tr '\\0' a)"`);
    await assert.rejects(listShare(longPath, 'smb://h/s'), { message: 'The share listing has a path longer than 4096 bytes.' });
    const manyPaths = program('many-paths', `i=0; while :; do i=$((i+1)); echo "{\\"relativePath\\":\\"folder/file-$i.txt\\",\\"sizeBytes\\":1}"; done`);
    await assert.rejects(listShare(manyPaths, 'smb://h/s', { maxBytes: 10000 }), { message: 'The share holds more than 10000 bytes of file paths to list.' });
    await until(() => { try { process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 0); return false; } catch { return true; } }, 'the endless program to end');
  });
});

describe('local folder walk', () => {
  test('more entries than the cap, or folders deeper than the cap, end the walk with the reason', async () => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-walk-'));
    try {
      for (let i = 0; i < 12; i += 1) fs.writeFileSync(path.join(root, `f${i}.txt`), '');
      fs.mkdirSync(path.join(root, 'a', 'b', 'c', 'd'), { recursive: true });
      fs.writeFileSync(path.join(root, 'a', 'b', 'c', 'd', 'deep.txt'), '');
      assert.equal((await walkLocal(root)).length, 13);
      await assert.rejects(walkLocal(root, { maxEntries: 10 }), { message: `The folder ${root} holds more than 10 entries to list.` });
      await assert.rejects(walkLocal(root, { maxDepth: 3 }), { message: `The folder ${root} has folders more than 3 levels deep.` });
      await assert.rejects(walkLocal(root, { maxBytes: 500 }), { message: `The folder ${root} holds more than 500 bytes of file paths to list.` });
      assert.equal((await walkLocal(root, { maxDepth: 4 })).length, 13);
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  });
});

describe('S3 listing and download bounds', () => {
  let s3;
  const bucket = { endpoint: '', bucket: 'archive', region: 'us-east-1', prefix: '', accessKeyId: 'AKIDTEST', secretAccessKey: 'right-secret', addressing: 'path' };
  before(async () => {
    s3 = await startS3StandIn({ bucket: 'archive', accessKeyId: 'AKIDTEST', secretAccessKey: 'right-secret', objects: { 'a.txt': 'a' } });
    bucket.endpoint = s3.endpoint;
  });
  after(async () => s3.close());

  const page = (key, next) => `<?xml version="1.0"?><ListBucketResult><Contents><Key>${key}</Key><Size>1</Size></Contents>` +
    `<IsTruncated>${Boolean(next)}</IsTruncated>${next ? `<NextContinuationToken>${next}</NextContinuationToken>` : ''}</ListBucketResult>`;

  test('a repeated continuation token, pages without end, too many objects and an oversized page each end the listing', async () => {
    const cases = [
      ['repeated token', (url) => page('k', url.searchParams.get('continuation-token') === 'T2' ? 'T1' : url.searchParams.get('continuation-token') ? 'T2' : 'T1'),
        {}, "The bucket's listing repeats its continuation token T1."],
      ['pages without end', (url) => page('k', `N${s3.received.length}`), { maxListPages: 5 }, "The bucket's listing runs past 5 pages."],
      ['too many objects', () => page('k', ''), { maxListObjects: 0 }, 'The bucket holds more than 0 objects to list.'],
      ['oversized page', () => page('k'.repeat(5000), ''), { maxPageBytes: 4096 }, "The bucket's listing page is larger than 4096 bytes."],
      ['a key over the cap', () => page('k'.repeat(101), ''), { maxKeyBytes: 100 }, "The bucket's listing has a key longer than 100 bytes."],
      ['pages each under the caps, more in all than the listing keeps', (url) => page(`k${s3.received.length}`.padEnd(200, 'x'), `N${s3.received.length}`),
        { maxListBytes: 1000 }, "The bucket's listing holds more than 1000 bytes of keys."],
      ['a token over the cap', () => page('k', 't'.repeat(5000)), {}, "The bucket's listing gave a continuation token longer than 4096 bytes."],
    ];
    for (const [name, listing, limits, message] of cases) {
      s3.listing = listing;
      s3.received.length = 0;
      await assert.rejects(listObjects(bucket, { limits }), { message }, name);
      assert.ok(s3.received.length <= 6, `${name}: ${s3.received.length} requests`);
    }
    s3.listing = null;
  });

  // The listing of the report, with the service's own caps: pages just under the page cap, each of 1,000
  // keys and a new continuation token. The first page ends the listing naming the cap, and the service
  // keeps nothing of it.
  test('pages of huge keys end the listing at the first page with the reason', async () => {
    const key = (i) => `${i}-`.padEnd(7960, 'k');
    const body = (n) => `<?xml version="1.0"?><ListBucketResult>${Array.from({ length: 1000 }, (_, i) => `<Contents><Key>${key(n * 1000 + i)}</Key><Size>1</Size></Contents>`).join('')}` +
      `<IsTruncated>true</IsTruncated><NextContinuationToken>T${n}</NextContinuationToken></ListBucketResult>`;
    const first = body(0);
    assert.ok(first.length > 8000000 && first.length < 8 * 1024 * 1024, `${first.length} bytes`);
    s3.listing = () => body(s3.received.length);
    s3.received.length = 0;
    await assert.rejects(listObjects(bucket), { message: "The bucket's listing has a key longer than 1024 bytes." });
    assert.equal(s3.received.length, 1);
    s3.listing = null;
  });

  // Within every per-page cap, with the service's own caps: pages of 1,000 keys of 1,000 bytes, each with a
  // new continuation token. The listing ends once it holds 32 MiB of keys, naming the cap.
  test('a listing within the page caps ends at its total cap', async () => {
    const body = (n) => `<?xml version="1.0"?><ListBucketResult>${Array.from({ length: 1000 }, (_, i) => `<Contents><Key>${`${n}-${i}-`.padEnd(1000, 'k')}</Key><Size>1</Size></Contents>`).join('')}` +
      `<IsTruncated>true</IsTruncated><NextContinuationToken>T${n}</NextContinuationToken></ListBucketResult>`;
    s3.listing = () => body(s3.received.length);
    s3.received.length = 0;
    await assert.rejects(listObjects(bucket), { message: `The bucket's listing holds more than ${32 * 1024 * 1024} bytes of keys.` });
    assert.ok(s3.received.length >= 30 && s3.received.length <= 33, `${s3.received.length} pages`);
    s3.listing = null;
  });

  test('a listing page that trickles, or streams on past its deadline, is given up with the reason', async () => {
    const cases = [
      ['a trickle', { pieces: Array.from({ length: 100 }, () => ' '), everyMs: 100 }, { minBytesPerSec: 200, rateWindowMs: 300 },
        "The bucket sent its listing slower than 200 bytes a second."],
      ['past the deadline', { pieces: Array.from({ length: 200 }, () => ' '.repeat(2000)), everyMs: 20 }, { pageMs: 1000, minBytesPerSec: 200, rateWindowMs: 300 },
        "The bucket's listing page did not come whole within 1 s."],
    ];
    for (const [name, pieces, limits, message] of cases) {
      s3.listing = () => pieces;
      const started = Date.now();
      await assert.rejects(listObjects(bucket, { limits: { idleMs: 5000, ...limits } }), { message }, name);
      assert.ok(Date.now() - started < 3500, `${name}: ${Date.now() - started} ms`);
    }
    s3.listing = null;
  });

  test('a download may take longer than the time for the head, as long as its bytes keep coming; a stalled one is cut', async () => {
    // Scaled down: the head must come within 300 ms and the body may pause 400 ms, while the whole trickle
    // takes about 1.5 s (in production 30 s each, so a 40 s trickle arrives whole).
    const pieces = Array.from({ length: 10 }, (_, i) => `piece ${i};`);
    s3.trickle['slow.bin'] = { pieces, everyMs: 150 };
    const limits = { headMs: 300, idleMs: 400 };
    const answer = await getObject(bucket, 'slow.bin', { limits });
    assert.equal(Buffer.from(await new Response(answer.body).arrayBuffer()).toString(), pieces.join(''));
    s3.trickle['stalled.bin'] = { pieces: ['first;', 'never'], everyMs: 5000 };
    const stalled = await getObject(bucket, 'stalled.bin', { limits });
    await assert.rejects(new Response(stalled.body).arrayBuffer(), { name: 'TimeoutError' });
  });
});

describe('NAS routes', () => {
  let b;
  let s3;
  let root;
  let tools;
  const HOSTILE = '<img src=x onerror=alert(1)>x.txt';
  const objects = { 'docs/report.PDF': 'pdf bytes', 'docs/notes.txt': 'notes', 'docs/deep/photo.jpg': 'jpg', 'other/skip.txt': 'x' };
  const bucket = { label: 'Archive', bucket: 'archive', region: '', prefix: 'docs/', accessKeyId: 'AKIDTEST', secretAccessKey: 'right-secret', addressing: 'auto' };

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-nas-'));
    fs.mkdirSync(path.join(root, 'folder', 'sub'), { recursive: true });
    fs.writeFileSync(path.join(root, 'folder', HOSTILE), 'hi');
    fs.writeFileSync(path.join(root, 'folder', 'sub', 'Budget.XLSX'), 'x'.repeat(1500));
    fs.writeFileSync(path.join(root, 'folder', 'README'), '');
    fs.mkdirSync(path.join(root, 'outside'));
    fs.writeFileSync(path.join(root, 'outside', 'secret.txt'), 's');
    fs.symlinkSync(path.join(root, 'outside'), path.join(root, 'folder', 'linked-dir'));
    fs.symlinkSync(path.join(root, 'folder', 'README'), path.join(root, 'folder', 'readme-link'));
    tools = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-nas-tools-'));
    const lister = path.join(tools, 'smb-list');
    fs.writeFileSync(lister, `#!/bin/sh
case "$1" in
  */locked) echo "This share needs a user name and password. Mount it on this computer (for example under /mnt) and add that folder instead." >&2; exit 1;;
  *) echo '{"relativePath":"Team/plan.docx","sizeBytes":10,"modifiedAt":5}';;
esac
`, { mode: 0o755 });
    fs.mkdirSync(path.join(root, 'home', '.local', 'share', 'com.zembra.desktop', 'backups'), { recursive: true });
    fs.mkdirSync(path.join(root, 'home', 'Documents'), { recursive: true });
    s3 = await startS3StandIn({ bucket: 'archive', accessKeyId: 'AKIDTEST', secretAccessKey: 'right-secret', objects });
    b = await start({ env: { ZEMBRA_SMB_LIST: lister, HOME: path.join(root, 'home') } });
  });
  after(async () => {
    await b.stop();
    await s3.close();
    fs.rmSync(root, { recursive: true, force: true });
    fs.rmSync(tools, { recursive: true, force: true });
  });

  const list = async () => (await b.json('/api/nas/paths')).body;
  const search = async (query) => (await b.json(`/api/nas/search?${new URLSearchParams(query)}`)).body;

  test('bad adds are refused with a reason and store nothing', async () => {
    const cases = [
      [{ label: '  ', path: '/tmp' }, 'A label is required.'],
      [{ label: 'x'.repeat(201), path: '/tmp' }, 'The label may be at most 200 characters.'],
      [{ label: 'D', path: 'D:\\Share' }, DRIVE_PATH],
      [{ label: 'Gone', path: path.join(root, 'missing') }, `The folder ${path.join(root, 'missing')} does not exist.`],
      [{ label: 'File', path: path.join(root, 'folder', 'README') }, `${path.join(root, 'folder', 'README')} is not a folder.`],
      [{ label: 'Locked', path: '\\\\127.0.0.1\\locked' },
        'This share needs a user name and password. Mount it on this computer (for example under /mnt) and add that folder instead.'],
    ];
    // The whole computer, the home folder itself and the program's own folders (inside or around them).
    const home = path.join(root, 'home');
    const data = path.join(home, '.local', 'share', 'com.zembra.desktop');
    cases.push(
      [{ label: 'All', path: '/' }, 'The whole computer (/) cannot be a source: add the folder that holds your files.'],
      [{ label: 'Home', path: `${home}/` }, 'Your home folder itself cannot be a source: add one of the folders in it.'],
      [{ label: 'Data', path: data }, `${data} holds ZEMBRA's own files and cannot be a source.`],
      [{ label: 'Backups', path: path.join(data, 'backups') }, `${path.join(data, 'backups')} holds ZEMBRA's own files and cannot be a source.`],
      [{ label: 'Local', path: path.join(home, '.local') }, `${path.join(home, '.local')} holds ZEMBRA's own files and cannot be a source.`],
      [{ label: 'Service', path: b.dataDir }, `${fs.realpathSync(b.dataDir)} holds ZEMBRA's own files and cannot be a source.`],
    );
    for (const [body, error] of cases) assert.deepEqual(await b.send('POST', '/api/nas/paths', body), { status: 400, body: { error } }, body.path);
    const wrong = await b.send('POST', '/api/nas/paths/cloud', { ...bucket, endpoint: s3.endpoint, secretAccessKey: 'wrong-secret' });
    assert.equal(wrong.status, 400);
    assert.match(wrong.body.error, /403 \(SignatureDoesNotMatch/);
    assert.deepEqual(await list(), []);
  });

  test('a local folder, a share and a bucket are added, scanned and searched', async () => {
    const local = await b.send('POST', '/api/nas/paths', { label: ' Disk ', path: ` ${path.join(root, 'folder')} ` });
    assert.equal(local.status, 201);
    assert.equal(local.body.label, 'Disk');
    const share = await b.send('POST', '/api/nas/paths', { label: 'Share', path: '\\\\127.0.0.1\\Public' });
    assert.deepEqual([share.status, share.body.path, share.body.totalFiles], [201, 'smb://127.0.0.1/Public', 1]);
    const cloud = await b.send('POST', '/api/nas/paths/cloud', { ...bucket, endpoint: ` ${s3.endpoint}/ ` });
    assert.equal(cloud.status, 201);
    assert.deepEqual([cloud.body.path, cloud.body.kind, cloud.body.totalFiles], ['s3://archive/docs/', 's3', 3]);
    assert.ok(s3.received.some((r) => r.query.get('continuation-token')), 'the listing was paged');
    assert.equal(local.body.scanning, true, 'the first scan runs after the add');
    await until(async () => (await list()).find((s) => s.id === local.body.id).totalFiles > 0, 'the local scan');
    await until(async () => (await list()).find((s) => s.id === local.body.id).scanning === false, 'the scan ended');
    const sources = await list();
    assert.ok(!JSON.stringify(sources).includes('right-secret'));
    assert.ok(!allBytes(b.dataDir).includes('right-secret'));
    const names = (hits) => hits.map((h) => h.filename).sort();
    // Every file of any extension; the link to a file counts, the link to a folder is not followed.
    assert.deepEqual(names(await search({ q: '', pathId: local.body.id })), [HOSTILE, 'Budget.XLSX', 'README', 'readme-link']);
    assert.deepEqual(names(await search({ q: 'BUDGET' })), ['Budget.XLSX']);
    assert.deepEqual(names(await search({ q: '', ext: 'XLSX' })), ['Budget.XLSX']);
    assert.deepEqual(names(await search({ q: 'o', ext: 'pdf' })), ['report.PDF']);
    const [doc] = await search({ q: 'plan' });
    assert.deepEqual([doc.absolutePath, doc.relativePath, doc.nasPathId], ['smb://127.0.0.1/Public/Team/plan.docx', 'Team/plan.docx', share.body.id]);
    const [hostile] = await search({ q: '<img' });
    assert.equal(hostile.absolutePath, path.join(root, 'folder', HOSTILE));
    assert.deepEqual([hostile.sizeBytes, hostile.extension], [2, 'txt']);
  });

  test('a switched-off source leaves the search and cannot be scanned; removal forgets it', async () => {
    const share = (await list()).find((s) => s.kind === 'smb');
    assert.equal((await b.send('PATCH', `/api/nas/paths/${share.id}`, { enabled: false })).body.enabled, false);
    assert.deepEqual(await search({ q: 'plan' }), []);
    assert.equal((await b.send('POST', `/api/nas/paths/${share.id}/scan`)).status, 409);
    assert.equal((await b.send('PATCH', `/api/nas/paths/${share.id}`, { enabled: 'no' })).status, 400);
    await b.send('PATCH', `/api/nas/paths/${share.id}`, { enabled: true });
    assert.equal((await search({ q: 'plan' })).length, 1);
    assert.deepEqual(await b.send('DELETE', `/api/nas/paths/${share.id}`), { status: 200, body: { success: true } });
    assert.deepEqual(await search({ q: 'plan' }), []);
    assert.equal((await b.send('DELETE', `/api/nas/paths/${share.id}`)).status, 404);
  });

  test('a bucket hit downloads with its bytes; a key that is not an indexed hit is refused', async () => {
    const cloud = (await list()).find((s) => s.kind === 's3');
    const res = await b.req(`/api/nas/paths/${cloud.id}/download?key=${encodeURIComponent('docs/report.PDF')}`);
    assert.equal(res.status, 200);
    assert.equal(await res.text(), 'pdf bytes');
    assert.match(res.headers.get('content-disposition'), /filename="report.PDF"/);
    for (const key of ['other/skip.txt', 'docs/../other/skip.txt', '']) {
      assert.equal((await b.req(`/api/nas/paths/${cloud.id}/download?key=${encodeURIComponent(key)}`)).status, 404, key);
    }
    const local = (await list()).find((s) => s.kind === 'local');
    assert.equal((await b.req(`/api/nas/paths/${local.id}/download?key=README`)).status, 400);
  });

  test('a failed re-scan keeps the old index; a good one replaces it', async () => {
    const local = (await list()).find((s) => s.kind === 'local');
    const before = (await search({ q: '', pathId: local.id })).length;
    fs.renameSync(path.join(root, 'folder'), path.join(root, 'moved'));
    try {
      assert.equal((await b.send('POST', `/api/nas/paths/${local.id}/scan`)).status, 202);
      await new Promise((r) => setTimeout(r, 200));
      assert.equal((await search({ q: '', pathId: local.id })).length, before);
    } finally {
      fs.renameSync(path.join(root, 'moved'), path.join(root, 'folder'));
    }
    fs.writeFileSync(path.join(root, 'folder', 'new.md'), 'n');
    await b.send('POST', `/api/nas/paths/${local.id}/scan`);
    await until(async () => (await search({ q: 'new.md' })).length === 1, 'the re-scan');
  });

  test('search answers at most 500 hits', async () => {
    const many = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-nas-many-'));
    try {
      for (let i = 0; i < 620; i += 1) fs.writeFileSync(path.join(many, `f${i}.txt`), '');
      const added = await b.send('POST', '/api/nas/paths', { label: 'Many', path: many });
      await until(async () => (await list()).find((s) => s.id === added.body.id).totalFiles === 620, 'the scan');
      assert.equal((await search({ q: 'f' })).length, 500);
      await b.send('DELETE', `/api/nas/paths/${added.body.id}`);
    } finally {
      fs.rmSync(many, { recursive: true, force: true });
    }
  });
});

describe('network shares: the real listing program against a real smbd', () => {
  let b;
  let smbd;
  // The listing program's sanitizer report (in the sanitizer build) goes to a log of this group's own, not
  // into the standard error the backend turns into the reason shown.
  const san = sanitizerLog();
  const NEEDS_LOGIN = 'This share needs a user name and password. Mount it on this computer (for example under /mnt) and add that folder instead.';
  const PLAN = 'Plan \u00dc 2026.docx';

  before(async () => {
    smbd = await startSmbd();
    fs.mkdirSync(path.join(smbd.guestDir, 'Team Folder', 'sub #2'), { recursive: true });
    fs.writeFileSync(path.join(smbd.guestDir, 'Team Folder', PLAN), 'plan');
    fs.writeFileSync(path.join(smbd.guestDir, 'Team Folder', 'sub #2', 'notes 50%.TXT'), 'notes!');
    fs.writeFileSync(path.join(smbd.shareDir, 'private.txt'), 'p');
    // The port of a typed \\server\share comes from ZEMBRA_SMB_PORT, as the program passes it on.
    b = await start({ env: { ...san.env, ZEMBRA_SMB_LIST: path.join(defaultBuildDir(), 'bin', 'zembra-smb-list'), ZEMBRA_SMB_PORT: String(smbd.port) } });
  });
  after(async () => {
    await b?.stop();
    await smbd?.stop();
    const reports = san.reports();
    san.remove();
    assert.equal(reports, '', 'the listing program ran clean under the sanitizers');
  });

  const list = async () => (await b.json('/api/nas/paths')).body;
  const search = async (query) => (await b.json(`/api/nas/search?${new URLSearchParams(query)}`)).body;

  test('a share that refuses guests and one that does not exist are refused with the reason; nothing is kept', async () => {
    const cases = [
      [`\\\\127.0.0.1\\${smbd.share}`, NEEDS_LOGIN],
      [smbd.url(smbd.share), NEEDS_LOGIN],
      ['\\\\127.0.0.1\\nosuch', `The share or folder smb://127.0.0.1:${smbd.port}/nosuch was not found.`],
      [smbd.url(smbd.guestShare, 'no folder'), `The share or folder ${smbd.url(smbd.guestShare, 'no folder')} was not found.`],
    ];
    for (const [typed, error] of cases) {
      assert.deepEqual(await b.send('POST', '/api/nas/paths', { label: 'Share', path: typed }), { status: 400, body: { error } }, typed);
    }
    assert.deepEqual(await list(), []);
  });

  test('a guest share is added by its network path, searched by name and extension, and re-scanned', async () => {
    const added = await b.send('POST', '/api/nas/paths', { label: 'Team', path: ` \\\\127.0.0.1\\${smbd.guestShare}\\ ` });
    assert.equal(added.status, 201, JSON.stringify(added.body));
    assert.deepEqual([added.body.path, added.body.kind, added.body.totalFiles], [`smb://127.0.0.1/${smbd.guestShare}`, 'smb', 2]);

    const [plan] = await search({ q: 'plan \u00fc' });
    assert.deepEqual(
      [plan.filename, plan.relativePath, plan.absolutePath, plan.extension, plan.sizeBytes, plan.nasPathId],
      [PLAN, `Team Folder/${PLAN}`, `smb://127.0.0.1/${smbd.guestShare}/Team%20Folder/Plan%20%C3%9C%202026.docx`, 'docx', 4, added.body.id]);
    const [notes] = await search({ q: '', ext: 'txt' });
    assert.deepEqual([notes.relativePath, notes.sizeBytes], ['Team Folder/sub #2/notes 50%.TXT', 6]);

    // A folder of a share, with the port in its address: paths are below that folder.
    const sub = await b.send('POST', '/api/nas/paths', { label: 'Sub', path: smbd.url(smbd.guestShare, 'Team Folder', 'sub #2') });
    assert.equal(sub.status, 201, JSON.stringify(sub.body));
    const [below] = await search({ q: 'notes', pathId: sub.body.id });
    assert.deepEqual([below.relativePath, below.absolutePath],
      ['notes 50%.TXT', `smb://127.0.0.1:${smbd.port}/${smbd.guestShare}/Team%20Folder/sub%20%232/notes%2050%25.TXT`]);

    fs.writeFileSync(path.join(smbd.guestDir, 'Team Folder', 'added later.pdf'), 'pdf');
    assert.equal((await b.send('POST', `/api/nas/paths/${added.body.id}/scan`)).status, 202);
    await until(async () => (await search({ q: 'added later' })).length === 1, 'the re-scan of the share');
    assert.equal((await list()).find((s) => s.id === added.body.id).totalFiles, 3);
  });
});
