#include "platform/linux/MicrophonePermission.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::linux_audio {

struct MicrophonePermission::State {
  std::mutex mutex;
  // Null once the permission is destroyed: the store may go with it. Reads and writes of the
  // store happen under `mutex`, so the destructor cannot return while one is under way.
  KeyValueStore* store = nullptr;
  std::optional<bool> preset;
  PermissionPrompt prompt;
  // This run's choice: holds even when the store did not take it.
  std::optional<bool> chosen;
  bool asking = false;
  std::vector<std::function<void(bool)>> waiting;

  std::optional<bool> knownLocked() {
    if (preset) return preset;
    if (chosen) return chosen;
    if (store == nullptr) return std::nullopt;
    const auto stored = store->stringForKey(kStoreKey);
    if (stored == "granted") return true;
    if (stored == "denied") return false;
    return std::nullopt;
  }

  // `choice`: the person chose `granted`; otherwise the question closed without a choice.
  void finish(bool granted, bool choice) {
    std::vector<std::function<void(bool)>> completions;
    {
      std::lock_guard lock(mutex);
      asking = false;
      completions.swap(waiting);
      if (choice) {
        chosen = granted;
        // The store reports its own failures; the waiting requests are answered regardless.
        if (store != nullptr) store->setString(kStoreKey, granted ? "granted" : "denied");
      }
    }
    for (auto& completion : completions) completion(granted);
  }
};

// Shared by every copy of one question's answer function: the first call is the choice, and the
// last copy going unanswered closes the question without one.
struct MicrophonePermission::Answer {
  explicit Answer(std::shared_ptr<State> s) : state(std::move(s)) {}
  ~Answer() {
    if (!given.exchange(true)) state->finish(false, false);
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  void operator()(bool granted) {
    if (!given.exchange(true)) state->finish(granted, true);
  }

  std::shared_ptr<State> state;  // outlives the permission while the question is open
  std::atomic<bool> given{false};
};

MicrophonePermission::MicrophonePermission(KeyValueStore& store, std::optional<bool> preset,
                                           PermissionPrompt prompt)
    : state_(std::make_shared<State>()) {
  state_->store = &store;
  state_->preset = preset;
  state_->prompt = std::move(prompt);
}

MicrophonePermission::~MicrophonePermission() {
  std::lock_guard lock(state_->mutex);
  state_->store = nullptr;
}

RecordPermission MicrophonePermission::recordPermission() {
  std::lock_guard lock(state_->mutex);
  const auto known = state_->knownLocked();
  if (!known) return RecordPermission::Undetermined;
  return *known ? RecordPermission::Granted : RecordPermission::Denied;
}

void MicrophonePermission::requestRecordPermission(std::function<void(bool)> completion) {
  std::optional<bool> known;
  PermissionPrompt ask;
  {
    std::lock_guard lock(state_->mutex);
    known = state_->knownLocked();
    if (!known && !state_->prompt) known = false;  // nobody to ask: denied, and nothing kept
    if (!known) {
      state_->waiting.push_back(std::move(completion));
      if (!state_->asking) {
        state_->asking = true;
        ask = state_->prompt;
      }
    }
  }
  if (known) {
    completion(*known);
    return;
  }
  if (!ask) return;  // joins the question already open
  auto answer = std::make_shared<Answer>(state_);
  ask([answer](bool granted) { (*answer)(granted); });
}

}  // namespace platform::linux_audio
