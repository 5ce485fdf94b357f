#!/usr/bin/env bash
# Loads the one abi3 build of the installed package into every other Python 3.10+
# interpreter on this machine and checks its versions.
set -euo pipefail
PYTHON="${PYTHON:-python3}"
pkg_dir=$("$PYTHON" -c 'import os, tessera; print(os.path.dirname(os.path.dirname(tessera.__file__)))')
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r "$pkg_dir/tessera" "$tmp/"
candidates=()
for minor in 10 11 12 13 14; do
  candidates+=("$(command -v "python3.$minor" || true)")
done
candidates+=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3)
declare -A seen=()
for py in "${candidates[@]}"; do
  [ -n "$py" ] && [ -x "$py" ] || continue
  "$py" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 10) else 1)' 2>/dev/null || continue
  v=$("$py" -c 'import sys; print(sys.version)')
  [ -z "${seen[$v]:-}" ] || continue
  seen[$v]=1
  out=$(cd "$tmp" && "$py" -c 'import sys, tessera._core as c; assert c.api_version() == 19; print(sys.version.split()[0], c.__version__, c.__file__.rsplit("/", 1)[-1])')
  echo "loaded into Python $out"
done
