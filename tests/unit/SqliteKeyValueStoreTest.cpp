// The persistent store: values, reopening, hostile keys, and files it must not trust.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/SqliteKeyValueStore.h"
#include "platform/sim/CallRecorder.h"
#include "platform/sim/SimAudio.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::linux_sqlite::defaultStorePath;
using platform::linux_sqlite::openKeyValueStore;
using platform::linux_sqlite::SqliteKeyValueStore;

class SqliteStore : public ::testing::Test {
 protected:
  std::unique_ptr<platform::KeyValueStore> open(const fs::path& path) {
    return openKeyValueStore(path, log);
  }
  fs::path file() const { return dir.path() / "store.sqlite3"; }

  brevora::test::TempDir dir{"brevora-store"};
  platform::sim::CallRecorder recorder;
  platform::sim::SimDeviceLog log{recorder};
};

// The same contract from the file store and from the memory store that stands in for it.
class StoreContract : public SqliteStore, public ::testing::WithParamInterface<bool> {
 protected:
  std::unique_ptr<platform::KeyValueStore> make() {
    if (GetParam()) return open(file());
    return std::make_unique<platform::InMemoryKeyValueStore>();
  }
};

TEST_P(StoreContract, ValuesRoundTripAndAbsentKeysReadAsNothing) {
  auto store = make();
  EXPECT_FALSE(store->boolForKey("flag"));
  EXPECT_EQ(store->stringForKey("name"), std::nullopt);

  store->setBool(true, "flag");
  store->setString("first", "name");
  store->setString("second", "name");
  store->setString("", "empty");
  EXPECT_TRUE(store->boolForKey("flag"));
  EXPECT_EQ(store->stringForKey("name"), "second");
  EXPECT_EQ(store->stringForKey("empty"), "");

  // Kinds are kept apart: a string is no flag and a flag no string.
  EXPECT_FALSE(store->boolForKey("name"));
  EXPECT_EQ(store->stringForKey("flag"), std::nullopt);
  store->setBool(false, "flag");
  EXPECT_FALSE(store->boolForKey("flag"));
  EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sqlite" : "InMemory"; });

TEST_F(SqliteStore, ValuesSurviveReopening) {
  {
    auto store = open(file());
    store->setBool(true, "brevora.ios.pushMonitoringEnabled");
    store->setString("call-1", "brevora.callkit.callId.BA7816BF-8F01-CFEA-4141-40DE5DAE2223");
  }
  auto store = open(file());
  EXPECT_TRUE(store->boolForKey("brevora.ios.pushMonitoringEnabled"));
  EXPECT_EQ(store->stringForKey("brevora.callkit.callId.BA7816BF-8F01-CFEA-4141-40DE5DAE2223"),
            "call-1");
}

TEST_F(SqliteStore, KeysAndValuesAreDataNeverSql) {
  const std::string hostile[] = {"'; DROP TABLE entries; --",
                                 "\" OR 1=1 --",
                                 "key\nwith\nlines",
                                 "caf\u00e9 \u2603",
                                 std::string("nul\0inside", 10),
                                 "",
                                 "%_*?"};
  {
    auto store = open(file());
    for (const auto& key : hostile) store->setString("v:" + key, key);
  }
  auto store = open(file());
  for (const auto& key : hostile) EXPECT_EQ(store->stringForKey(key), "v:" + key);
  EXPECT_EQ(store->stringForKey("other"), std::nullopt);
}

TEST_F(SqliteStore, FileIsInWriteAheadLogMode) {
  open(file())->setBool(true, "k");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
  sqlite3_finalize(statement);
}

TEST_F(SqliteStore, MissingFoldersAreCreated) {
  auto nested = dir.path() / "a" / "brevora" / "store.sqlite3";
  open(nested)->setString("v", "k");
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(log.lines().empty());
}

struct BadFile {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;
};

class UnusableStoreFile : public SqliteStore, public ::testing::WithParamInterface<BadFile> {};

TEST_P(UnusableStoreFile, IsLoggedOnceAndMemoryServesInstead) {
  auto path = GetParam().make(dir.path());
  auto store = open(path);
  ASSERT_TRUE(store);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("Brevora store open failed: ", 0), 0u) << log.lines()[0];
  store->setBool(true, "flag");
  store->setString("v", "k");
  EXPECT_TRUE(store->boolForKey("flag"));
  EXPECT_EQ(store->stringForKey("k"), "v");
  EXPECT_EQ(log.lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableStoreFile,
    ::testing::Values(BadFile{"Garbage",
                              [](const fs::path& d) {
                                std::ofstream(d / "store.sqlite3") << std::string(8192, 'x');
                                return d / "store.sqlite3";
                              }},
                      BadFile{
                          "CorruptPages",
                          [](const fs::path& d) {
                            auto path = d / "store.sqlite3";
                            {
                              std::string error;
                              auto store = SqliteKeyValueStore::open(path, error);
                              for (int i = 0; i < 200; ++i) {
                                store->setString(std::string(300, 'v'), "key" + std::to_string(i));
                              }
                            }
                            // A valid header over scrambled b-tree pages.
                            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                            f.seekp(4096 + 16);
                            std::string junk(20000, '\xA5');
                            f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
                            return path;
                          }},
                      BadFile{"Directory",
                              [](const fs::path& d) {
                                fs::create_directory(d / "store.sqlite3");
                                return d / "store.sqlite3";
                              }},
                      BadFile{"FolderIsAFile",
                              [](const fs::path& d) {
                                std::ofstream(d / "plain") << "x";
                                return d / "plain" / "store.sqlite3";
                              }},
                      BadFile{"ForeignTable",
                              [](const fs::path& d) {
                                auto path = d / "store.sqlite3";
                                sqlite3* raw = nullptr;
                                sqlite3_open(path.c_str(), &raw);
                                sqlite3_exec(raw, "CREATE TABLE entries (a, b, c)", nullptr,
                                             nullptr, nullptr);
                                sqlite3_close(raw);
                                return path;
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SqliteStore, WritesFromManyThreadsAllLand) {
  auto store = open(file());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 50; ++i) {
        store->setString(std::to_string(i), "t" + std::to_string(t) + "." + std::to_string(i));
        store->boolForKey("flag");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(store->stringForKey("t" + std::to_string(t) + "." + std::to_string(i)),
                std::to_string(i));
    }
  }
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultStorePath, FollowsXdgDataHomeElseHome) {
  ScopedEnv home("HOME", "/home/ann");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/ann");
    EXPECT_EQ(defaultStorePath(), fs::path("/data/ann/brevora/store.sqlite3"));
  }
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(defaultStorePath(), fs::path("/home/ann/.local/share/brevora/store.sqlite3"));
  }
}

}  // namespace
