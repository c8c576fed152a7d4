#pragma once
// One window of the application in a process of its own (tests/e2e/WindowDriver.cpp), driven from
// the test: JavaScript run in its page, its standard output read back, its exit awaited. Several
// at once are several windows on one machine, as a person would open them.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"

namespace brevora::e2e {

class WindowProcess {
 public:
  using Json = nlohmann::json;

  // `args` go to the program (--profile NAME, --simulated...); `env` (NAME=VALUE) over the test's
  // own environment, whose display and session bus the window uses. `program` defaults to the
  // window driver.
  explicit WindowProcess(std::vector<std::string> args, std::vector<std::string> env = {},
                         std::string program = {});
  ~WindowProcess();  // ends the window: closes its input, then kills it if it does not quit
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Runs `body` as an async function in the page once it shows the web layer; its result, or
  // {"exception": ...} when it threw or no answer came within `timeout`.
  Json js(const std::string& body, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Runs `body` until it returns true; false when it never did within `timeout`.
  bool jsUntil(const std::string& body, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits for a line of standard output that contains `text` (the services line, say); the line,
  // or none at the deadline or the end of output.
  std::optional<std::string> waitForLine(const std::string& text,
                                         std::chrono::seconds timeout = std::chrono::seconds(60));
  // Every line of standard output that was not an answer, so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // What it wrote to standard error so far (kept in a file, so a chatty window never blocks).
  std::string errors() const;

  // Closes its input, which quits the application; its exit status, or -1 when it did not exit
  // within `timeout`.
  int quit(std::chrono::seconds timeout = std::chrono::seconds(30));

 private:
  std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);

  test::TempDir dir_{"brevora-window"};
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  int nextId_ = 1;
};

}  // namespace brevora::e2e
