'use strict';
// NAS: file sources indexed by file name (local folders, network shares, S3-compatible buckets) and the
// search over them. Sources and their indexes are sealed in the store; a bucket's secret is never
// answered. Scans run in the background, one at a time per source, and replace the index only when they
// end well (a failed scan keeps the old index and logs why). Indexes stay in memory between searches.
const crypto = require('node:crypto');
const path = require('node:path');
const { Readable } = require('node:stream');
const { sendJson, readJson, attachmentDisposition } = require('../http');
const { fail, HttpError } = require('../answers');
const fsp = require('node:fs/promises');
const { classifyPath, checkLocalFolder, walkLocal, listShare, ownFolders, refusedSourceFolder } = require('../nas/sources');
const s3 = require('../nas/s3');

const SOURCES = 'nas-sources';
const indexRecord = (id) => `nas-index-${id}`;
const MAX_LABEL = 200;
const MAX_HITS = 500;
const BUCKET_NAME = /^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$/;

const extensionOf = (name) => {
  const dot = name.lastIndexOf('.');
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : null;
};
const baseName = (rel) => rel.slice(rel.lastIndexOf('/') + 1);

// What the page sees of a source.
function shown(s) {
  return {
    id: s.id,
    label: s.label,
    path: s.kind === 's3' ? `s3://${s.s3.bucket}/${s.s3.prefix || ''}` : s.path,
    kind: s.kind,
    enabled: s.enabled,
    totalFiles: s.totalFiles,
    lastScannedAt: s.lastScannedAt ?? null,
  };
}

function absolutePathOf(source, rel) {
  if (source.kind === 'local') return path.join(source.path, ...rel.split('/'));
  if (source.kind === 'smb') return `${source.path}/${rel.split('/').map(encodeURIComponent).join('/')}`;
  return `s3://${source.s3.bucket}/${rel}`;
}

function checkedLabel(body) {
  const label = typeof body?.label === 'string' ? body.label.trim() : '';
  if (!label) throw new HttpError(400, 'A label is required.');
  if (label.length > MAX_LABEL) throw new HttpError(400, `The label may be at most ${MAX_LABEL} characters.`);
  return label;
}

const BAD_ENDPOINT = 'The endpoint must be an address such as https://s3.us-east-1.amazonaws.com.';

function checkedBucket(body) {
  const text = (k) => (typeof body?.[k] === 'string' ? body[k].trim() : '');
  const b = {
    endpoint: text('endpoint'),
    region: text('region') || 'us-east-1',
    bucket: text('bucket'),
    prefix: text('prefix'),
    accessKeyId: text('accessKeyId'),
    secretAccessKey: text('secretAccessKey'),
    addressing: text('addressing') || 'auto',
  };
  let endpoint;
  try {
    endpoint = new URL(b.endpoint);
  } catch {
    throw new HttpError(400, BAD_ENDPOINT);
  }
  if (!['http:', 'https:'].includes(endpoint.protocol) || endpoint.search || endpoint.hash || endpoint.username || endpoint.password)
    throw new HttpError(400, BAD_ENDPOINT);
  b.endpoint = `${endpoint.protocol}//${endpoint.host}${endpoint.pathname.replace(/\/+$/, '')}`;
  if (!BUCKET_NAME.test(b.bucket)) throw new HttpError(400, 'The bucket name must be 3-63 lower-case letters, digits, dots or hyphens.');
  if (!/^[A-Za-z0-9-]{1,64}$/.test(b.region)) throw new HttpError(400, 'The region is not a region name.');
  if (!b.accessKeyId || /\s/.test(b.accessKeyId)) throw new HttpError(400, 'The access key id is required.');
  if (!b.secretAccessKey) throw new HttpError(400, 'The secret access key is required.');
  if (!['auto', 'path', 'virtual'].includes(b.addressing)) throw new HttpError(400, 'addressing must be auto, path or virtual.');
  return b;
}

function nasRoutes(ctx) {
  const log = (line) => console.error(line);
  const indexes = new Map(); // source id -> { files, names (lower-case), exts, keys (Set, on first download) }
  const scans = new Map(); // source id -> the running scan
  const smbProgram = () => ctx.env?.ZEMBRA_SMB_LIST || '';

  const sources = async () => {
    const list = await ctx.store.read(SOURCES, []);
    return Array.isArray(list) ? list : [];
  };
  async function sourceOf(id) {
    const s = (await sources()).find((x) => x.id === id);
    if (!s) throw new HttpError(404, 'No such source.');
    return s;
  }

  const remember = (id, files) => {
    const entry = {
      files,
      names: files.map((f) => baseName(f.relativePath).toLowerCase()),
      exts: files.map((f) => extensionOf(baseName(f.relativePath))),
      keys: null,
    };
    indexes.set(id, entry);
    return entry;
  };
  async function indexOf(id) {
    const known = indexes.get(id);
    if (known) return known;
    const files = await ctx.store.read(indexRecord(id), []);
    return remember(id, Array.isArray(files) ? files : []);
  }

  function listFiles(source) {
    if (source.kind === 'local') return walkLocal(source.path);
    if (source.kind === 'smb') return listShare(smbProgram(), source.path, { env: ctx.env });
    return s3.listObjects(source.s3, { clock: ctx.clock });
  }

  async function forget(id) {
    indexes.delete(id);
    await ctx.store.remove(indexRecord(id));
  }

  async function storeIndex(id, files) {
    await ctx.store.write(indexRecord(id), files);
    remember(id, files);
    const at = Math.floor(ctx.clock() / 1000);
    let found = false;
    await ctx.store.update(SOURCES, (list) => (Array.isArray(list) ? list : []).map((s) => {
      if (s.id !== id) return s;
      found = true;
      return { ...s, totalFiles: files.length, lastScannedAt: at };
    }), []);
    // A source removed while it was scanned leaves no index behind.
    if (!found) await forget(id);
  }

  /** Starts a background scan of the source unless one runs; resolves when that scan has ended. */
  function scan(source) {
    const running = scans.get(source.id);
    if (running) return running;
    const run = (async () => {
      try {
        await storeIndex(source.id, await listFiles(source));
      } catch (err) {
        log(`[nas] the scan of "${source.label}" failed, the previous index stays: ${err.message}`);
      } finally {
        scans.delete(source.id);
      }
    })();
    scans.set(source.id, run);
    return run;
  }

  async function addSource(source, files) {
    await ctx.store.update(SOURCES, (list) => [...(Array.isArray(list) ? list : []), source], []);
    if (files) await storeIndex(source.id, files);
    return (await sources()).find((s) => s.id === source.id) || source;
  }

  const newSource = (fields) => ({ id: crypto.randomUUID(), enabled: true, totalFiles: 0, lastScannedAt: null, ...fields });

  return {
    // `scanning`: a scan of the source runs now (the page follows it until its figures are in).
    'GET /api/nas/paths': async (req, res) => sendJson(res, 200, (await sources()).map((s) => ({ ...shown(s), scanning: scans.has(s.id) }))),

    'POST /api/nas/paths': async (req, res) => {
      const body = await readJson(req);
      const label = checkedLabel(body);
      if (typeof body.path !== 'string' || !body.path.trim()) throw new HttpError(400, 'A path is required.');
      const where = classifyPath(body.path);
      if (where.error) throw new HttpError(400, where.error);
      if (where.kind === 'local') {
        try {
          await checkLocalFolder(where.path);
        } catch (err) {
          throw new HttpError(400, err.message);
        }
        // The folder as it really is (links resolved) must be none of the folders a source may not be.
        const refused = refusedSourceFolder(await fsp.realpath(where.path), ownFolders(ctx.env || process.env, ctx.dataDir));
        if (refused) throw new HttpError(400, refused);
        const source = await addSource(newSource({ kind: 'local', label, path: where.path }));
        void scan(source);
        return sendJson(res, 201, { ...shown(source), scanning: scans.has(source.id) });
      }
      // A share is listed once before it is kept: one that cannot be read is refused here.
      let files;
      try {
        files = await listShare(smbProgram(), where.path, { env: ctx.env });
      } catch (err) {
        throw new HttpError(400, err.message);
      }
      const source = await addSource(newSource({ kind: 'smb', label, path: where.path }), files);
      sendJson(res, 201, shown(source));
    },

    'POST /api/nas/paths/cloud': async (req, res) => {
      const body = await readJson(req);
      const label = checkedLabel(body);
      const bucket = checkedBucket(body);
      let files;
      try {
        files = await s3.listObjects(bucket, { clock: ctx.clock });
      } catch (err) {
        if (err instanceof s3.S3Error) throw new HttpError(400, err.message);
        const why = err.name === 'TimeoutError' ? 'no answer in time' : err.cause?.code || err.message;
        throw new HttpError(400, `The bucket could not be reached: ${why}.`);
      }
      const source = await addSource(newSource({ kind: 's3', label, path: '', s3: bucket }), files);
      sendJson(res, 201, shown(source));
    },

    'PATCH /api/nas/paths/:id': async (req, res, url) => {
      const body = await readJson(req);
      if (typeof body?.enabled !== 'boolean') throw new HttpError(400, 'enabled must be true or false.');
      await sourceOf(url.params.id);
      const list = await ctx.store.update(SOURCES, (all) =>
        (Array.isArray(all) ? all : []).map((s) => (s.id === url.params.id ? { ...s, enabled: body.enabled } : s)), []);
      const changed = list.find((s) => s.id === url.params.id);
      if (!changed) throw new HttpError(404, 'No such source.');
      sendJson(res, 200, shown(changed));
    },

    'POST /api/nas/paths/:id/scan': async (req, res, url) => {
      const source = await sourceOf(url.params.id);
      if (!source.enabled) throw new HttpError(409, 'This source is switched off; switch it on to scan it.');
      void scan(source);
      sendJson(res, 202, { success: true, scanning: true });
    },

    'DELETE /api/nas/paths/:id': async (req, res, url) => {
      await sourceOf(url.params.id);
      await ctx.store.update(SOURCES, (all) => (Array.isArray(all) ? all : []).filter((s) => s.id !== url.params.id), []);
      await forget(url.params.id);
      sendJson(res, 200, { success: true });
    },

    'GET /api/nas/search': async (req, res, url) => {
      const q = (url.searchParams.get('q') || '').toLowerCase();
      const ext = (url.searchParams.get('ext') || '').trim().replace(/^\./, '').toLowerCase();
      const pathId = url.searchParams.get('pathId') || '';
      const hits = [];
      for (const source of await sources()) {
        if (hits.length >= MAX_HITS) break;
        if (!source.enabled || (pathId && source.id !== pathId)) continue;
        const index = await indexOf(source.id);
        for (let i = 0; i < index.names.length && hits.length < MAX_HITS; i += 1) {
          if (q && !index.names[i].includes(q)) continue;
          if (ext && index.exts[i] !== ext) continue;
          const f = index.files[i];
          hits.push({
            id: crypto.createHash('sha256').update(`${source.id}\n${f.relativePath}`).digest('hex').slice(0, 32),
            nasPathId: source.id,
            filename: baseName(f.relativePath),
            relativePath: f.relativePath,
            absolutePath: absolutePathOf(source, f.relativePath),
            extension: index.exts[i],
            sizeBytes: f.sizeBytes,
            modifiedAt: f.modifiedAt,
          });
        }
      }
      sendJson(res, 200, hits);
    },

    'GET /api/nas/paths/:id/download': async (req, res, url) => {
      const source = await sourceOf(url.params.id);
      const key = url.searchParams.get('key') || '';
      if (source.kind !== 's3') throw new HttpError(400, 'Only files of a cloud source are downloaded here.');
      const index = await indexOf(source.id);
      if (!index.keys) index.keys = new Set(index.files.map((f) => f.relativePath));
      if (!index.keys.has(key)) throw new HttpError(404, 'No such file in this source.');
      let answer;
      try {
        answer = await s3.getObject(source.s3, key, { clock: ctx.clock });
      } catch (err) {
        if (err instanceof s3.S3Error) return fail(res, err.httpStatus === 404 ? 404 : 502, err.message);
        return fail(res, 502, 'The bucket could not be reached.');
      }
      const headers = {
        'Content-Type': 'application/octet-stream',
        'Content-Disposition': attachmentDisposition(baseName(key)),
        'X-Content-Type-Options': 'nosniff',
      };
      const length = answer.headers.get('content-length');
      if (length && /^\d+$/.test(length)) headers['Content-Length'] = length;
      res.writeHead(200, headers);
      Readable.fromWeb(answer.body).on('error', () => res.destroy()).pipe(res);
    },
  };
}

module.exports = { nasRoutes };
