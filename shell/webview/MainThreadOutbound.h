#pragma once
// The view's outbound channel: answers and events from any thread, delivered on the main thread.
#include <functional>
#include <memory>

#include "shell/Outbound.h"

namespace shell::webview {

// Messages sent from any thread are carried to the main thread in batches, one hop per batch at
// default priority, and handed to `deliver` there in the order they were sent.
class MainThreadOutbound final : public Outbound {
 public:
  using Deliver = std::function<void(OutboundMessage&)>;
  explicit MainThreadOutbound(Deliver deliver);
  ~MainThreadOutbound() override;
  MainThreadOutbound(const MainThreadOutbound&) = delete;
  MainThreadOutbound& operator=(const MainThreadOutbound&) = delete;

  void send(OutboundMessage message) override;
  // After this nothing more is delivered, not even what was already on its way; main thread.
  void close();

 private:
  struct Shared;
  static void flush(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace shell::webview
