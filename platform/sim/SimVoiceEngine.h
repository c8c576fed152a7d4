#pragma once
// Recording, scriptable voice engine. Each engine has a callback thread of its own; destroy()
// waits for it to finish, as a real engine does.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/VoiceEngine.h"
#include "platform/sim/CallRecorder.h"

namespace platform::sim {

class SimVoiceEngine;

class SimVoiceEngineFactory final : public VoiceEngineFactory {
 public:
  explicit SimVoiceEngineFactory(CallRecorder& recorder);
  ~SimVoiceEngineFactory() override;

  std::shared_ptr<VoiceEngine> sharedEngineWithConfig(
      const RtcEngineConfig& config, std::weak_ptr<VoiceEngineDelegate> delegate) override;
  void destroy() override;

  // Result of the next joinChannelByToken; later ones return 0 again.
  void setNextJoinResult(std::int32_t result);

  // Fire a callback on the current engine from its callback thread. The wait forms return once
  // the callback has returned; false when there is no engine. The post forms do not wait.
  bool fireDidJoinChannel(const std::string& channel = "", std::uint32_t uid = 0, int elapsed = 0);
  bool fireDidOccurError(int code);
  bool fireConnectionChanged(int state, int reason);
  bool fireTokenWillExpire(std::int64_t expiresInMs);
  // Others in the call: reason 0 left, 1 dropped.
  bool fireUserJoined(const std::string& userAccount);
  bool fireUserOffline(const std::string& userAccount, int reason);
  bool fireAudioDeviceState(int device, int state);
  bool postDidJoinChannel();
  bool postDidOccurError(int code);
  bool postConnectionChanged(int state, int reason);

  bool hasEngine() const;
  std::uint64_t enginesCreated() const;

 private:
  friend class SimVoiceEngine;
  std::int32_t takeJoinResult();
  std::shared_ptr<SimVoiceEngine> current() const;

  CallRecorder& recorder_;
  mutable std::mutex mutex_;
  std::shared_ptr<SimVoiceEngine> engine_;
  std::int32_t nextJoinResult_ = 0;
  std::uint64_t created_ = 0;
};

}  // namespace platform::sim
