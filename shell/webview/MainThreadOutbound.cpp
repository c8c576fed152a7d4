#include "shell/webview/MainThreadOutbound.h"

#include <mutex>
#include <vector>

#include "base/glib/GLibPtr.h"

namespace shell::webview {

// Outlives the channel while a hop is on its way; `closed` tells the hop to deliver nothing.
struct MainThreadOutbound::Shared {
  std::mutex mutex;
  std::vector<OutboundMessage> queue;
  bool scheduled = false;
  bool closed = false;
  Deliver deliver;
};

MainThreadOutbound::MainThreadOutbound(Deliver deliver) : shared_(std::make_shared<Shared>()) {
  shared_->deliver = std::move(deliver);
}

MainThreadOutbound::~MainThreadOutbound() {
  close();
}

void MainThreadOutbound::close() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  shared_->queue.clear();
}

void MainThreadOutbound::send(OutboundMessage message) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->queue.push_back(std::move(message));
    if (std::exchange(shared_->scheduled, true)) return;  // the hop on its way takes this too
  }
  base::glib::postTask(nullptr, [shared = shared_] { flush(shared); });
}

void MainThreadOutbound::flush(const std::shared_ptr<Shared>& shared) {
  std::vector<OutboundMessage> batch;
  {
    std::lock_guard lock(shared->mutex);
    batch.swap(shared->queue);
    shared->scheduled = false;
  }
  for (auto& message : batch) {
    {
      // A delivery may close the channel (the view going away): nothing after it goes out.
      std::lock_guard lock(shared->mutex);
      if (shared->closed) return;
    }
    shared->deliver(message);
  }
}

}  // namespace shell::webview
