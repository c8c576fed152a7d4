// What every key-value store keeps: values round-trip by kind, absent keys read as nothing, a
// value of another kind is no value, and the store serves many threads at once. Persistent
// stores also keep every value across a reopening.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/KeyValueStore.h"
#include "platform/linux/SqliteKeyValueStore.h"
#include "platform/sim/SimAudio.h"
#include "tests/contract/ContractSupport.h"
#include "tests/support/TempDir.h"

namespace brevora::contract {
namespace {

class StoreDriver {
 public:
  virtual ~StoreDriver() = default;
  virtual platform::KeyValueStore& store() = 0;
  // Closes and opens the store again, as the next run of the application would; false for a
  // store that lives as long as its object.
  virtual bool reopen() = 0;
  // Lines the store wrote to the device log.
  virtual std::vector<std::string> logLines() const { return {}; }
};

class MemoryStoreDriver final : public StoreDriver {
 public:
  platform::KeyValueStore& store() override { return store_; }
  bool reopen() override { return false; }

 private:
  platform::InMemoryKeyValueStore store_;
};

class SqliteStoreDriver final : public StoreDriver {
 public:
  SqliteStoreDriver() { reopen(); }
  platform::KeyValueStore& store() override { return *store_; }
  bool reopen() override {
    store_.reset();
    auto opened = platform::linux_sqlite::openKeyValueStore(dir_.path() / "store.sqlite3", log_);
    EXPECT_TRUE(opened.inFile);
    store_ = std::move(opened.store);
    return true;
  }
  std::vector<std::string> logLines() const override { return log_.lines(); }

 private:
  test::TempDir dir_{"brevora-store-contract"};
  platform::sim::CallRecorder recorder_;
  platform::sim::SimDeviceLog log_{recorder_};
  std::unique_ptr<platform::KeyValueStore> store_;
};

using StoreImplementation = Implementation<StoreDriver>;

class KeyValueStoreContract : public testing::TestWithParam<StoreImplementation> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }
  void TearDown() override { EXPECT_TRUE(driver_->logLines().empty()); }
  platform::KeyValueStore& store() { return driver_->store(); }

  std::unique_ptr<StoreDriver> driver_;
};

TEST_P(KeyValueStoreContract, ValuesRoundTripAndAbsentKeysReadAsNothing) {
  EXPECT_FALSE(store().boolForKey("flag"));
  EXPECT_EQ(store().stringForKey("name"), std::nullopt);

  store().setBool("flag", true);
  store().setString("name", "first");
  store().setString("name", "second");
  store().setString("empty", "");
  EXPECT_TRUE(store().boolForKey("flag"));
  EXPECT_EQ(store().stringForKey("name"), "second");
  EXPECT_EQ(store().stringForKey("empty"), "");

  // Kinds are kept apart: a string is no flag and a flag no string.
  EXPECT_FALSE(store().boolForKey("name"));
  EXPECT_EQ(store().stringForKey("flag"), std::nullopt);
  store().setBool("flag", false);
  EXPECT_FALSE(store().boolForKey("flag"));
}

TEST_P(KeyValueStoreContract, WritesFromManyThreadsAllLand) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        store().setString("t" + std::to_string(t) + "." + std::to_string(i), std::to_string(i));
        store().boolForKey("flag");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(store().stringForKey("t" + std::to_string(t) + "." + std::to_string(i)),
                std::to_string(i));
    }
  }
}

TEST_P(KeyValueStoreContract, PersistentStoresKeepEveryValueAcrossAReopening) {
  store().setBool("brevora.ios.pushMonitoringEnabled", true);
  store().setString("brevora.callkit.callId.A", "call-1");
  store().setString("brevora.callkit.callId.A", "call-2");
  store().setBool("flag", false);
  if (!driver_->reopen()) GTEST_SKIP() << "lives as long as its object";
  EXPECT_TRUE(store().boolForKey("brevora.ios.pushMonitoringEnabled"));
  EXPECT_EQ(store().stringForKey("brevora.callkit.callId.A"), "call-2");
  EXPECT_FALSE(store().boolForKey("flag"));
  EXPECT_EQ(store().stringForKey("flag"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, KeyValueStoreContract,
    testing::Values(
        StoreImplementation{"InMemory", [] { return std::make_unique<MemoryStoreDriver>(); }},
        StoreImplementation{"Sqlite", [] { return std::make_unique<SqliteStoreDriver>(); }}),
    ImplementationName{});

}  // namespace
}  // namespace brevora::contract
