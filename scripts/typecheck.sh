#!/usr/bin/env bash
# Type checks: the stubs of tessera._core against the installed module (mypy's stubtest), and mypy --strict over
# the package's pure-Python modules, the typed examples in tests/typing and the README's Python example.
# Needs the package installed (`pip install .`); takes a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
PYTHON="${PYTHON:-python3}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "stubtest: tessera._core"
# From an empty folder, so that the installed module is imported rather than the source tree.
(cd "$tmp" && "$PYTHON" -m mypy.stubtest tessera._core)

echo "mypy --strict: the package, tests/typing and the README example"
"$PYTHON" - "$root/README.md" >"$tmp/readme_example.py" <<'PY'
import re, sys
blocks = re.findall(r"```python\n(.*?)```", open(sys.argv[1], encoding="utf-8").read(), re.S)
if not blocks:
    sys.exit("README.md shows no Python example")
print("\n".join(blocks))
PY
MYPYPATH="$root/python" "$PYTHON" -m mypy --config-file "$root/pyproject.toml" --strict --cache-dir "$tmp/cache" \
  -p tessera
MYPYPATH="$root/python" "$PYTHON" -m mypy --config-file "$root/pyproject.toml" --strict --cache-dir "$tmp/cache" \
  "$root/tests/typing" "$tmp/readme_example.py"
