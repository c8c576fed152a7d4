/*
 * Keeps flags and strings by key in one SQLite table and falls back on memory where the file
 * fails. open() looks at an existing file through an immutable connection first, then through a
 * writable one, and gives out a store once both statements are prepared. The public getters and
 * setters go through lookup() and store(), which share the connection, the two statements and the
 * map known_ under mutex_. Failure lines are composed under that mutex and sent by log() after its
 * release. openKeyValueStore() puts an in-memory store in place when open() returns null.
 */
#include "platform/linux/SqliteKeyValueStore.h"

#include <glib.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace platform::linux_sqlite {

namespace {

namespace fs = std::filesystem;

// The value column has no declared type, so SQLite converts nothing: the integer 1 and the text
// "1" stay apart, and lookup() tells flags from strings by that. readSchema() compares this text
// to the letter, so after a change here, even of a space, stores created with the former text
// count as foreign.
constexpr const char* kTable = " entries (key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID";
const std::string kCreateTable = std::string("CREATE TABLE IF NOT EXISTS") + kTable;
// SQLite keeps a table's statement as it was given, without "IF NOT EXISTS": ours reads so.
const std::string kStoredTable = std::string("CREATE TABLE") + kTable;
constexpr const char* kSelect = "SELECT value FROM entries WHERE key = ?1";
// A single statement in autocommit mode: each write is its own transaction.
constexpr const char* kUpsert =
    "INSERT INTO entries (key, value) VALUES (?1, ?2) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";
constexpr auto kLogInterval = std::chrono::minutes(1);

// The handle is null when SQLite could not allocate one, hence the fixed text. Call this before
// anything else uses the connection: sqlite3_errmsg speaks of the latest call.
std::string describe(sqlite3* db, const fs::path& path) {
  return std::string(db ? sqlite3_errmsg(db) : "out of memory") + " (" + path.string() + ")";
}

// A NULL column reads as an empty string, as the sql column of an automatic index does.
std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// The first column of the first row of a statement without parameters, as text.
bool singleText(sqlite3* db, const char* sql, std::string& out) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
  // Finalizes on both returns below. `out` already has its own copy of the text by then, as
  // SQLite's pointer dies with the statement.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) return false;
  out = columnText(raw, 0);
  return true;
}

// Runs a one-row pragma and wants `expected` back; otherwise `error` says what came instead.
bool pragmaAnswers(sqlite3* db, const char* sql, const std::string& expected,
                   const std::string& mismatch, const fs::path& path, std::string& error) {
  std::string answer;
  if (!singleText(db, sql, answer)) {
    error = describe(db, path);
    return false;
  }
  // SQLite does not report a refused journal mode as an error but answers with the mode that
  // stays. Asked for "wal" and answered "delete", this yields "write-ahead log unavailable,
  // journal mode is delete" and the path.
  if (answer != expected) {
    error = mismatch + answer + " (" + path.string() + ")";
    return false;
  }
  return true;
}

// Unreadable stands for a failed prepare or step and does not tell whose file it is. For a
// writable file open() goes on past it at the first look, because a journal or WAL not yet
// recovered can make a sound store look broken.
enum class Schema { Empty, Ours, Foreign, Unreadable };

// What the file holds, read without writing anything.
Schema readSchema(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_schema", -1, &raw, nullptr) !=
      SQLITE_OK) {
    return Schema::Unreadable;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  int rows = 0;
  bool ours = true;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    ++rows;
    ours = ours && columnText(raw, 0) == "table" && columnText(raw, 1) == "entries" &&
           columnText(raw, 2) == kStoredTable;
  }
  // The loop also ends on an error. Without this line an error before the first row would pass for
  // an empty file, and open() would create its table there.
  if (rc != SQLITE_DONE) return Schema::Unreadable;
  if (rows == 0) return Schema::Empty;
  // WITHOUT ROWID keeps the key in the table's own tree, so no automatic index adds a row: a store
  // of ours has exactly one. An extra index, view or table makes the file foreign.
  return rows == 1 && ours ? Schema::Ours : Schema::Foreign;
}

std::string notOurs(const fs::path& path) {
  return "not a Brevora store (" + path.string() + ")";
}

// The file as SQLite's immutable URI: read with no lock, no journal and no WAL index, and no
// file created or changed beside it.
std::string immutableUri(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  GError* error = nullptr;
  gchar* uri = ec ? nullptr : g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (!uri) {
    if (error) g_error_free(error);
    return {};
  }
  std::string out = std::string(uri) + "?immutable=1";
  g_free(uri);
  return out;
}

// Whether the store may write the file. A file or folder that nobody may write is read-only for
// root too: it was marked so on purpose, and root's journal and WAL files beside it would lock its
// owner out later.
bool writable(const fs::path& path) {
  fs::path folder = path.parent_path();
  // A bare file name has no parent path. The folder counts as much as the file, since SQLite
  // creates the WAL and its index there.
  if (folder.empty()) folder = ".";
  for (const fs::path& p : {path, folder}) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return false;
    // The mode bits are tested apart from access(), which grants root the write anyway. Mode 0444
    // masked with 0222 gives 0 and is read-only for everyone; 0644 gives 0200, and access()
    // decides.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(p.c_str(), W_OK) != 0) {
      return false;
    }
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

SqliteKeyValueStore::SqliteKeyValueStore(OpenToken, Db db, Statement select, Statement upsert,
                                         Clock clock)
    : db_(std::move(db)),
      select_(std::move(select)),
      upsert_(std::move(upsert)),
      clock_(std::move(clock)) {}

SqliteKeyValueStore::~SqliteKeyValueStore() {
  // Statements first: the connection closes cleanly only once they are finalized.
  select_.reset();
  upsert_.reset();
  db_.reset();
}

std::unique_ptr<SqliteKeyValueStore> SqliteKeyValueStore::open(const fs::path& path,
                                                               std::string& error,
                                                               const StoreOptions& options) {
  // Also clears whatever text the caller had left in `error`.
  error = unusableStorePath(path);
  if (!error.empty()) return nullptr;
  const char* vfs = options.vfs.empty() ? nullptr : options.vfs.c_str();
  auto connect = [&](const std::string& name, int flags, Db& db) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_FULLMUTEX, vfs);
    // SQLite usually hands back a handle even when opening fails. It is taken over before the
    // check, so that it gets closed and describe() can still read its message.
    db.reset(raw);
    if (rc != SQLITE_OK) error = describe(raw, path);
    return rc == SQLITE_OK;
  };

  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  const bool readOnly = exists && !writable(path);
  Db db;
  if (exists) {
    // A first look that changes nothing, not even by recovering a journal or WAL left behind:
    // a file that is not ours is refused as it was found.
    const std::string uri = immutableUri(path);
    if (uri.empty()) {
      error = "no URI for " + path.string();
      return nullptr;
    }
    if (!connect(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, db)) return nullptr;
    Schema schema = readSchema(db.get());
    if (schema == Schema::Foreign) {
      error = notOurs(path);
      return nullptr;
    }
    // A read-only file can neither be given a table nor be recovered, so Empty and Unreadable end
    // here. A writable one goes on to the second look with either.
    if (readOnly && schema != Schema::Ours) {
      error = schema == Schema::Empty ? "read-only and holds no store (" + path.string() + ")"
                                      : describe(db.get(), path);
      return nullptr;
    }
    // A read-only store stays on this connection: it writes nothing, not even an index file.
    if (!readOnly) db.reset();
  }
  if (!readOnly) {
    if (!connect(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, db)) return nullptr;
    // Waits up to five seconds for another process's lock, for the schema read below as well as
    // for later reads and writes. Without it a brief lock would fail them at once.
    sqlite3_busy_timeout(db.get(), 5000);
    // Again under the file's locks, with what a WAL left behind holds.
    Schema schema = readSchema(db.get());
    if (schema == Schema::Foreign) {
      // Closing would otherwise checkpoint that WAL into the other program's file.
      sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      error = notOurs(path);
      return nullptr;
    }
    if (schema == Schema::Unreadable) {
      error = describe(db.get(), path);
      return nullptr;
    }
  }

  sqlite3* raw = db.get();
  // Asked on whichever connection is kept, so read-only stores are checked too. Damage comes back
  // as rows of text, and the first of them ends up in `error`.
  if (!pragmaAnswers(raw, "PRAGMA quick_check", "ok", "integrity check failed: ", path, error)) {
    return nullptr;
  }
  if (!readOnly) {
    // Set before the switch to WAL, so that the switch is synced like every later write.
    if (sqlite3_exec(raw, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      error = describe(raw, path);
      return nullptr;
    }
    if (!pragmaAnswers(raw, "PRAGMA journal_mode=WAL", "wal",
                       "write-ahead log unavailable, journal mode is ", path, error)) {
      return nullptr;
    }
    // Does nothing for a store that has its table, and lets two processes start on the same empty
    // file.
    if (sqlite3_exec(raw, kCreateTable.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      error = describe(raw, path);
      return nullptr;
    }
  }

  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* upsert = nullptr;
  // Prepared after the table exists, since SQLite compiles against the schema and would report a
  // missing table. Each statement gets its owner before `rc` is examined, so a failure of the
  // second still frees the first.
  int rc = sqlite3_prepare_v3(raw, kSelect, -1, SQLITE_PREPARE_PERSISTENT, &select, nullptr);
  Statement selectStatement(select);
  if (rc == SQLITE_OK) {
    // This succeeds on a read-only connection too. The write fails later, at the step in store(),
    // which then keeps the value in memory.
    rc = sqlite3_prepare_v3(raw, kUpsert, -1, SQLITE_PREPARE_PERSISTENT, &upsert, nullptr);
  }
  Statement upsertStatement(upsert);
  if (rc != SQLITE_OK) {
    error = describe(raw, path);
    return nullptr;
  }
  Clock clock = options.clock ? options.clock : [] { return std::chrono::steady_clock::now(); };
  return std::make_unique<SqliteKeyValueStore>(
      OpenToken{}, std::move(db), std::move(selectStatement), std::move(upsertStatement), clock);
}

// The log is not owned: it has to outlive its use here.
void SqliteKeyValueStore::setDeviceLog(DeviceLog* log) {
  std::lock_guard lock(mutex_);
  log_ = log;
}

SqliteKeyValueStore::Value SqliteKeyValueStore::lookup(const std::string& key) {
  Value value;
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    auto known = known_.find(key);
    if (known != known_.end() && known->second.unwritten) return known->second.value;

    sqlite3_stmt* s = select_.get();
    // The length is passed along, so a key may contain a zero byte. SQLITE_TRANSIENT makes SQLite
    // take its own copy.
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      // The type is asked before the text is fetched, as fetching may convert the column. Any
      // integer but 0 reads as true.
      if (sqlite3_column_type(s, 0) == SQLITE_INTEGER) {
        value = sqlite3_column_int64(s, 0) != 0;
      } else if (sqlite3_column_type(s, 0) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        value = std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
      }
    }
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
      // No row, or a value of another type, also drops the remembered value. Otherwise a later
      // failed read would bring back what another process has deleted.
      if (std::holds_alternative<std::monostate>(value)) {
        if (known != known_.end()) known_.erase(known);
      } else {
        known_[key] = Known{value, false};
      }
    } else {
      // Composed before the reset, while the connection's latest error is still this one. If the
      // key was seen before, its last value is the answer: a flag read as true stays true while
      // the file is locked.
      line = failureLineLocked(false, key);
      if (known != known_.end()) value = known->second.value;
    }
    // Ends the read transaction. An unreset statement would hold on to its snapshot and refuse the
    // next bind.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  log(line);
  return value;
}

void SqliteKeyValueStore::store(const std::string& key, Value value) {
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    sqlite3_stmt* s = upsert_.get();
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (const bool* flag = std::get_if<bool>(&value)) {
      sqlite3_bind_int(s, 2, *flag ? 1 : 0);
    } else if (const std::string* text = std::get_if<std::string>(&value)) {
      sqlite3_bind_text(s, 2, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    }
    const bool landed = sqlite3_step(s) == SQLITE_DONE;
    if (!landed) line = failureLineLocked(true, key);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // A failed write of "x" marks the key unwritten, and lookup() returns "x" without asking the
    // file. When a later write of "y" lands, the mark goes and reads ask the file again.
    known_[key] = Known{std::move(value), !landed};
  }
  log(line);
}

// The caller holds mutex_, which guards log_ and lastLogged_.
std::optional<std::string> SqliteKeyValueStore::failureLineLocked(bool write,
                                                                  const std::string& key) {
  // Without a log no time is noted, so the first failure after setDeviceLog() is not held back by
  // earlier ones.
  if (!log_) return std::nullopt;
  const auto now = clock_();
  auto [last, first] = lastLogged_.try_emplace({write, key}, now);
  if (!first) {
    // With failures at 0, 30 and 60 seconds, the first is logged, the second is silent and leaves
    // the time at 0, and the third is logged because 60 is not less than 60.
    if (now - last->second < kLogInterval) return std::nullopt;
    last->second = now;
  }
  return std::string("Brevora store ") + (write ? "write" : "read") +
         " failed: " + sqlite3_errmsg(db_.get()) + " (" + key + ")";
}

// Takes mutex_ itself, so lookup() and store() call it after their own locked block. The sink runs
// unlocked: a slow one does not hold up other threads, and it may use the store.
void SqliteKeyValueStore::log(const std::optional<std::string>& line) {
  if (!line) return;
  DeviceLog* sink = nullptr;
  {
    std::lock_guard lock(mutex_);
    sink = log_;
  }
  if (sink) sink->line(*line);
}

bool SqliteKeyValueStore::boolForKey(const std::string& key) {
  // A key holding a string reads as false, even the string "1"; in the same way stringForKey()
  // gives nothing for a flag.
  Value value = lookup(key);
  const bool* flag = std::get_if<bool>(&value);
  return flag && *flag;
}

std::optional<std::string> SqliteKeyValueStore::stringForKey(const std::string& key) {
  Value value = lookup(key);
  if (std::string* text = std::get_if<std::string>(&value)) return std::move(*text);
  return std::nullopt;
}

void SqliteKeyValueStore::setBool(const std::string& key, bool value) {
  store(key, value);
}

void SqliteKeyValueStore::setString(const std::string& key, const std::string& value) {
  store(key, value);
}

std::string unusableStorePath(const fs::path& path) {
  struct stat st;
  // Follows symbolic links, so a link to a regular file passes. A failed stat passes too and
  // leaves the verdict to the steps in open().
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return "not a regular file (" + path.string() + ")";
}

std::filesystem::path defaultStorePath() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // A relative or missing HOME gives way to the user database. With /home/u there, the result is
    // /home/u/.local/share/brevora/store.sqlite3; without an entry the base starts at the root
    // folder.
    if (!home || home[0] != '/') {
      const passwd* entry = getpwuid(getuid());
      home = entry ? entry->pw_dir : nullptr;
    }
    base = std::filesystem::path(home ? home : "/") / ".local" / "share";
  }
  return base / "brevora" / "store.sqlite3";
}

OpenedStore openKeyValueStore(const std::filesystem::path& path, DeviceLog& log,
                              const StoreOptions& options) {
  std::error_code ec;
  auto folder = path.parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    // True when a folder was created, so one that was already there keeps its permissions. Errors
    // are not examined here: if the folder is unusable, open() fails and its text is logged.
    if (std::filesystem::create_directories(folder, ec)) {
      // Call ids are the user's business only.
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
  }
  std::string error;
  if (auto store = SqliteKeyValueStore::open(path, error, options)) {
    store->setDeviceLog(&log);
    return {std::move(store), true};
  }
  log.line("Brevora store open failed: " + error);
  return {std::make_unique<InMemoryKeyValueStore>(), false};
}

}  // namespace platform::linux_sqlite
