"""Inputs: what the paths of a call name, expanded by the tool itself into the files it reads.

Every command and every API call passes its path arguments through `expand`, so that a directory, a glob and a URL
mean the same everywhere:

- "-" is standard input, kept as it is.
- A name that exists is taken as it is, even when it holds glob characters; a directory is walked recursively.
- A name that does not exist and holds `*`, `?` or `[` is a glob (`**` crosses directories), expanded here, so a
  quoted glob works as well as one the shell expanded; a glob that matches nothing is an error. Directories it
  matches are walked.
- A URL (`s3://bucket/app/*.log.gz`, `https://host/app.log`, any file system fsspec knows) names objects of that
  file system; globs and "directories" (prefixes ending in "/") are expanded there (see `tessera.remote`).
- Any other name is kept, and the engine reports it in its own words when it cannot read it.

Files found by walking a directory or by a glob pass the `include` and `exclude` globs (matched against the base
name, and against the path below the walked directory or as the glob gave it; `*` crosses "/"), and are skipped
with a note when their first bytes (decoded when gzip, zstd, xz or bzip2) are not text. A file named explicitly is
read as given. Symbolic links to files are followed; symbolic links to directories are not walked, so a link
cycle cannot make a walk endless.

Order, within each argument: natural order, by path component, numbers compared by value (`node2/` before
`node10/`, `part-2.log` before `part-10.log`), with one exception that makes rotated logs read in time order: a
file whose name ends in a rotation number (a dot and one to five digits, optionally followed by a compression
extension: `app.log.3.gz`) sorts with its live file (`app.log`), older first: `app.log.10.gz`, `app.log.2.gz`,
`app.log.1`, `app.log`. Rotation by date (`app.log-20240102`, `app.log.2024-01-02`) sorts in time order by the
natural rule. Arguments keep the order they were given in.
"""

from __future__ import annotations

import fnmatch
import os
import re
import stat
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

__all__ = ["Expansion", "InputError", "expand", "is_url", "natural_key"]


class InputError(ValueError):
    """A path argument that names nothing to read: a glob without a match, a run left without any file."""


@dataclass
class Expansion:
    """The files of the arguments, in reading order, and the files left out because they are not text."""

    paths: list[str] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)

    def notes(self) -> list[str]:
        """One line per skipped file, for the user."""
        from tessera.api import display_name

        return [f"skipped '{display_name(p)}': binary data, not log text" for p in self.skipped]


_GLOB_CHARS = re.compile(r"[*?\[]")
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*://")
_DIGITS = re.compile(r"(\d+)")
_ROTATED = re.compile(r"^(.+)\.(\d{1,5})((?:\.(?:gz|zst|zstd|xz|bz2))?)$")
# Bytes of a found file looked at to tell text from binary data.
_SNIFF_BYTES = 8192


def is_url(path: str) -> bool:
    """Whether `path` names an object of another file system (`scheme://...`)."""
    return bool(_URL.match(path))


def has_glob(path: str) -> bool:
    return bool(_GLOB_CHARS.search(path))


def _part_key(text: str) -> tuple[tuple[int, int, str], ...]:
    # Digits compare by value, then by their text (so "01" and "1" still have an order); every part is a triple of
    # the same shape so that parts of different kinds compare.
    return tuple((0, int(p), p) if i % 2 else (1, 0, p) for i, p in enumerate(_DIGITS.split(text)) if p)


def _name_key(name: str, is_file: bool) -> tuple[object, ...]:
    m = _ROTATED.match(name) if is_file else None
    if m is not None:
        # A rotated file, before its live file and the older (higher numbered) first.
        return (_part_key(m.group(1)), 0, -int(m.group(2)), m.group(3), name)
    return (_part_key(name), 1, 0, "", name)


def natural_key(path: str, sep: str = os.sep) -> tuple[object, ...]:
    """The sort key of a path: component by component in natural order, the last component by the rotation rule
    (see the module's documentation). Total: equal keys only for equal paths."""
    parts = path.split(sep)
    return tuple(_name_key(p, i == len(parts) - 1) for i, p in enumerate(parts))


def _matches(patterns: Sequence[str], rel: str, name: str) -> bool:
    return any(fnmatch.fnmatchcase(name, p) or fnmatch.fnmatchcase(rel, p) for p in patterns)


def passes(rel: str, include: Sequence[str], exclude: Sequence[str], sep: str = os.sep) -> bool:
    """Whether a found file (`rel`: its path below the walked directory, or as a glob gave it) is read."""
    rel = rel.replace(sep, "/")
    name = rel.rsplit("/", 1)[-1]
    if include and not _matches(include, rel, name):
        return False
    return not _matches(exclude, rel, name)


def is_text(head: bytes) -> bool:
    """Whether the first bytes of a file's content look like log text: no NUL byte and valid UTF-8 in most lines,
    as the format recognition judges a sample."""
    from tessera import _core
    from tessera.detect.sample import check_text

    try:
        check_text(head, "")
    except _core.CoreSourceError:
        return False
    return True


def _local_is_text(path: str) -> bool:
    from tessera.detect.sample import read_sample

    try:
        head = read_sample(path, _SNIFF_BYTES)
    except OSError:
        # Unreadable: kept, so that the engine names it in its error rather than the file vanishing silently.
        return True
    return is_text(head)


def _walk(root: str, include: Sequence[str], exclude: Sequence[str], out: Expansion) -> None:
    """The files below directory `root` in natural order (directories and files of a level sorted together)."""
    stack: list[tuple[str, str]] = [(root, "")]
    found: list[tuple[str, str]] = []
    while stack:
        directory, rel_dir = stack.pop()
        try:
            entries = list(os.scandir(directory))
        except OSError as e:
            raise InputError(f"cannot list '{_shown(directory)}': {e.strerror or e}") from None
        for entry in entries:
            rel = entry.name if not rel_dir else rel_dir + "/" + entry.name
            try:
                if entry.is_dir(follow_symlinks=False):
                    if not _matches(exclude, rel, entry.name):
                        stack.append((entry.path, rel))
                    continue
                is_file = entry.is_file(follow_symlinks=True)
            except OSError:
                is_file = True  # the engine names what it cannot read
            if is_file and passes(rel, include, exclude, "/"):
                found.append((entry.path, rel))
    found.sort(key=lambda f: natural_key(f[1], "/"))
    for path, _ in found:
        (out.paths if _local_is_text(path) else out.skipped).append(path)


def _glob(pattern: str, include: Sequence[str], exclude: Sequence[str], out: Expansion) -> None:
    import glob

    matches = sorted(glob.glob(pattern, recursive=True), key=natural_key)
    if not matches:
        raise InputError(f"no file matches '{_shown(pattern)}'")
    for path in matches:
        if os.path.isdir(path):
            _walk(path, include, exclude, out)
        elif passes(path, include, exclude):
            (out.paths if _local_is_text(path) else out.skipped).append(path)


def _shown(path: str) -> str:
    from tessera.api import display_name

    return display_name(path)


def expand(paths: Iterable[str], include: Sequence[str] = (), exclude: Sequence[str] = ()) -> Expansion:
    """The files `paths` name, in reading order (see the module's documentation). Raises `InputError` for a glob
    that matches nothing and when no file at all is left."""
    args = list(paths)
    out = Expansion()
    for path in args:
        if path == "-":
            out.paths.append(path)
        elif is_url(path):
            from tessera.remote import expand_url

            expand_url(path, include, exclude, out)
        else:
            try:
                st = os.stat(path)
            except (OSError, ValueError):
                st = None
            if st is not None and stat.S_ISDIR(st.st_mode):
                _walk(path, include, exclude, out)
            elif st is None and has_glob(path):
                _glob(path, include, exclude, out)
            else:
                out.paths.append(path)
    if args and not out.paths:
        named = ", ".join(f"'{_shown(p)}'" for p in args)
        if out.skipped:
            raise InputError(f"no log files in {named}: every file found is binary data")
        raise InputError(f"no log files in {named}")
    return out
