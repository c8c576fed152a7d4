#pragma once
// A named thread that owns a GMainContext and the loop iterating it: the one way our services run
// GLib work of their own (D-Bus proxies, GStreamer bus watches, sockets) without assuming that
// anything iterates the process's default context.
//
// The context is the thread-default one on the worker's thread for its whole life, so GIO objects
// made in a task deliver their callbacks back to the worker. Tasks run in the order posted, each
// in a later iteration (never inline), at default priority unless told otherwise.
//
// Stopping: from stop() on, posts are refused; tasks posted before still run; then `finish` runs
// on the thread and decides when the loop ends (at once when no finish is given); after
// the loop has returned, the context is iterated while `busy` says so (sockets letting go) and
// then until nothing is pending (GLib's own deferred clean-ups), and the thread ends. stop()
// returns once it has, except when called on the worker's own thread: then the thread ends after
// the current task returns, and the worker may be destroyed meanwhile.
#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace base::glib {

class Worker {
 public:
  // Gets the loop's end: call it, now or later from any thread, once what must end has ended.
  using Finish = std::function<void(std::function<void()> quit)>;
  using Busy = std::function<bool()>;

  // `name` is the thread's name as tools show it (at most 15 bytes are kept).
  explicit Worker(const std::string& name);
  // stop() with neither finish nor busy, if not stopped before.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  GMainContext* context() const;
  GMainLoop* loop() const;
  bool onThread() const;
  // False from stop() on.
  bool running() const;

  // Any thread. False (and `task` dropped unrun) once stopping.
  bool post(std::function<void()> task, int priority = G_PRIORITY_DEFAULT);

  // Runs `task` on the thread and returns once it has; inline when called on the thread. False,
  // with `task` not run, once stopping.
  bool runAndWait(const std::function<void()>& task);

  // runAndWait for a result: none when the worker was stopping.
  template <class F>
  auto call(F&& task) -> std::optional<std::invoke_result_t<F&>> {
    std::optional<std::invoke_result_t<F&>> result;
    runAndWait([&] { result.emplace(task()); });
    return result;
  }

  void stop(Finish finish = {}, Busy busy = {});
  // Ends the loop; for a `finish` that waits for something first. Any thread.
  void quit();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id threadId_;
};

// A one-shot or repeating timeout on a context, stopped when destroyed or restarted. Used on the
// thread that iterates the context.
class Timeout {
 public:
  Timeout() = default;
  ~Timeout() { stop(); }
  Timeout(const Timeout&) = delete;
  Timeout& operator=(const Timeout&) = delete;

  // `tick` returns whether to keep repeating.
  void start(GMainContext* context, std::chrono::milliseconds interval, std::function<bool()> tick);
  // Runs `once` after `delay`, once.
  void once(GMainContext* context, std::chrono::milliseconds delay, std::function<void()> once);
  void stop();
  bool active() const;

 private:
  GSource* source_ = nullptr;
};

}  // namespace base::glib
