#pragma once
// brevora-push as a child process on a given bus, with its state file where the test says; it is
// stopped (SIGTERM) when the object goes. `descriptorLimit` (when not 0) is its RLIMIT_NOFILE
// from the start.
#include <gio/gio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/glib/GLibPtr.h"

namespace brevora::test {

class PushService {
 public:
  PushService(const std::string& busAddress, const std::filesystem::path& state,
              std::vector<std::string> arguments = {}, unsigned descriptorLimit = 0);
  ~PushService();
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

  int port() const { return port_; }
  int pid() const;  // 0 once stopped
  // Stops it and answers its exit status (-1: killed by a signal other than ours).
  int stop();
  bool running() const;
  std::string log() const;  // its standard error so far

  // brevora-push's own command line, run to its end: its standard output.
  static std::string run(const std::string& busAddress, std::vector<std::string> arguments,
                         int* status = nullptr);

 private:
  std::filesystem::path logPath_;
  base::glib::GObjectPtr<GSubprocess> process_;
  int port_ = 0;
};

}  // namespace brevora::test
