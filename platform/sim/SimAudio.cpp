/*
 * Simulates the audio session, player, vibration and device log: calls go to a shared
 * CallRecorder, and the classes keep just enough state to answer queries and give scripted
 * results. A failure armed through failNext is used up by the next matching call, and permission
 * requests wait until answerPermission runs them. Players report their state to the factory that
 * made them, so that factory must outlive them. Recording comes before a class takes its own
 * mutex, so the two locks are not held together.
 */
#include "platform/sim/SimAudio.h"

#include <cmath>

namespace platform::sim {

Error simError(const std::string& description) {
  return Error{"sim", 1, description};
}

namespace {
const char* categoryName(AudioCategory c) {
  return c == AudioCategory::PlayAndRecord ? "playAndRecord" : "playback";
}
const char* modeName(AudioMode m) {
  return m == AudioMode::VoiceChat ? "voiceChat" : "default";
}
}  // namespace

Failure SimAudioSession::setCategory(AudioCategory category, AudioMode mode,
                                     std::uint64_t options) {
  recorder_.record("audioSession", "setCategory",
                   {categoryName(category), modeName(mode), options});
  std::lock_guard lock(mutex_);
  if (!failCategory_) return std::nullopt;
  Error e = simError(*failCategory_);
  failCategory_.reset();
  return e;
}

Failure SimAudioSession::setActive(bool active, std::uint64_t options) {
  recorder_.record("audioSession", "setActive", {active, options});
  std::lock_guard lock(mutex_);
  // A failure narrowed to one direction stays armed while the other passes. After
  // failNext(Op::SetActive, "busy", false), setActive(true) returns nullopt and keeps it; the next
  // setActive(false) returns the error and clears both fields.
  if (!failActive_ || (failActiveOnly_ && *failActiveOnly_ != active)) return std::nullopt;
  Error e = simError(*failActive_);
  failActive_.reset();
  failActiveOnly_.reset();
  return e;
}

RecordPermission SimAudioSession::recordPermission() {
  std::lock_guard lock(mutex_);
  return permission_;
}

void SimAudioSession::requestRecordPermission(std::function<void(bool)> completion) {
  recorder_.record("audioSession", "requestRecordPermission");
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(completion));
}

void SimAudioSession::failNext(Op op, std::string description, std::optional<bool> active) {
  std::lock_guard lock(mutex_);
  if (op == Op::SetCategory) {
    failCategory_ = std::move(description);
  } else {
    // Arming again before the failure is used replaces the description and the narrowing together.
    failActive_ = std::move(description);
    failActiveOnly_ = active;
  }
}

void SimAudioSession::setRecordPermission(RecordPermission permission) {
  std::lock_guard lock(mutex_);
  permission_ = permission;
}

std::size_t SimAudioSession::answerPermission(bool granted) {
  std::vector<std::function<void(bool)>> pending;
  {
    std::lock_guard lock(mutex_);
    // With the list moved out, the completions run without the lock and can call back into this
    // session; a request made from inside one waits for the next answer. With two pending and
    // granted false, the permission is Denied before either runs, and 2 is returned.
    pending.swap(pending_);
    // The person's choice is kept, as the audio session keeps it.
    if (!pending.empty())
      permission_ = granted ? RecordPermission::Granted : RecordPermission::Denied;
  }
  for (auto& completion : pending) completion(granted);
  return pending.size();
}

std::size_t SimAudioSession::pendingPermissionRequests() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

class SimAudioPlayer final : public AudioPlayer {
 public:
  explicit SimAudioPlayer(SimAudioPlayerFactory& factory) : factory_(factory) {
    std::lock_guard lock(factory_.mutex_);
    ++factory_.alive_;
  }
  ~SimAudioPlayer() override {
    std::lock_guard lock(factory_.mutex_);
    --factory_.alive_;
    // A player destroyed without stop() would otherwise stay in the factory's playing count.
    if (playing_) --factory_.playing_;
  }
  void setNumberOfLoops(int loops) override {
    factory_.recorder_.record("player", "setNumberOfLoops", {loops});
  }
  // 0.3f widens to about 0.300000012; scaled by 1e6 and rounded it is 300000, which is recorded as
  // 0.3.
  void setVolume(float volume) override {
    // Recorded as the decimal the caller wrote, not the float's binary expansion.
    factory_.recorder_.record("player", "setVolume",
                              {std::round(static_cast<double>(volume) * 1e6) / 1e6});
  }
  bool prepareToPlay() override {
    factory_.recorder_.record("player", "prepareToPlay");
    return true;
  }
  bool play() override {
    factory_.recorder_.record("player", "play");
    setPlaying(true);
    return true;
  }
  void stop() override {
    factory_.recorder_.record("player", "stop");
    setPlaying(false);
  }

 private:
  void setPlaying(bool playing) {
    std::lock_guard lock(factory_.mutex_);
    // The count moves on a change of state, so play, play, stop adds 1, 0 and -1 and ends where it
    // began.
    if (playing != playing_) factory_.playing_ += playing ? 1 : -1;
    playing_ = playing;
  }
  SimAudioPlayerFactory& factory_;
  bool playing_ = false;
};

std::unique_ptr<AudioPlayer> SimAudioPlayerFactory::initWithData(
    const std::vector<std::uint8_t>& data, Error& error) {
  recorder_.record("player", "initWithData", {data.size()});
  {
    // This lock has to end before the player is built, because its constructor locks the same
    // non-recursive mutex. A refused init builds no player and leaves the alive count as it was.
    std::lock_guard lock(mutex_);
    if (fail_) {
      error = simError(*fail_);
      fail_.reset();
      return nullptr;
    }
  }
  return std::make_unique<SimAudioPlayer>(*this);
}

void SimAudioPlayerFactory::failNext(std::string description) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(description);
}

int SimAudioPlayerFactory::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

int SimAudioPlayerFactory::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

void SimVibration::playSystemSound(std::uint32_t soundId) {
  recorder_.record("vibration", "playSystemSound", {soundId});
  std::lock_guard lock(mutex_);
  ++count_;
}

int SimVibration::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void SimDeviceLog::line(const std::string& text) {
  // The text is kept twice: lines_ still holds it after the recorder has been taken or cleared.
  recorder_.record("log", "line", {text});
  std::lock_guard lock(mutex_);
  lines_.push_back(text);
}

std::vector<std::string> SimDeviceLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

}  // namespace platform::sim
