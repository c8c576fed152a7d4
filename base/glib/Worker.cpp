#include "base/glib/Worker.h"

#include <pthread.h>

#include <future>
#include <mutex>
#include <utility>

#include "base/glib/GLibPtr.h"

namespace base::glib {

struct Worker::State {
  GMainContextPtr context{g_main_context_new()};
  GMainLoop* loop = g_main_loop_new(context.get(), FALSE);
  std::mutex mutex;
  bool accepting = true;  // under mutex
  Busy busy;              // set by stop(), read by the thread once the loop has returned

  ~State() { g_main_loop_unref(loop); }
};

Worker::Worker(const std::string& name) : state_(std::make_shared<State>()) {
  std::promise<void> started;
  thread_ = std::thread([state = state_, name = name.substr(0, 15), &started] {
    pthread_setname_np(pthread_self(), name.c_str());
    GMainContext* context = state->context.get();
    g_main_context_push_thread_default(context);
    started.set_value();
    g_main_loop_run(state->loop);
    Busy busy;
    {
      std::lock_guard lock(state->mutex);
      busy = std::move(state->busy);
    }
    if (busy) {
      while (busy()) g_main_context_iteration(context, TRUE);
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  });
  threadId_ = thread_.get_id();
  // The context is the thread's default before anything is posted to it.
  started.get_future().wait();
}

Worker::~Worker() {
  stop();
}

GMainContext* Worker::context() const {
  return state_->context.get();
}

GMainLoop* Worker::loop() const {
  return state_->loop;
}

bool Worker::onThread() const {
  return std::this_thread::get_id() == threadId_;
}

bool Worker::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepting;
}

bool Worker::post(std::function<void()> task, int priority) {
  std::lock_guard lock(state_->mutex);
  if (!state_->accepting) return false;
  postTask(state_->context.get(), std::move(task), priority);
  return true;
}

bool Worker::runAndWait(const std::function<void()>& task) {
  if (onThread()) {
    if (!running()) return false;
    task();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The promise is shared: a task dropped unrun (the context freed without running it) breaks it
  // instead of leaving the caller waiting.
  if (!post([&task, done] {
        task();
        done->set_value();
      })) {
    return false;
  }
  try {
    future.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void Worker::stop(Finish finish, Busy busy) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->accepting) {
      state_->accepting = false;
      state_->busy = std::move(busy);
      // Behind every task posted before. It holds the state, not the worker: a worker stopped
      // from its own thread may be gone by the time this runs.
      postTask(state_->context.get(), [finish = std::move(finish), state = state_] {
        GMainLoop* loop = state->loop;
        auto quit = [state] { g_main_loop_quit(state->loop); };
        if (finish) {
          finish(quit);
        } else {
          g_main_loop_quit(loop);
        }
      });
    }
  }
  if (!thread_.joinable()) return;
  if (onThread()) {
    // From one of our own tasks: the thread ends once it returns, holding what it needs.
    thread_.detach();
    return;
  }
  thread_.join();
}

void Worker::quit() {
  g_main_loop_quit(state_->loop);
}

void Timeout::start(GMainContext* context, std::chrono::milliseconds interval,
                    std::function<bool()> tick) {
  stop();
  source_ = g_timeout_source_new(static_cast<guint>(interval.count()));
  g_source_set_callback(
      source_,
      [](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      handOver(std::make_unique<std::function<bool()>>(std::move(tick))),
      takeBack<std::function<bool()>>);
  g_source_attach(source_, context);
}

void Timeout::once(GMainContext* context, std::chrono::milliseconds delay,
                   std::function<void()> once) {
  start(context, delay, [once = std::move(once)] {
    once();
    return false;
  });
}

void Timeout::stop() {
  if (source_ == nullptr) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

bool Timeout::active() const {
  return source_ != nullptr && !g_source_is_destroyed(source_);
}

}  // namespace base::glib
