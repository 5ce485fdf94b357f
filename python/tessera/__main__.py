"""`python -m tessera`: the command line (see `tessera.cli`)."""

import sys

from tessera.cli import build_parser, main

__all__ = ["build_parser", "main"]

if __name__ == "__main__":
    sys.exit(main())
