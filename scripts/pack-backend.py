#!/usr/bin/python3
"""Packs the backend service into backend.zip with fixed timestamps and order, so the same sources
always give the same bytes (the program names the unpacked folder after the archive's hash).
The production packages its lockfile lists (not those marked "dev") go in from node_modules, so the
unpacked service finds them beside its entry script; the lockfile names them, not whatever else lies there."""
import json
import os
import sys
import zipfile

src, out = sys.argv[1], sys.argv[2]
SKIP_DIRS = {"test", "node_modules"}
SKIP_FILES = {"zembra-backend", "package-lock.json"}

entries = []
for root, dirs, files in os.walk(src):
    dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("."))
    for f in sorted(files):
        if f in SKIP_FILES or f.startswith("."):
            continue
        full = os.path.join(root, f)
        entries.append((os.path.relpath(full, src), full))

lock_path = os.path.join(src, "package-lock.json")
if os.path.exists(lock_path):
    with open(lock_path, encoding="utf-8") as fh:
        lock = json.load(fh)
    for key, meta in sorted(lock.get("packages", {}).items()):
        if not key.startswith("node_modules/") or meta.get("dev") or meta.get("link"):
            continue
        pkg = os.path.join(src, key)
        if not os.path.isdir(pkg):
            sys.exit(f"pack-backend: {key} is in the lockfile but not installed (run npm ci in backend)")
        for root, dirs, files in os.walk(pkg):
            # A nested node_modules holds packages of their own, listed in the lockfile separately.
            dirs[:] = sorted(d for d in dirs if d != "node_modules" and not d.startswith("."))
            for f in sorted(files):
                if f.startswith("."):
                    continue
                full = os.path.join(root, f)
                entries.append((os.path.relpath(full, src), full))

tmp = out + ".tmp"
with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
    for name, full in sorted(entries):
        info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(full, "rb") as fh:
            z.writestr(info, fh.read())
os.replace(tmp, out)
