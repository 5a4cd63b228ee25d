'use strict';
// Google Drive, once signed in for the purpose "drive": the folder the desktop program's Drive connector
// syncs ("root" is all of My Drive), the folders inside a folder for choosing it, and a current access token
// for the connector's own reads.
const { sendJson } = require('../http');
const { HttpError, readJsonObject } = require('../answers');
const { cappedText } = require('../outside');

const RECORD = 'google-drive-sync-folder';
const ROOT = { id: 'root', name: 'My Drive' };
const FOLDER_TYPE = 'application/vnd.google-apps.folder';
// Drive ids are letters, digits, "-" and "_": anything else never reaches Drive's query language.
const DRIVE_ID = /^[A-Za-z0-9_-]{1,200}$/;

async function driveJson(res, what) {
  let body = null;
  try {
    body = JSON.parse(await cappedText(res, 4 * 1024 * 1024));
  } catch {
    body = null;
  }
  if (res.status === 404) throw new HttpError(404, `Google Drive has no ${what}.`);
  if (!res.ok || !body) throw new HttpError(502, `Google Drive refused to list ${what}${body?.error?.message ? `: ${body.error.message}` : '.'}`);
  return body;
}

function driveRoutes(ctx) {
  const api = (path) => ctx.google.request('drive', path);
  const needDrive = async () => {
    if (!(await ctx.google.connected('drive'))) throw ctx.google.notConnectedError('drive');
  };
  const folderId = (v, field) => {
    if (typeof v !== 'string' || !DRIVE_ID.test(v)) throw new HttpError(400, `${field} must be a Drive folder id.`);
    return v;
  };

  return {
    'GET /api/google/drive/sync-folder': async (req, res) => {
      // Until Drive is linked the desktop connector reads "no folder chosen".
      if (!(await ctx.google.connected('drive'))) return sendJson(res, 200, { folder: null });
      sendJson(res, 200, { folder: (await ctx.store.read(RECORD, null)) || ROOT });
    },
    'PUT /api/google/drive/sync-folder': async (req, res) => {
      await needDrive();
      const id = folderId((await readJsonObject(req)).folderId, 'folderId');
      let folder = ROOT;
      if (id !== 'root') {
        const f = await driveJson(await api(`/drive/v3/files/${id}?fields=id,name,mimeType,trashed`), 'such folder');
        if (f.mimeType !== FOLDER_TYPE || f.trashed) throw new HttpError(400, 'folderId must name a folder of your Drive.');
        folder = { id: f.id, name: String(f.name || '') };
      }
      await ctx.store.write(RECORD, folder);
      sendJson(res, 200, { folder });
    },
    'GET /api/google/drive/folders': async (req, res, url) => {
      await needDrive();
      const parent = folderId(url.searchParams.get('parentId') || 'root', 'parentId');
      const q = `'${parent}' in parents and mimeType='${FOLDER_TYPE}' and trashed=false`;
      const folders = [];
      const seen = new Set();
      let page = '';
      let pages = 0;
      do {
        const qs = new URLSearchParams({ q, fields: 'nextPageToken,files(id,name)', pageSize: '200', orderBy: 'name' });
        if (page) qs.set('pageToken', page);
        const body = await driveJson(await api(`/drive/v3/files?${qs}`), 'the folders');
        for (const f of Array.isArray(body.files) ? body.files : []) if (typeof f.id === 'string') folders.push({ id: f.id, name: String(f.name || '') });
        page = typeof body.nextPageToken === 'string' ? body.nextPageToken : '';
        // A token given before (or pages without folders) would list for ever: the list so far is the answer.
        if (seen.has(page)) break;
        seen.add(page);
        pages += 1;
      } while (page && folders.length < 2000 && pages < 20);
      sendJson(res, 200, { folders });
    },
    'GET /api/google/drive/token': async (req, res) => {
      if (!(await ctx.google.connected('drive'))) return sendJson(res, 409, { error: 'Google Drive is not connected on this computer.' });
      let t;
      try {
        t = await ctx.google.accessToken('drive');
      } catch (err) {
        // Google no longer takes the stored sign-in: for the connector that is Drive not linked.
        if (!(err instanceof HttpError)) throw err;
        return sendJson(res, 409, { error: 'Google Drive is not connected on this computer.' });
      }
      sendJson(res, 200, { access_token: t.accessToken, expires_at: t.expiresAt });
    },
  };
}

module.exports = { driveRoutes, DRIVE_SYNC_FOLDER: RECORD };
