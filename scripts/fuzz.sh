#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan + UBSan) and runs each from its seed
# corpus for a fixed time. Fails on any crash, leak, hang or allocation over the
# limit, and for the mask scanners on any difference from the regex engine.
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
# SECONDS is each harness's time; the harnesses are state_reader (the state-file
# readers), default_masks and readable_masks (the built-in rules' scanners); all three
# when none is named. The corpora grow in build/fuzz/<harness>-corpus between runs;
# each run's whole output is kept in build/fuzz/<harness>.log, and an input that fails
# in build/fuzz/<harness>-crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_RUN="${1:-60}"
shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(state_reader default_masks readable_masks)
out=build/fuzz
mkdir -p "$out"
flags="-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc"
mask_sources=(
  src/core/default_masks.cc src/core/default_masks_blocks.cc src/core/readable_masks.cc src/core/masker.cc
  src/core/literal_search.cc src/core/tokenizer.cc src/core/simd.cc src/core/utf8.cc src/core/error.cc
  src/core/regex/*.cc
)

# The mask sources, compiled once for both mask harnesses.
mask_objects=()
compile_mask_sources() {
  [ ${#mask_objects[@]} -eq 0 ] || return 0
  mkdir -p "$out/masks-obj"
  local src obj
  for src in "${mask_sources[@]}"; do
    obj="$out/masks-obj/$(echo "${src#src/}" | tr / _).o"
    # shellcheck disable=SC2086
    clang++ $flags $(pkg-config --cflags re2) -c "$src" -o "$obj"
    mask_objects+=("$obj")
  done
}

build() {
  case "$1" in
    state_reader)
      # shellcheck disable=SC2086
      clang++ $flags tests/fuzz/state_reader_fuzz.cc \
        src/io/state/*.cc src/core/miner/*.cc src/core/utf8.cc src/core/error.cc src/core/freeze.cc \
        src/core/tokenizer.cc src/core/simd.cc -o "$out/state_reader_fuzz" \
        $(pkg-config --libs zlib libcrypto simdjson absl_flat_hash_map absl_hash)
      ;;
    default_masks | readable_masks)
      local define=""
      [ "$1" = readable_masks ] && define=-DTESSERA_FUZZ_READABLE
      compile_mask_sources
      # shellcheck disable=SC2086
      clang++ $flags $define tests/fuzz/mask_scanner_fuzz.cc "${mask_objects[@]}" -o "$out/$1_fuzz" \
        $(pkg-config --cflags --libs re2 simdjson)
      ;;
    *) echo "unknown harness: $1" >&2; exit 2 ;;
  esac
}

seed() {
  local corpus="$1"
  case "$2" in
    state_reader) cp tests/fuzz/seeds/* "$corpus/" ;;
    # One log line a seed.
    *) awk -v dir="$corpus" '{ f = sprintf("%s/line%03d", dir, NR); printf "%s", $0 > f; close(f) }' \
         tests/fuzz/log_lines.txt ;;
  esac
}

for name in "${harnesses[@]}"; do
  echo "== $name: build"
  build "$name"
  corpus="$out/$name-corpus"
  mkdir -p "$corpus"
  seed "$corpus" "$name"
  extra=(-max_len=65536)
  [ "$name" = state_reader ] || extra=(-max_len=4096 -dict=tests/fuzz/masks.dict)
  echo "== $name: ${SECONDS_PER_RUN}s"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$out/${name}_fuzz" "$corpus" \
    -max_total_time="$SECONDS_PER_RUN" "${extra[@]}" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -artifact_prefix="$out/$name-" -print_final_stats=1 2>&1 | tee "$out/$name.log" | tail -40
done
