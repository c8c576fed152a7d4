#pragma once
// Runs brevora-cli as a child process and talks to it one JSON line at a time.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TempDir.h"

namespace brevora::test {

class CliProcess {
 public:
  using Value = nlohmann::json;

  // `env`: NAME=VALUE entries for the child over the test's own environment. The child has no
  // session bus and a sound server address that answers nothing unless `env` names one.
  explicit CliProcess(std::vector<std::string> args = {"--simulated"},
                      std::vector<std::string> env = {});
  ~CliProcess();  // closes stdin and reaps the child (killing it if it hangs)
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  void sendLine(const std::string& line);
  void send(const Value& message) { sendLine(message.dump()); }
  // The next output line parsed, or nullopt on timeout or end of output.
  std::optional<Value> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until a line with this "id" arrives; lines before it are kept in `skipped`.
  std::optional<Value> readId(const Value& id,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a request and returns the line answering it.
  Value call(const Value& message);
  // Sends a sim command {"sim": name, ...fields} and returns its "result" (or the whole line
  // when rejected).
  Value sim(const std::string& name, Value fields = Value::object());

  void closeInput();
  // Waits for exit; returns the exit status, or -1 on timeout.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything read so far that readId passed over.
  std::vector<Value> skipped;
  std::string stderrText();

 private:
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffer_;
  TempDir dataHome_{"brevora-cli-data"};  // the child's XDG_DATA_HOME, removed with it
  int nextId_ = 1000000;
};

// A call line for the driver: {"method", "options"}; the id is added by CliProcess::call.
inline CliProcess::Value method(const std::string& name,
                                CliProcess::Value options = CliProcess::Value::object()) {
  return {{"method", name}, {"options", std::move(options)}};
}

// The arguments of every recorded operation `op` of `service` in a "calls" result.
inline std::vector<CliProcess::Value> recordedOf(const CliProcess::Value& calls,
                                                 const std::string& service,
                                                 const std::string& op) {
  std::vector<CliProcess::Value> found;
  for (const auto& e : calls) {
    if (e["service"] == service && e["op"] == op) found.push_back(e["args"]);
  }
  return found;
}

}  // namespace brevora::test
