// Decoding the request dict of the mining functions and of NativeMiner into a
// MineRequest. Keys are read strictly in the documented order and decoding stops at
// the first failure, so of two faults the one in the earlier key is reported:
// KeyError for a missing required key, TypeError / OverflowError for a wrong value,
// CoreConfigError for an unknown word. Needs the interpreter lock.
#pragma once

#include <optional>

#include "engine/request.hpp"
#include "py/python.hpp"

namespace tessera::py {

// The whole request of `mine`, `match_state` and `check_state`. Empty optional with
// the Python exception set on failure.
std::optional<MineRequest> decode_request(PyObject* request);

// The pieces NativeMiner reads, each from its key's value.
std::optional<StateRequest> decode_state(PyObject* value);
std::optional<MiningSettings> decode_mining(PyObject* value, OnFull& on_full);

// "json" (also for None) or "binary"; otherwise CoreConfigError
// "unknown state format '{}'".
std::optional<StateFormat> decode_state_format(PyObject* value_or_null);

}  // namespace tessera::py
