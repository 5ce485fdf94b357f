#include "core/tokenizer.hpp"

namespace tessera {

Result<Tokenizer> Tokenizer::Build(std::string_view delimiters) {
  if (delimiters.empty()) return EngineError::config("delimiters must not be empty");
  Tokenizer t;
  for (unsigned char c : delimiters) {
    if (c >= 128) return EngineError::config("delimiters must be ASCII");
    t.delim_[c] = true;
  }
  return t;
}

void Tokenizer::tokenize(std::string_view text, std::vector<Span>& spans) const {
  spans.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const uint32_t n = static_cast<uint32_t>(text.size());
  uint32_t i = 0;
  while (i < n) {
    while (i < n && delim_[p[i]]) ++i;
    if (i == n) break;
    const uint32_t start = i;
    while (i < n && !delim_[p[i]]) ++i;
    spans.push_back({start, i});
  }
}

}  // namespace tessera
