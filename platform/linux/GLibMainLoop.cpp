#include "platform/linux/GLibMainLoop.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/FireGate.h"

namespace platform::linux_glib {

using base::glib::GSourcePtr;
using base::glib::handOver;
using base::glib::takeBack;

// Holds its GSource while scheduled; the source keeps the timer alive through a shared_ptr copy,
// so a timer the caller dropped still fires until invalidated, as a scheduled timer should.
class GLibMainLoop::GLibTimer final : public Timer, public std::enable_shared_from_this<GLibTimer> {
 public:
  GLibTimer(GLibMainLoop& loop, double seconds, bool repeats, std::function<void()> block)
      : loop_(loop), seconds_(seconds), repeats_(repeats), block_(std::move(block)) {}

  ~GLibTimer() override = default;

  void schedule() {
    std::lock_guard lock(mutex_);
    if (!valid_ || source_ != nullptr) return;
    auto ms = static_cast<guint>(std::max(0.0, std::round(seconds_ * 1000.0)));
    source_.reset(g_timeout_source_new(ms));
    using Self = std::shared_ptr<GLibTimer>;
    g_source_set_callback(source_.get(), &GLibTimer::onFire,
                          handOver(std::make_unique<Self>(shared_from_this())), takeBack<Self>);
    g_source_attach(source_.get(), loop_.context_.get());
  }

  void invalidate() override {
    GSourcePtr source;
    {
      std::lock_guard lock(mutex_);
      if (!valid_) return;
      valid_ = false;
      source = std::move(source_);
    }
    gate_.close();  // a fire under way on the loop's thread ends first
    // Thread-safe; drops the source's reference to this timer. Outside the lock: the destroy
    // notify may release the last reference.
    if (source) g_source_destroy(source.get());
  }

 private:
  static gboolean onFire(gpointer data) {
    // Copied: the block may invalidate this timer and so release the source's reference.
    auto keep = *static_cast<std::shared_ptr<GLibTimer>*>(data);
    if (!keep->gate_.enter()) return G_SOURCE_REMOVE;
    if (keep->block_) keep->block_();
    keep->gate_.leave();
    std::lock_guard lock(keep->mutex_);
    if (keep->repeats_ && keep->valid_) return G_SOURCE_CONTINUE;
    keep->valid_ = false;
    keep->source_.reset();
    return G_SOURCE_REMOVE;
  }

  GLibMainLoop& loop_;
  const double seconds_;
  const bool repeats_;
  const std::function<void()> block_;
  std::mutex mutex_;
  bool valid_ = true;
  GSourcePtr source_;
  base::FireGate gate_;
};

GLibMainLoop::GLibMainLoop(GMainContext* context)
    : context_(g_main_context_ref(context != nullptr ? context : g_main_context_default())) {}

GLibMainLoop::~GLibMainLoop() = default;

std::shared_ptr<Timer> GLibMainLoop::timerWithTimeInterval(double seconds, bool repeats,
                                                           std::function<void()> block) {
  return std::make_shared<GLibTimer>(*this, seconds, repeats, std::move(block));
}

void GLibMainLoop::addTimer(const std::shared_ptr<Timer>& timer) {
  if (auto t = std::dynamic_pointer_cast<GLibTimer>(timer)) t->schedule();
}

void GLibMainLoop::dispatchAsync(std::function<void()> task) {
  base::glib::postTask(context_.get(), std::move(task));
}

}  // namespace platform::linux_glib
