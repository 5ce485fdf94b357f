"""A bounded zstd decoder for the sample: libzstd's streaming API through ctypes (the library the engine links,
or the one bundled beside a repaired wheel), with the `zstd` command as the fallback."""

from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
import subprocess
from typing import BinaryIO, Optional



def _zstd_library() -> Optional[ctypes.CDLL]:
    names: list[str] = []
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    # A repaired wheel keeps its bundled libraries beside the package.
    names += sorted(glob.glob(os.path.join(here, "..", "tessera*.libs", "libzstd*.so*")))
    found = ctypes.util.find_library("zstd")
    if found:
        names.append(found)
    names.append("libzstd.so.1")
    for name in names:
        try:
            lib = ctypes.CDLL(name)
            lib.ZSTD_createDCtx.restype = ctypes.c_void_p
            lib.ZSTD_freeDCtx.argtypes = [ctypes.c_void_p]
            lib.ZSTD_decompressStream.restype = ctypes.c_size_t
            lib.ZSTD_decompressStream.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
            lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
            lib.ZSTD_getErrorName.restype = ctypes.c_char_p
            lib.ZSTD_getErrorName.argtypes = [ctypes.c_size_t]
            return lib
        except (OSError, AttributeError):
            continue
    return None


class _Buffer(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t), ("pos", ctypes.c_size_t)]


def read_zstd(f: BinaryIO, limit: int) -> bytes:
    lib = _zstd_library()
    if lib is None:
        return _read_zstd_command(f.name, limit)
    ctx = lib.ZSTD_createDCtx()
    if not ctx:
        raise MemoryError("cannot start the zstd decoder")
    out = ctypes.create_string_buffer(limit)
    outbuf = _Buffer(ctypes.cast(out, ctypes.c_void_p), limit, 0)
    try:
        while outbuf.pos < limit:
            chunk = f.read(1 << 16)
            if not chunk:
                break
            src = ctypes.create_string_buffer(chunk, len(chunk))
            inbuf = _Buffer(ctypes.cast(src, ctypes.c_void_p), len(chunk), 0)
            while inbuf.pos < inbuf.size and outbuf.pos < limit:
                rc = lib.ZSTD_decompressStream(ctx, ctypes.byref(outbuf), ctypes.byref(inbuf))
                if lib.ZSTD_isError(rc):
                    # A corrupt stream still yields what was decoded before the fault.
                    return out.raw[: outbuf.pos]
                if rc == 0 and inbuf.pos == inbuf.size:
                    break
    finally:
        lib.ZSTD_freeDCtx(ctx)
    return out.raw[: outbuf.pos]


def _read_zstd_command(path: str, limit: int) -> bytes:
    try:
        proc = subprocess.Popen(["zstd", "-dcq", "--", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    except OSError:
        return b""
    assert proc.stdout is not None  # stdout=PIPE
    try:
        data = proc.stdout.read(limit)
    finally:
        proc.kill()
        proc.wait()
    return data
