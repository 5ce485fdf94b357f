/*
 * Builds each kind of EngineError. Every builder first forms the shown message from the caller's
 * text, then hands kind, bare text and message to the private constructor, so text() keeps the
 * bare text while message() carries the prefix, path or rule. Miner-state, mask-rule and
 * finished-message errors all share the Config kind.
 */
#include "core/error.hpp"

namespace tessera {

EngineError EngineError::config(std::string text) {
  std::string message = "invalid configuration: " + text;
  // The message copied text above, so moving text here leaves message intact.
  return {ErrorKind::Config, std::move(text), std::move(message)};
}

EngineError EngineError::miner_state(std::string text) {
  std::string message = "invalid miner state: " + text;
  return {ErrorKind::Config, std::move(text), std::move(message)};
}

EngineError EngineError::mask_rule(std::string_view rule, std::string text) {
  std::string message = "invalid mask rule '";
  message.append(rule).append("': ").append(text);
  return {ErrorKind::Config, std::move(text), std::move(message)};
}

EngineError EngineError::message(std::string text) {
  // Copied, not moved: text() and message() give the same string.
  std::string message = text;
  return {ErrorKind::Config, std::move(text), std::move(message)};
}

EngineError EngineError::source(std::string_view path, std::string text) {
  std::string message = "cannot read '";
  message.append(path).append("': ").append(text);
  return {ErrorKind::Source, std::move(text), std::move(message)};
}

EngineError EngineError::format(std::string text) {
  std::string message = "invalid format: " + text;
  return {ErrorKind::Format, std::move(text), std::move(message)};
}

EngineError EngineError::state(StateError error) {
  std::string message = error.message;
  EngineError e{ErrorKind::State, std::move(error.message), std::move(message)};
  // The constructor always sets Damaged, so the StateError's own kind is written afterwards.
  e.rep_->state_kind = error.kind;
  return e;
}

// The text is empty; only message() has wording.
EngineError EngineError::cancelled() { return {ErrorKind::Cancelled, {}, "run cancelled"}; }

}  // namespace tessera
