#pragma once
// The device log of a real run: each line to the system log (the journal on most desktops) and,
// timestamped, to standard error, under the run's name ("brevora", or "brevora@NAME" for a
// profile's run).
#include <mutex>
#include <string>

#include "platform/DeviceLog.h"

namespace platform::linux_log {

class SystemDeviceLog final : public DeviceLog {
 public:
  explicit SystemDeviceLog(std::string name = "brevora");
  ~SystemDeviceLog() override;
  SystemDeviceLog(const SystemDeviceLog&) = delete;
  SystemDeviceLog& operator=(const SystemDeviceLog&) = delete;

  void line(const std::string& text) override;

  // The text as it is written: control characters (a newline in an error description, say)
  // become spaces, so every entry stays one line.
  static std::string oneLine(const std::string& text);

 private:
  const std::string name_;  // the system log keeps a pointer to it
  std::mutex mutex_;
};

}  // namespace platform::linux_log
