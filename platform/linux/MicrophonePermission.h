#pragma once
// The person's answer to "may Brevora use the microphone?": asked once in the window and kept in
// the store; without a window it is what the command line said, or denied.
#include <functional>
#include <memory>
#include <optional>

#include "platform/AudioSession.h"
#include "platform/KeyValueStore.h"

namespace platform::linux_audio {

// Asks the person; calls `answer` exactly once, from any thread. Called from any thread.
using PermissionPrompt = std::function<void(std::function<void(bool granted)> answer)>;

class MicrophonePermission {
 public:
  // `preset`: the state given for this run (not stored). `prompt` empty: nobody to ask.
  MicrophonePermission(KeyValueStore& store, std::optional<bool> preset, PermissionPrompt prompt);
  ~MicrophonePermission();

  RecordPermission recordPermission();
  // Completes exactly once with the answer; at once when it is known or nobody can be asked.
  void requestRecordPermission(std::function<void(bool granted)> completion);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::linux_audio
