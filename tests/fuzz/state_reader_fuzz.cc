// libFuzzer harness for the state-file readers: any bytes, compressed or not, JSON or
// binary (chosen by the first bytes, as a load does), must end in a snapshot or a
// State error; a snapshot that reads must also end in a restored miner or a restore
// error, and must write back to an image that reads to the same snapshot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/miner/snapshot.hpp"
#include "core/utf8.hpp"
#include "io/state/codec.hpp"
#include "io/state/state_file.hpp"

using namespace tessera;

namespace {

// The input with its checksum made valid, so that mutations reach the checks behind
// it: the binary digest recomputed, or the JSON trailer rewritten after two lines.
std::string resigned(std::string_view in) {
  std::string out(in);
  if (out.size() >= 42 && std::string_view(out).substr(0, 8) == kBinaryMagic) {
    unsigned char d[32];
    sha256_raw(std::string_view(out).substr(0, out.size() - 32), d);
    out.replace(out.size() - 32, 32, reinterpret_cast<const char*>(d), 32);
  } else if (!out.empty() && out[0] == '{') {
    const size_t first = out.find('\n');
    const size_t second = first == std::string::npos ? first : out.find('\n', first + 1);
    if (second != std::string::npos) {
      out.resize(second + 1);
      out += "{\"sha256\":\"" + sha256_hex(out) + "\"}\n";
    }
  }
  return out;
}

void check(std::string_view bytes, const StateLimits& limits);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small limits keep every accepted input cheap while every bound is still crossed.
  StateLimits limits;
  limits.file_bytes = 1 << 20;
  limits.templates = 1000;
  limits.nodes = 4000;
  limits.token_length = 256;
  limits.token_bytes = 1 << 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes, limits);
  check(resigned(bytes), limits);
  return 0;
}

namespace {

void check(std::string_view bytes, const StateLimits& limits) {
  auto loaded = decode_state(bytes, limits, "fuzz");
  if (!loaded.ok()) {
    if (loaded.error().kind() != ErrorKind::State) std::abort();
    return;
  }
  const MinerSnapshot& s = loaded->snapshot;
  const StateHeader& h = loaded->header;
  // JSON stores header texts as given; only UTF-8 texts (all a caller can pass) read back.
  const bool text = is_utf8(h.tessera_version) && is_utf8(h.config_hash) && is_utf8(h.masks) && is_utf8(h.format);
  for (StateFormat format : {StateFormat::Json, StateFormat::Binary}) {
    if (format == StateFormat::Json && !text) continue;
    std::string image;
    if (format == StateFormat::Json) {
      write_json_state(s, loaded->header, image);
    } else {
      write_binary_state(s, loaded->header, image);
    }
    auto again = decode_state(image, limits, "fuzz");
    if (!again.ok() || !(again->snapshot == s)) std::abort();
  }
  MinerParams params;
  params.depth = s.depth;
  params.threshold_micro = s.threshold_micro;
  params.max_children = s.max_children;
  params.max_templates = s.max_templates;
  auto miner = restore_miner(s, params, 1);
  if (miner.ok() && !(take_snapshot(**miner).templates.size() == s.templates.size())) std::abort();
}

}  // namespace
