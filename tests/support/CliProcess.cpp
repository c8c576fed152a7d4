/*
 * Starts the program at BREVORA_CLI_PATH as a child with pipes on its three standard streams, and
 * exchanges one message per line with it. A call writes a request to the child's input, then reads
 * its output until a line with the same id comes; lines passed over on the way are kept in
 * `skipped`. All reading of output goes through one buffer, so a line is handed out once, in the
 * order it arrived. Closing the input tells the child that no more is coming, and waiting then
 * collects its exit code.
 */
#include "tests/support/CliProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tests/support/ChildEnvironment.h"

namespace brevora::test {

CliProcess::CliProcess(std::vector<std::string> args, std::vector<std::string> env) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argvStore{BREVORA_CLI_PATH};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv = pointersInto(argvStore);
  // Built before fork: the child of a threaded parent should only exec. Its own XDG_DATA_HOME,
  // or a real-mode run would open the user's own store.
  // No sound server and no session bus unless the test gives one: a real-mode run must not reach
  // the user's own, and what it answers must not depend on the machine.
  // The caller's entries first: the first of two entries of one name is the one a child reads.
  std::vector<std::string> envStore = env;
  for (std::string fallback :
       {"XDG_DATA_HOME=" + dataHome_.path().string(),
        "PULSE_SERVER=unix:" + (dataHome_.path() / "no-sound-server").string()}) {
    // The name keeps its '=', so "PULSE_SERVER=" cannot match a longer name that merely starts the
    // same way.
    const auto name = fallback.substr(0, fallback.find('=') + 1);
    bool given = false;
    for (const auto& e : env) given = given || e.rfind(name, 0) == 0;
    if (!given) envStore.push_back(std::move(fallback));
  }
  // Only the inherited bus address is withheld; one the caller gave is already in `envStore` and
  // stays.
  envStore = childEnvironment(std::move(envStore), {"DBUS_SESSION_BUS_ADDRESS="});
  // Taken after the last entry is added, since growing the vector could leave these pointers
  // dangling.
  std::vector<char*> envp = pointersInto(envStore);
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves close-on-exec off on 0, 1 and 2, so these survive the exec while the original
    // pipe ends close.
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop the child's ends, or reading `out_` would not reach end of stream when
  // the child exits.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  // Applies to the whole test process: writing to a child that has gone then fails with an error,
  // which sendLine throws, instead of ending the tests.
  signal(SIGPIPE, SIG_IGN);
}

CliProcess::~CliProcess() {
  // End of input comes first, to let the child finish by itself; it is killed only after 20
  // seconds.
  closeInput();
  if (pid_ > 0 && wait(std::chrono::seconds(20)) == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void CliProcess::sendLine(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to brevora-cli failed");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// One read may bring several lines: after "a\nb\nc" this returns "a", the next call returns "b"
// without polling, and "c" stays until its newline comes. Timeout and end of stream both give
// nullopt.
std::optional<std::string> CliProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<CliProcess::Value> CliProcess::read(std::chrono::milliseconds timeout) {
  auto line = readLine(timeout);
  if (!line) return std::nullopt;
  return Value::parse(*line);
}

std::optional<CliProcess::Value> CliProcess::readId(const Value& id,
                                                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // At least 1 ms, so output already in the pipe is still looked at once the deadline has
    // passed.
    auto line = read(std::max(left, std::chrono::milliseconds(1)));
    if (!line) return std::nullopt;
    if (line->contains("id") && (*line)["id"] == id) return line;
    skipped.push_back(*line);
  }
}

CliProcess::Value CliProcess::call(const Value& message) {
  Value m = message;
  if (!m.contains("id")) m["id"] = nextId_++;
  send(m);
  auto answer = readId(m["id"]);
  if (!answer) throw std::runtime_error("no answer from brevora-cli to " + m.dump());
  return *answer;
}

CliProcess::Value CliProcess::sim(const std::string& name, Value fields) {
  fields["sim"] = name;
  Value line = call(fields);
  // An answer without a result is returned whole, so the caller can see what came instead.
  return line.contains("result") ? line["result"] : line;
}

void CliProcess::closeInput() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
}

int CliProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The pid is forgotten once reaped, because the system may reuse it; later waits return -1
      // and the destructor sends no signal.
      pid_ = -1;
      // A signal death is reported as a shell does: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string CliProcess::stderrText() {
  std::string text;
  int flags = fcntl(err_, F_GETFL);
  // Without blocking, the loop ends when the pipe is empty even while the child runs, so each call
  // returns only what came since the last.
  fcntl(err_, F_SETFL, flags | O_NONBLOCK);
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(err_, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

}  // namespace brevora::test
