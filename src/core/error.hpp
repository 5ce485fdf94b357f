// EngineError and Result<T>: how every operation below the Python boundary reports
// failure. An operation returns either its value or one EngineError; nothing throws
// across a subsystem boundary. The boundary (src/py/errors.hpp) turns an EngineError
// into the Python exception of its kind, exactly once.
//
// Thread-safety: plain values; copy and move freely between threads.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessera {

// A state file that cannot be used. Its message is what the caller sees in a
// CoreStateError; the state-file readers fill in the kind.
struct StateError {
  enum class Kind { NotState, Damaged, OverLimit, SchemaVersion, Checksum, Incompatible, Io };
  Kind kind = Kind::Damaged;
  std::string message;
};

// The category of an error: which of the module's exceptions it becomes, or a
// cancellation. The wording of the message is the business of the builder that made
// the error, not of its kind.
enum class ErrorKind { Config, Format, Source, State, Cancelled };

// One error of the engine. It is one pointer wide: an error that is not there (a
// successful Result or Status) holds nothing and costs nothing to make or move. The
// message is built once, by the builder below, which is the only place its form is
// written.
class EngineError {
 public:
  // Config: "invalid configuration: {}"
  static EngineError config(std::string text);
  // Config: "invalid miner state: {}"
  static EngineError miner_state(std::string text);
  // Config: "invalid mask rule '{}': {}"
  static EngineError mask_rule(std::string_view rule, std::string text);
  // Config: a finished message, shown as it is.
  static EngineError message(std::string text);
  // Source: "cannot read '{}': {}" with the path as the caller gave it.
  static EngineError source(std::string_view path, std::string text);
  // Format: "invalid format: {}"
  static EngineError format(std::string text);
  // State: the StateError's own message.
  static EngineError state(StateError error);
  // Cancelled: "run cancelled"; the progress sink asked to stop.
  static EngineError cancelled();

  EngineError(const EngineError& other) : rep_(other.rep_ ? std::make_unique<Rep>(*other.rep_) : nullptr) {}
  EngineError& operator=(const EngineError& other) {
    if (this != &other) rep_ = other.rep_ ? std::make_unique<Rep>(*other.rep_) : nullptr;
    return *this;
  }
  EngineError(EngineError&&) noexcept = default;
  EngineError& operator=(EngineError&&) noexcept = default;

  ErrorKind kind() const { return rep().kind; }
  // The error's own text, before the builder put it into its message form (the path
  // and the rule name are not part of it): what a caller quotes in its own context.
  const std::string& text() const { return rep().text; }
  // The message the caller sees.
  const std::string& message() const { return rep().message; }
  // The kind of a State error's StateError.
  StateError::Kind state_kind() const { return rep().state_kind; }

 private:
  struct Rep {
    ErrorKind kind;
    StateError::Kind state_kind = StateError::Kind::Damaged;
    std::string text;
    std::string message;
  };
  template <class>
  friend class Result;

  EngineError() = default;  // no error: only a successful Status holds one
  EngineError(ErrorKind kind, std::string text, std::string message)
      : rep_(std::make_unique<Rep>(Rep{kind, StateError::Kind::Damaged, std::move(text), std::move(message)})) {}
  const Rep& rep() const { assert(rep_); return *rep_; }

  std::unique_ptr<Rep> rep_;
};

// A value or an EngineError. Test with ok() and take the value with value() or the
// error with error().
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

// Success or an EngineError, for operations without a value. A success is an empty
// pointer and a flag.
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
  EngineError error_;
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
