#include "platform/linux/FeedbackVibration.h"

#define LIBFEEDBACK_USE_UNSTABLE_API
#include <gio/gio.h>
#include <libfeedback.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/glib/GLibPtr.h"
#include "base/glib/Worker.h"
#include "platform/linux/SessionBus.h"

namespace platform::linux_feedback {

namespace {

using base::glib::GObjectPtr;

// The incoming-call event is what the user's feedback settings expect a ringing call to use. The
// "quiet" profile keeps only its haptic feedbacks: the theme's sound for it belongs to the "full"
// level (we ring through our own player) and it has no LED at the quiet or silent levels. Its
// quiet vibration runs for seconds; a one-second timeout (the shortest feedbackd takes) makes it
// a short buzz that ends by itself even if we never get to end it, and leaves a pause before the
// next trigger of the ringing cadence.
constexpr const char* kEvent = "phone-incoming-call";
constexpr const char* kProfile = "quiet";
constexpr int kTimeoutSeconds = 1;
constexpr const char* kAppId = "org.brevora.Brevora";
// How long teardown waits for feedbackd to answer before dropping the answers: a daemon that
// hangs must not hold up the process; an event left running ends by its own timeout.
constexpr guint kTeardownGraceMs = 2000;

// Owns libfeedback, whose state is process-wide: every FeedbackVibration alive shares one worker
// thread, on which lfb_init, the events and their D-Bus calls live with a context of its own, so
// no main loop of the process is assumed and no caller waits for the bus or the daemon.
class VibrationWorker {
 public:
  VibrationWorker() : cancellable_(g_cancellable_new()) {}

  ~VibrationWorker() {
    // The loop ends once the call in flight and the event still running are done with (or the
    // grace is over); only then does libfeedback go, on its own thread.
    worker_.stop([this](std::function<void()> quit) {
      quit_ = std::move(quit);
      beginShutdown();
    });
  }

  VibrationWorker(const VibrationWorker&) = delete;
  VibrationWorker& operator=(const VibrationWorker&) = delete;

  // Any thread; never waits. Triggers arriving while one is still being handed over coalesce.
  void trigger() {
    if (posted_.exchange(true)) return;
    // Refused once stopping; one posted just before does nothing either: the end is under way.
    worker_.post([this] {
      posted_ = false;
      if (!worker_.running()) return;
      wanted_ = true;
      pump();
    });
  }

 private:
  // Everything below runs on the worker thread.

  bool ensureInit() {
    if (lfb_is_initted()) return true;
    // The same check as unavailable(): without it GLib would look for a bus elsewhere and might
    // spawn one.
    if (FeedbackVibration::unavailable()) return false;
    GError* error = nullptr;
    if (lfb_init(kAppId, &error)) return true;
    g_clear_error(&error);
    return false;
  }

  // One call to feedbackd at a time: the end of the previous event is answered before the next
  // is triggered.
  void pump() {
    if (stopping_ || !wanted_ || pending_ > 0) return;
    if (current_ && lfb_event_get_state(current_.get()) == LFB_EVENT_STATE_RUNNING) {
      endCurrent();
      return;
    }
    current_.reset();
    if (!ensureInit()) {
      wanted_ = false;  // no bus: this trigger does nothing; a later one looks again
      return;
    }
    wanted_ = false;
    current_.reset(lfb_event_new(kEvent));
    lfb_event_set_feedback_profile(current_.get(), kProfile);
    lfb_event_set_timeout(current_.get(), kTimeoutSeconds);
    ++pending_;
    lfb_event_trigger_feedback_async(current_.get(), cancellable_.get(),
                                     &VibrationWorker::onTriggered, this);
  }

  void endCurrent() {
    GObjectPtr<LfbEvent> event = std::move(current_);
    ++pending_;
    lfb_event_end_feedback_async(event.get(), cancellable_.get(), &VibrationWorker::onEnded, this);
  }

  static void onTriggered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<VibrationWorker*>(data);
    GError* error = nullptr;
    // Failures (no feedbackd, no vibrator) leave the event errored or ended: nothing to report.
    if (!lfb_event_trigger_feedback_finish(LFB_EVENT(source), result, &error)) {
      // A closed connection never reopens; drop libfeedback so a later trigger connects anew.
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) self->dropLibfeedback();
      g_clear_error(&error);
    }
    self->finished();
  }

  static void onEnded(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<VibrationWorker*>(data);
    GError* error = nullptr;
    if (!lfb_event_end_feedback_finish(LFB_EVENT(source), result, &error)) g_clear_error(&error);
    self->finished();
  }

  void finished() {
    --pending_;
    if (stopping_) {
      continueShutdown();
    } else {
      pump();
    }
  }

  void dropLibfeedback() {
    current_.reset();
    lfb_uninit();  // the call that failed was the only one outstanding
  }

  void beginShutdown() {
    stopping_ = true;
    wanted_ = false;
    // Past the grace every call still waiting for feedbackd is cancelled.
    grace_.once(worker_.context(), std::chrono::milliseconds(kTeardownGraceMs),
                [cancellable = cancellable_.get()] { g_cancellable_cancel(cancellable); });
    continueShutdown();
  }

  // Waits for the call in flight, ends the event still running, then lets libfeedback go.
  void continueShutdown() {
    if (pending_ > 0) return;
    if (current_ && lfb_event_get_state(current_.get()) == LFB_EVENT_STATE_RUNNING &&
        !g_cancellable_is_cancelled(cancellable_.get())) {
      endCurrent();
      return;
    }
    current_.reset();
    if (lfb_is_initted()) {
      // lfb_uninit ends, with blocking calls, every event it has not yet seen end (one feedbackd
      // dropped when it went away, say): bound each like the rest of the teardown.
      g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(lfb_get_proxy()),
                                       static_cast<gint>(kTeardownGraceMs));
      lfb_uninit();
    }
    grace_.stop();
    quit_();
  }

  std::atomic<bool> posted_{false};
  // The worker thread's own.
  bool wanted_ = false;
  bool stopping_ = false;
  int pending_ = 0;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<LfbEvent> current_;
  base::glib::Timeout grace_;
  std::function<void()> quit_;
  base::glib::Worker worker_{"vibration"};  // last: its thread starts once the rest is built
};

// Instances share the worker; the last to go joins it. Creation and the final join both happen
// under this lock, so a new worker never starts libfeedback while an old one is still letting it
// go.
std::mutex& workerMutex() {
  static std::mutex mutex;
  return mutex;
}
std::weak_ptr<VibrationWorker>& sharedWorker() {
  static std::weak_ptr<VibrationWorker> worker;
  return worker;
}

}  // namespace

struct FeedbackVibration::State {
  std::shared_ptr<VibrationWorker> worker;
};

FeedbackVibration::FeedbackVibration() : state_(std::make_unique<State>()) {
  std::lock_guard lock(workerMutex());
  state_->worker = sharedWorker().lock();
  if (!state_->worker) {
    state_->worker = std::make_shared<VibrationWorker>();
    sharedWorker() = state_->worker;
  }
}

FeedbackVibration::~FeedbackVibration() {
  std::lock_guard lock(workerMutex());
  state_->worker.reset();
}

std::optional<std::string> FeedbackVibration::unavailable() {
  // feedbackd itself may be started on demand later.
  return linux_bus::sessionBusUnavailable();
}

void FeedbackVibration::playSystemSound(std::uint32_t soundId) {
  if (soundId != kSystemSoundVibrate) return;
  state_->worker->trigger();
}

}  // namespace platform::linux_feedback
