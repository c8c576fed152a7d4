#pragma once
// One call's media: microphone -> echo cancellation and noise suppression -> Opus -> webrtcbin,
// and webrtcbin -> jitter buffer -> Opus -> playback volume -> speaker. Built ahead of a join
// with its offer made (the DTLS certificate and the first offer are the slow part); the
// microphone opens only when the call starts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/EngineSettings.h"

namespace platform::linux_audio {
class SoundServer;
}

namespace engine {

// For tests and benchmarks, with times on GStreamer's system clock (the monotonic clock, in
// nanoseconds), the clock every call's pipeline runs on:
// Received audio as a sink named "out" that is an appsink renders it: 48 kHz mono S16 samples
// and the time its first sample is rendered.
using ReceivedAudio =
    std::function<void(const std::int16_t* samples, std::size_t count, std::int64_t renderedNs)>;
// The microphone's audio as it enters the call (48 kHz mono S16, before echo cancellation, mute
// and recording volume), writable so that a benchmark can put an impulse in, and the time its
// first sample was captured.
using SentAudio =
    std::function<void(std::int16_t* samples, std::size_t count, std::int64_t capturedNs)>;

class CallMedia {
 public:
  // Called from GStreamer's threads, never after the media is destroyed (and never while its
  // destructor runs); they should hand over to the owner's thread and return.
  struct Events {
    std::function<void(std::string sdp)> offer;
    std::function<void(unsigned mline, std::string candidate)> candidate;
    std::function<void()> gatheringDone;
    // webrtcbin's peer-connection state (new, connecting, connected, disconnected, failed, closed).
    std::function<void(int state)> connection;
    std::function<void(int state)> ice;
    std::function<void(std::string why)> failure;
    // A sound device that stalls (a speaker that takes nothing, a silent microphone): reported,
    // never a reason to end the call.
    std::function<void(std::string what)> deviceProblem;
  };

  // Builds the pipeline, starts it with the microphone held back and asks for the offer (it
  // arrives through events.offer). None, with `why`, when the pipeline cannot be made.
  static std::unique_ptr<CallMedia> prepare(const EngineSettings& settings,
                                            const platform::linux_audio::SoundServer* sound,
                                            Events events, ReceivedAudio received, std::string& why,
                                            SentAudio sent = {});
  ~CallMedia();  // stops it (NULL) before returning
  CallMedia(const CallMedia&) = delete;
  CallMedia& operator=(const CallMedia&) = delete;

  // The microphone starts sending.
  void start();
  // The server's answer.
  void answer(const std::string& sdp);

  void setMuted(bool muted);
  void setRecordingVolume(int volume);  // 0..100
  void setPlaybackVolume(int volume);   // 0..100

  // Monotonic microseconds of the last received RTP packet; 0 before the first.
  std::int64_t lastPacketUs() const;
  // Monotonic microseconds of the last packet that arrived from the network (whatever the ICE
  // transport hands on: STUN, DTLS, RTP, RTCP), whatever the speaker does; 0 before the first.
  std::int64_t lastNetworkPacketUs() const;
  // Asks for a fresh offer with an ICE restart (new credentials, fresh gathering): it arrives
  // through events.offer, its candidates through events.candidate. False when it cannot be asked.
  bool restartIce();
  // Monotonic microseconds of the first packet of ours handed to the connection; 0 until the
  // microphone has given anything.
  std::int64_t firstSentUs() const;

  // For tests: the latency the speaker's sink (the first one of a sink bin) was last told to
  // allow for, in nanoseconds; none before it was told any or when it is no base sink.
  std::optional<std::int64_t> playbackLatencyNs() const;

  // GStreamer elements a call needs that are not installed; none when every one is.
  static std::optional<std::string> missingElements();

  // A pipeline (gst-launch syntax) that does to its audio exactly what a call does, with the
  // network replaced by a jitter buffer of `jitterMs`: `source` through the call's send chain,
  // then the call's receive chain into `sink`. What benchmarks weigh a call's cost against.
  static std::string loopbackDescription(const std::string& source, const std::string& sink,
                                         int jitterMs);

 private:
  CallMedia() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace engine
