/*
 * Answers requests for absent audio, push and call services without waiting: a refusal builds its
 * error from the service's name and the reason handed over at construction, and completions run
 * before the method returns. Push registries and call providers are still created as real objects,
 * so the caller gets a non-null pointer; the provider refuses when a call is reported, and the
 * registry stays silent.
 */
#include "platform/unavailable/UnavailableServices.h"

namespace platform::unavailable {

// Domain and code are the same for each service, so only the description tells them apart: "call
// screen" and "no display" give "call screen unavailable: no display".
Error unavailableError(const std::string& service, const std::string& why) {
  return Error{"brevora.unavailable", 1, service + " unavailable: " + why};
}

Failure AudioSessionUnavailable::setCategory(AudioCategory, AudioMode, std::uint64_t) {
  return unavailableError("audio session", why_);
}

Failure AudioSessionUnavailable::setActive(bool active, std::uint64_t) {
  // Releasing what was never held cannot fail.
  if (!active) return std::nullopt;
  return unavailableError("audio session", why_);
}

// Calls back on the caller's own stack, before returning, so the caller must not hold a lock that
// its completion needs.
void AudioSessionUnavailable::requestRecordPermission(std::function<void(bool)> completion) {
  if (completion) completion(false);
}

std::unique_ptr<AudioPlayer> AudioPlayerFactoryUnavailable::initWithData(
    const std::vector<std::uint8_t>&, Error& error) {
  error = unavailableError("audio playback", why_);
  return nullptr;
}

namespace {
class SilentRegistry final : public PushRegistry {
 public:
  void setDelegate(std::weak_ptr<PushRegistryDelegate>) override {}
  void setDesiredPushTypes(const std::set<std::string>&) override {}
};

// Only reportNewIncomingCall has a completion to refuse through; the other reports and the
// delegate are dropped without a word.
class RefusingProvider final : public CallProvider {
 public:
  explicit RefusingProvider(std::string why) : why_(std::move(why)) {}
  void setDelegate(std::weak_ptr<CallProviderDelegate>, MainLoop&) override {}
  void reportNewIncomingCall(const Uuid&, const CallUpdate&,
                             std::function<void(Failure)> completion) override {
    if (completion) completion(unavailableError("call screen", why_));
  }
  void reportCallEnded(const Uuid&, CallEndedReason) override {}
  void reportMissedCall(const Uuid&, const CallUpdate&) override {}
  void answerCall(const Uuid&) override {}

 private:
  std::string why_;
};
}  // namespace

std::shared_ptr<PushRegistry> PushRegistryFactoryUnavailable::initWithQueue(MainLoop&) {
  return std::make_shared<SilentRegistry>();
}

std::shared_ptr<CallProvider> CallProviderFactoryUnavailable::initWithConfiguration(
    const ProviderConfiguration&) {
  // The provider gets its own copy of the reason and so may outlive this factory.
  return std::make_shared<RefusingProvider>(why_);
}

}  // namespace platform::unavailable
