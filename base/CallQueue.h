#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace base {

// One serial worker thread: tasks run one at a time, in the order they were posted.
class CallQueue {
 public:
  CallQueue();
  ~CallQueue();  // runs what is already queued, then stops
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  void async(std::function<void()> task);
  // Blocks until every task posted before this call has finished. Never call it from the queue.
  void waitIdle();
  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace base
