// The persistent store on SQLite (the value contract of every store is in tests/contract): hostile
// keys, files it must not trust or change, and a file that takes no writes or fails reads.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/linux/SqliteKeyValueStore.h"
#include "platform/sim/CallRecorder.h"
#include "platform/sim/SimAudio.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/unit/StoreTestVfs.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::linux_sqlite::defaultStorePath;
using platform::linux_sqlite::openKeyValueStore;
using platform::linux_sqlite::SqliteKeyValueStore;
using platform::linux_sqlite::StoreOptions;

// Runs the store on files in a temporary folder and judges it by three things: the values it gives
// back, the lines it logs, and the bytes and names left on disk. The SqliteStore fixture supplies
// the folder and the recorded log. The parameterised fixtures on top of it run one test body over
// several kinds of file, which a case builds before the store opens it. FaultyStore adds injected
// disk errors, a held lock and a clock that moves only when a test advances it. Where the file on
// disk is compared, the store is destroyed first, so that closing it counts too.
const std::string kMonitoring = "brevora.ios.pushMonitoringEnabled";
const std::string kMapping = "brevora.callkit.callId.BA7816BF-8F01-CFEA-4141-40DE5DAE2223";
// prepare() does not store this key, so in the fault tests a value for it can only come from the
// test's own write.
const std::string kOtherMapping = "brevora.callkit.callId.00000000-0000-0000-0000-000000000001";

// A file that cannot be opened reads as an empty string.
std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted because directory iteration has no fixed order and callers compare two lists with ==. A
// journal, -wal or -shm file left beside the store shows up as an extra name.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Statements run on a file by SQLite itself, as another program would.
void runSql(const fs::path& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  // Creates the file if there is none, which the foreign-file cases rely on. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // Closes on return, also when the next assertion fails. Closing the last connection to a
  // write-ahead-log database moves its content into the main file and removes the side files.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(raw);
}

// With a start position of 0, rfind can match only at index 0, so the rest of the text is not
// searched. An empty prefix matches any text.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

class SqliteStore : public ::testing::Test {
 protected:
  // Drops the inFile flag, so a test using this helper cannot tell a file store from the memory
  // fallback; tests that care call openKeyValueStore themselves.
  std::unique_ptr<platform::KeyValueStore> open(const fs::path& path) {
    return openKeyValueStore(path, log).store;
  }
  fs::path file() const { return dir.path() / "store.sqlite3"; }

  brevora::test::TempDir dir{"brevora-store"};
  platform::sim::CallRecorder recorder;
  // Built from recorder, which must stay declared above it because members are initialised in
  // declaration order.
  platform::sim::SimDeviceLog log{recorder};
};

TEST_F(SqliteStore, KeysAndValuesAreDataNeverSql) {
  // The NUL key needs its length spelled out, 3 + 1 + 6 = 10 bytes; without it the string would
  // end at "nul". The empty string is a key like the others.
  const std::string hostile[] = {"'; DROP TABLE entries; --",
                                 "\" OR 1=1 --",
                                 "key\nwith\nlines",
                                 "caf\u00e9 \u2603",
                                 std::string("nul\0inside", 10),
                                 "",
                                 "%_*?"};
  {
    // Closed at the end of this block, so the reads below come from a newly opened store and not
    // from anything this one remembers. Each value repeats its key, so two keys falling together
    // in one entry would show as a wrong value.
    auto store = open(file());
    for (const auto& key : hostile) store->setString(key, "v:" + key);
  }
  auto store = open(file());
  for (const auto& key : hostile) EXPECT_EQ(store->stringForKey(key), "v:" + key);
  EXPECT_EQ(store->stringForKey("other"), std::nullopt);
}

TEST_F(SqliteStore, FileIsInWriteAheadLogMode) {
  // The temporary store is destroyed at the end of this statement. Write-ahead logging is recorded
  // in the file itself, so the separate connection below still sees it.
  open(file())->setBool("k", true);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
  // Must come before the connection closes: sqlite3_close refuses with SQLITE_BUSY while a
  // statement is unfinalized.
  sqlite3_finalize(statement);
}

// Another process's write is seen at the next read, also of a key this process wrote: a window
// that started monitoring learns that brevora-cli switched it off, and the push path reads the
// flag as it is now. Each step writes here or elsewhere (a second store on the file, as another
// run of ours; plain SQL, as another program), then both read.
TEST_F(SqliteStore, ReadsSeeWhatAnotherProcessWroteSinceEvenToAKeyWrittenHere) {
  auto here = open(file());
  auto elsewhere = open(file());
  here->setBool(kMonitoring, true);
  here->setString(kMapping, "call-1");
  // Both stores have now handled the flag as true, so a remembered value in either would show in
  // the steps below.
  ASSERT_TRUE(elsewhere->boolForKey(kMonitoring));

  elsewhere->setBool(kMonitoring, false);
  elsewhere->setString(kMapping, "call-2");
  EXPECT_FALSE(here->boolForKey(kMonitoring));
  EXPECT_EQ(here->stringForKey(kMapping), "call-2");

  here->setBool(kMonitoring, true);
  EXPECT_TRUE(elsewhere->boolForKey(kMonitoring));
  // The flag was just read as true, so false afterwards can only come from this update.
  runSql(file(), "UPDATE entries SET value = 0 WHERE key = '" + kMonitoring + "'");
  EXPECT_FALSE(here->boolForKey(kMonitoring));
  // Gone, or of another kind: no value here either.
  runSql(file(), "DELETE FROM entries WHERE key = '" + kMapping + "'");
  EXPECT_EQ(here->stringForKey(kMapping), std::nullopt);
  runSql(file(), "UPDATE entries SET value = 'on' WHERE key = '" + kMonitoring + "'");
  // Text under a flag key reads as false, since boolForKey has no way to say "no value";
  // stringForKey has nullopt for that.
  EXPECT_FALSE(here->boolForKey(kMonitoring));
  // A missing value or one of another kind is an ordinary answer, not a failed read, so nothing is
  // logged.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SqliteStore, MissingFoldersAreCreated) {
  // Two folder levels are missing here, "a" and "brevora".
  auto nested = dir.path() / "a" / "brevora" / "store.sqlite3";
  open(nested)->setString("k", "v");
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(log.lines().empty());
}

struct BadFile {
  const char* name;
  // Puts the file in the given folder and returns the path to open, which need not exist:
  // FolderIsAFile returns one below a plain file.
  std::function<fs::path(const fs::path& dir)> make;
};

class UnusableStoreFile : public SqliteStore, public ::testing::WithParamInterface<BadFile> {};

TEST_P(UnusableStoreFile, IsLoggedOnceAndMemoryServesInstead) {
  auto path = GetParam().make(dir.path());
  auto opened = openKeyValueStore(path, log);
  EXPECT_FALSE(opened.inFile);
  auto& store = opened.store;
  ASSERT_TRUE(store);
  // ASSERT rather than EXPECT, because the next line indexes into the list.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("Brevora store open failed: ", 0), 0u) << log.lines()[0];
  store->setBool("flag", true);
  store->setString("k", "v");
  EXPECT_TRUE(store->boolForKey("flag"));
  EXPECT_EQ(store->stringForKey("k"), "v");
  // Still the one line from opening: writes and reads of the fallback add none.
  EXPECT_EQ(log.lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableStoreFile,
    ::testing::Values(BadFile{"Garbage",
                              [](const fs::path& d) {
                                // The temporary stream closes, and so flushes, at the end of the
                                // statement. The content lacks the header of an SQLite file.
                                std::ofstream(d / "store.sqlite3") << std::string(8192, 'x');
                                return d / "store.sqlite3";
                              }},
                      BadFile{
                          "CorruptPages",
                          [](const fs::path& d) {
                            auto path = d / "store.sqlite3";
                            {
                              std::string error;
                              // The inner block closes this store before the file is damaged;
                              // otherwise entries could still sit in the write-ahead log and be
                              // copied over the junk later.
                              auto store = SqliteKeyValueStore::open(path, error);
                              for (int i = 0; i < 200; ++i) {
                                // 200 values of 300 bytes are about 60,000 bytes, so the table
                                // spreads over many pages and the junk lands inside the file.
                                store->setString("key" + std::to_string(i), std::string(300, 'v'));
                              }
                            }
                            // A valid header over scrambled b-tree pages.
                            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                            // With SQLite's default page size of 4096 this is 16 bytes into page
                            // 2. The 20,000 junk bytes cover offsets 4112 to 24111, which is into
                            // page 6, while page 1 with the file header stays whole.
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
                                // "plain" is a file, so neither a folder nor a store can be made
                                // below it.
                                std::ofstream(d / "plain") << "x";
                                return d / "plain" / "store.sqlite3";
                              }},
                      BadFile{"ForeignTable",
                              [](const fs::path& d) {
                                auto path = d / "store.sqlite3";
                                sqlite3* raw = nullptr;
                                sqlite3_open(path.c_str(), &raw);
                                // Has the table name the store uses, but not its key and value
                                // columns.
                                sqlite3_exec(raw, "CREATE TABLE entries (a, b, c)", nullptr,
                                             nullptr, nullptr);
                                sqlite3_close(raw);
                                return path;
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

struct ForeignFile {
  const char* name;
  std::string sql;  // run on a new file
};
// GoogleTest finds this overload through the parameter's namespace and prints the case name
// instead of the struct's raw bytes.
void PrintTo(const ForeignFile& file, std::ostream* out) {
  *out << file.name;
}

class ForeignStoreFile : public SqliteStore, public ::testing::WithParamInterface<ForeignFile> {};

// Another program's database is refused before anything in it or beside it changes.
TEST_P(ForeignStoreFile, IsRefusedAndLeftAsItWas) {
  runSql(file(), GetParam().sql);
  // Taken after runSql has closed its connection, so even the write-ahead-log case is compared as
  // a settled file without side files.
  const auto before = bytesOf(file());
  const auto names = namesIn(dir.path());

  auto opened = openKeyValueStore(file(), log);
  EXPECT_FALSE(opened.inFile);
  // Closing may write or delete files as well, so it comes before the comparison.
  opened.store.reset();

  // Compared inside EXPECT_TRUE so that a failure does not print two whole binary files.
  EXPECT_TRUE(bytesOf(file()) == before) << "the file changed";
  EXPECT_EQ(namesIn(dir.path()), names);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(startsWith(log.lines()[0], "Brevora store open failed: not a Brevora store"))
      << log.lines()[0];
}

// Two cases below add one more table or an index to this one. EntriesWithRowids is the same table
// without the WITHOUT ROWID clause, and that alone gets it refused.
const std::string kOurTable =
    "CREATE TABLE entries (key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID;";

INSTANTIATE_TEST_SUITE_P(
    Files, ForeignStoreFile,
    ::testing::Values(
        ForeignFile{"RollbackJournal", "CREATE TABLE t (x); INSERT INTO t VALUES (1);"},
        ForeignFile{"WriteAheadLog",
                    "PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"},
        ForeignFile{"EntriesWithOtherColumns", "CREATE TABLE entries (a, b, c);"},
        ForeignFile{"EntriesWithRowids",
                    "CREATE TABLE entries (key TEXT PRIMARY KEY NOT NULL, value);"},
        ForeignFile{"EntriesAndAnotherTable", kOurTable + "CREATE TABLE other (x);"},
        ForeignFile{"EntriesWithAnIndex", kOurTable + "CREATE INDEX byValue ON entries (value);"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SpecialFile {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;
};
void PrintTo(const SpecialFile& file, std::ostream* out) {
  *out << file.name;
}

class NotARegularFile : public SqliteStore, public ::testing::WithParamInterface<SpecialFile> {};

TEST_P(NotARegularFile, IsRefusedWithoutAJournalBesideIt) {
  const auto path = GetParam().make(dir.path());
  const char* suffixes[] = {"-journal", "-wal", "-shm"};
  std::vector<bool> before;
  // /dev/null lies outside the test's folder, so what stands beside it is compared with the state
  // before, not expected to be absent.
  for (const char* suffix : suffixes) before.push_back(fs::exists(path.string() + suffix));

  auto opened = openKeyValueStore(path, log);
  EXPECT_FALSE(opened.inFile);
  opened.store->setBool("flag", true);
  EXPECT_TRUE(opened.store->boolForKey("flag"));
  opened.store.reset();

  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("not a regular file"), std::string::npos) << log.lines()[0];
  for (std::size_t i = 0; i < std::size(suffixes); ++i) {
    EXPECT_EQ(fs::exists(path.string() + suffixes[i]), before[i]) << suffixes[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, NotARegularFile,
    ::testing::Values(SpecialFile{"DevNull", [](const fs::path&) { return fs::path("/dev/null"); }},
                      SpecialFile{"Fifo",
                                  [](const fs::path& d) {
                                    auto path = d / "store.sqlite3";
                                    // Opening a FIFO can block until its other end is opened, so a
                                    // store that opened the path before checking its kind could
                                    // hang here.
                                    if (mkfifo(path.c_str(), 0600) != 0) {
                                      throw std::runtime_error("mkfifo failed");
                                    }
                                    return path;
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A store file whose writes or reads fail; the clock that paces the log lines is the test's.
class FaultyStore : public SqliteStore {
 public:
  // Root may write whatever it likes, so read-only here is a file or folder nobody may write.
  void makeFileReadOnly() {
    fs::permissions(file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
  }
  void makeFolderReadOnly() {
    // Files in the folder can still be read, but no journal, -wal or -shm file can be created in
    // it.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace);
  }
  void fillDisk() { vfs.failWrites(SQLITE_FULL); }
  void freeDisk() { vfs.failWrites(0); }
  // Another connection takes the write lock and keeps it; the store's busy handler gives up at
  // once instead of after its timeout.
  void lockElsewhere() {
    vfs.skipSleeps();
    ASSERT_EQ(sqlite3_open(file().c_str(), &locker_), SQLITE_OK);
    // Takes the write lock without changing anything. In write-ahead-log mode readers carry on, so
    // the store can still answer from the file while its writes fail.
    ASSERT_EQ(sqlite3_exec(locker_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void unlock() {
    ASSERT_EQ(sqlite3_exec(locker_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  }

 protected:
  // Runs before the base fixture's members are destroyed, so the folder still exists when its
  // permissions are put back.
  ~FaultyStore() override {
    if (locker_) sqlite3_close(locker_);
    // Lets the folder be removed again.
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
  }

  // The clock reads `now` through this fixture at every call, so advancing the member moves time
  // for a store already open. That store must be gone before the fixture is; the tests keep it in
  // a local variable.
  StoreOptions options() {
    return {vfs.name(), [this] { return now; }};
  }

  // A file of ours holding the monitoring flag and one mapping, closed cleanly.
  void prepare() {
    std::string error;
    // Opened without options(), so neither the injected faults nor the test clock play a part in
    // preparing the file.
    auto store = SqliteKeyValueStore::open(file(), error);
    ASSERT_TRUE(store) << error;
    store->setBool(kMonitoring, true);
    store->setString(kMapping, "call-1");
  }

  brevora::test::StoreTestVfs vfs;
  std::chrono::steady_clock::time_point now{};

 private:
  sqlite3* locker_ = nullptr;
};

struct WriteFault {
  const char* name;
  bool readOnly;  // the file must then stay exactly as it was
  // The three steps are run on the test's own fixture, and null means no step. Read-only
  // permissions are set before opening; the full disk and the lock come after it.
  void (FaultyStore::*beforeOpen)();
  void (FaultyStore::*afterOpen)();
  void (FaultyStore::*clear)();  // the file takes writes again; none for a read-only one
};
void PrintTo(const WriteFault& fault, std::ostream* out) {
  *out << fault.name;
}

class StoreWriteFailure : public FaultyStore, public ::testing::WithParamInterface<WriteFault> {};

// The process goes on with every value it wrote, each failure logged as it happens, once per key
// and minute.
TEST_P(StoreWriteFailure, WrittenValuesLastInMemoryAndEachFailureIsLogged) {
  prepare();
  const auto before = bytesOf(file());
  const auto names = namesIn(dir.path());
  if (GetParam().beforeOpen) (this->*GetParam().beforeOpen)();
  auto opened = openKeyValueStore(file(), log, options());
  // Unlike an unusable file, one that only refuses writes is still opened and read.
  ASSERT_TRUE(opened.inFile);
  auto& store = *opened.store;
  if (GetParam().afterOpen) (this->*GetParam().afterOpen)();

  // What the file held is still there.
  EXPECT_TRUE(store.boolForKey(kMonitoring));
  EXPECT_EQ(store.stringForKey(kMapping), "call-1");
  EXPECT_TRUE(log.lines().empty());

  // The file still holds true, so the false read next can only come from memory. Writing true
  // again then shows that the latest value answers, not the first one that failed.
  store.setBool(kMonitoring, false);
  EXPECT_FALSE(store.boolForKey(kMonitoring));
  store.setBool(kMonitoring, true);
  EXPECT_TRUE(store.boolForKey(kMonitoring));
  store.setString(kOtherMapping, "call-2");
  EXPECT_EQ(store.stringForKey(kOtherMapping), "call-2");
  // Kinds stay apart in memory too.
  EXPECT_EQ(store.stringForKey(kMonitoring), std::nullopt);
  EXPECT_FALSE(store.boolForKey(kOtherMapping));

  auto lines = log.lines();
  // Three writes failed but only two lines appear: the second write of the monitoring key falls in
  // the same minute as the first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(startsWith(lines[0], "Brevora store write failed: ")) << lines[0];
  EXPECT_NE(lines[0].find(kMonitoring), std::string::npos) << lines[0];
  EXPECT_TRUE(startsWith(lines[1], "Brevora store write failed: ")) << lines[1];
  EXPECT_NE(lines[1].find(kOtherMapping), std::string::npos) << lines[1];

  // The first failure was logged at 0 s. The one at 59 s is silent and the one at 60 s is logged,
  // so the minute runs from the last logged line; counted from the last failure, the silent one
  // would have put it off.
  now += 59s;
  store.setBool(kMonitoring, false);
  EXPECT_EQ(log.lines().size(), 2u);
  now += 1s;
  store.setBool(kMonitoring, false);
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_NE(log.lines()[2].find(kMonitoring), std::string::npos);
  EXPECT_FALSE(store.boolForKey(kMonitoring));

  if (GetParam().readOnly) {
    // Destroyed first so that closing the store is also shown to leave a read-only file and its
    // folder alone.
    opened.store.reset();
    EXPECT_TRUE(bytesOf(file()) == before) << "the file changed";
    EXPECT_EQ(namesIn(dir.path()), names);
    return;
  }
  // Once a write of the key lands, the file answers for it again, with what others write.
  (this->*GetParam().clear)();
  // Writes true and lets the update from outside set 0, so a false answer proves that the file is
  // being read and the value kept in memory no longer counts.
  store.setBool(kMonitoring, true);
  runSql(file(), "UPDATE entries SET value = 0 WHERE key = '" + kMonitoring + "'");
  EXPECT_FALSE(store.boolForKey(kMonitoring));
  EXPECT_EQ(store.stringForKey(kOtherMapping), "call-2");  // still only in memory
  EXPECT_EQ(log.lines().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StoreWriteFailure,
    ::testing::Values(
        WriteFault{"ReadOnlyFile", true, &FaultyStore::makeFileReadOnly, nullptr, nullptr},
        WriteFault{"ReadOnlyFolder", true, &FaultyStore::makeFolderReadOnly, nullptr, nullptr},
        WriteFault{"FullDisk", false, nullptr, &FaultyStore::fillDisk, &FaultyStore::freeDisk},
        WriteFault{"LockedElsewhere", false, nullptr, &FaultyStore::lockElsewhere,
                   &FaultyStore::unlock}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultyStore, FailedReadsAreLoggedAndTheLastKnownValuesAnswer) {
  prepare();
  auto opened = openKeyValueStore(file(), log, options());
  ASSERT_TRUE(opened.inFile);
  auto& store = *opened.store;
  EXPECT_TRUE(store.boolForKey(kMonitoring));
  store.setString(kOtherMapping, "call-2");

  // Another connection changes the file, so the store's next lookups read it again.
  runSql(file(), "INSERT INTO entries VALUES ('outside', 1)");
  // The store has read the flag and written the other mapping by now, but has not looked up
  // kMapping, although the file holds it.
  vfs.failReads(SQLITE_IOERR_READ);
  EXPECT_TRUE(store.boolForKey(kMonitoring));              // read before
  EXPECT_EQ(store.stringForKey(kOtherMapping), "call-2");  // written before
  EXPECT_EQ(store.stringForKey(kMapping), std::nullopt);   // never read, never written
  EXPECT_TRUE(store.boolForKey(kMonitoring));
  auto lines = log.lines();
  // Four lookups failed, but the clock stands still, so the second one for the monitoring key is
  // not logged again.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(startsWith(lines[0], "Brevora store read failed: ")) << lines[0];
  EXPECT_NE(lines[0].find(kMonitoring), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(kOtherMapping), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(kMapping), std::string::npos) << lines[2];

  // Once the disk reads again, so does the store.
  vfs.failReads(0);
  // The nullopt given during the fault was not remembered as the key's value.
  EXPECT_EQ(store.stringForKey(kMapping), "call-1");
  // Inserted by plain SQL as the integer 1, which reads as a true flag.
  EXPECT_TRUE(store.boolForKey("outside"));
  EXPECT_EQ(log.lines().size(), 3u);
}

using brevora::test::ScopedEnv;

TEST(DefaultStorePath, FollowsXdgDataHomeElseHome) {
  ScopedEnv home("HOME", "/home/ann");
  {
    // The inner block ends this setting before the loop below tries its own values.
    ScopedEnv xdg("XDG_DATA_HOME", "/data/ann");
    EXPECT_EQ(defaultStorePath(), fs::path("/data/ann/brevora/store.sqlite3"));
  }
  // The XDG rules treat an empty value as unset and ignore a relative path. The cast gives the
  // list a single element type, which a bare nullptr beside string literals would not.
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(defaultStorePath(), fs::path("/home/ann/.local/share/brevora/store.sqlite3"));
  }
}

}  // namespace
