#pragma once
// Recording doubles of the audio session, the audio player, vibration and the device log.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioPlayer.h"
#include "platform/AudioSession.h"
#include "platform/DeviceLog.h"
#include "platform/Vibration.h"
#include "platform/sim/CallRecorder.h"

namespace platform::sim {

Error simError(const std::string& description);

class SimAudioSession final : public AudioSession {
 public:
  enum class Op { SetCategory, SetActive };

  explicit SimAudioSession(CallRecorder& recorder) : recorder_(recorder) {}

  Failure setCategory(AudioCategory category, AudioMode mode, std::uint64_t options) override;
  Failure setActive(bool active, std::uint64_t options) override;
  RecordPermission recordPermission() override;
  void requestRecordPermission(std::function<void(bool)> completion) override;

  // The next such operation fails with this localized description. For SetActive, `active`
  // narrows it to the next activation (true) or deactivation (false).
  void failNext(Op op, std::string description, std::optional<bool> active = std::nullopt);
  void setRecordPermission(RecordPermission permission);
  // Runs every pending permission completion on the calling thread (the answer is kept as the
  // permission when one was pending); returns how many ran.
  std::size_t answerPermission(bool granted);
  std::size_t pendingPermissionRequests() const;

 private:
  CallRecorder& recorder_;
  mutable std::mutex mutex_;
  std::optional<std::string> failCategory_;
  std::optional<std::string> failActive_;
  std::optional<bool> failActiveOnly_;
  RecordPermission permission_ = RecordPermission::Undetermined;
  std::vector<std::function<void(bool)>> pending_;
};

class SimAudioPlayerFactory final : public AudioPlayerFactory {
 public:
  explicit SimAudioPlayerFactory(CallRecorder& recorder) : recorder_(recorder) {}

  std::unique_ptr<AudioPlayer> initWithData(const std::vector<std::uint8_t>& data,
                                            Error& error) override;

  void failNext(std::string description);
  // Players that exist and were told to play and not yet stopped.
  int playing() const;
  int alive() const;

 private:
  friend class SimAudioPlayer;
  CallRecorder& recorder_;
  mutable std::mutex mutex_;
  std::optional<std::string> fail_;
  int playing_ = 0;
  int alive_ = 0;
};

class SimVibration final : public Vibration {
 public:
  explicit SimVibration(CallRecorder& recorder) : recorder_(recorder) {}
  void playSystemSound(std::uint32_t soundId) override;
  int count() const;

 private:
  CallRecorder& recorder_;
  mutable std::mutex mutex_;
  int count_ = 0;
};

class SimDeviceLog final : public DeviceLog {
 public:
  explicit SimDeviceLog(CallRecorder& recorder) : recorder_(recorder) {}
  void line(const std::string& text) override;
  std::vector<std::string> lines() const;

 private:
  CallRecorder& recorder_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace platform::sim
