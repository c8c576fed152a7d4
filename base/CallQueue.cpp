/*
 * Runs posted tasks on one worker thread; mutex_ guards the deque and both flags but is released
 * while a task runs, so a task may post another.
 */
#include "base/CallQueue.h"

namespace base {

// The thread may start at once, which works because worker_ is declared last, after everything
// run() uses.
CallQueue::CallQueue() : worker_([this] { run(); }) {}

CallQueue::~CallQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void CallQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void CallQueue::waitIdle() {
  std::unique_lock lock(mutex_);
  // An empty deque is not enough: a running task has already been popped.
  idle_.wait(lock, [this] { return tasks_.empty() && !busy_; });
}

void CallQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    lock.unlock();
    task();
    task = nullptr;  // release captures before reporting idle
    lock.lock();
    busy_ = false;
    if (tasks_.empty()) idle_.notify_all();
  }
}

}  // namespace base
