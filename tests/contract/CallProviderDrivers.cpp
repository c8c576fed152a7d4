// The call provider's recording double and its stand-in for machines without a call screen.
#include "platform/sim/SimMonitor.h"
#include "platform/unavailable/UnavailableServices.h"
#include "tests/contract/CallProviderContract.h"

namespace brevora::contract {
namespace {

// The call screen of the recording double is the main thread (sim commands run there).
class SimCallProviderDriver final : public CallProviderDriver {
 public:
  // The loop is kept by reference and must outlive the driver; the fixture declares its loop first
  // and resets the driver in TearDown.
  explicit SimCallProviderDriver(platform::MainLoop& main) : main_(main) {}

  platform::CallProviderFactory& factory() override { return providers_; }
  void refuseNextReport() override { providers_.failNextReport("the line is busy"); }
  std::vector<std::string> request(Request request, const Uuid& uuid) override {
    // The request and id are copied because this call returns before the task runs. The task also
    // uses `this`, so the driver has to be settled before it is destroyed, as TearDown does.
    main_.dispatchAsync([this, request, uuid] {
      switch (request) {
        case Request::Answer:
          providers_.answer(uuid);
          break;
        case Request::End:
          providers_.end(uuid);
          break;
        case Request::ActivateAudio:
          providers_.activateAudio();
          break;
        case Request::DeactivateAudio:
          providers_.deactivateAudio();
          break;
        case Request::Reset:
          providers_.reset();
          break;
      }
    });
    return {};  // the double's call screen does nothing of its own
  }
  void settle() override {
    // Draining comes first so that posted requests have reached the factory before it is waited
    // on. Called on the loop's own thread, this would block forever, waiting for a task queued
    // behind it.
    drain(main_);
    providers_.waitIdle();
  }

 private:
  platform::MainLoop& main_;
  platform::sim::CallRecorder recorder_;
  // Built from `recorder_`, so it must stay declared after it: the recorder is then constructed
  // first and destroyed last.
  platform::sim::SimCallProviderFactory providers_{recorder_};
};

class UnavailableCallProviderDriver final : public CallProviderDriver {
 public:
  explicit UnavailableCallProviderDriver(platform::MainLoop&) {}

  platform::CallProviderFactory& factory() override { return providers_; }
  std::optional<std::string> cannotAccept() const override {
    return "the stand-in refuses every report";
  }
  // Gives a reason for every request, so the tests that need a call screen skip.
  std::optional<std::string> cannotRequest(Request) const override {
    return "the stand-in has no call screen to make requests on";
  }
  // Nothing to arm, as every report is refused anyway.
  void refuseNextReport() override {}
  std::vector<std::string> request(Request, const Uuid&) override { return {}; }
  void settle() override {}

 private:
  platform::unavailable::CallProviderFactoryUnavailable providers_{"no call screen here"};
};

// Runs each test of the suite once per driver, with "Sim" or "Unavailable" ending the test's name.
INSTANTIATE_TEST_SUITE_P(
    Platform, CallProviderContract,
    testing::Values(
        CallProviderImplementation{
            "Sim",
            [](platform::MainLoop& main) { return std::make_unique<SimCallProviderDriver>(main); }},
        CallProviderImplementation{"Unavailable",
                                   [](platform::MainLoop& main) {
                                     return std::make_unique<UnavailableCallProviderDriver>(main);
                                   }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
