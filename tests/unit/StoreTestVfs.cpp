/*
 * Puts a VFS between SQLite and the default one, to inject faults and to play a power cut. Opening
 * a database, journal or WAL gives its path an entry in a shared map, which holds the content as
 * of the last sync. Writes, truncations, syncs and deletions of those paths pass a counter first;
 * when it reaches the chosen number, the files on disk are rewritten from the map and later
 * counted operations fail. Settings, counter and map live in one Impl under one mutex, which the
 * callbacks reach through pAppData or a file's owner pointer.
 */
#include "tests/unit/StoreTestVfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace brevora::test {

namespace {

// What a power cut leaves of one path: its content at the last sync, or nothing.
struct Durable {
  // Empty optional and empty string differ: the first removes the path at a cut, the second leaves
  // a file of zero bytes.
  std::optional<std::string> content;
};

}  // namespace

struct StoreTestVfs::Impl {
  // SQLite keeps a pointer to this struct while it is registered, so it must not move; the Impl on
  // the heap gives it a fixed address.
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  std::string name;

  mutable std::mutex mutex;
  // Open files point at these entries. A std::map keeps its elements in place as others are added,
  // and no entry is erased.
  std::map<std::string, Durable> files;
  // Zero means no fault; any other value is the SQLite result code handed back.
  int writeFault = 0;
  int readFault = 0;
  bool skipSleeps = false;
  bool dropSyncs = false;
  // The count starts at 0 and only grows, so -1 never matches and no cut happens by default.
  long cutAt = -1;
  long operations = 0;
  bool powerCut = false;

  // Counts one operation of a tracked file; false once the power is gone.
  bool beginOperation() {
    std::lock_guard lock(mutex);
    if (powerCut) return false;
    // With cutAt 2, operations 0 and 1 go through; the third call finds the count at 2, restores
    // the files and fails. Refused operations are not counted, so the count stays at 2.
    if (operations == cutAt) {
      powerCut = true;
      restoreLocked();
      return false;
    }
    ++operations;
    return true;
  }

  // The caller holds the mutex. Plain system calls are used here, so the restoring is not itself
  // counted or refused.
  void restoreLocked() {
    for (const auto& [path, durable] : files) {
      if (!durable.content) {
        ::unlink(path.c_str());
        continue;
      }
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("cannot restore " + path);
      const std::string& bytes = *durable.content;
      std::size_t done = 0;
      while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so each round carries on from what is done; the
        // size check after the loop catches an early end.
        ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      if (done != bytes.size()) throw std::runtime_error("cannot restore " + path);
    }
  }
};

namespace {

using Impl = StoreTestVfs::Impl;

struct File {
  sqlite3_file base;  // first, so SQLite's pointer is ours
  Impl* owner;
  Durable* durable;  // null for files a power cut does not concern (temporary ones)
  // Points into the same allocation, past this struct, so it is never freed on its own.
  sqlite3_file* real;
};

// Rounds the size up to a multiple of 8 so that the base VFS's file struct is aligned: 32 stays
// 32, 33 would become 40.
constexpr int kRealOffset = static_cast<int>((sizeof(File) + 7) & ~std::size_t{7});

Impl& implOf(sqlite3_vfs* vfs) {
  return *static_cast<Impl*>(vfs->pAppData);
}
File& fileOf(sqlite3_file* file) {
  return *reinterpret_cast<File*>(file);
}
sqlite3_file* realOf(sqlite3_file* file) {
  return fileOf(file).real;
}

// Reads through the base methods, not our xRead: injected read faults do not apply, and xSync and
// vfsOpen can call it while holding the mutex, which xRead would lock again.
std::optional<std::string> readAll(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0 &&
      real->pMethods->xRead(real, bytes.data(), static_cast<int>(size), 0) != SQLITE_OK) {
    return std::nullopt;
  }
  return bytes;
}

// Untracked files pass without being counted, so temporary files do not shift the operation
// numbers.
bool begin(sqlite3_file* file) {
  File& f = fileOf(file);
  return !f.durable || f.owner->beginOperation();
}

// Neither counted nor refused, so a connection can still close its files after the cut.
int xClose(sqlite3_file* file) {
  return realOf(file)->pMethods->xClose(realOf(file));
}

int xRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  Impl& owner = *fileOf(file).owner;
  {
    // After a cut, reads fail on every file, while an injected read fault touches tracked files
    // only. Reads do not advance the counter.
    std::lock_guard lock(owner.mutex);
    if (owner.powerCut) return SQLITE_IOERR_READ;
    if (owner.readFault && fileOf(file).durable) return owner.readFault;
  }
  return realOf(file)->pMethods->xRead(realOf(file), out, amount, offset);
}

int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  // Counting comes before the fault check, so a write that fails by injection still uses up an
  // operation number.
  if (!begin(file)) return SQLITE_IOERR_WRITE;
  Impl& owner = *fileOf(file).owner;
  {
    std::lock_guard lock(owner.mutex);
    if (owner.writeFault && fileOf(file).durable) return owner.writeFault;
  }
  return realOf(file)->pMethods->xWrite(realOf(file), data, amount, offset);
}

// Counted like a write, but failWrites has no effect on it.
int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (!begin(file)) return SQLITE_IOERR_TRUNCATE;
  return realOf(file)->pMethods->xTruncate(realOf(file), size);
}

int xSync(sqlite3_file* file, int flags) {
  if (!begin(file)) return SQLITE_IOERR_FSYNC;
  int rc = realOf(file)->pMethods->xSync(realOf(file), flags);
  File& f = fileOf(file);
  if (rc != SQLITE_OK || !f.durable) return rc;
  std::lock_guard lock(f.owner->mutex);
  // The whole file is copied once the real sync has succeeded. With dropSyncs the old copy stays:
  // if "A" was synced and "B" written since, a cut brings back "A" although this sync reported
  // success.
  if (!f.owner->dropSyncs) f.durable->content = readAll(f.real);
  return rc;
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return realOf(file)->pMethods->xFileSize(realOf(file), size);
}
// Locks are taken on the real file, so they also hold against connections opened through the
// default VFS.
int xLock(sqlite3_file* file, int level) {
  return realOf(file)->pMethods->xLock(realOf(file), level);
}
int xUnlock(sqlite3_file* file, int level) {
  return realOf(file)->pMethods->xUnlock(realOf(file), level);
}
int xCheckReservedLock(sqlite3_file* file, int* out) {
  return realOf(file)->pMethods->xCheckReservedLock(realOf(file), out);
}
int xFileControl(sqlite3_file* file, int op, void* arg) {
  return realOf(file)->pMethods->xFileControl(realOf(file), op, arg);
}
int xSectorSize(sqlite3_file* file) {
  return realOf(file)->pMethods->xSectorSize(realOf(file));
}
int xDeviceCharacteristics(sqlite3_file* file) {
  return realOf(file)->pMethods->xDeviceCharacteristics(realOf(file));
}
int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return realOf(file)->pMethods->xShmMap(realOf(file), region, size, extend, out);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return realOf(file)->pMethods->xShmLock(realOf(file), offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) {
  realOf(file)->pMethods->xShmBarrier(realOf(file));
}
int xShmUnmap(sqlite3_file* file, int deleteFlag) {
  return realOf(file)->pMethods->xShmUnmap(realOf(file), deleteFlag);
}

// Version 2: the WAL's shared memory passes through; no memory-mapped reads that would bypass
// xRead.
const sqlite3_io_methods kMethods = {2,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     xShmMap,
                                     xShmLock,
                                     xShmBarrier,
                                     xShmUnmap,
                                     nullptr,
                                     nullptr};

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  Impl& owner = implOf(vfs);
  File& f = fileOf(file);
  // SQLite calls xClose after a failed open only if pMethods is set, so it stays null until
  // everything has succeeded.
  f.base.pMethods = nullptr;
  f.owner = &owner;
  f.durable = nullptr;
  f.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f.real->pMethods = nullptr;
  const bool tracked =
      name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL));
  // Must be asked before xOpen, which may create the file: a file created here is not durable
  // until its first sync.
  const bool existed = tracked && ::access(name, F_OK) == 0;
  int rc = owner.base->xOpen(owner.base, name, f.real, flags, outFlags);
  if (rc != SQLITE_OK) {
    // The base may have set its methods even though it failed. SQLite will not close this file, as
    // our own pMethods is still null, so it is closed here.
    if (f.real->pMethods) f.real->pMethods->xClose(f.real);
    return rc;
  }
  if (tracked) {
    std::lock_guard lock(owner.mutex);
    // A path opened again keeps its entry, so content written but not synced in an earlier session
    // does not become durable by reopening.
    auto [it, added] = owner.files.try_emplace(name);
    // A file met for the first time is durable as found.
    if (added && existed) it->second.content = readAll(f.real);
    f.durable = &it->second;
  }
  f.base.pMethods = &kMethods;
  return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  Impl& owner = implOf(vfs);
  bool tracked = false;
  {
    // The lock ends with this block because beginOperation takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(owner.mutex);
    tracked = owner.files.count(name) > 0;
  }
  if (tracked && !owner.beginOperation()) return SQLITE_IOERR_DELETE;
  int rc = owner.base->xDelete(owner.base, name, syncDir);
  if (rc == SQLITE_OK && tracked) {
    std::lock_guard lock(owner.mutex);
    // Resetting makes the deletion durable at once, whatever syncDir says. The entry itself stays,
    // since an open file may still point to it.
    owner.files[name].content.reset();
  }
  return rc;
}

int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return implOf(vfs).base->xAccess(implOf(vfs).base, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return implOf(vfs).base->xFullPathname(implOf(vfs).base, name, size, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) {
  return implOf(vfs).base->xDlOpen(implOf(vfs).base, name);
}
void vfsDlError(sqlite3_vfs* vfs, int size, char* out) {
  implOf(vfs).base->xDlError(implOf(vfs).base, size, out);
}
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return implOf(vfs).base->xDlSym(implOf(vfs).base, handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) {
  implOf(vfs).base->xDlClose(implOf(vfs).base, handle);
}
int vfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return implOf(vfs).base->xRandomness(implOf(vfs).base, size, out);
}
int vfsSleep(sqlite3_vfs* vfs, int microseconds) {
  {
    std::lock_guard lock(implOf(vfs).mutex);
    // Claims the full time was slept, so SQLite's waiting adds up as usual without taking real
    // time.
    if (implOf(vfs).skipSleeps) return microseconds;
  }
  return implOf(vfs).base->xSleep(implOf(vfs).base, microseconds);
}
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) {
  return implOf(vfs).base->xCurrentTime(implOf(vfs).base, out);
}
int vfsGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return implOf(vfs).base->xGetLastError(implOf(vfs).base, size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return implOf(vfs).base->xCurrentTimeInt64(implOf(vfs).base, out);
}

// Numbers the VFS names, since SQLite finds a VFS by name; atomic, so objects made on different
// threads still get different ones.
std::atomic<int> instances{0};

}  // namespace

StoreTestVfs::StoreTestVfs() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.base = sqlite3_vfs_find(nullptr);
  if (!i.base || i.base->iVersion < 2) throw std::runtime_error("no default SQLite VFS");
  i.name = "brevora-test-" + std::to_string(++instances);
  sqlite3_vfs& v = i.vfs;
  v.iVersion = 2;
  // SQLite allocates this many bytes per open file: our File first, then the base's struct at
  // kRealOffset.
  v.szOsFile = kRealOffset + i.base->szOsFile;
  v.mxPathname = i.base->mxPathname;
  // Points into the Impl's string, which must not change while the VFS is registered.
  v.zName = i.name.c_str();
  v.pAppData = &i;
  v.xOpen = vfsOpen;
  v.xDelete = vfsDelete;
  v.xAccess = vfsAccess;
  v.xFullPathname = vfsFullPathname;
  v.xDlOpen = vfsDlOpen;
  v.xDlError = vfsDlError;
  v.xDlSym = vfsDlSym;
  v.xDlClose = vfsDlClose;
  v.xRandomness = vfsRandomness;
  v.xSleep = vfsSleep;
  v.xCurrentTime = vfsCurrentTime;
  v.xGetLastError = vfsGetLastError;
  v.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  // The 0 keeps the default VFS as it is, so another StoreTestVfs also wraps the real one and not
  // this one.
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) throw std::runtime_error("VFS not registered");
}

StoreTestVfs::~StoreTestVfs() {
  // Runs before impl_ is freed. Connections using this VFS must be closed by then, as their files
  // point into the Impl.
  sqlite3_vfs_unregister(&impl_->vfs);
}

const std::string& StoreTestVfs::name() const {
  return impl_->name;
}

void StoreTestVfs::failWrites(int rc) {
  std::lock_guard lock(impl_->mutex);
  impl_->writeFault = rc;
}

void StoreTestVfs::failReads(int rc) {
  std::lock_guard lock(impl_->mutex);
  impl_->readFault = rc;
}

void StoreTestVfs::skipSleeps() {
  std::lock_guard lock(impl_->mutex);
  impl_->skipSleeps = true;
}

void StoreTestVfs::dropSyncs() {
  std::lock_guard lock(impl_->mutex);
  impl_->dropSyncs = true;
}

void StoreTestVfs::cutPowerAt(long n) {
  std::lock_guard lock(impl_->mutex);
  // Compared for equality with the count, so a number already passed never cuts: after 5
  // operations, 3 has no effect.
  impl_->cutAt = n;
}

bool StoreTestVfs::powerCut() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->powerCut;
}

long StoreTestVfs::operations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->operations;
}

}  // namespace brevora::test
