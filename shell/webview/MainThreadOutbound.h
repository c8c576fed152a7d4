#pragma once
// The view's outbound channel: answers and events from any thread, delivered on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/Outbound.h"

namespace shell::webview {

// What the page is handed: the text of the answer to the view's call `id`, or of an event; or
// the mark that the view's batch of calls `id` has run.
struct PageMessage {
  enum class Kind { Answer, Event, BatchRan };
  Kind kind = Kind::Answer;
  std::uint64_t id = 0;  // answers and marks
  std::string text;
};

// The answer's text for the page: {"resolved": {...}} or {"rejected": {"message", "code",
// "data"?}}.
std::string pageAnswerText(const Answer& answer);
// The event's text for the page: {"plugin", "event", "data"}, on one line.
std::string pageEventText(const Event& event);

// Each message is made into its page text on the thread that sends it, so that the main thread,
// which also takes every call from the page, only hands texts over. Texts are carried to the
// main thread in batches, one hop per batch at default priority, and handed to `deliver` there in
// the order they were sent. An answer whose call id is not one of the view's (an unsigned
// number) is dropped.
class MainThreadOutbound final : public Outbound {
 public:
  using Deliver = std::function<void(PageMessage&)>;
  explicit MainThreadOutbound(Deliver deliver);
  ~MainThreadOutbound() override;
  MainThreadOutbound(const MainThreadOutbound&) = delete;
  MainThreadOutbound& operator=(const MainThreadOutbound&) = delete;

  void send(OutboundMessage message) override;
  // Delivers the mark that the batch `id` ran, after everything sent before it; any thread.
  void batchRan(std::uint64_t id);
  // After this nothing more is delivered, not even what was already on its way; main thread.
  void close();

 private:
  struct Shared;
  void push(PageMessage page);
  static void flush(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace shell::webview
