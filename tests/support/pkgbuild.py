"""Package archives for the end-to-end tests.

A package archive is a zstd-compressed tar file holding an optional "metadata.json", optional
"hooks/pre_install.sh" and "hooks/post_install.sh", and a "data" folder that mirrors the root
file system. `build_package` writes one from a description and returns its SHA-256 hex digest:

    from pkgbuild import File, Folder, Symlink, HardLink, build_package

    digest = build_package(
        folder, "foo", "1.0",                          # writes folder/foo-1.0.tar.zst
        data=[File("usr/bin/tool", b"#!/bin/sh\n", mode=0o755),
              Folder("etc/foo", mode=0o750),
              Symlink("usr/bin/t", "tool"),
              HardLink("usr/bin/tool2", "data/usr/bin/tool")],
        metadata={"pre_install": True},                # a dict (as JSON) or raw text/bytes
        hooks={"pre_install": "echo pre > /tmp/pre"},  # hooks/<key>.sh, mode 0755
    )

- `data`: members placed under "data/" (a dict {path: content} is shorthand for files).
  Missing parent folders get entries of their own with mode 0755. `data=None` (the default)
  leaves the "data" folder out; `data=[]` gives an empty one. A hard link's target is the
  archive path, "data/..." included.
- `raw`: members written after everything else with their paths exactly as given, for
  hostile archives: "../evil", "/abs/path", "./data/x", a Symlink("data/out", "/etc") followed
  by File("data/out/x"), File(..., mode=0o4755), HardLink("data/h", "../../etc/passwd").
- `damage`: None, "truncated" (the compressed file cut in half) or "not_zstd" (the plain tar).
- Paths may be str or bytes (bytes for names that are not valid UTF-8). Every member has the
  mtime `MTIME` unless given; owners are root.
- `filename`: the archive's name inside `folder`, "{name}-{version}.tar.zst" by default.

Only the Python standard library and the `zstd` program are used.
"""

import dataclasses
import hashlib
import io
import json
import os
import subprocess
import tarfile

MTIME = 1_600_000_000


@dataclasses.dataclass
class File:
    path: str | bytes
    content: bytes | str = b""
    mode: int = 0o644
    mtime: int = MTIME


@dataclasses.dataclass
class Folder:
    path: str | bytes
    mode: int = 0o755
    mtime: int = MTIME


@dataclasses.dataclass
class Symlink:
    path: str | bytes
    target: str | bytes
    mtime: int = MTIME


@dataclasses.dataclass
class HardLink:
    path: str | bytes
    target: str | bytes
    mtime: int = MTIME


def _text(path):
    # tarfile carries undecodable bytes as surrogate escapes and writes them back verbatim.
    return os.fsdecode(path) if isinstance(path, bytes) else path


def _bytes(content):
    return content.encode() if isinstance(content, str) else content


def _add(tar, member):
    info = tarfile.TarInfo(_text(member.path))
    info.mtime = member.mtime
    info.uname = info.gname = "root"
    data = None
    if isinstance(member, File):
        data = _bytes(member.content)
        info.size, info.mode = len(data), member.mode
    elif isinstance(member, Folder):
        info.type, info.mode = tarfile.DIRTYPE, member.mode
    elif isinstance(member, Symlink):
        info.type, info.mode, info.linkname = tarfile.SYMTYPE, 0o777, _text(member.target)
    else:
        info.type, info.mode, info.linkname = tarfile.LNKTYPE, 0o644, _text(member.target)
    tar.addfile(info, io.BytesIO(data) if data is not None else None)


def _under_data(data):
    """The data members with "data/" in front and entries for missing parent folders."""
    if isinstance(data, dict):
        data = [File(path, content) for path, content in data.items()]
    members = [dataclasses.replace(m, path="data/" + _text(m.path)) for m in data]
    explicit = {m.path for m in members if isinstance(m, Folder)}
    placed = {"data"}
    result = [] if "data" in explicit else [Folder("data")]
    for member in members:
        parts = member.path.split("/")[:-1]
        for depth in range(2, len(parts) + 1):
            parent = "/".join(parts[:depth])
            if parent not in placed and parent not in explicit:
                result.append(Folder(parent))
            placed.add(parent)
        result.append(member)
    return result


def package_tar(data=None, metadata=None, hooks=None, raw=()):
    """The uncompressed tar archive of a package description (see the module docstring)."""
    members = []
    if metadata is not None:
        text = json.dumps(metadata) if isinstance(metadata, dict) else metadata
        members.append(File("metadata.json", _bytes(text)))
    for stem, script in (hooks or {}).items():
        members.append(File(f"hooks/{stem}.sh", _bytes(script), mode=0o755))
    if data is not None:
        members += _under_data(data)
    members += raw
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for member in members:
            _add(tar, member)
    return buffer.getvalue()


def compress(raw):
    """`raw` compressed into one zstd frame by the zstd program."""
    return subprocess.run(["zstd", "-q", "-c", "-"], input=raw, stdout=subprocess.PIPE,
                          check=True).stdout


def build_package(folder, name, version, data=None, metadata=None, hooks=None, raw=(),
                  damage=None, filename=None):
    """Writes the package archive into `folder` and returns its SHA-256 hex digest."""
    tar = package_tar(data, metadata, hooks, raw)
    if damage == "not_zstd":
        archive = tar
    elif damage in (None, "truncated"):
        archive = compress(tar)
        if damage == "truncated":
            archive = archive[: len(archive) // 2]
    else:
        raise ValueError(f"unknown damage {damage!r}")
    path = os.path.join(folder, filename or f"{name}-{version}.tar.zst")
    with open(path, "wb") as out:
        out.write(archive)
    return hashlib.sha256(archive).hexdigest()
