// The audio session's and the audio player's suites over the real ones: the PulseAudio session
// and the GStreamer player, on a private headless PulseAudio.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/KeyValueStore.h"
#include "platform/linux/GstAudioPlayer.h"
#include "platform/linux/MicrophonePermission.h"
#include "platform/linux/PulseAudioSession.h"
#include "platform/linux/SoundServer.h"
#include "tests/contract/AudioPlayerContract.h"
#include "tests/contract/AudioSessionContract.h"
#include "tests/support/PulseServer.h"

namespace brevora::contract {
namespace {

using platform::linux_audio::SoundServer;
using test::PulseServer;

// A socket path nothing listens on.
constexpr const char* kNoServer = "unix:/nonexistent/brevora/pulse/native";

// The private server when this machine can run one; the address of none otherwise.
struct MaybeServer {
  MaybeServer() {
    if (!PulseServer::unavailable()) pulse.emplace();
  }
  std::string address() const { return pulse ? pulse->server() : kNoServer; }
  std::optional<PulseServer> pulse;
};

class PulseAudioSessionDriver final : public AudioSessionDriver {
 public:
  PulseAudioSessionDriver()
      : permission_(std::make_shared<platform::linux_audio::MicrophonePermission>(
            store_, std::nullopt,
            [this](std::function<void(bool)> answer) {
              std::lock_guard lock(mutex_);
              asking_.push_back(std::move(answer));
            })),
        session_(make(server_.address())) {}

  platform::AudioSession& session() override { return *session_; }

  // The person answers every dialog still open.
  void answer(bool granted) override {
    std::vector<std::function<void(bool)>> asking;
    {
      std::lock_guard lock(mutex_);
      asking.swap(asking_);
    }
    for (auto& answer : asking) answer(granted);
  }

  bool failNext(Change change) override {
    // A category is ours to keep and releasing our streams cannot fail: only an activation
    // reaches the server, and it fails where none answers.
    if (change != Change::Activate) return false;
    session_ = make(kNoServer);
    return true;
  }

 private:
  std::unique_ptr<platform::AudioSession> make(const std::string& address) {
    return std::make_unique<platform::linux_audio::PulseAudioSession>(
        std::make_shared<SoundServer>(address), permission_);
  }

  MaybeServer server_;
  platform::InMemoryKeyValueStore store_;
  std::mutex mutex_;
  std::vector<std::function<void(bool)>> asking_;
  std::shared_ptr<platform::linux_audio::MicrophonePermission> permission_;
  std::unique_ptr<platform::AudioSession> session_;
};

class GstAudioPlayerDriver final : public AudioPlayerDriver {
 public:
  platform::AudioPlayerFactory& factory() override { return factory_; }
  std::optional<std::string> cannotPlay() const override {
    if (!server_.pulse) return PulseServer::unavailable();
    return std::nullopt;
  }
  // The sound is parsed, not played, when a player is made: no device is asked then.
  bool failNext() override { return false; }
  // A stream of ours on the server. Stop takes the pipeline to NULL before it returns, which
  // closes the stream's connection; the server reads that closing before any request sent after
  // it (it serves newer connections first in a round), so it no longer lists the stream.
  bool sounding() override {
    for (const auto& input : server_.pulse->sinkInputs()) {
      if (input.applicationName == "Brevora") return true;
    }
    return false;
  }

 private:
  MaybeServer server_;
  platform::linux_audio::GstAudioPlayerFactory factory_{
      std::make_shared<SoundServer>(server_.address())};
};

INSTANTIATE_TEST_SUITE_P(Linux, AudioSessionContract,
                         testing::Values(AudioSessionImplementation{
                             "PulseAudio",
                             [] { return std::make_unique<PulseAudioSessionDriver>(); }}),
                         ImplementationName());

INSTANTIATE_TEST_SUITE_P(Linux, AudioPlayerContract,
                         testing::Values(AudioPlayerImplementation{
                             "GStreamer", [] { return std::make_unique<GstAudioPlayerDriver>(); }}),
                         ImplementationName());

}  // namespace
}  // namespace brevora::contract
