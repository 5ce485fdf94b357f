#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the C++ unit tests (CTest); the sdist and the repaired abi3
# wheel built from it; the Python tests against that wheel installed; the type checks; the wheel installed into a
# fresh environment of every Python 3.10+ found; and both test suites again against an ASan + UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
JOBS="${JOBS:-$(nproc)}"

bash scripts/setup.sh

echo "== C++ unit tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/release -j "$JOBS"
ctest --test-dir build/release --output-on-failure -j "$JOBS"

echo "== Wheel and sdist: the sdist, the wheel built from it, repaired and audited"
bash scripts/wheel.sh dist
wheel=$(ls dist/tessera-*manylinux*.whl)

echo "== Python tests against the repaired wheel"
"$PYTHON" -m pip install -q --force-reinstall --no-deps "$wheel"
"$PYTHON" -m pytest -q -p no:cacheprovider tests

echo "== Type checks (stubs against the installed module, mypy --strict)"
bash scripts/typecheck.sh

echo "== Wheel check: a fresh environment of every Python 3.10+, bundled libraries"
bash scripts/wheel_check.sh "$wheel"

echo "== C++ unit tests and Python tests under ASan + UBSan"
san=build/sanitize
cmake -S . -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSERA_SANITIZE=ON -DTESSERA_BENCH=OFF \
  -DTESSERA_DEV_COPY=OFF -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$san" -j "$JOBS"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$san" --output-on-failure -j "$JOBS" -E '^py\.'
# The embedded interpreter keeps its own allocations until exit: no leak check there.
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$san" --output-on-failure -R '^py\.'
# The Python tests against the sanitized module, staged beside a copy of the package.
rm -rf "$san/pkg" && mkdir -p "$san/pkg" && cp -r python/tessera "$san/pkg/"
rm -f "$san"/pkg/tessera/_core*.so && cp "$san"/_core*.so "$san/pkg/tessera/"
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" ASAN_OPTIONS=detect_leaks=0 \
  PYTHONPATH="$san/pkg" "$PYTHON" -m pytest -q -p no:cacheprovider tests

echo "== state-file readers under libFuzzer (both encodings, gzip or not; a fixed time)"
bash scripts/fuzz.sh 120 state_reader

echo "== the built-in rules' scanners under libFuzzer, against the regex engine (a fixed time each)"
bash scripts/fuzz.sh 30 default_masks readable_masks

echo "== damaged and crafted states through check, match and mine(load=) of the installed package (a fixed time)"
"$PYTHON" tests/fuzz/state_api_fuzz.py 60
