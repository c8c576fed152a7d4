#pragma once
// Values that cross between the web layer and native code: arguments, answers and event payloads.
#include <nlohmann/json.hpp>

namespace shell {

using Value = nlohmann::json;

// An empty JSON object, the payload of an answer or event without data.
inline Value emptyObject() {
  return Value::object();
}

}  // namespace shell
