// A writer killed with SIGKILL at random moments leaves a store that opens and holds every value
// it reported committed. That shows each write is atomic across a process death, and no more: the
// operating system keeps every returned write of a killed process, synced or not, so a writer
// that never syncs passes too. StorePowerLossTest checks that returned writes were synced.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/linux/SqliteKeyValueStore.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the writer; kill() ends it and returns the numbers it printed in full lines.
class Writer {
 public:
  Writer(const fs::path& store, long first) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::string path = BREVORA_STORE_WRITER_PATH;
    std::string file = store.string();
    std::string start = std::to_string(first);
    char* argv[] = {path.data(), file.data(), start.data(), nullptr};
    int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Writer() {
    if (pid_ > 0) kill();
    if (out_ >= 0) close(out_);
  }

  // Waits until the writer reported `count` commits; false if it ended or the generous deadline
  // passed first.
  bool waitForLines(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, 100) > 0 && !readSome()) return false;
    }
    return true;
  }

  std::vector<long> kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    while (readSome()) {
    }
    std::vector<long> numbers;
    std::size_t begin = 0;
    for (auto nl = text_.find('\n'); nl != std::string::npos; nl = text_.find('\n', begin)) {
      numbers.push_back(std::stol(text_.substr(begin, nl - begin)));
      begin = nl + 1;
    }
    return numbers;
  }

 private:
  bool readSome() {
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    text_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

TEST(StoreCrash, EveryReportedCommitSurvivesSigkill) {
  const brevora::test::TempDir dir("brevora-crash");
  const fs::path store = dir.path() / "store.sqlite3";

  // Random moments, reproducible from the start value the trace shows.
  const auto start = std::random_device()();
  std::mt19937 random(start);
  SCOPED_TRACE("random start value " + std::to_string(start));

  std::vector<long> committed;
  long next = 0;
  constexpr int kRuns = 30;
  for (int run = 0; run < kRuns; ++run) {
    Writer writer(store, next);
    // Every fourth run dies early, during opening or its first writes; the others mid-stream.
    if (run % 4 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    } else {
      // Two reported commits at least, however slow the machine: the kills land among writes.
      ASSERT_TRUE(writer.waitForLines(2)) << "run " << run;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    }
    auto numbers = writer.kill();
    committed.insert(committed.end(), numbers.begin(), numbers.end());
    if (!numbers.empty()) next = numbers.back() + 1;

    std::string error;
    auto reopened = platform::linux_sqlite::SqliteKeyValueStore::open(store, error);
    ASSERT_TRUE(reopened) << "run " << run << ": " << error;
    for (long n : committed) {
      auto key = std::to_string(n);
      ASSERT_EQ(reopened->stringForKey("crash." + key), "value-" + key) << "run " << run;
      ASSERT_EQ(reopened->boolForKey("crash.flag." + key), n % 2 == 1) << "run " << run;
    }
    if (!committed.empty()) {
      auto last = reopened->stringForKey("crash.last");
      ASSERT_TRUE(last);
      EXPECT_GE(std::stol(*last), committed.back()) << "run " << run;
    }
  }
  // The kills must have landed among writes, or the test showed nothing.
  EXPECT_GT(committed.size(), static_cast<std::size_t>(kRuns));
}

}  // namespace
