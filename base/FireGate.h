#pragma once
// A timer's block and its invalidation meet here: once close() returns the block is not running
// and never starts again, so a ringtone stopped from the call queue cannot vibrate once more
// after the stop was answered. The block's own thread never waits: a block may invalidate its own
// timer.
#include <condition_variable>
#include <mutex>
#include <thread>

namespace base {

class FireGate {
 public:
  // False once closed; otherwise the calling thread is firing until leave().
  bool enter() {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    firing_ = std::this_thread::get_id();
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      firing_ = {};
    }
    left_.notify_all();
  }
  // True for the call that closed it.
  bool close() {
    std::unique_lock lock(mutex_);
    const bool wasOpen = open_;
    open_ = false;
    left_.wait(lock, [this] {
      return firing_ == std::thread::id{} || firing_ == std::this_thread::get_id();
    });
    return wasOpen;
  }
  bool open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable left_;
  bool open_ = true;
  std::thread::id firing_;
};

}  // namespace base
