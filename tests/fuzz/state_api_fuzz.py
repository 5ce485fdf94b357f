"""Damaged and crafted state files through the Python entry points that read them: `tessera.check`,
`tessera.match` and `tessera.mine(load=)`. Every call must give a result or raise one of the engine's own errors
(`CoreConfigError`, `CoreFormatError`, `CoreSourceError`, `CoreStateError`), as the API documents; anything else (a
traceback of the Python layer, a crash, a hang) is a fault. The layer around the engine reads the state's header to
take the log format and the miner settings from it, so the mutations aim there too: bit flips and cuts anywhere, and
header lines rewritten with hostile JSON (deep nesting, lone surrogates, repeated keys, wrong types), re-signed so
that they pass the checksum and reach what reads the header.

    python3 tests/fuzz/state_api_fuzz.py [SECONDS=60] [SEED]

Runs for SECONDS from fresh states of this build (JSON and binary, gzip or not) and the committed seeds; the seed
is printed, so that a failing run can be repeated. A failing input is kept in build/fuzz/api-crashes/."""

from __future__ import annotations

import gzip
import hashlib
import json
import os
import random
import sys
import tempfile
import time
import traceback
from pathlib import Path

import tessera
from tessera import _core
from tessera.api import ENGINE_ERRORS, saved_miner

ROOT = Path(__file__).resolve().parents[2]
SEEDS = ROOT / "tests" / "fuzz" / "seeds"
CRASHES = ROOT / "build" / "fuzz" / "api-crashes"
BINARY_MAGIC = b"TSSTATE\0"

LOG = b"".join(b"2024-01-0%d 10:00:0%d INFO user u%d logged in from 10.0.0.%d\n" % (1 + i % 9, i % 10, i, i)
               for i in range(40)) + b"2024-01-02 11:00:00 ERROR disk /dev/sda full\nnot a timed line at all\n"

HOSTILE = [
    None, True, -1, 0, 2**64, -(2**63) - 1, 1e308, "", "\ud800", "\udfff", "x" * 5000, [], {}, [[[]]],
    "{", '{"kind":"regex","pattern":"(?P<msg>.*"}', '{"kind":"regex","pattern":12}', '{"kind":"plain","multiline":"x"}',
    '{"kind":"json","message_key":[]}', '{"kind":"plain","record_start":"("}', "[" * 100000, '"\\ud800"',
    '{"kind":"plain","kind":"json"}', '{"kind":[]}', '{"kind":"json","message_keys":"m","time_keys":[],"level_keys":[],"join_unterminated":false,"multiline":false}',
]


def resigned(data: bytes) -> bytes:
    """`data` with a valid checksum: the binary digest recomputed, or the JSON trailer rewritten after two lines."""
    if data.startswith(BINARY_MAGIC) and len(data) >= 42:
        return data[:-32] + hashlib.sha256(data[:-32]).digest()
    if data.startswith(b"{"):
        lines = data.split(b"\n", 2)
        if len(lines) == 3:
            body = lines[0] + b"\n" + lines[1] + b"\n"
            return body + b'{"sha256":"' + hashlib.sha256(body).hexdigest().encode() + b'"}\n'
    return data


def deep(n: int) -> str:
    return "[" * n + "]" * n


def crafted_header(data: bytes, rng: random.Random) -> bytes:
    """A JSON state whose header line is rewritten: a key's value replaced, a key repeated, or the line made deep."""
    first, _, rest = data.partition(b"\n")
    try:
        header = json.loads(first)
    except ValueError:
        return data
    if not isinstance(header, dict) or not header:
        return data
    choice = rng.randrange(5)
    if choice == 0:
        line = "[" * rng.choice([1000, 60000]) + "]" * rng.choice([0, 1000, 60000])
    elif choice == 1:
        key = rng.choice(list(header))
        text = json.dumps(header)
        line = text[:-1] + ", " + json.dumps(key) + ": " + json.dumps(rng.choice(HOSTILE)) + "}"
    elif choice == 2:
        # A nested object (`miner`, `counts`) or the top level.
        target = header
        nested = [k for k, v in header.items() if isinstance(v, dict)]
        if nested and rng.random() < 0.5:
            target = header[rng.choice(nested)]
        key = rng.choice(list(target)) if target and rng.random() < 0.8 else rng.choice(["format", "kind", "zz"])
        value = rng.choice(HOSTILE)
        if value == "[" * 100000:
            value = deep(rng.choice([100, 60000]))
        target[key] = value
        line = json.dumps(header, ensure_ascii=rng.random() < 0.5)
    elif choice == 3:
        key = rng.choice(list(header))
        del header[key]
        line = json.dumps(header)
    else:
        line = json.dumps(header).replace('"', "'", 1) if rng.random() < 0.5 else json.dumps(header)[:-1]
    return line.encode("utf-8", "surrogatepass") + b"\n" + rest


def flipped(data: bytes, rng: random.Random) -> bytes:
    out = bytearray(data)
    if not out:
        return bytes(out)
    for _ in range(rng.choice([1, 1, 2, 8])):
        i = rng.randrange(len(out))
        out[i] ^= 1 << rng.randrange(8)
    return bytes(out)


def mutated(seed: bytes, rng: random.Random) -> bytes:
    plain = seed
    compressed = seed.startswith(b"\x1f\x8b")
    if compressed and rng.random() < 0.7:
        plain = gzip.decompress(seed)
    kind = rng.randrange(6)
    if kind == 0:
        data = flipped(plain, rng)
    elif kind == 1:
        data = plain[: rng.randrange(len(plain) + 1)]
    elif kind == 2:
        i, j = sorted(rng.randrange(len(plain) + 1) for _ in range(2))
        data = plain[:i] + plain[i:j] * rng.choice([0, 2, 3]) + plain[j:]
    elif kind == 3:
        i = rng.randrange(len(plain) + 1)
        data = plain[:i] + rng.randbytes(rng.randrange(1, 16)) + plain[i:]
    else:
        data = crafted_header(plain, rng) if kind == 4 else flipped(plain, rng)
    if rng.random() < 0.7:
        data = resigned(data)
    if compressed and plain is not seed and rng.random() < 0.8:
        data = gzip.compress(data, mtime=0)
    return data


def fresh_states(workdir: Path, log: str) -> list[bytes]:
    """States of this build with the headers this package writes: JSON and binary, gzip or not, with and without
    a timed format."""
    out = []
    fmt = {"kind": "regex", "pattern": r"^(?P<time>\S+ \S+) (?P<level>\w+) (?P<msg>.*)$",
           "ts_format": "%Y-%m-%d %H:%M:%S", "multiline": False}
    for n, (name, keywords) in enumerate([("a.json", {}), ("b.state", {"state_format": "binary"}),
                                          ("c.json.gz", {"format": fmt}), ("d.state.gz", {"state_format": "binary",
                                                                                            "format": "plain"})]):
        path = workdir / f"seed{n}-{name}"
        tessera.mine(log, save=str(path), max_templates=8, **keywords)
        out.append(path.read_bytes())
    return out


def settings_of(state: str) -> dict[str, int | float]:
    """The miner settings from the state's header, as the command line takes them: a state matches only with the
    settings it was mined with."""
    return saved_miner(state)


CALLS = [
    ("check", lambda log, state: tessera.check(log, state=state, **settings_of(state))),
    ("match", lambda log, state: tessera.match(log, state=state, **settings_of(state))),
    ("mine-load", lambda log, state: tessera.mine(log, load=state, **settings_of(state))),
]


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else random.SystemRandom().randrange(2**32)
    print(f"state_api_fuzz: {seconds:g} s, seed {seed}", flush=True)
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory(prefix="tessera-api-fuzz-") as tmp:
        workdir = Path(tmp)
        log = workdir / "run.log"
        log.write_bytes(LOG)
        seeds = fresh_states(workdir, str(log)) + [p.read_bytes() for p in sorted(SEEDS.iterdir())]
        state = workdir / "fuzzed.state"
        deadline = time.monotonic() + seconds
        runs = results = 0
        errors: dict[str, int] = {}
        while time.monotonic() < deadline:
            data = mutated(rng.choice(seeds), rng)
            name, call = rng.choice(CALLS)
            state.write_bytes(data)
            runs += 1
            try:
                call(str(log), str(state))
                results += 1
            except ENGINE_ERRORS as e:
                errors[type(e).__name__] = errors.get(type(e).__name__, 0) + 1
            except BaseException:  # noqa: BLE001 - anything else is the fault this looks for
                CRASHES.mkdir(parents=True, exist_ok=True)
                kept = CRASHES / f"{name}-{seed}-{runs}.state"
                kept.write_bytes(data)
                traceback.print_exc()
                print(f"state_api_fuzz: {name} raised an undocumented exception; the state is kept in {kept}",
                      file=sys.stderr)
                return 1
        print(f"state_api_fuzz: {runs} calls, {results} results, engine errors {dict(sorted(errors.items()))}")
    return 0


if __name__ == "__main__":
    _core.api_version()  # the engine is importable before the clock starts
    sys.exit(main())
