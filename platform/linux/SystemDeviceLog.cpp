/*
 * Sends each line to syslog and then, stamped in UTC, to standard error, both after oneLine() has
 * flattened it.
 */
#include "platform/linux/SystemDeviceLog.h"

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

namespace platform::linux_log {

SystemDeviceLog::SystemDeviceLog(std::string name) : name_(std::move(name)) {
  openlog(name_.c_str(), LOG_PID, LOG_USER);
}

SystemDeviceLog::~SystemDeviceLog() {
  closelog();
}

std::string SystemDeviceLog::oneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Where char is signed, bytes of UTF-8 such as 0xC3 are negative and would pass for control
    // characters without the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

void SystemDeviceLog::line(const std::string& text) {
  const std::string entry = oneLine(text);
  // Passed as an argument, never as the format: nothing in the text is interpreted.
  syslog(LOG_NOTICE, "%s", entry.c_str());

  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // A clock at 1700000000123 ms leaves 123 for the stamp.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  // Covers the write and its flush together. The stamp was taken before, so lines of two threads
  // can print slightly out of time order.
  std::lock_guard lock(mutex_);
  std::fprintf(stderr, "%s.%03dZ %s: %s\n", stamp, static_cast<int>(millis), name_.c_str(),
               entry.c_str());
  std::fflush(stderr);
}

}  // namespace platform::linux_log
