#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the C++ unit tests (CTest), the
# Python tests against the installed abi3 wheel, the abi3 load check on every other
# Python 3 found, and the C++ unit tests again under ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
JOBS="${JOBS:-$(nproc)}"

bash scripts/setup.sh

echo "== C++ unit tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/release -j "$JOBS"
ctest --test-dir build/release --output-on-failure -j "$JOBS"

echo "== Python package (abi3 wheel) and its tests"
"$PYTHON" -m pip install -q . 
"$PYTHON" -m pytest -q -p no:cacheprovider tests

echo "== abi3 load check"
bash scripts/abi3_check.sh

echo "== C++ unit tests under ASan + UBSan"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSERA_SANITIZE=ON \
  -DTESSERA_PYTHON=OFF -DTESSERA_BENCH=OFF >/dev/null
cmake --build build/sanitize -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$JOBS"
