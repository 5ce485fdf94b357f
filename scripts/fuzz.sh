#!/usr/bin/env bash
# Builds the libFuzzer harness of the state-file readers with clang (ASan + UBSan) and
# runs it from its seed corpus for a fixed time. Fails on any crash, leak, hang or
# allocation over the limit. Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_RUN="${1:-60}"
out=build/fuzz
mkdir -p "$out"
flags="-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc"
sources=(
  tests/fuzz/state_reader_fuzz.cc
  src/io/state/*.cc src/core/miner/*.cc src/core/utf8.cc src/core/error.cc src/core/freeze.cc
  src/core/tokenizer.cc src/core/simd.cc
)
# shellcheck disable=SC2086
clang++ $flags "${sources[@]}" -o "$out/state_reader_fuzz" \
  $(pkg-config --libs zlib libcrypto simdjson absl_flat_hash_map absl_hash)
corpus="$out/corpus"
mkdir -p "$corpus"
cp tests/fuzz/seeds/* "$corpus/"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$out/state_reader_fuzz" "$corpus" \
  -max_total_time="$SECONDS_PER_RUN" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -print_final_stats=1 2>&1 | tail -25
