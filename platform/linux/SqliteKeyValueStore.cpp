#include "platform/linux/SqliteKeyValueStore.h"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace platform::linux_sqlite {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries (key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID";
constexpr const char* kSelect = "SELECT value FROM entries WHERE key = ?1";
// A single statement in autocommit mode: each write is its own transaction.
constexpr const char* kUpsert =
    "INSERT INTO entries (key, value) VALUES (?1, ?2) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";

std::string describe(sqlite3* db, const std::filesystem::path& path) {
  return std::string(db ? sqlite3_errmsg(db) : "out of memory") + " (" + path.string() + ")";
}

// The first column of the first row of a statement without parameters, as text.
bool singleText(sqlite3* db, const char* sql, std::string& out) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) return false;
  const unsigned char* text = sqlite3_column_text(raw, 0);
  out = text ? reinterpret_cast<const char*>(text) : "";
  return true;
}

// Runs a one-row pragma and wants `expected` back; otherwise `error` says what came instead.
bool pragmaAnswers(sqlite3* db, const char* sql, const std::string& expected,
                   const std::string& mismatch, const std::filesystem::path& path,
                   std::string& error) {
  std::string answer;
  if (!singleText(db, sql, answer)) {
    error = describe(db, path);
    return false;
  }
  if (answer != expected) {
    error = mismatch + answer + " (" + path.string() + ")";
    return false;
  }
  return true;
}

}  // namespace

void SqliteKeyValueStore::DbCloser::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

void SqliteKeyValueStore::StatementFinalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

SqliteKeyValueStore::SqliteKeyValueStore(OpenToken, Db db, Statement select, Statement upsert)
    : db_(std::move(db)), select_(std::move(select)), upsert_(std::move(upsert)) {}

SqliteKeyValueStore::~SqliteKeyValueStore() {
  // Statements first: the connection closes cleanly only once they are finalized.
  select_.reset();
  upsert_.reset();
  db_.reset();
}

std::unique_ptr<SqliteKeyValueStore> SqliteKeyValueStore::open(const std::filesystem::path& path,
                                                               std::string& error) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    error = describe(raw, path);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, 5000);

  if (!pragmaAnswers(raw, "PRAGMA quick_check", "ok", "integrity check failed: ", path, error) ||
      !pragmaAnswers(raw, "PRAGMA journal_mode=WAL", "wal",
                     "write-ahead log unavailable, journal mode is ", path, error)) {
    return nullptr;
  }
  if (sqlite3_exec(raw, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = describe(raw, path);
    return nullptr;
  }

  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* upsert = nullptr;
  rc = sqlite3_prepare_v3(raw, kSelect, -1, SQLITE_PREPARE_PERSISTENT, &select, nullptr);
  Statement selectStatement(select);
  if (rc == SQLITE_OK) {
    rc = sqlite3_prepare_v3(raw, kUpsert, -1, SQLITE_PREPARE_PERSISTENT, &upsert, nullptr);
  }
  Statement upsertStatement(upsert);
  if (rc != SQLITE_OK) {
    // A table of that name with other columns, say: not a store of ours.
    error = describe(raw, path);
    return nullptr;
  }
  return std::make_unique<SqliteKeyValueStore>(
      OpenToken{}, std::move(db), std::move(selectStatement), std::move(upsertStatement));
}

void SqliteKeyValueStore::setDeviceLog(DeviceLog* log) {
  std::lock_guard lock(mutex_);
  log_ = log;
}

void SqliteKeyValueStore::selectLocked(const std::string& key,
                                       const std::function<void(sqlite3_stmt*)>& readRow) {
  sqlite3_stmt* s = select_.get();
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(s) == SQLITE_ROW) readRow(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

bool SqliteKeyValueStore::boolForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  bool value = false;
  selectLocked(key, [&](sqlite3_stmt* row) {
    if (sqlite3_column_type(row, 0) == SQLITE_INTEGER) value = sqlite3_column_int64(row, 0) != 0;
  });
  return value;
}

std::optional<std::string> SqliteKeyValueStore::stringForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> value;
  selectLocked(key, [&](sqlite3_stmt* row) {
    if (sqlite3_column_type(row, 0) != SQLITE_TEXT) return;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
    value.emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(row, 0)));
  });
  return value;
}

void SqliteKeyValueStore::setBool(bool value, const std::string& key) {
  std::lock_guard lock(mutex_);
  sqlite3_bind_int(upsert_.get(), 2, value ? 1 : 0);
  commitLocked(key);
}

void SqliteKeyValueStore::setString(const std::string& value, const std::string& key) {
  std::lock_guard lock(mutex_);
  sqlite3_bind_text(upsert_.get(), 2, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
  commitLocked(key);
}

void SqliteKeyValueStore::commitLocked(const std::string& key) {
  sqlite3_stmt* s = upsert_.get();
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) reportWriteFailureLocked();
}

void SqliteKeyValueStore::reportWriteFailureLocked() {
  if (writeFailureReported_ || !log_) return;
  writeFailureReported_ = true;
  log_->line(std::string("Brevora store write failed: ") + sqlite3_errmsg(db_.get()));
}

std::filesystem::path defaultStorePath() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
      const passwd* entry = getpwuid(getuid());
      home = entry ? entry->pw_dir : nullptr;
    }
    base = std::filesystem::path(home ? home : "/") / ".local" / "share";
  }
  return base / "brevora" / "store.sqlite3";
}

std::unique_ptr<KeyValueStore> openKeyValueStore(const std::filesystem::path& path,
                                                 DeviceLog& log) {
  std::error_code ec;
  auto folder = path.parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    if (std::filesystem::create_directories(folder, ec)) {
      // Call ids are the user's business only.
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
  }
  std::string error;
  if (auto store = SqliteKeyValueStore::open(path, error)) {
    store->setDeviceLog(&log);
    return store;
  }
  log.line("Brevora store open failed: " + error);
  return std::make_unique<InMemoryKeyValueStore>();
}

}  // namespace platform::linux_sqlite
