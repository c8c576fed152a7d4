#pragma once
// An SQLite VFS over the default one for the store's tests: faults on demand, and a power cut
// that keeps of each file only what a sync made durable.
#include <memory>
#include <string>

namespace brevora::test {

class StoreTestVfs {
 public:
  // Registered under a name of its own (never as the default) until destroyed.
  StoreTestVfs();
  ~StoreTestVfs();
  StoreTestVfs(const StoreTestVfs&) = delete;
  StoreTestVfs& operator=(const StoreTestVfs&) = delete;

  const std::string& name() const;

  // Every write to the database, its journal or its WAL answers `rc` (SQLITE_FULL: a full disk);
  // 0 lets writes through again. Reads likewise.
  void failWrites(int rc);
  void failReads(int rc);
  // Sleeps return at once: the busy handler then gives up on a lock held elsewhere without
  // waiting out its timeout.
  void skipSleeps();
  // Syncs report success and make nothing durable, like a disk that ignores flushes.
  void dropSyncs();

  // The power goes just before the operation numbered `n` (writes, truncations, syncs and
  // deletions of the database, its journal and its WAL, counted from 0): that operation and every
  // later one fails, and each file is put back to what its last sync made durable. A file never
  // synced since it was created goes; creations and deletions are durable at once.
  void cutPowerAt(long n);
  bool powerCut() const;
  // Operations counted so far.
  long operations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevora::test
