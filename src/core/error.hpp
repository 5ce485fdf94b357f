// EngineError and Result<T>: how every operation below the Python boundary reports
// failure. An operation returns either its value or one EngineError; nothing throws
// across a subsystem boundary. The boundary (src/py/errors.hpp) turns an EngineError
// into the Python exception of its kind, exactly once.
//
// Thread-safety: plain values; copy and move freely between threads.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tessera {

// A state file that cannot be used. Its message is what the caller sees in a
// CoreStateError; the state-file readers fill in the kind.
struct StateError {
  enum class Kind { Read, Write, NotState, Damaged, OverLimit, SchemaVersion, Checksum, Incompatible };
  Kind kind = Kind::Damaged;
  std::string message;
};

enum class ErrorKind { Config, MinerState, MaskRule, Message, Source, Format, State, Cancelled };

class EngineError {
 public:
  // "invalid configuration: {}"
  static EngineError config(std::string text) { return {ErrorKind::Config, {}, std::move(text)}; }
  // "invalid miner state: {}"
  static EngineError miner_state(std::string text) { return {ErrorKind::MinerState, {}, std::move(text)}; }
  // "invalid mask rule '{}': {}"
  static EngineError mask_rule(std::string rule, std::string text) {
    return {ErrorKind::MaskRule, std::move(rule), std::move(text)};
  }
  // A finished configuration message, shown as it is.
  static EngineError message(std::string text) { return {ErrorKind::Message, {}, std::move(text)}; }
  // "cannot read '{}': {}" with the path as the caller gave it.
  static EngineError source(std::string path, std::string text) {
    return {ErrorKind::Source, std::move(path), std::move(text)};
  }
  // "invalid format: {}"
  static EngineError format(std::string text) { return {ErrorKind::Format, {}, std::move(text)}; }
  static EngineError state(StateError error) {
    EngineError e{ErrorKind::State, {}, std::move(error.message)};
    e.state_kind_ = error.kind;
    return e;
  }
  // "run cancelled": the progress sink asked to stop.
  static EngineError cancelled() { return {ErrorKind::Cancelled, {}, {}}; }

  ErrorKind kind() const { return kind_; }
  // The rule name of MaskRule, the path of Source; empty otherwise.
  const std::string& subject() const { return subject_; }
  // The kind's own text, before the message form is applied.
  const std::string& text() const { return text_; }
  StateError::Kind state_kind() const { return state_kind_; }

  // The message the caller sees, in the form of the error's kind.
  std::string message() const;

 private:
  EngineError(ErrorKind kind, std::string subject, std::string text)
      : kind_(kind), subject_(std::move(subject)), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string subject_;
  std::string text_;
  StateError::Kind state_kind_ = StateError::Kind::Damaged;
};

// A value or an EngineError. Success costs one variant; test with ok() and take the
// value with value() or the error with error().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(EngineError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const EngineError& error() const& { assert(!ok()); return std::get<1>(v_); }
  EngineError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, EngineError> v_;
};

// Success or an EngineError, for operations without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(EngineError error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const EngineError& error() const& { assert(failed_); return error_; }
  EngineError&& error() && { assert(failed_); return std::move(error_); }

 private:
  EngineError error_ = EngineError::cancelled();
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tessera

// Early return of a failed Status or Result: `TRY(step());`
#define TESSERA_TRY(expr)                                   \
  do {                                                      \
    auto&& tessera_try_r_ = (expr);                         \
    if (!tessera_try_r_.ok()) return std::move(tessera_try_r_).error(); \
  } while (0)

// Binds the value of a Result or returns its error: `TRY_ASSIGN(auto x, make());`
#define TESSERA_CONCAT_INNER(a, b) a##b
#define TESSERA_CONCAT(a, b) TESSERA_CONCAT_INNER(a, b)
#define TESSERA_TRY_ASSIGN(decl, expr)                                   \
  auto TESSERA_CONCAT(tessera_try_v_, __LINE__) = (expr);               \
  if (!TESSERA_CONCAT(tessera_try_v_, __LINE__).ok())                   \
    return std::move(TESSERA_CONCAT(tessera_try_v_, __LINE__)).error(); \
  decl = std::move(TESSERA_CONCAT(tessera_try_v_, __LINE__)).value()
