#include "core/error.hpp"

namespace tessera {

std::string EngineError::message() const {
  switch (kind_) {
    case ErrorKind::Config:
      return "invalid configuration: " + text_;
    case ErrorKind::MinerState:
      return "invalid miner state: " + text_;
    case ErrorKind::MaskRule:
      return "invalid mask rule '" + subject_ + "': " + text_;
    case ErrorKind::Message:
    case ErrorKind::State:
      return text_;
    case ErrorKind::Source:
      return "cannot read '" + subject_ + "': " + text_;
    case ErrorKind::Format:
      return "invalid format: " + text_;
    case ErrorKind::Cancelled:
      return "run cancelled";
  }
  return text_;
}

}  // namespace tessera
