"""Command line of tessera: `python -m tessera` (also installed as `tessera`)."""

from __future__ import annotations

import sys


def main(argv: list[str] | None = None) -> int:
    from tessera import _core

    print(f"tessera {_core.__version__}: engine api {_core.api_version()}, algorithm {_core.algo_version()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
