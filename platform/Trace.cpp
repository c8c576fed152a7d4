/*
 * Decides per channel whether tracing is on, from an environment variable read once, and sends
 * each wanted line to standard error in one write.
 */
#include "platform/Trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {

namespace {

const std::string& channels() {
  static const std::string value = [] {
    const char* set = std::getenv("BREVORA_TRACE");
    return std::string(set != nullptr ? set : "");
  }();
  return value;
}

}  // namespace

// Names must match exactly. With "calls,ringer" and channel "ringer", the first pass compares
// "calls", drops six characters, and the second pass matches.
bool tracing(std::string_view channel) {
  const std::string& set = channels();
  if (set.empty()) return false;
  std::string_view rest(set);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    if (name == "all" || name == channel) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

void trace(std::string_view channel, std::string_view line) {
  if (!tracing(channel)) return;
  // Time counts from the first line that passes the check, not from process start, so that line
  // shows about +0.000.
  static const auto origin = std::chrono::steady_clock::now();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
  std::string text = "[" + std::string(channel) + " +";
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%.3f", seconds);
  text += stamp;
  text += "] ";
  text += line;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace platform
