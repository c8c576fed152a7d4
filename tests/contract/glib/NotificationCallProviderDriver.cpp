// The call provider on desktop notifications, against a recording notification server on a
// private session bus. The person's requests are clicks on the call's notification: Answer on a
// ringing one, Decline on a ringing one or Hang up on an answered one. The provider brings the
// call's audio up itself once an answer is carried out, and down once the answered call ends.
#include <future>

#include "platform/linux/NotificationCallProvider.h"
#include "tests/contract/CallProviderContract.h"
#include "tests/support/glib/NotificationServer.h"

namespace brevora::contract {
namespace {

using brevora::test::NotifyCall;

// Hands out the real providers and keeps the newest, whose call screen the driver plays.
class NewestProvider final : public platform::CallProviderFactory {
 public:
  explicit NewestProvider(platform::CallProviderFactory& inner) : inner_(inner) {}

  std::shared_ptr<CallProvider> initWithConfiguration(
      const platform::ProviderConfiguration& configuration) override {
    auto provider = inner_.initWithConfiguration(configuration);
    std::lock_guard lock(mutex_);
    newest_ = provider;
    return provider;
  }
  std::shared_ptr<CallProvider> newest() {
    std::lock_guard lock(mutex_);
    return newest_.lock();
  }

 private:
  platform::CallProviderFactory& inner_;
  std::mutex mutex_;
  std::weak_ptr<CallProvider> newest_;
};

class NotificationCallProviderDriver final : public CallProviderDriver {
 public:
  explicit NotificationCallProviderDriver(platform::MainLoop& main) : factory_(main, {}) {}

  platform::CallProviderFactory& factory() override { return newest_; }
  std::optional<std::string> cannotRequest(Request request) const override {
    switch (request) {
      case Request::ActivateAudio:
      case Request::DeactivateAudio:
        return "the call's audio follows an answer and a hang-up, never a request of its own";
      case Request::Reset:
        return "the notifications never reset the provider";
      default:
        return std::nullopt;
    }
  }
  void refuseNextReport() override { server_.failNextNotify("the line is busy"); }

  std::vector<std::string> request(Request request, const Uuid& uuid) override {
    auto shown = shownFor(uuid);
    if (!shown) {
      ADD_FAILURE() << "no notification to click for " << uuid.uuidString();
      return {};
    }
    if (request == Request::Answer) {
      server_.invokeAction(shown->id, "answer");
      return {"audio activated"};
    }
    if (shown->label("hangup")) {
      server_.invokeAction(shown->id, "hangup");
      return {"audio deactivated"};
    }
    server_.invokeAction(shown->id, "decline");
    return {};
  }

  void settle() override { factory_.waitIdle(); }

 private:
  // The call's notification; a call the test never reported is reported first, under its UUID
  // as the caller's name, on the newest provider.
  std::optional<NotifyCall> shownFor(const Uuid& uuid) {
    if (auto shown = server_.shownWithSummary(uuid.uuidString())) return shown;
    auto provider = newest_.newest();
    if (!provider) return std::nullopt;
    platform::CallUpdate update;
    update.localizedCallerName = uuid.uuidString();
    auto reported = std::make_shared<std::promise<platform::Failure>>();
    auto result = reported->get_future();
    provider->reportNewIncomingCall(
        uuid, update, [reported](platform::Failure error) { reported->set_value(error); });
    if (result.wait_for(kDeadline) != std::future_status::ready || result.get()) {
      return std::nullopt;
    }
    return server_.shownWithSummary(uuid.uuidString());
  }

  brevora::test::PrivateBus bus_;
  brevora::test::NotificationServer server_{bus_};
  platform::linux_notify::NotificationCallProviderFactory factory_;
  NewestProvider newest_{factory_};
};

INSTANTIATE_TEST_SUITE_P(GLib, CallProviderContract,
                         testing::Values(CallProviderImplementation{
                             "Notifications",
                             [](platform::MainLoop& main) {
                               return std::make_unique<NotificationCallProviderDriver>(main);
                             }}),
                         ImplementationName());

}  // namespace
}  // namespace brevora::contract
