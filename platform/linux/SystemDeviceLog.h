#pragma once
// The device log of a real run: each line to the system log (the journal on most desktops) and,
// timestamped, to standard error.
#include <mutex>
#include <string>

#include "platform/DeviceLog.h"

namespace platform::linux_log {

class SystemDeviceLog final : public DeviceLog {
 public:
  SystemDeviceLog();
  ~SystemDeviceLog() override;
  SystemDeviceLog(const SystemDeviceLog&) = delete;
  SystemDeviceLog& operator=(const SystemDeviceLog&) = delete;

  void line(const std::string& text) override;

  // The text as it is written: control characters (a newline in an error description, say)
  // become spaces, so every entry stays one line.
  static std::string oneLine(const std::string& text);

 private:
  std::mutex mutex_;
};

}  // namespace platform::linux_log
