#pragma once
#include <string>

namespace platform {

// One plain-text line per failure that has no call to answer.
class DeviceLog {
 public:
  virtual ~DeviceLog() = default;
  virtual void line(const std::string& text) = 0;
};

}  // namespace platform
