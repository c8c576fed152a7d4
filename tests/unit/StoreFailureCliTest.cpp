// The call monitor through brevora-cli on a store file that takes no writes, and store paths
// that are refused.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/linux/SqliteKeyValueStore.h"
#include "tests/support/CliProcess.h"
#include "tests/support/ServicesLine.h"

namespace brevora::test {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> logLines(const Value& calls) {
  std::vector<std::string> lines;
  for (const auto& args : recordedOf(calls, "log", "line")) lines.push_back(args[0]);
  return lines;
}

std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StoreFailureCli : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "store.sqlite3"; }
  std::vector<std::string> store() const { return {"--simulated", "--store", path().string()}; }

  // A first run leaves the monitoring switch on and the mapping of call-1; returns its UUID.
  std::string monitoringWithOneCall() {
    CliProcess first(store());
    first.call(method("startCallMonitor"));
    std::string uuid = first.sim("push.incoming", {{"payload", {{"callId", "call-1"}}}})["uuid"];
    first.closeInput();
    EXPECT_EQ(first.wait(), 0);
    return uuid;
  }

 private:
  TempDir dir_{"brevora-cli-store"};
};

// A store file nobody may write (so also not root): its values count, the run's own changes last
// until it ends, and the file stays as it was.
TEST_F(StoreFailureCli, ReadOnlyStoreFileRestartsMonitoringAndKeepsTheMapping) {
  const std::string uuid = monitoringWithOneCall();
  fs::permissions(path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  const std::string before = bytesOf(path());
  {
    CliProcess cli(store());
    // Restarted at load, before any call; the restart's own write of the switch fails.
    auto calls = cli.sim("calls");
    EXPECT_EQ(recordedOf(calls, "provider", "init").size(), 1u);
    EXPECT_EQ(recordedOf(calls, "pushRegistry", "setDesiredPushTypes"),
              std::vector<Value>{Value::array({"voip"})});
    auto lines = logLines(calls);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Brevora store write failed: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("brevora.ios.pushMonitoringEnabled"), std::string::npos) << lines[0];

    cli.sim("provider.answer", {{"uuid", uuid}});
    EXPECT_EQ(
        cli.call(method("consumeCallAction"))["resolved"],
        (Value{{"callId", "call-1"}, {"action", "answer"}, {"caller", ""}, {"callerName", ""}}));
    cli.call(method("stopCallMonitor"));
    EXPECT_EQ(cli.call(method("getCallMonitorState"))["resolved"]["monitoring"], false);
    cli.closeInput();
    EXPECT_EQ(cli.wait(), 0);
  }
  EXPECT_TRUE(bytesOf(path()) == before) << "the file changed";
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(path().string() + suffix)) << suffix;
  }
}

// Another process holds the store's write lock for the whole run, so every write fails after the
// busy timeout: monitoring still runs, and a push is neither lost nor unmapped.
TEST_F(StoreFailureCli, LockedStoreStillMonitorsAndMapsTheCall) {
  {
    std::string error;
    ASSERT_TRUE(platform::linux_sqlite::SqliteKeyValueStore::open(path(), error)) << error;
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> locker(raw, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  CliProcess cli(store());
  // Each of these waits out one busy timeout.
  auto slow = [&cli](Value message, int id) {
    message["id"] = id;
    cli.send(message);
    auto line = cli.readId(id, 120s);
    if (!line) throw std::runtime_error("no answer to " + message.dump());
    return *line;
  };
  EXPECT_EQ(slow(method("startCallMonitor"), 1)["resolved"]["monitoring"], true);
  auto pushed = slow({{"sim", "push.incoming"}, {"payload", {{"callId", "call-9"}}}}, 2)["result"];
  ASSERT_TRUE(pushed["uuid"].is_string()) << pushed;
  cli.sim("provider.answer", {{"uuid", pushed["uuid"]}});
  EXPECT_EQ(cli.call(method("consumeCallAction"))["resolved"]["callId"], "call-9");

  auto calls = cli.sim("calls");
  EXPECT_TRUE(recordedOf(calls, "provider", "reportCallEnded").empty());
  auto lines = logLines(calls);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("brevora.ios.pushMonitoringEnabled"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("brevora.callkit.callId."), std::string::npos) << lines[1];
}

// Refused before anything is opened: no journal or WAL appears beside a device or a pipe.
TEST_F(StoreFailureCli, StorePathThatIsNotARegularFileIsRefused) {
  const fs::path fifo = path();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& special : {fs::path("/dev/null"), fifo}) {
    SCOPED_TRACE(special.string());
    const char* suffixes[] = {"-journal", "-wal", "-shm"};
    std::vector<bool> before;
    for (const char* suffix : suffixes) before.push_back(fs::exists(special.string() + suffix));

    CliProcess cli({"--simulated", "--store", special.string()});
    cli.closeInput();
    EXPECT_EQ(cli.wait(), 2);
    EXPECT_NE(cli.stderrText().find("not a regular file"), std::string::npos);
    for (std::size_t i = 0; i < std::size(suffixes); ++i) {
      EXPECT_EQ(fs::exists(special.string() + suffixes[i]), before[i]) << suffixes[i];
    }
  }
}

TEST_F(StoreFailureCli, ServicesLineCountsAMemoryFallbackAsNoRealStore) {
  std::ofstream(path()) << std::string(4096, '#');
  CliProcess cli({"--store", path().string()});
  EXPECT_EQ(cli.call(method("getCallMonitorState"))["resolved"]["monitoring"], false);
  const std::string text = cli.stderrText();
  const auto begin = text.find("brevora-cli: real mode;");
  ASSERT_NE(begin, std::string::npos) << text;
  const std::string line = text.substr(begin, text.find('\n', begin) - begin);
  auto services = servicesOf(line);
  EXPECT_EQ(services["log"], "real") << line;
  EXPECT_EQ(services["store"], "unavailable") << line;
}

}  // namespace
}  // namespace brevora::test
