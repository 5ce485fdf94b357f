// The strict JSON reader against simdjson: on texts that simdjson accepts, both
// must see the same top-level members with the same values; on mutated texts they
// must agree on acceptance (numbers aside, which only the strict reader takes
// beyond 64 bits or the double range).
#include "io/json_text.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <random>

namespace tessera {
namespace {

// Builds random JSON objects that are fully determined by the seed; n(m) returns a value in [0,
// m).
struct Gen {
  std::mt19937 rng;
  explicit Gen(unsigned seed) : rng(seed) {}
  int n(int m) { return static_cast<int>(rng() % m); }
  std::string ws() {
    // Three of the seven choices are empty, so most tokens touch.
    static const char* kWs[] = {"", "", "", " ", "\t", "\n ", "\r\n"};
    return kWs[n(7)];
  }
  std::string str() {
    static const char* kPieces[] = {"a", "Z", " ", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\ud83d\\ude00",
                                    "\xC3\xA9", "\xE2\x82\xAC", "\\t", "0", "\\u0000", "\\b\\f\\r"};
    std::string s = "\"";
    for (int i = n(6); i > 0; --i) s += kPieces[n(15)];
    return s + "\"";
  }
  std::string number() {
    // A minus sign one time in 3, then 0 or 1 to 999999, an optional fraction and an optional
    // exponent from 0 to 29. Every value stays well inside the double range and valid by the
    // grammar.
    std::string s = n(3) == 0 ? "-" : "";
    s += n(4) == 0 ? "0" : std::to_string(1 + n(999999));
    if (n(3) == 0) s += "." + std::to_string(n(1000));
    if (n(4) == 0) s += std::string(n(2) ? "e" : "E") + (n(2) ? "-" : "+") + std::to_string(n(30));
    return s;
  }
  std::string value(int depth) {
    // From depth 4 on, only k 0 to 4 are drawn, which are all scalars, so nesting stops there.
    int k = n(depth > 3 ? 5 : 7);
    switch (k) {
      case 0: return str();
      case 1: return number();
      case 2: return "true";
      case 3: return "false";
      case 4: return "null";
      case 5: {
        std::string s = "[" + ws();
        // A comma follows only while i > 1, so no trailing comma is ever made.
        for (int i = n(4); i > 0; --i) s += value(depth + 1) + ws() + (i > 1 ? "," + ws() : "");
        return s + "]";
      }
      default: return object(depth + 1);
    }
  }
  std::string object(int depth) {
    std::string s = "{" + ws();
    for (int i = n(5); i > 0; --i)
      s += str() + ws() + ":" + ws() + value(depth) + ws() + (i > 1 ? "," + ws() : "");
    return s + ws() + "}";
  }
};

// What simdjson sees at the top level: key, kind and the value's text.
std::vector<std::string> simdjson_members(simdjson::dom::object obj) {
  // Each member becomes "key=kind:value". Integers that fit int64 give "i:"; uint64 values beyond
  // that are shown as doubles, as the strict reader reads them; other doubles give "d:". Anything
  // else is minified text.
  std::vector<std::string> out;
  for (auto field : obj) {
    std::string v;
    std::string_view s;
    int64_t i;
    uint64_t u;
    double d;
    if (field.value.get_string().get(s) == simdjson::SUCCESS) v = "s:" + std::string(s);
    else if (field.value.get_int64().get(i) == simdjson::SUCCESS) v = "i:" + std::to_string(i);
    else if (field.value.get_uint64().get(u) == simdjson::SUCCESS) v = "d:" + std::to_string(static_cast<double>(u));
    else if (field.value.is_double() && field.value.get_double().get(d) == simdjson::SUCCESS) v = "d:" + std::to_string(d);
    else v = "o:" + simdjson::minify(field.value);
    out.push_back(std::string(field.key) + "=" + v);
  }
  return out;
}

// Builds the same encoding from the strict reader's members, with keys taken from the arena at
// key_at and key_len.
std::vector<std::string> strict_members(const std::vector<json::Member>& members, const std::string& arena) {
  std::vector<std::string> out;
  std::string tmp;
  for (const json::Member& m : members) {
    std::string v;
    if (m.kind == json::Kind::String) {
      json::unescape(m.raw, tmp);
      v = "s:" + tmp;
    } else if (m.kind == json::Kind::Number) {
      json::Number num = json::number_value(m.raw);
      v = num.is_int ? "i:" + std::to_string(num.i) : "d:" + std::to_string(num.d);
    } else {
      // The compact text keeps the document's own escapes and number spellings;
      // read back by simdjson it must be the same value.
      json::compact(m.raw, tmp);
      // Scalars other than strings must compact without whitespace; objects and arrays are exempt
      // since their strings may hold spaces.
      EXPECT_EQ(tmp.find_first_of(" \t\r\n") == std::string::npos || m.kind == json::Kind::Object ||
                    m.kind == json::Kind::Array,
                true);
      simdjson::dom::parser p;
      simdjson::dom::element e;
      // A compact text simdjson cannot read becomes a one-entry result, which fails the comparison
      // and shows the text.
      if (p.parse(simdjson::padded_string(tmp)).get(e) != simdjson::SUCCESS) return {"unreadable compact " + tmp};
      v = "o:" + simdjson::minify(e);
    }
    out.push_back(std::string(arena.substr(m.key_at, m.key_len)) + "=" + v);
  }
  return out;
}

TEST(JsonText, AgreesWithSimdjsonOnGeneratedDocuments) {
  simdjson::dom::parser parser;
  std::vector<json::Member> members;
  std::string arena;
  for (unsigned seed = 0; seed < 3000; ++seed) {
    Gen g(seed);
    std::string text = g.ws() + g.object(0) + g.ws();
    simdjson::dom::element root;
    // simdjson must accept every generated text, which checks that the generator only makes valid
    // JSON.
    ASSERT_EQ(parser.parse(simdjson::padded_string(text)).get(root), simdjson::SUCCESS) << text;
    bool is_object;
    ASSERT_TRUE(json::parse(text, is_object, members, arena)) << text;
    ASSERT_TRUE(is_object);
    auto want = simdjson_members(root.get_object().value());
    auto got = strict_members(members, arena);
    ASSERT_EQ(got, want) << text;
  }
}

TEST(JsonText, AgreesWithSimdjsonOnAcceptanceOfMutatedDocuments) {
  simdjson::dom::parser parser;
  std::vector<json::Member> members;
  std::string arena;
  // Structural characters, literal letters, a lone continuation byte and a lead byte, so mutations
  // also make invalid UTF-8.
  static const char kAlphabet[] = "{}[]\",:\\ 0-1e.tfnu\x80\xC3";
  int disagreements = 0;
  for (unsigned seed = 0; seed < 20000; ++seed) {
    Gen g(seed);
    std::string text = g.object(0);
    // One to three edits, each erasing, inserting or replacing one byte at a random position.
    for (int k = g.n(3) + 1; k > 0 && !text.empty(); --k) {
      size_t at = g.n(static_cast<int>(text.size()));
      switch (g.n(3)) {
        case 0: text.erase(at, 1); break;
        // sizeof - 1 leaves out the array's terminating NUL.
        case 1: text.insert(at, 1, kAlphabet[g.n(sizeof kAlphabet - 1)]); break;
        default: text[at] = kAlphabet[g.n(sizeof kAlphabet - 1)]; break;
      }
    }
    simdjson::dom::element root;
    auto error = parser.parse(simdjson::padded_string(text)).get(root);
    bool is_object;
    bool strict = json::parse(text, is_object, members, arena);
    // Ours is wider on purpose for numbers (beyond 64 bits or the double range) and
    // for lone surrogate escapes, which RFC 8259's grammar allows (read as U+FFFD).
    if (error == simdjson::NUMBER_ERROR) continue;
    if (error == simdjson::STRING_ERROR && (text.find("\\ud") != std::string::npos || text.find("\\uD") != std::string::npos))
      continue;
    // Reporting stops at the sixth disagreement to keep the output short.
    if (strict != (error == simdjson::SUCCESS)) {
      ADD_FAILURE() << "simdjson: " << error << ", strict: " << strict << " on " << text;
      if (++disagreements > 5) return;
    }
  }
}

// Values at the int64 bounds stay integers, while one past them becomes a double. Overflow gives
// ±HUGE_VAL and underflow gives 0.0.
TEST(JsonText, NumbersBeyondSixtyFourBitsAndTheDoubleRange) {
  struct Case {
    std::string raw;
    bool is_int;
    int64_t i;
    double d;
  };
  const Case cases[] = {
      {"9223372036854775807", true, INT64_MAX, 0},
      {"-9223372036854775808", true, INT64_MIN, 0},
      {"9223372036854775808", false, 0, 9223372036854775808.0},
      {"-99999999999999999999", false, 0, -1e20},
      {"1e400", false, 0, HUGE_VAL},
      {"-1e400", false, 0, -HUGE_VAL},
      {"1e-400", false, 0, 0.0},
      {"2.5", false, 0, 2.5},
  };
  for (const Case& c : cases) {
    json::Number n = json::number_value(c.raw);
    EXPECT_EQ(n.is_int, c.is_int) << c.raw;
    if (c.is_int) {
      EXPECT_EQ(n.i, c.i) << c.raw;
    } else {
      // Exact equality holds because each expected double is the correctly rounded value. For
      // example, 99999999999999999999 lies within the 16384 spacing of doubles near 1e20, which is
      // exact, so it rounds to -1e20.
      EXPECT_EQ(n.d, c.d) << c.raw;
    }
  }
}

}  // namespace
}  // namespace tessera
