'use strict';
// File sources of the NAS page: where a source's files come from and how a path the user typed is read.
// A local folder is walked here; a network share (kept as an smb:// address) is listed by the program's
// share listing tool (one JSON line per file), run without a shell and bounded in time.
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const DRIVE_PATH = "Windows drive paths like D:\\Share don't exist on this computer. Give a folder such as /mnt/share or a network path \\\\server\\share.";
const LIST_TIMEOUT_MS = 10 * 60 * 1000;
// A listing is bounded: this many files (or entries of a local walk) at most, folders this deep, a file
// line of the share listing program this long, a file's path this long, and the bytes the listing keeps in
// all (every path with an allowance per file for what holds it).
const MAX_LISTED = 2000000;
const MAX_DEPTH = 64;
const MAX_LINE = 64 * 1024;
const MAX_PATH = 4096;
const MAX_LIST_BYTES = 32 * 1024 * 1024;
const FILE_BYTES = 64;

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

const within = (child, parent) => child === parent || child.startsWith(parent.endsWith(path.sep) ? parent : parent + path.sep);

/** `p` with its links resolved as far as it exists (the rest appended as written). */
function resolvedAsFarAsItExists(p) {
  const abs = path.resolve(p);
  const rest = [];
  for (let at = abs; ; at = path.dirname(at)) {
    try {
      return path.join(fs.realpathSync(at), ...rest.reverse());
    } catch {
      if (at === path.dirname(at)) return abs;
      rest.push(path.basename(at));
    }
  }
}

// An XDG or HOME value as the program reads it: only an absolute one counts.
const absoluteOr = (value, fallback) => (typeof value === 'string' && path.isAbsolute(value) ? value : fallback);

/**
 * The folders a local source may not be: the root, the home folder itself, and anything that holds or lies
 * inside the program's own folders (its data, logs and credential folders, its installation folder, this
 * service's data): opening the files of a source must never reach the program's own files. The program
 * hands its own list in ZEMBRA_OWN_FOLDERS ({ home, own: [...] }, the list its open rule keeps out); without
 * it the folders come from HOME and the XDG folders of `env`, read by the program's rules. Links are resolved
 * on both sides, as the program does.
 */
function ownFolders(env, dataDir) {
  let given = null;
  try {
    given = JSON.parse(env.ZEMBRA_OWN_FOLDERS || 'null');
  } catch {
    given = null;
  }
  let home;
  let own;
  if (given && typeof given.home === 'string' && Array.isArray(given.own) && given.own.every((p) => typeof p === 'string' && path.isAbsolute(p))) {
    home = given.home || os.homedir();
    own = [...given.own];
  } else {
    home = absoluteOr(env.HOME, os.homedir());
    const dataHome = absoluteOr(env.XDG_DATA_HOME, path.join(home, '.local', 'share'));
    const configHome = absoluteOr(env.XDG_CONFIG_HOME, path.join(home, '.config'));
    own = [path.join(dataHome, 'com.zembra.desktop'), path.join(dataHome, 'com.vovureva.app'), path.join(configHome, 'zembra-ai')];
  }
  if (dataDir) own.push(dataDir);
  return { home: resolvedAsFarAsItExists(home), own: own.map(resolvedAsFarAsItExists) };
}

/** Why `folder` (absolute, links resolved) cannot be a source, or null when it can. */
function refusedSourceFolder(folder, { home, own }) {
  if (folder === path.parse(folder).root) return 'The whole computer (/) cannot be a source: add the folder that holds your files.';
  if (folder === home) return 'Your home folder itself cannot be a source: add one of the folders in it.';
  if (own.some((o) => within(folder, o) || within(o, folder))) return `${folder} holds ZEMBRA's own files and cannot be a source.`;
  return null;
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
 * More than `maxEntries` entries, folders deeper than `maxDepth`, or more than `maxBytes` of paths kept end
 * the walk with an error.
 */
async function walkLocal(root, { maxEntries = MAX_LISTED, maxDepth = MAX_DEPTH, maxBytes = MAX_LIST_BYTES } = {}) {
  await checkLocalFolder(root);
  const files = [];
  const pending = [{ rel: '', depth: 0 }];
  let entries = 0;
  let kept = 0;
  while (pending.length) {
    const { rel, depth } = pending.pop();
    let dir;
    try {
      dir = await fsp.opendir(path.join(root, rel));
    } catch (err) {
      if (rel === '') throw err;
      continue;
    }
    for await (const entry of dir) {
      entries += 1;
      if (entries > maxEntries) throw new Error(`The folder ${root} holds more than ${maxEntries} entries to list.`);
      const childRel = rel ? `${rel}/${entry.name}` : entry.name;
      const full = path.join(root, childRel);
      if (entry.isDirectory()) {
        if (depth + 1 > maxDepth) throw new Error(`The folder ${root} has folders more than ${maxDepth} levels deep.`);
        pending.push({ rel: childRel, depth: depth + 1 });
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
      kept += Buffer.byteLength(childRel, 'utf8') + FILE_BYTES;
      if (kept > maxBytes) throw new Error(`The folder ${root} holds more than ${maxBytes} bytes of file paths to list.`);
      files.push({ relativePath: childRel, sizeBytes: st.size, modifiedAt: Math.floor(st.mtimeMs / 1000) });
    }
  }
  return files;
}

/**
 * Runs the share listing tool for an smb:// address; resolves with its files or rejects with its error
 * text. Its lines are read as they come: more than `maxFiles` files, a line longer than `maxLine`, a path
 * longer than `maxPath` bytes or more than `maxBytes` of paths kept in all stop it with an error. Only the
 * child started here is stopped (when the time runs out or a cap is reached).
 */
function listShare(program, url, { timeoutMs = LIST_TIMEOUT_MS, env = process.env, maxFiles = MAX_LISTED, maxLine = MAX_LINE, maxPath = MAX_PATH, maxBytes = MAX_LIST_BYTES } = {}) {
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
    const files = [];
    const err = [];
    let kept = 0;
    let partial = Buffer.alloc(0);
    let failure = null; // the first reason to stop the child
    const stop = (why) => {
      if (failure) return;
      failure = why;
      child.kill('SIGKILL');
    };
    const timer = setTimeout(() => stop(new Error('Listing the share took too long.')), timeoutMs);
    const takeLine = (buf) => {
      const line = buf.toString('utf8');
      if (!line.trim()) return;
      let f;
      try {
        f = JSON.parse(line);
      } catch {
        stop(new Error('The share listing program wrote something that is not a file line.'));
        return;
      }
      if (typeof f?.relativePath !== 'string' || !f.relativePath) return;
      if (files.length >= maxFiles) {
        stop(new Error(`The share holds more than ${maxFiles} files to list.`));
        return;
      }
      const bytes = Buffer.byteLength(f.relativePath, 'utf8');
      if (bytes > maxPath) {
        stop(new Error(`The share listing has a path longer than ${maxPath} bytes.`));
        return;
      }
      kept += bytes + FILE_BYTES;
      if (kept > maxBytes) {
        stop(new Error(`The share holds more than ${maxBytes} bytes of file paths to list.`));
        return;
      }
      files.push({ relativePath: f.relativePath, sizeBytes: Number(f.sizeBytes) || 0, modifiedAt: Number.isFinite(f.modifiedAt) ? f.modifiedAt : null });
    };
    child.stdout.on('data', (c) => {
      if (failure) return;
      let data = partial.length ? Buffer.concat([partial, c]) : c;
      let nl;
      while (!failure && (nl = data.indexOf(10)) !== -1) {
        takeLine(data.subarray(0, nl));
        data = data.subarray(nl + 1);
      }
      partial = Buffer.from(data);
      if (partial.length > maxLine) stop(new Error(`The share listing program wrote a line longer than ${maxLine} bytes.`));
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
      if (failure) return reject(failure);
      if (code !== 0) {
        const text = Buffer.concat(err).toString('utf8').trim() || partial.toString('utf8').trim();
        const why = text.split('\n').pop();
        return reject(new Error(why || `The share listing program failed (exit ${code}).`));
      }
      if (partial.length) takeLine(partial);
      if (failure) return reject(failure);
      resolve(files);
    });
  });
}

module.exports = { classifyPath, checkLocalFolder, ownFolders, refusedSourceFolder, walkLocal, listShare, DRIVE_PATH };
