#include "shell/webview/MainThreadOutbound.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "base/glib/GLibPtr.h"

namespace shell::webview {

namespace {
std::string dumpJson(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}
}  // namespace

std::string pageAnswerText(const Answer& answer) {
  if (answer.resolved) {
    // The common case, on every call: no copy of the data into a new document.
    return answer.data.is_object() ? "{\"resolved\":" + dumpJson(answer.data) + "}"
                                   : std::string("{\"resolved\":{}}");
  }
  Value rejected = {{"message", answer.message}, {"code", answer.code}};
  if (answer.error) {
    rejected["data"] = {{"domain", answer.error->domain},
                        {"code", answer.error->code},
                        {"localizedDescription", answer.error->localizedDescription}};
  }
  return dumpJson({{"rejected", std::move(rejected)}});
}

std::string pageEventText(const Event& event) {
  return dumpJson({{"plugin", event.plugin}, {"event", event.name}, {"data", event.data}});
}

// Outlives the channel while a hop is on its way; `closed` tells the hop to deliver nothing.
struct MainThreadOutbound::Shared {
  std::mutex mutex;
  std::vector<PageMessage> queue;
  bool scheduled = false;
  std::atomic<bool> closed{false};  // written on the main thread only
  std::vector<PageMessage> spare;   // the last batch's storage, main thread only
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
  PageMessage page;
  if (auto* answer = std::get_if<Answer>(&message)) {
    if (!answer->callId.is_number_unsigned()) return;
    page.id = answer->callId.get<std::uint64_t>();
    page.text = pageAnswerText(*answer);
  } else {
    page.kind = PageMessage::Kind::Event;
    page.text = pageEventText(std::get<Event>(message));
  }
  push(std::move(page));
}

void MainThreadOutbound::batchRan(std::uint64_t id) {
  PageMessage mark;
  mark.kind = PageMessage::Kind::BatchRan;
  mark.id = id;
  push(std::move(mark));
}

void MainThreadOutbound::push(PageMessage page) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->queue.push_back(std::move(page));
    if (std::exchange(shared_->scheduled, true)) return;  // the hop on its way takes this too
  }
  base::glib::postTask(nullptr, [shared = shared_] { flush(shared); });
}

void MainThreadOutbound::flush(const std::shared_ptr<Shared>& shared) {
  std::vector<PageMessage> batch = std::move(shared->spare);
  {
    std::lock_guard lock(shared->mutex);
    batch.swap(shared->queue);
    shared->scheduled = false;
  }
  for (auto& message : batch) {
    // A delivery may close the channel (the view going away): nothing after it goes out.
    if (shared->closed.load(std::memory_order_relaxed)) return;
    shared->deliver(message);
  }
  batch.clear();
  shared->spare = std::move(batch);
}

}  // namespace shell::webview
