"""Objects of other file systems (`s3://`, `gs://`, `az://`, `http(s)://`, any URL fsspec knows) read by the engine
as streams.

The engine reads local paths. For a call whose runs name URLs, `call` gives each object a pipe whose reading end
the engine opens by its `/dev/fd/N` name, and a feeding thread copies the object's bytes, as stored, into the pipe:
the engine recognises gzip, zstd, xz and bzip2 by their first bytes as for any stream, reports progress in the bytes
it consumes and stops on cancellation while it waits for data. No Python runs per record: a feeder moves a mebibyte
at a time.

- Order and bounds: feeders start in plan order and at most `threads + 2` objects are open at once (the engine
  reads its items in plan order, at most one per worker thread ahead), so a run of ten thousand objects holds a
  few connections and pipes of one mebibyte each.
- Failure: an object that cannot be opened, or whose transfer fails midway, fails the call with a `CoreSourceError`
  "cannot read '{url}': ..." naming the object, even when the engine had already taken the truncated stream to its
  end; with a progress callable, the engine's next report raises it, so the call stops early.
- Reading twice: a call that reads its input again (the second pass of `recount` and `values`, the adaptive
  strategy's fall-back to sequential mining) gets the same bytes again from a spool: the first transfer of each
  object is also written to a private temporary file, and once the engine holds every byte of a pipe (and before
  it may see the pipe's end) the same `/dev/fd/N` name is given a new pipe fed from that file. A call that reads
  once spools nothing.
- Names: results name each object by its URL (run names, record locations); so do error messages.
- One range of a large object (a cluster worker's work item, `execution.item` with the object's `item_size`): only
  the item's stretch is fetched, by ranged requests from the byte before its range, into a named pipe that the
  engine reads as that item of the object (`execution.item_stream`); see `_Stretch`.

Settings of a file system (endpoint, credentials, anonymous access) come from fsspec's own configuration: its
config files or `FSSPEC_<PROTOCOL>_<KEY>` environment variables, and each library's usual environment (for S3 the
AWS variables, `AWS_ENDPOINT_URL` among them).
"""

from __future__ import annotations

import errno
import fcntl
import http.client
import io
import os
import select
import shutil
import ssl
import tempfile
import termios
import threading
import time
import urllib.parse
from collections.abc import Callable, Sequence
from typing import IO, TYPE_CHECKING, Any, Optional

from tessera.inputs import Expansion, InputError, has_glob, is_text, is_url, natural_key, passes

if TYPE_CHECKING:
    from fsspec import AbstractFileSystem  # type: ignore[import-not-found, import-untyped, unused-ignore]

__all__ = ["call", "expand_url", "open_object", "plan_cut"]

_COPY = 4 << 20
_PIPE_BYTES = 1 << 20
# How often a finished transfer looks whether the engine has drained its pipe.
_DRAIN_POLL_S = 0.005
_SNIFF_BYTES = 8192
# A piece of an object fetched past the end of a work item's range, while its last record goes on.
_TAIL = 64 << 10
# How long a server may stay silent in the middle of an object before its transfer fails.
_SILENCE_S = 300.0
# The most buffers one writev() takes (Linux's IOV_MAX).
_IOV_MAX = 1024


def filesystem(url: str) -> tuple[AbstractFileSystem, str]:
    """The fsspec file system of `url` and the object's path in it."""
    try:
        from fsspec.core import url_to_fs  # type: ignore[import-not-found, import-untyped, unused-ignore]
    except ImportError:
        raise InputError(f"reading '{url}' needs fsspec: install tessera[remote]") from None
    try:
        fs, path = url_to_fs(url)
    except (ImportError, ValueError) as e:
        raise InputError(f"cannot read '{url}': {e}") from None
    return fs, path


def _is_http(fs: AbstractFileSystem) -> bool:
    return "http" in fs.protocol or "https" in fs.protocol


def expand_url(url: str, include: Sequence[str], exclude: Sequence[str], out: Expansion) -> None:
    """Adds the objects `url` names to `out`: a glob's matches, the objects below a prefix that ends in "/" (or
    that the file system reports as a directory), in natural order; one object as it is. Objects found are filtered
    and sniffed as files found in a local directory are. An HTTP URL names one object (an HTTP server lists
    nothing reliably)."""
    fs, path = filesystem(url)
    if _is_http(fs):
        out.paths.append(url)
        return
    try:
        if has_glob(path):
            matches = fs.glob(path, detail=True)
            if not matches:
                raise InputError(f"no object matches '{url}'")
            # Directories matched are walked, as a local glob's are.
            for p in sorted(matches, key=lambda p: natural_key(p, "/")):
                if matches[p].get("type") == "directory":
                    _add_found(fs, p.rstrip("/") + "/", list(fs.find(p)), include, exclude, out)
                else:
                    _add_found(fs, None, [p], include, exclude, out)
        elif path.endswith("/") or fs.isdir(path):
            base = path.rstrip("/") + "/"
            _add_found(fs, base, list(fs.find(base)), include, exclude, out)
        else:
            out.paths.append(url)
    except InputError:
        raise
    except Exception as e:  # the file system's own errors: permission, network, missing bucket
        raise InputError(f"cannot list '{url}': {type(e).__name__}: {e}") from None


def _add_found(fs: AbstractFileSystem, base: Optional[str], found: list[str], include: Sequence[str],
               exclude: Sequence[str], out: Expansion) -> None:
    rel = {p: p[len(base):] if base and p.startswith(base) else p for p in found}
    for p in sorted(found, key=lambda p: natural_key(rel[p], "/")):
        if not passes(rel[p], include, exclude, "/"):
            continue
        name = fs.unstrip_protocol(p)
        (out.paths if _object_is_text(fs, p) else out.skipped).append(name)


def plan_cut(url: str, chunk_bytes: int) -> tuple[int, int]:
    """(items, size) of the object at `url` as a cluster cuts it, by the rule the engine's plan applies to a local
    file: a plain object larger than `chunk_bytes` is ceil(size / chunk_bytes) byte ranges, each read from storage
    by the worker that mines it; a compressed, empty or unsized object is one item, read whole. Asks the store for
    the size and the first bytes only; an object that cannot be asked about is one item, whose worker names the
    error."""
    from tessera._engine_rules import MAGIC_BYTES, compression_of

    try:
        fs, path = filesystem(url)
        size = fs.size(path)
        if not isinstance(size, int) or size <= chunk_bytes:
            return 1, size if isinstance(size, int) else 0
        head = fs.cat_file(path, start=0, end=MAGIC_BYTES)
    except Exception:
        return 1, 0
    if compression_of(head) is not None:
        return 1, size
    return (size + chunk_bytes - 1) // chunk_bytes, size


def _object_is_text(fs: AbstractFileSystem, path: str) -> bool:
    from tessera._engine_rules import MAGIC_BYTES, compression_of

    try:
        head = fs.cat_file(path, start=0, end=_SNIFF_BYTES)
    except Exception:
        return True  # read (and named in the error) when the engine reads it
    # A compressed object is taken as a log: its text is judged when it is read.
    return compression_of(head[:MAGIC_BYTES]) is not None or is_text(head)


class _ObjectFile(io.RawIOBase):
    """An object read from its start: over HTTP one streaming GET (`_plain_get` when it applies), elsewhere one
    ranged request per read of the size asked for (no cache: the reads are sequential and large). From `start` (a
    stretch of the object), ranged requests everywhere, so that only the bytes read are transferred."""

    def __init__(self, url: str, start: Optional[int] = None) -> None:
        super().__init__()
        self._fs, self._path = filesystem(url)
        self._f: Any = None
        self._content: Any = None
        self._buffer = bytearray()
        self._plain = _plain_get(url, self._fs) if start is None and _is_http(self._fs) else None
        if self._plain is not None:
            return
        block = 0 if _is_http(self._fs) and start is None else _COPY
        self._f = self._fs.open(self._path, "rb", block_size=block, cache_type="none")
        if start:
            self._f.seek(start)
        # fsspec's HTTP stream hands out what its connection has buffered, a few dozen kilobytes per call to its
        # event loop; one call that gathers a whole piece costs far less.
        content = getattr(getattr(self._f, "r", None), "content", None)
        self._content = content if hasattr(self._f, "loop") and content is not None else None

    def readable(self) -> bool:
        return True

    def read(self, size: int | None = -1) -> bytes:
        return b"".join(self.pieces(_COPY if size is None or size < 0 else size))

    def pieces(self, n: int) -> list[bytes | memoryview]:
        """Up to `n` next bytes as the parts the connection delivered them in (joining them would copy each byte
        once more); empty at the end of the object. A part may be a view of a buffer that the next call reuses."""
        if self._plain is not None:
            if len(self._buffer) < n:
                self._buffer = bytearray(n)
            view = memoryview(self._buffer)[:n]
            got = 0
            while got < n:
                k = self._plain.readinto(view[got:])
                if not k:
                    # The standard library's readinto() takes a connection closed early for the end of the body.
                    if self._plain.length:
                        raise http.client.IncompleteRead(b"", self._plain.length)
                    break
                got += k
            return [view[:got]] if got else []
        if self._content is None:
            data = bytes(self._f.read(n))
            return [data] if data else []
        from fsspec.asyn import sync  # type: ignore[import-not-found, import-untyped, unused-ignore]

        parts: list[bytes | memoryview] = sync(self._f.loop, _gather, self._content, n)
        return parts

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        data = self.read(len(view))
        view[: len(data)] = data
        return len(data)

    def close(self) -> None:
        if not self.closed:
            if self._plain is not None:
                self._plain.close()
            if self._f is not None:
                self._f.close()
        super().close()


def _plain_get(url: str, fs: AbstractFileSystem) -> Optional[http.client.HTTPResponse]:
    """The body of a GET of the whole object at an http(s) `url`, by the standard library's client, which reads
    straight into the caller's buffer: the fsspec (aiohttp) stream allocates and copies each piece of a body in
    Python again, about three times the CPU for the same bytes, and a feeder on a busy machine pays for that in wall
    time. Only for what fsspec would do the same way: no HTTP settings in fsspec's configuration (headers,
    authentication, client options), no credentials in the URL, and an answer of 200 with the body as stored.
    Otherwise None, and fsspec reads the object, following redirects and reporting errors in its words."""
    if getattr(fs, "kwargs", None) or getattr(fs, "client_kwargs", None):
        return None
    parts = urllib.parse.urlsplit(url)
    if parts.username is not None or parts.scheme not in ("http", "https") or not parts.hostname:
        return None
    connection: Optional[http.client.HTTPConnection] = None
    try:
        if parts.scheme == "https":
            connection = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=_SILENCE_S,
                                                     context=ssl.create_default_context())
        else:
            connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=_SILENCE_S)
        target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        connection.request("GET", target, headers={"Accept-Encoding": "identity"})
        response = connection.getresponse()
    except (OSError, ValueError, http.client.HTTPException):
        if connection is not None:
            connection.close()
        return None
    if response.status != 200 or (response.getheader("Content-Encoding") or "identity").lower() != "identity":
        response.close()
        connection.close()
        return None
    return response


async def _gather(content: Any, n: int) -> list[bytes]:
    parts = []
    got = 0
    while got < n:
        part = await content.read(n - got)
        if not part:
            break
        parts.append(part)
        got += len(part)
    return parts


def open_object(url: str, buffer_size: int = _COPY) -> IO[bytes]:
    """The object at `url` opened for reading its bytes as stored, from its start."""
    return io.BufferedReader(_ObjectFile(url), buffer_size=buffer_size)


def _reason(error: BaseException) -> str:
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _write_all(fd: int, parts: Sequence[bytes | memoryview]) -> None:
    """Writes the parts in order, as few system calls as the pipe's room allows."""
    views = [memoryview(p) for p in parts]
    while views:
        n = os.writev(fd, views[:_IOV_MAX])
        while views and n >= len(views[0]):
            n -= len(views.pop(0))
        if n:
            views[0] = views[0][n:]


class _Object:
    """One object of the call: the pipe name the engine reads, the feeding thread and what went wrong."""

    def __init__(self, url: str, spool_dir: Optional[str]) -> None:
        self.url = url
        r, w = _pipe()
        self.fd = r
        self.path = f"/dev/fd/{r}"
        self.first_w: Optional[int] = w
        self.spool = os.path.join(spool_dir, str(r)) if spool_dir is not None else None
        self.error: Optional[BaseException] = None
        # Guards `fd` between the feeder (which gives the name a new pipe) and the end of the call (which closes it).
        self.lock = threading.Lock()
        self.closed = False

    def close(self) -> None:
        with self.lock:
            self.closed = True
            if self.first_w is not None:
                os.close(self.first_w)
                self.first_w = None
            os.close(self.fd)

    def serve(self, slot: threading.Semaphore) -> None:
        """The feeding thread: the transfer into the first pipe (in `slot`, taken by the dispatcher and given back
        here), then, when spooling, each later reading.

        When spooling, the writing end of a pipe stays open after its last byte, so that its reader cannot see the
        end yet: only once the pipe is empty (the reader holds every byte and waits) is the name given the next
        pipe, and then the old one ended. A reader that opens the name again after an end therefore always gets
        a full copy, however fast it comes back."""
        try:
            with self.lock:
                w, self.first_w = self.first_w, None
            if w is None:
                return
            keep = self._transfer(w)
        finally:
            slot.release()
        if not keep:
            return  # `w` is closed: no copy, or no later reading
        while keep:
            r2, w2 = _pipe()
            if not self._drained():
                os.close(r2)
                os.close(w2)
                break
            # The reader of the old pipe keeps its own description of it; new opens of the name get the new pipe.
            with self.lock:
                if not self.closed:
                    os.dup2(r2, self.fd)
                os.close(r2)
            os.close(w)
            w = w2
            keep = self._replay(w)
        os.close(w)

    def _transfer(self, w: int) -> bool:
        """Copies the object into `w` (and the spool); closes `w` unless the copy is complete and spooled."""
        spool = open(self.spool, "wb") if self.spool is not None else None
        complete = False
        try:
            try:
                source = _ObjectFile(self.url)
            except Exception as e:
                self.error = e
                return False
            with source:
                while True:
                    try:
                        chunk = source.pieces(_COPY)
                    except Exception as e:
                        self.error = e
                        return False
                    if not chunk:
                        complete = True
                        return spool is not None
                    if spool is not None:
                        spool.writelines(chunk)
                    try:
                        _write_all(w, chunk)
                    except OSError:
                        # The engine closed its end: the call ended before it needed the rest.
                        return False
        finally:
            if spool is not None:
                spool.close()
            if not (complete and spool is not None):
                os.close(w)

    def _replay(self, w: int) -> bool:
        """Copies the spool into `w`, which stays open; False when the reader went away."""
        assert self.spool is not None
        try:
            with open(self.spool, "rb") as f:
                while True:
                    chunk = f.read(_COPY)
                    if not chunk:
                        return True
                    _write_all(w, [chunk])
        except OSError:
            return False

    def _drained(self) -> bool:
        """Waits until the current pipe holds nothing: its reader took every byte. False when the call ended."""
        buf = bytearray(4)
        while True:
            with self.lock:
                if self.closed:
                    return False
                fcntl.ioctl(self.fd, termios.FIONREAD, buf)
            if int.from_bytes(buf, "little") == 0:
                return True
            time.sleep(_DRAIN_POLL_S)


class _Stretch:
    """The bytes of an object from `start` on, for one work item that the engine reads from a named pipe (FIFO) of
    a private folder: the item's range up to `end` (None: the object's end), then as much after it as the engine
    takes to finish its last record.

    The pipe is opened for writing only once the engine has opened it for reading, and only then is the object
    opened: an item the engine never reaches costs no request. The range is fetched by ranged requests of at most
    `_COPY` bytes; past `end`, a piece of `_TAIL` bytes is fetched only when the engine has taken every byte so far
    and still reads: a record that ends soon after the range costs one small request, and a worker transfers its
    own range, the tail its last record needs and at most one small piece more. The engine closes the pipe when its
    range ends, which ends the transfer."""

    def __init__(self, url: str, start: int, end: Optional[int], folder: str) -> None:
        self.url = url
        self.start = start
        self.end = end
        self.path = os.path.join(folder, "stretch")
        os.mkfifo(self.path, 0o600)
        self.error: Optional[BaseException] = None

    def serve(self, stop: threading.Event) -> None:
        w = self._writer(stop)
        if w is None:
            return
        try:
            try:
                source = _ObjectFile(self.url, self.start)
            except Exception as e:
                self.error = e
                return
            at = self.start
            with source:
                while not stop.is_set():
                    if self.end is None or at < self.end:
                        n = _COPY if self.end is None else min(_COPY, self.end - at)
                    elif self._taken(w, stop):
                        n = _TAIL
                    else:
                        return  # the engine is done with the item
                    try:
                        chunk = source.pieces(n)
                    except Exception as e:
                        self.error = e
                        return
                    if not chunk:
                        return
                    try:
                        _write_all(w, chunk)
                    except OSError:
                        return  # the engine has read its range and closed the pipe
                    at += sum(len(c) for c in chunk)
        finally:
            os.close(w)

    @staticmethod
    def _taken(w: int, stop: threading.Event) -> bool:
        """Waits until the engine has taken every byte written so far (True) or closed the pipe (False)."""
        left = bytearray(4)
        poller = select.poll()
        poller.register(w, select.POLLOUT)
        while not stop.is_set():
            # A pipe's writing end polls as an error once its reader has gone.
            if any(ev & (select.POLLERR | select.POLLHUP) for _, ev in poller.poll(0)):
                return False
            fcntl.ioctl(w, termios.FIONREAD, left)
            if int.from_bytes(left, "little") == 0:
                return True
            time.sleep(_DRAIN_POLL_S)
        return False

    def _writer(self, stop: threading.Event) -> Optional[int]:
        """The pipe's writing end once the engine holds its reading end; None when the call ended first."""
        while True:
            try:
                w = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
                break
            except OSError as e:
                if e.errno != errno.ENXIO:  # ENXIO: no reader yet
                    self.error = e
                    return None
            if stop.wait(_DRAIN_POLL_S):
                return None
        os.set_blocking(w, True)
        try:
            fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, _PIPE_BYTES)
        except OSError:
            pass
        return w


def _pipe() -> tuple[int, int]:
    r, w = os.pipe()
    try:
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, _PIPE_BYTES)
    except OSError:
        pass  # the system's limit: the default size works, a little slower
    return r, w


def _reads_twice(request: dict[str, Any]) -> bool:
    execution = request.get("execution") or {}
    return bool(request.get("recount") or request.get("values") or execution.get("strategy") == "adaptive")


def _threads(request: dict[str, Any]) -> int:
    execution = request.get("execution") or {}
    threads = execution.get("threads") or os.cpu_count() or 1
    return max(1, int(threads))


def _dispatch(objects: Sequence[_Object], slot: threading.Semaphore, stop: threading.Event,
              threads: list[threading.Thread]) -> None:
    """Starts the transfers strictly in plan order, each when a slot is free: the engine reads its items in that
    order, so the object it waits for always holds a slot or gets the next one."""
    for obj in objects:
        while not slot.acquire(timeout=0.1):
            if stop.is_set():
                return
        if stop.is_set():
            slot.release()
            return
        t = threading.Thread(target=obj.serve, args=(slot,), name="tessera-object", daemon=True)
        threads.append(t)
        t.start()


def _failure(objects: Sequence[_Object | _Stretch]) -> Optional[Exception]:
    """The error of the first object (in plan order) whose transfer failed, naming it."""
    from tessera import _core

    bad = next((o for o in objects if o.error is not None), None)
    if bad is None:
        return None
    assert bad.error is not None
    error = _core.CoreSourceError(f"cannot read '{bad.url}': {_reason(bad.error)}")
    error.__cause__ = bad.error
    return error


def call(engine: Callable[[Any, Any], Any], request: Any, progress: Optional[Callable[[int], object]] = None) -> Any:
    """`engine(request, progress)` (`_core.mine`, `match_state`, `check_state`) with the URLs of the request's runs
    read as streams (see the module's documentation). Raises `CoreSourceError` naming the first object (in plan
    order) whose transfer failed.

    A request for one work item of a URL that gives the object's size (`execution` with `item` and `item_size`, as
    a cluster worker sends it) reads only that item's stretch of the object (`_Stretch`)."""
    if not any(is_url(p) for run in request["runs"] for p in run):
        return engine(request, progress)
    execution = request.get("execution") or {}
    if execution.get("item") is not None and execution.get("item_size") is not None:
        return _call_stretch(engine, request, progress)
    spool_dir = tempfile.mkdtemp(prefix="tessera-spool-") if _reads_twice(request) else None
    objects: list[_Object] = []
    threads: list[threading.Thread] = []
    stop = threading.Event()
    dispatcher: Optional[threading.Thread] = None
    try:
        runs = []
        for run in request["runs"]:
            names = []
            for p in run:
                if is_url(p):
                    # One pipe per occurrence: a URL named twice is read twice.
                    objects.append(_Object(p, spool_dir))
                    p = objects[-1].path
                names.append(p)
            runs.append(names)
        request = {**request, "runs": runs}
        slot = threading.Semaphore(_threads(request) + 2)
        dispatcher = threading.Thread(target=_dispatch, args=(objects, slot, stop, threads), name="tessera-objects",
                                      daemon=True)
        dispatcher.start()
        return _run(engine, request, progress, objects)
    finally:
        stop.set()
        for obj in objects:
            obj.close()
        if dispatcher is not None:
            dispatcher.join(timeout=1.0)
        for t in list(threads):
            t.join(timeout=1.0)
        if spool_dir is not None:
            shutil.rmtree(spool_dir, ignore_errors=True)


def _call_stretch(engine: Callable[[Any, Any], Any], request: Any,
                  progress: Optional[Callable[[int], object]]) -> Any:
    """One work item of one object, read from the byte before its range (the rule of the engine's chunk reader)."""
    from tessera._engine_rules import DEFAULT_CHUNK_BYTES

    paths = [p for run in request["runs"] for p in run]
    if len(paths) != 1:
        raise ValueError("a work item of an object is read from a request of one input")
    if _reads_twice(request):
        raise ValueError("a work item of an object is read once: no recount, no values, no adaptive strategy")
    execution = request["execution"]
    chunk = int(execution.get("chunk_bytes") or DEFAULT_CHUNK_BYTES)
    start = int(execution["item"]) * chunk
    folder = tempfile.mkdtemp(prefix="tessera-range-")
    stop = threading.Event()
    thread: Optional[threading.Thread] = None
    try:
        size = int(execution["item_size"])
        end = start + chunk if start + chunk < size else None
        stretch = _Stretch(paths[0], start - 1 if start else 0, end, folder)
        thread = threading.Thread(target=stretch.serve, args=(stop,), name="tessera-range", daemon=True)
        thread.start()
        request = {**request, "execution": {**execution, "item_stream": stretch.path}}
        return _run(engine, request, progress, [stretch])
    finally:
        stop.set()
        if thread is not None:
            thread.join(timeout=1.0)
        shutil.rmtree(folder, ignore_errors=True)


def _run(engine: Callable[[Any, Any], Any], request: Any, progress: Optional[Callable[[int], object]],
         objects: Sequence[_Object | _Stretch]) -> Any:
    """The engine's call over the objects' local names; their failures and names put back as the objects'."""
    from tessera import _core

    def watched(n: int) -> object:
        error = _failure(objects)
        if error is not None:
            raise error
        return progress(n) if progress is not None else None

    try:
        # Without a progress callable the engine takes no interpreter lock while it reads; a failed transfer then
        # shows as the end of its stream, and is raised below.
        raw = engine(request, watched if progress is not None else None)
    except (_core.CoreSourceError, _core.CoreFormatError, _core.CoreConfigError) as e:
        error = _failure(objects)
        if error is not None:
            raise error from error.__cause__
        message = renamed = str(e)
        for obj in objects:
            renamed = renamed.replace(f"'{obj.path}'", f"'{obj.url}'")
        if renamed != message:
            raise type(e)(renamed) from e
        raise
    error = _failure(objects)
    if error is not None:
        # The engine took a truncated stream to its end: the transfer's failure is the call's.
        raise error from error.__cause__
    _rename_places(raw, {obj.path: obj.url for obj in objects})
    return raw


def _rename_places(raw: Any, by_path: dict[str, str]) -> None:
    """Names the objects by their URLs in the record locations of a result (`first_at`, `last_at`)."""
    for key in ("templates", "model", "new_templates"):
        columns = raw.get(key) if isinstance(raw, dict) else None
        if not isinstance(columns, dict):
            continue
        for run in columns.get("runs", []):
            for name in ("first_at", "last_at"):
                places = run.get(name)
                if places:
                    run[name] = [(by_path.get(p[0], p[0]), *p[1:]) if p is not None else None for p in places]
