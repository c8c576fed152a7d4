/*
 * Simulates a voice engine whose methods record the call and return at once, while delegate
 * callbacks come only from the factory's fire and post methods. The factory holds at most one
 * engine and hands it to each request until destroy(). A fire or post call fetches that engine
 * under the factory's lock, lets go of the lock, then queues the callback on the engine's own
 * thread. Teardown takes the engine or its queue out under a lock and drains it outside, so
 * callbacks still running can call back in without deadlock.
 */
#include "platform/sim/SimVoiceEngine.h"

#include <functional>
#include <future>

#include "base/CallQueue.h"

namespace platform::sim {

class SimVoiceEngine final : public VoiceEngine {
 public:
  SimVoiceEngine(SimVoiceEngineFactory& factory, std::weak_ptr<VoiceEngineDelegate> delegate)
      : factory_(factory),
        delegate_(std::move(delegate)),
        callbacks_(std::make_unique<base::CallQueue>()) {}

  int enableAudio() override { return note("enableAudio", Value::array()); }
  int enableLocalAudio(bool enabled) override { return note("enableLocalAudio", {enabled}); }
  int muteLocalAudioStream(bool muted) override { return note("muteLocalAudioStream", {muted}); }
  int adjustRecordingSignalVolume(int volume) override {
    return note("adjustRecordingSignalVolume", {volume});
  }
  int setClientRole(ClientRole role) override {
    return note("setClientRole", {static_cast<int>(role)});
  }
  int setEnableSpeakerphone(bool enabled) override {
    return note("setEnableSpeakerphone", {enabled});
  }
  int adjustPlaybackSignalVolume(int volume) override {
    return note("adjustPlaybackSignalVolume", {volume});
  }
  // The media options are left out of the record. Joining raises no callback by itself:
  // didJoinChannel reaches the delegate only through fireDidJoinChannel or postDidJoinChannel.
  std::int32_t joinChannelByToken(const std::string& token, const std::string& channelId,
                                  const std::string& userAccount,
                                  const RtcChannelMediaOptions&) override {
    factory_.recorder_.record("engine", "joinChannelByToken", {token, channelId, userAccount});
    return factory_.takeJoinResult();
  }
  int renewToken(const std::string& token) override { return note("renewToken", {token}); }
  int leaveChannel() override { return note("leaveChannel", Value::array()); }

  // Runs `callback` with the delegate on the callback thread; false once shut down.
  bool post(std::function<void(VoiceEngineDelegate&, VoiceEngine&)> callback, bool wait) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      // Held across the check and the enqueue, so shutdown() cannot take the queue away between
      // the two.
      std::lock_guard lock(mutex_);
      if (!callbacks_) return false;
      // The queue belongs to this engine and is drained before it goes, so `this` outlives it.
      callbacks_->async([this, callback = std::move(callback),
                         done = std::make_shared<std::promise<void>>(std::move(done))] {
        // With the delegate gone the callback is skipped, but the promise is still set: a waiting
        // caller wakes, and post() returns true all the same.
        if (auto delegate = delegate_.lock()) callback(*delegate, *this);
        done->set_value();
      });
    }
    // Waits with the lock released, so the callback may post again without waiting. A waiting post
    // must not come from the callback thread itself: its task would sit behind the one that is
    // running and never start.
    if (wait) finished.wait();
    return true;
  }

  // Runs what is queued, then ends the callback thread.
  void shutdown() {
    // Moving the queue out makes each later post() return false. It is destroyed after the lock is
    // released, because callbacks still draining may call post(), which needs the same mutex. A
    // second shutdown finds a null queue and does nothing.
    std::unique_ptr<base::CallQueue> queue;
    {
      std::lock_guard lock(mutex_);
      queue = std::move(callbacks_);
    }
    queue.reset();
  }

 private:
  using Value = CallRecorder::Value;
  // Common path of the methods that cannot be scripted to fail: they record under "engine" and
  // report 0. Only joinChannelByToken returns anything else.
  int note(const char* op, Value args) {
    factory_.recorder_.record("engine", op, std::move(args));
    return 0;
  }

  // Each recorded call goes through this reference, so whoever keeps the engine's pointer must not
  // call it once the factory is destroyed.
  SimVoiceEngineFactory& factory_;
  // Weak, so the engine does not keep its delegate alive; it is locked anew for each callback.
  const std::weak_ptr<VoiceEngineDelegate> delegate_;
  std::mutex mutex_;
  // Null once shut down, which is how post() knows to refuse. Guarded by mutex_.
  std::unique_ptr<base::CallQueue> callbacks_;
};

SimVoiceEngineFactory::SimVoiceEngineFactory(CallRecorder& recorder) : recorder_(recorder) {}

// Ends the callback thread even if someone else still holds the engine, since its callbacks can
// reach back into this factory. Unlike destroy(), this records nothing.
SimVoiceEngineFactory::~SimVoiceEngineFactory() {
  if (auto engine = current()) engine->shutdown();
}

// The request is recorded even when an engine exists already, but the delegate counts only when
// one is created: a second call before destroy() returns the first engine with its first delegate.
std::shared_ptr<VoiceEngine> SimVoiceEngineFactory::sharedEngineWithConfig(
    const RtcEngineConfig& config, std::weak_ptr<VoiceEngineDelegate> delegate) {
  recorder_.record("engine", "sharedEngineWithConfig",
                   {config.appId, static_cast<int>(config.channelProfile),
                    static_cast<int>(config.audioScenario)});
  std::lock_guard lock(mutex_);
  if (!engine_) {
    engine_ = std::make_shared<SimVoiceEngine>(*this, std::move(delegate));
    ++created_;
  }
  return engine_;
}

void SimVoiceEngineFactory::destroy() {
  recorder_.record("engine", "destroy");
  std::shared_ptr<SimVoiceEngine> engine;
  {
    std::lock_guard lock(mutex_);
    // From here hasEngine() is false and a new engine can be requested, even while the old one is
    // still draining. Holders of the old pointer can still make recorded calls on it, but it posts
    // no more callbacks.
    engine = std::move(engine_);
  }
  if (engine) engine->shutdown();
}

void SimVoiceEngineFactory::setNextJoinResult(std::int32_t result) {
  std::lock_guard lock(mutex_);
  nextJoinResult_ = result;
}

std::int32_t SimVoiceEngineFactory::takeJoinResult() {
  std::lock_guard lock(mutex_);
  // Reading the result also resets it: after setNextJoinResult(-3) the first join returns -3 and
  // the second 0.
  return std::exchange(nextJoinResult_, 0);
}

// Returns an owning copy, so the engine stays alive for the caller even if destroy() runs on
// another thread meanwhile.
std::shared_ptr<SimVoiceEngine> SimVoiceEngineFactory::current() const {
  std::lock_guard lock(mutex_);
  return engine_;
}

bool SimVoiceEngineFactory::hasEngine() const {
  return current() != nullptr;
}

// Counts creations over the factory's life; destroy() does not lower it. Two requests in a row
// give 1, and a destroy() between them gives 2.
std::uint64_t SimVoiceEngineFactory::enginesCreated() const {
  std::lock_guard lock(mutex_);
  return created_;
}

namespace {
// False means there was no engine or it had been shut down. True means the callback was queued
// and, with `wait`, that its turn is over.
template <typename F>
bool fireOn(const std::shared_ptr<SimVoiceEngine>& engine, bool wait, F callback) {
  return engine && engine->post(std::move(callback), wait);
}
}  // namespace

bool SimVoiceEngineFactory::fireDidJoinChannel(const std::string& channel, std::uint32_t uid,
                                               int elapsed) {
  return fireOn(current(), true, [=](VoiceEngineDelegate& d, VoiceEngine& e) {
    d.didJoinChannel(e, channel, uid, elapsed);
  });
}
bool SimVoiceEngineFactory::fireDidOccurError(int code) {
  return fireOn(current(), true,
                [=](VoiceEngineDelegate& d, VoiceEngine& e) { d.didOccurError(e, code); });
}
bool SimVoiceEngineFactory::fireConnectionChanged(int state, int reason) {
  return fireOn(current(), true, [=](VoiceEngineDelegate& d, VoiceEngine& e) {
    // The ints are cast without a range check, so a value that has no enumerator can be delivered
    // too.
    d.connectionChangedToState(e, static_cast<ConnectionState>(state),
                               static_cast<ConnectionChangedReason>(reason));
  });
}
bool SimVoiceEngineFactory::fireTokenWillExpire(std::int64_t expiresInMs) {
  return fireOn(current(), true,
                [=](VoiceEngineDelegate& d, VoiceEngine& e) { d.tokenWillExpire(e, expiresInMs); });
}
bool SimVoiceEngineFactory::fireUserJoined(const std::string& account) {
  return fireOn(current(), true,
                [=](VoiceEngineDelegate& d, VoiceEngine& e) { d.userJoined(e, account); });
}
bool SimVoiceEngineFactory::fireUserOffline(const std::string& account, int reason) {
  return fireOn(current(), true,
                [=](VoiceEngineDelegate& d, VoiceEngine& e) { d.userOffline(e, account, reason); });
}
bool SimVoiceEngineFactory::fireAudioDeviceState(int device, int state) {
  return fireOn(current(), true, [=](VoiceEngineDelegate& d, VoiceEngine& e) {
    d.audioDeviceStateChanged(e, static_cast<AudioDevice>(device),
                              static_cast<AudioDeviceState>(state));
  });
}
bool SimVoiceEngineFactory::postDidJoinChannel() {
  return fireOn(current(), false,
                [](VoiceEngineDelegate& d, VoiceEngine& e) { d.didJoinChannel(e, "", 0, 0); });
}
bool SimVoiceEngineFactory::postDidOccurError(int code) {
  // Captures by value, as the callback may run after this function has returned.
  return fireOn(current(), false,
                [=](VoiceEngineDelegate& d, VoiceEngine& e) { d.didOccurError(e, code); });
}
bool SimVoiceEngineFactory::postConnectionChanged(int state, int reason) {
  return fireOn(current(), false, [=](VoiceEngineDelegate& d, VoiceEngine& e) {
    d.connectionChangedToState(e, static_cast<ConnectionState>(state),
                               static_cast<ConnectionChangedReason>(reason));
  });
}

}  // namespace platform::sim
