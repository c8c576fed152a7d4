// A power cut at any moment keeps every write that had returned: the store syncs the database
// and the WAL before a write returns. A killed process proves less (the operating system keeps
// its returned writes, synced or not); here only what was synced survives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/SqliteKeyValueStore.h"
#include "tests/support/TempDir.h"
#include "tests/unit/StoreTestVfs.h"

namespace {

namespace fs = std::filesystem;
using platform::linux_sqlite::SqliteKeyValueStore;

std::string key(int n) {
  return "power." + std::to_string(n);
}
std::string flagKey(int n) {
  return "power.flag." + std::to_string(n);
}

// A new store written in two sessions, closed and opened again in between so that a checkpoint
// and the WAL's removal fall inside too. Returns the values whose writes all returned while the
// power was still on.
std::vector<int> writeThroughTheCut(brevora::test::StoreTestVfs& vfs, const fs::path& path) {
  std::vector<int> returned;
  int next = 0;
  for (int session = 0; session < 2 && !vfs.powerCut(); ++session) {
    std::string error;
    auto store = SqliteKeyValueStore::open(path, error, {vfs.name(), {}});
    if (!store) break;
    for (int i = 0; i < 3 && !vfs.powerCut(); ++i, ++next) {
      store->setString(key(next), "value-" + std::to_string(next));
      store->setBool(flagKey(next), next % 2 == 1);
      if (!vfs.powerCut()) returned.push_back(next);
    }
  }
  return returned;
}

struct Outcome {
  long cuts = 0;
  long runsThatLostAWrite = 0;
  std::string firstLoss;
};

// Cuts the power once before each operation the uninterrupted scenario performs, and after each
// cut checks the store from a fresh open.
Outcome cutAtEveryOperation(bool dropSyncs) {
  long operations = 0;
  {
    const brevora::test::TempDir dir("brevora-power");
    brevora::test::StoreTestVfs vfs;
    EXPECT_EQ(writeThroughTheCut(vfs, dir.path() / "store.sqlite3").size(), 6u);
    operations = vfs.operations();
  }
  EXPECT_GT(operations, 6);

  Outcome outcome;
  for (long cut = 0; cut <= operations; ++cut) {
    const brevora::test::TempDir dir("brevora-power");
    const auto path = dir.path() / "store.sqlite3";
    std::vector<int> returned;
    {
      brevora::test::StoreTestVfs vfs;
      if (dropSyncs) vfs.dropSyncs();
      vfs.cutPowerAt(cut);
      returned = writeThroughTheCut(vfs, path);
      if (!vfs.powerCut()) continue;  // the scenario ended first
    }
    ++outcome.cuts;

    std::string error;
    auto reopened = SqliteKeyValueStore::open(path, error);
    if (!reopened) {
      ADD_FAILURE() << "power cut before operation " << cut << ": " << error;
      continue;
    }
    for (int n : returned) {
      if (reopened->stringForKey(key(n)) != "value-" + std::to_string(n) ||
          reopened->boolForKey(flagKey(n)) != (n % 2 == 1)) {
        if (outcome.runsThatLostAWrite++ == 0) {
          outcome.firstLoss = "value " + std::to_string(n) + " lost by a cut before operation " +
                              std::to_string(cut);
        }
        break;
      }
    }
  }
  return outcome;
}

TEST(StorePowerLoss, EveryReturnedWriteSurvivesACutBeforeAnyOperation) {
  auto outcome = cutAtEveryOperation(false);
  EXPECT_GT(outcome.cuts, 6);
  EXPECT_EQ(outcome.runsThatLostAWrite, 0) << outcome.firstLoss;
}

// The same cuts on a disk that ignores syncs lose returned writes: the test sees a missing sync.
TEST(StorePowerLoss, WithoutDurableSyncsReturnedWritesAreLost) {
  auto outcome = cutAtEveryOperation(true);
  EXPECT_GT(outcome.runsThatLostAWrite, 0);
}

}  // namespace
