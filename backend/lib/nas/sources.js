'use strict';
// File sources of the NAS page: where a source's files come from and how a path the user typed is read.
// A local folder is walked here; a network share (kept as an smb:// address) is listed by the program's
// share listing tool (one JSON line per file), run without a shell and bounded in time.
const fsp = require('node:fs/promises');
const path = require('node:path');
const { spawn } = require('node:child_process');

const DRIVE_PATH = "Windows drive paths like D:\\Share don't exist on this computer. Give a folder such as /mnt/share or a network path \\\\server\\share.";
const LIST_TIMEOUT_MS = 10 * 60 * 1000;
const MAX_LIST_OUTPUT = 512 * 1024 * 1024;

const HOST = /^(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,62})?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,62})?)*|\[[0-9A-Fa-f:.]+\])$/;

// A share's path segment as typed: no empty segment, no "." or "..", no control characters.
const goodSegment = (s) => s !== '' && s !== '.' && s !== '..' && !/[\x00-\x1f]/.test(s);

/**
 * What a typed path is: { kind: 'local', path } for an absolute folder path, { kind: 'smb', path: smb URL }
 * for a network path (\\host\share\sub, //host/share/sub or smb://host[:port]/share/sub), or
 * { error } saying why it cannot be used. The folder itself is checked by `checkLocalFolder`.
 */
function classifyPath(typed) {
  const p = typed.trim();
  if (/^[A-Za-z]:(?:[\\/]|$)/.test(p)) return { error: DRIVE_PATH };
  let host;
  let port = '';
  let segments;
  let m;
  if ((m = /^smb:\/\/([^/]+)\/(.*)$/i.exec(p))) {
    const hp = /^(\[[^\]]+\]|[^:]+)(?::(\d{1,5}))?$/.exec(m[1]);
    if (!hp) return { error: 'The network path has no usable server name.' };
    host = hp[1];
    port = hp[2] || '';
    if (port && (Number(port) < 1 || Number(port) > 65535)) return { error: 'The network path has an invalid port.' };
    try {
      segments = m[2].split('/').filter((s, i, all) => !(s === '' && i === all.length - 1)).map(decodeURIComponent);
    } catch {
      return { error: 'The network path is not a valid smb:// address.' };
    }
  } else if ((m = /^(?:\\\\|\/\/)([^\\/]+)[\\/](.*)$/.exec(p))) {
    host = m[1];
    segments = m[2].split(/[\\/]/).filter((s, i, all) => !(s === '' && i === all.length - 1));
  } else if (path.isAbsolute(p)) {
    return { kind: 'local', path: path.resolve(p) };
  } else {
    return { error: 'Give an absolute folder such as /mnt/share or a network path \\\\server\\share.' };
  }
  if (!HOST.test(host)) return { error: 'The network path has no usable server name.' };
  if (segments.length === 0 || !segments.every(goodSegment)) return { error: 'A network path names a share: \\\\server\\share.' };
  const url = `smb://${host}${port ? `:${port}` : ''}/${segments.map(encodeURIComponent).join('/')}`;
  return { kind: 'smb', path: url };
}

/** Throws a message when `folder` is not a folder this service can list. */
async function checkLocalFolder(folder) {
  let st;
  try {
    st = await fsp.stat(folder);
  } catch {
    throw new Error(`The folder ${folder} does not exist.`);
  }
  if (!st.isDirectory()) throw new Error(`${folder} is not a folder.`);
  try {
    const dir = await fsp.opendir(folder);
    await dir.close();
  } catch {
    throw new Error(`The folder ${folder} cannot be read.`);
  }
}

/**
 * Every file under a local folder: [{ relativePath ("/"-separated), sizeBytes, modifiedAt (seconds) }].
 * Links to files count as files; links to folders are not followed; unreadable sub-folders are skipped.
 */
async function walkLocal(root) {
  await checkLocalFolder(root);
  const files = [];
  const pending = [''];
  while (pending.length) {
    const rel = pending.pop();
    let dir;
    try {
      dir = await fsp.opendir(path.join(root, rel));
    } catch (err) {
      if (rel === '') throw err;
      continue;
    }
    for await (const entry of dir) {
      const childRel = rel ? `${rel}/${entry.name}` : entry.name;
      const full = path.join(root, childRel);
      if (entry.isDirectory()) {
        pending.push(childRel);
        continue;
      }
      if (!entry.isFile() && !entry.isSymbolicLink()) continue;
      let st;
      try {
        st = await fsp.stat(full);
      } catch {
        continue;
      }
      if (!st.isFile()) continue;
      files.push({ relativePath: childRel, sizeBytes: st.size, modifiedAt: Math.floor(st.mtimeMs / 1000) });
    }
  }
  return files;
}

/**
 * Runs the share listing tool for an smb:// address; resolves with its files or rejects with its error
 * text. Only the child started here is stopped when the time runs out.
 */
function listShare(program, url, { timeoutMs = LIST_TIMEOUT_MS, env = process.env } = {}) {
  return new Promise((resolve, reject) => {
    if (!program) {
      reject(new Error('Network shares cannot be read: the share listing program is missing.'));
      return;
    }
    let child;
    try {
      child = spawn(program, [url], { shell: false, stdio: ['ignore', 'pipe', 'pipe'], env });
    } catch (err) {
      reject(new Error(`The share listing program could not start: ${err.message}`));
      return;
    }
    const out = [];
    const err = [];
    let size = 0;
    let timedOut = false;
    let tooBig = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.stdout.on('data', (c) => {
      size += c.length;
      if (size > MAX_LIST_OUTPUT) {
        tooBig = true;
        child.kill('SIGKILL');
        return;
      }
      out.push(c);
    });
    child.stderr.on('data', (c) => {
      if (err.length < 64) err.push(c);
    });
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`The share listing program could not start: ${e.message}`));
    });
    child.on('close', (code) => {
      clearTimeout(timer);
      if (timedOut) return reject(new Error('Listing the share took too long.'));
      if (tooBig) return reject(new Error('The share holds too many files to list.'));
      const text = Buffer.concat(out).toString('utf8');
      if (code !== 0) {
        const why = (Buffer.concat(err).toString('utf8').trim() || text.trim()).split('\n').pop();
        return reject(new Error(why || `The share listing program failed (exit ${code}).`));
      }
      const files = [];
      for (const line of text.split('\n')) {
        if (!line.trim()) continue;
        let f;
        try {
          f = JSON.parse(line);
        } catch {
          return reject(new Error('The share listing program wrote something that is not a file line.'));
        }
        if (typeof f.relativePath !== 'string' || !f.relativePath) continue;
        files.push({ relativePath: f.relativePath, sizeBytes: Number(f.sizeBytes) || 0, modifiedAt: Number.isFinite(f.modifiedAt) ? f.modifiedAt : null });
      }
      resolve(files);
    });
  });
}

module.exports = { classifyPath, checkLocalFolder, walkLocal, listShare, DRIVE_PATH };
