#!/usr/bin/env bash
# Checks a repaired wheel the way users meet it: installs it into a fresh virtual environment of every Python 3.10+
# interpreter on this machine, imports it there, loads the one abi3 module, and mines the bundled sample through
# the installed `tessera` command; then checks with ldd that every library the module needs is either one that a
# manylinux system provides or a copy bundled inside the wheel.
#
#   bash scripts/wheel_check.sh WHEEL
set -euo pipefail
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 WHEEL" >&2; exit 2; }
wheel=$(realpath "$1")
PYTHON="${PYTHON:-python3}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Libraries that every manylinux system provides (the manylinux policies' list, less the graphics libraries that
# this module never links), and the dynamic loader itself.
declare -A system_libs=()
for lib in libc.so.6 libm.so.6 libmvec.so.1 libpthread.so.0 libdl.so.2 librt.so.1 libanl.so.1 libutil.so.1 \
  libresolv.so.2 libnsl.so.1 libgcc_s.so.1 libstdc++.so.6 libatomic.so.1 libz.so.1 libexpat.so.1; do
  system_libs[$lib]=1
done

candidates=("$(command -v "$PYTHON")")
for minor in 10 11 12 13 14; do
  candidates+=("$(command -v "python3.$minor" || true)")
done
candidates+=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3)
declare -A seen=()
checked=0
for py in "${candidates[@]}"; do
  [ -n "$py" ] && [ -x "$py" ] || continue
  "$py" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 10) else 1)' 2>/dev/null || continue
  v=$("$py" -c 'import sys; print(sys.version.split()[0])')
  [ -z "${seen[$v]:-}" ] || continue
  seen[$v]=1

  venv="$tmp/venv-$v"
  "$py" -m venv --without-pip "$venv"
  # With its dependencies (rich, for the command line's terminal output), as a user's pip installs it.
  "$PYTHON" -m pip --python "$venv/bin/python" install -q "$wheel"
  out=$(cd "$tmp" && "$venv/bin/python" -c '
import sys, tessera, tessera._core as core
assert core.api_version() == 19, core.api_version()
assert tessera.__file__.startswith(sys.prefix), tessera.__file__
print(core.__file__)')
  so=$out
  mined=$(cd "$tmp" && "$venv/bin/tessera" mine --json | "$venv/bin/python" -c '
import json, sys
result = json.load(sys.stdin)
records, templates = result["runs"][0]["records"], len(result["templates"])
assert records > 0 and templates > 0, (records, templates)
print(f"{records} records, {templates} templates")')

  libs_dir=$(realpath "$(dirname "$so")/../tessera.libs")
  bad=() bundled=0
  while read -r name arrow path _; do
    [ "$arrow" = "=>" ] || continue  # the vDSO and the dynamic loader
    if [ "$path" = "not" ]; then
      bad+=("$name not found")
    elif [ "$(dirname "$(realpath "$path")")" = "$libs_dir" ]; then
      bundled=$((bundled + 1))
    elif [ -z "${system_libs[$name]:-}" ]; then
      bad+=("$name => $path, outside the wheel")
    fi
  done < <(ldd "$so")
  if [ ${#bad[@]} -gt 0 ]; then
    echo "wheel check: Python $v: the module needs libraries that the wheel does not bundle:" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "Python $v: installed, imported $(basename "$so"), mined the sample ($mined); $bundled bundled libraries"
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || { echo "wheel check: no Python 3.10+ found" >&2; exit 1; }
