/*
 * Starts a window as a child process and talks to it over two pipes: JSON requests go to its
 * standard input, while answers and ordinary output come back mixed on its standard output.
 * readLine is the only reader of that pipe and keeps unfinished text in buffer_; js picks out its
 * answer by id and puts other output in lines_, where waitForLine looks first. Closing the input
 * asks the window to exit, and the destructor resorts to SIGKILL. The buffer has no lock, so use
 * one object from one thread at a time.
 */
#include "WindowProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/ChildEnvironment.h"

namespace brevora::e2e {

WindowProcess::WindowProcess(std::vector<std::string> args, std::vector<std::string> env,
                             std::string program) {
  int inPipe[2], outPipe[2];
  // O_CLOEXEC keeps these ends out of other windows started later. A copy of the write end held
  // elsewhere would keep this window from seeing the end of its input.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The pointer arrays refer into argvStore and envStore, so neither may change before execve.
  // Both are built before the fork, leaving the child little to do but system calls.
  std::vector<std::string> argvStore{program.empty() ? BREVORA_WINDOW_DRIVER_PATH : program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv = test::pointersInto(argvStore);
  // The caller's entries come first, and an inherited entry of the same name is left out.
  std::vector<std::string> envStore = test::childEnvironment(std::move(env));
  std::vector<char*> envp = test::pointersInto(envStore);
  const std::string errorsPath = (dir_.path() / "stderr").string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int err = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // dup2 clears the close-on-exec flag on the copy, so descriptors 0, 1 and 2 survive execve.
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    if (err >= 0) dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    // Leaves without running the test process's exit handlers; 127 is the shell's status for a
    // command that could not be found.
    _exit(127);
  }
  close(inPipe[0]);
  // While the parent held this write end, reading out_ would never reach the end of output.
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  // Writing to a window that has died then fails in js() rather than ending the test process.
  signal(SIGPIPE, SIG_IGN);
}

WindowProcess::~WindowProcess() {
  // -1 with pid_ still set means it outlived the timeout; the blocking waitpid then reaps it.
  if (pid_ > 0 && quit() == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

std::optional<std::string> WindowProcess::readLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Buffered lines are served before the deadline is checked. After reading "ab\ncd", "ab" is
    // returned and "cd" waits for its newline.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left.count()));
    // A signal interrupted the wait; the next round recomputes the time left.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

WindowProcess::Json WindowProcess::js(const std::string& body, std::chrono::seconds timeout) {
  const int id = nextId_++;
  const std::string request = Json{{"id", id}, {"js", body}}.dump() + "\n";
  if (in_ < 0 ||
      ::write(in_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return {{"exception", "the window's input is closed"}};
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = readLine(deadline)) {
    Json answer = Json::parse(*line, nullptr, false);
    if (answer.is_object() && answer.contains("id") && answer.contains("result")) {
      if (answer["id"] == id) return answer["result"];
      continue;  // the late answer of a request that timed out
    }
    // Anything that is not an answer is kept for waitForLine() and lines().
    lines_.push_back(*line);
  }
  return {{"exception", "no answer from the window"}};
}

bool WindowProcess::jsUntil(const std::string& body, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only the JSON boolean true counts: 1, "true" or an exception object leads to another try.
    if (js(body, timeout) == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<std::string> WindowProcess::waitForLine(const std::string& text,
                                                      std::chrono::seconds timeout) {
  // js() may already have read past the wanted line, so the kept lines are searched first.
  // Repeating a call can therefore return the same line.
  for (const auto& line : lines_) {
    if (line.find(text) != std::string::npos) return line;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = readLine(deadline)) {
    lines_.push_back(*line);
    if (line->find(text) != std::string::npos) return line;
  }
  return std::nullopt;
}

std::string WindowProcess::errors() const {
  std::ifstream in(dir_.path() / "stderr");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int WindowProcess::quit(std::chrono::seconds timeout) {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Forgetting the reaped pid keeps a later quit() or the destructor from signalling an
      // unrelated process that reuses it.
      pid_ = -1;
      // Death by signal is reported as in a shell: SIGKILL, number 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace brevora::e2e
