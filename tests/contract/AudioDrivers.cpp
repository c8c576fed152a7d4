// The audio session's and the audio player's suites over the recording doubles and the stand-ins
// for a machine without them.
#include "platform/sim/SimAudio.h"
#include "platform/unavailable/UnavailableServices.h"
#include "tests/contract/AudioPlayerContract.h"
#include "tests/contract/AudioSessionContract.h"

namespace brevora::contract {
namespace {

class SimAudioSessionDriver final : public AudioSessionDriver {
 public:
  platform::AudioSession& session() override { return session_; }
  void answer(bool granted) override { session_.answerPermission(granted); }
  bool failNext(Change change) override {
    using Op = platform::sim::SimAudioSession::Op;
    switch (change) {
      case Change::SetCategory:
        session_.failNext(Op::SetCategory, "the device is busy");
        break;
      case Change::Activate:
      case Change::Deactivate:
        // Both directions are the same operation on the double; the last argument picks which one
        // fails, true for Activate and false for Deactivate.
        session_.failNext(Op::SetActive, "the device is busy", change == Change::Activate);
        break;
    }
    return true;
  }

 private:
  platform::sim::CallRecorder recorder_;
  // Takes recorder_ at construction, so it must stay declared after it; it is then also destroyed
  // first.
  platform::sim::SimAudioSession session_{recorder_};
};

class UnavailableAudioSessionDriver final : public AudioSessionDriver {
 public:
  platform::AudioSession& session() override { return session_; }
  std::optional<std::string> cannotGrant() const override {
    return "the stand-in refuses the microphone";
  }
  void answer(bool) override {}
  // Every change that would take the device fails; releasing it cannot.
  bool failNext(Change change) override { return change != Change::Deactivate; }

 private:
  platform::unavailable::AudioSessionUnavailable session_{"no sound server"};
};

INSTANTIATE_TEST_SUITE_P(
    Platform, AudioSessionContract,
    testing::Values(
        AudioSessionImplementation{"Sim", [] { return std::make_unique<SimAudioSessionDriver>(); }},
        AudioSessionImplementation{
            "Unavailable", [] { return std::make_unique<UnavailableAudioSessionDriver>(); }}),
    ImplementationName());

class SimAudioPlayerDriver final : public AudioPlayerDriver {
 public:
  platform::AudioPlayerFactory& factory() override { return players_; }
  bool failNext() override {
    players_.failNext("no output device");
    return true;
  }
  // Counts over the whole factory, so a single player left running is enough to report sound.
  bool sounding() override { return players_.playing() > 0; }

 private:
  platform::sim::CallRecorder recorder_;
  platform::sim::SimAudioPlayerFactory players_{recorder_};
};

class UnavailableAudioPlayerDriver final : public AudioPlayerDriver {
 public:
  platform::AudioPlayerFactory& factory() override { return players_; }
  // Giving a reason makes the stop and release tests skip, as they need a working player; the test
  // that a factory explains its failure still runs.
  std::optional<std::string> cannotPlay() const override { return "the stand-in makes no players"; }
  bool failNext() override { return true; }  // it always fails
  bool sounding() override { return false; }

 private:
  platform::unavailable::AudioPlayerFactoryUnavailable players_{"no sound server"};
};

// The entries hold lambdas rather than drivers, so nothing is built until a test's SetUp calls
// make.
INSTANTIATE_TEST_SUITE_P(
    Platform, AudioPlayerContract,
    testing::Values(
        AudioPlayerImplementation{"Sim", [] { return std::make_unique<SimAudioPlayerDriver>(); }},
        AudioPlayerImplementation{"Unavailable",
                                  [] { return std::make_unique<UnavailableAudioPlayerDriver>(); }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
