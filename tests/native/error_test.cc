/*
 * Checks the engine's error type and the Status and Result types that carry it: each builder's
 * kind, bare text and prefixed message, then that copies keep their own error through later
 * assignments and that a result built from an error reports it.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessera {
namespace {

TEST(EngineError, EachBuilderGivesItsCategoryTextAndMessage) {
  struct Case {
    EngineError error;
    ErrorKind kind;
    std::string text;
    std::string message;
  };
  // Four builders share ErrorKind::Config. message() and state() add no prefix, so their message
  // equals their text. cancelled() has empty text and a fixed message.
  const std::vector<Case> cases = {
      {EngineError::config("depth must be at least 3"), ErrorKind::Config, "depth must be at least 3",
       "invalid configuration: depth must be at least 3"},
      {EngineError::miner_state("bad tree"), ErrorKind::Config, "bad tree", "invalid miner state: bad tree"},
      {EngineError::mask_rule("ip", "empty match"), ErrorKind::Config, "empty match",
       "invalid mask rule 'ip': empty match"},
      {EngineError::message("unknown on_full 'x'"), ErrorKind::Config, "unknown on_full 'x'", "unknown on_full 'x'"},
      {EngineError::source("a.log", "No such file or directory (os error 2)"), ErrorKind::Source,
       "No such file or directory (os error 2)", "cannot read 'a.log': No such file or directory (os error 2)"},
      {EngineError::format("pattern: syntax error"), ErrorKind::Format, "pattern: syntax error",
       "invalid format: pattern: syntax error"},
      {EngineError::state({StateError::Kind::Checksum, "checksum mismatch"}), ErrorKind::State, "checksum mismatch",
       "checksum mismatch"},
      {EngineError::cancelled(), ErrorKind::Cancelled, "", "run cancelled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // Only the state entry, cases[6], keeps a StateError kind; it is read back here.
  EXPECT_EQ(cases[6].error.state_kind(), StateError::Kind::Checksum);
}

TEST(EngineError, CopiesAreIndependentAndResultsKeepTheirError) {
  EngineError first = EngineError::config("one");
  EngineError copy = first;
  // Reassigning `first` after the copy shows that `copy` kept "one" instead of following the
  // source.
  first = EngineError::format("two");
  EXPECT_EQ(copy.message(), "invalid configuration: one");
  EXPECT_EQ(first.message(), "invalid format: two");
  copy = copy;  // self-assignment keeps the error
  EXPECT_EQ(copy.text(), "one");

  Status ok;
  EXPECT_TRUE(ok.ok());
  Status failed = EngineError::source("p", "gone");
  Status failed_copy = failed;
  ASSERT_FALSE(failed_copy.ok());
  EXPECT_EQ(failed_copy.error().message(), "cannot read 'p': gone");
  Result<int> value = 7;
  ASSERT_TRUE(value.ok());
  // A Result built from an error is not ok, and moving the error out keeps its Source kind.
  Result<int> error = failed.error();
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(std::move(error).error().kind(), ErrorKind::Source);
}

}  // namespace
}  // namespace tessera
