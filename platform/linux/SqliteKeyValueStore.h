#pragma once
// The persistent key-value store on SQLite: one file, one table of keys and values.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/DeviceLog.h"
#include "platform/KeyValueStore.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::linux_sqlite {

struct StoreOptions {
  // The SQLite VFS registered under this name instead of the default one; tests inject faults.
  std::string vfs;
  // Paces the failure lines; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Every read asks the file, so a value another process wrote is seen at once. Memory answers
// only where the file cannot: a value the file did not take (read-only, full, locked) answers
// for its key until a later write of it lands, so the process never forgets what it just set;
// and the last value seen of a key answers when a read of the file fails.
class SqliteKeyValueStore final : public KeyValueStore {
 public:
  // Opens (creating if needed) and checks the file. A file or folder that cannot or must not be
  // written is opened read-only. A file that is not a store of ours is left untouched. On failure
  // `error` describes why and the result is null.
  static std::unique_ptr<SqliteKeyValueStore> open(const std::filesystem::path& path,
                                                   std::string& error,
                                                   const StoreOptions& options = {});
  ~SqliteKeyValueStore() override;

  bool boolForKey(const std::string& key) override;
  void setBool(const std::string& key, bool value) override;
  std::optional<std::string> stringForKey(const std::string& key) override;
  void setString(const std::string& key, const std::string& value) override;

  // Failed reads and writes go to this log, at most one line per key and minute for each.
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
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Absent (or of a kind we do not store), a flag, or a string.
  using Value = std::variant<std::monostate, bool, std::string>;

  // Callers outside go through open().
  struct OpenToken {
    explicit OpenToken() = default;
  };

 public:
  SqliteKeyValueStore(OpenToken, Db db, Statement select, Statement upsert, Clock clock);

 private:
  struct Known {
    Value value;
    bool unwritten = false;  // the file did not take it: memory is then the truth
  };

  Value lookup(const std::string& key);
  void store(const std::string& key, Value value);
  // The line to log for a failed read or write of `key`, unless one went out in the last minute.
  std::optional<std::string> failureLineLocked(bool write, const std::string& key);
  void log(const std::optional<std::string>& line);

  std::mutex mutex_;
  Db db_;
  Statement select_;
  Statement upsert_;
  const Clock clock_;
  DeviceLog* log_ = nullptr;
  std::map<std::string, Known, std::less<>> known_;
  std::map<std::pair<bool, std::string>, std::chrono::steady_clock::time_point> lastLogged_;
};

// Why `path` cannot hold a store, before anything is opened: something other than a regular file
// is there (a device, a pipe, a folder). Empty when it may: a regular file, or nothing yet.
std::string unusableStorePath(const std::filesystem::path& path);

// $XDG_DATA_HOME/brevora/store.sqlite3, with ~/.local/share when XDG_DATA_HOME is unset or not
// absolute.
std::filesystem::path defaultStorePath();

struct OpenedStore {
  std::unique_ptr<KeyValueStore> store;
  bool inFile = false;  // false: the memory fallback
};

// The store at `path` (its folder created when missing), or, when that file cannot be opened or
// is not a sound store, an in-memory store after one line in `log`. Never fails.
OpenedStore openKeyValueStore(const std::filesystem::path& path, DeviceLog& log,
                              const StoreOptions& options = {});

}  // namespace platform::linux_sqlite
