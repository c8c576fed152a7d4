#pragma once
// The persistent key-value store on SQLite: one file, one table of keys and values.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/DeviceLog.h"
#include "platform/KeyValueStore.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::linux_sqlite {

class SqliteKeyValueStore final : public KeyValueStore {
 public:
  // Opens (creating if needed) and checks the file. On failure `error` describes why and the
  // result is null.
  static std::unique_ptr<SqliteKeyValueStore> open(const std::filesystem::path& path,
                                                   std::string& error);
  ~SqliteKeyValueStore() override;

  bool boolForKey(const std::string& key) override;
  void setBool(bool value, const std::string& key) override;
  std::optional<std::string> stringForKey(const std::string& key) override;
  void setString(const std::string& value, const std::string& key) override;

  // Write failures after a successful open go to this log, the first one only.
  void setDeviceLog(DeviceLog* log);

 private:
  struct DbCloser {
    void operator()(sqlite3* db) const;
  };
  struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  using Db = std::unique_ptr<sqlite3, DbCloser>;
  using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

  // Callers outside go through open().
  struct OpenToken {
    explicit OpenToken() = default;
  };

 public:
  SqliteKeyValueStore(OpenToken, Db db, Statement select, Statement upsert);

 private:
  // Runs the prepared upsert with the key and the value already bound at index 2.
  // Looks `key` up and hands its row, if any, to `readRow`.
  void selectLocked(const std::string& key, const std::function<void(sqlite3_stmt*)>& readRow);
  void commitLocked(const std::string& key);
  void reportWriteFailureLocked();

  std::mutex mutex_;
  Db db_;
  Statement select_;
  Statement upsert_;
  DeviceLog* log_ = nullptr;
  bool writeFailureReported_ = false;
};

// $XDG_DATA_HOME/brevora/store.sqlite3, with ~/.local/share when XDG_DATA_HOME is unset or not
// absolute.
std::filesystem::path defaultStorePath();

// The store at `path` (its folder created when missing), or, when that file cannot be opened or
// is not a sound store, an in-memory store after one line in `log`. Never fails.
std::unique_ptr<KeyValueStore> openKeyValueStore(const std::filesystem::path& path, DeviceLog& log);

}  // namespace platform::linux_sqlite
