// The records in which the centre's one-off tasks arrive: the signed task as received, its core
// kept byte for byte for the signature check, and the core decoded; and the JSON encoding that
// acknowledgements are written with.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/base/error.h"

namespace halvarine::agent {

// The signature member of a signed record (a task, a mask catalog).
struct wireSignature {
  std::string alg, key_id, value;
};
// Reads a signature member's raw JSON text leniently into out.
base::Status decodeWireSignature(std::string_view raw, wireSignature& out);

// A signed task, as the member "task" of a channel message carries it.
struct taskWire {
  std::string core;  // the raw JSON text of the core, byte for byte as received
  wireSignature signature;
};

// Reads the text of a signed task; the core stays the bytes that stood in the text.
base::Result<taskWire> decodeTaskWire(std::string_view text);
// The task as JSON, the core inserted as it is.
std::string encodeTaskWire(const taskWire& w);

// The signed core, decoded leniently from taskWire::core.
struct taskCore {
  std::string task_id;
  std::string tenant_id;
  std::string node_key;
  std::string type;
  std::string args;  // raw JSON as it stood in the core; "" when absent
  std::string expires_at;
  bool raw = false;
  std::string requested_by;

  // The observations emitted for a plan item that serves this task; never written out.
  std::atomic<uint32_t> sent{0};

  taskCore() = default;
  taskCore(const taskCore& o);
  taskCore& operator=(const taskCore& o);
};

// A core without task_id is unreadable.
base::Result<taskCore> decodeTaskCore(std::string_view core);
// Written back in member order, raw left out when false and requested_by when empty.
std::string encodeTaskCore(const taskCore& c);

// The compact JSON of a value, or "" when it cannot be encoded.
template <typename T>
std::string mustJSON(const T& v) noexcept {
  try {
    return boost::json::serialize(boost::json::value_from(v));
  } catch (...) {
    return "";
  }
}

// The raw text of each top-level member of a JSON object, in document order; an error when the
// text is not one JSON object.
base::Result<std::vector<std::pair<std::string, std::string>>> rawMembers(std::string_view text);

// The raw text of each element of a JSON array, in order; an error when the text is not one array.
base::Result<std::vector<std::string>> rawElements(std::string_view text);

}  // namespace halvarine::agent
