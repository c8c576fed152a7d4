#pragma once
// The person's answer to "may Brevora use the microphone?": asked once in the window and kept in
// the store; without a window it is what the command line said, or denied.
#include <functional>
#include <memory>
#include <optional>

#include "platform/AudioSession.h"
#include "platform/KeyValueStore.h"

namespace platform::linux_audio {

// Asks the person. Called from any thread, once per open question. `answer` takes the person's
// choice, from any thread; only its first call counts. When every copy of `answer` is dropped
// without a call (the question was closed without a choice, the window or the application went)
// the waiting requests are answered denied and nothing is kept, so the next request asks again.
using PermissionPrompt = std::function<void(std::function<void(bool granted)> answer)>;

class MicrophonePermission {
 public:
  // The store key of the person's choice: "granted" or "denied"; any other value is no choice.
  static constexpr const char* kStoreKey = "brevora.microphone.permission";

  // `preset`: the state given for this run (not stored). `prompt` empty: nobody to ask.
  // `store` is used until this object is destroyed, never after.
  MicrophonePermission(KeyValueStore& store, std::optional<bool> preset, PermissionPrompt prompt);
  // An answer to a question still open arrives all the same: it reaches the waiting completions
  // but is no longer stored.
  ~MicrophonePermission();
  MicrophonePermission(const MicrophonePermission&) = delete;
  MicrophonePermission& operator=(const MicrophonePermission&) = delete;

  RecordPermission recordPermission();
  // Completes exactly once with the answer; at once when it is known or nobody can be asked.
  // Requests made while the person is being asked wait for that one question.
  void requestRecordPermission(std::function<void(bool granted)> completion);

 private:
  struct State;
  struct Answer;
  std::shared_ptr<State> state_;
};

}  // namespace platform::linux_audio
