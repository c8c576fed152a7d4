#pragma once
// Every operation a recording double receives, in order, as {"service", "op", "args"}.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::sim {

class CallRecorder {
 public:
  using Value = nlohmann::json;

  void record(std::string service, std::string op, Value args = Value::array());
  // Everything recorded since the last take, oldest first.
  std::vector<Value> take();
  std::vector<Value> snapshot() const;
  // Recorded entries of one service (and op, when given), without taking them.
  std::vector<Value> of(const std::string& service, const std::string& op = {}) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Value> entries_;
};

}  // namespace platform::sim
