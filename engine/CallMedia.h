#pragma once
// One call's media: microphone (or silence) -> echo cancellation and noise suppression -> Opus
// with in-band FEC -> webrtcbin, and webrtcbin -> jitter buffer (sized by the measured jitter,
// lost packets concealed) -> Opus (FEC and concealment) -> playback volume -> speaker. Built
// ahead of a join with its offer made (the DTLS certificate and the first offer are the slow
// part).
//
// The microphone opens only when the call has started and the person allowed it; until then,
// and whenever it gives nothing, the call sends silence. The sound devices are watched: a
// speaker that takes no data or a microphone that gives none is reopened and reported as a
// device problem, never as a network one. The network is judged by what arrives at the
// transport (lastNetworkPacketUs), never by what the speaker consumes.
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

enum class MediaDevice { Microphone, Speaker };

// A sound device stopped (the microphone gives nothing, the speaker takes nothing) or works
// again.
struct DeviceReport {
  MediaDevice device = MediaDevice::Microphone;
  bool working = false;
  std::string line;  // one plain line for the device log
};

// What the media measured and chose, for tests, benchmarks and traces.
struct MediaStats {
  bool microphoneOpen = false;     // a recording stream exists
  bool microphoneSending = false;  // the call sends the microphone (not silence)
  int jitterBufferMs = 0;          // the jitter buffer's latency now
  double jitterMs = 0;             // measured interarrival jitter of the server's stream
  double receiveLossPercent = 0;   // measured loss of the server's stream, smoothed
  int expectedLossPercent = 0;     // what the server's encoder is asked to expect
  int encoderLossPercent = 0;      // our encoder's packet-loss-percentage now
  bool decoderFec = false;         // the decoder waits a frame for in-band FEC now
  std::uint64_t lostPackets = 0;   // of the server's stream: declared lost (then concealed)
  std::uint64_t latePackets = 0;   // arrived after they were declared lost
  std::uint64_t speakerReopened = 0;
  std::uint64_t microphoneReopened = 0;
};

class CallMedia {
 public:
  // Called from GStreamer's threads and the media's own watch thread, never after the media is
  // destroyed (and never while its destructor runs); they should hand over to the owner's thread
  // and return.
  struct Events {
    // An offer: the first one, and again after restartIce().
    std::function<void(std::string sdp)> offer;
    std::function<void(unsigned mline, std::string candidate)> candidate;
    std::function<void()> gatheringDone;
    // webrtcbin's peer-connection state (new, connecting, connected, disconnected, failed, closed).
    std::function<void(int state)> connection;
    std::function<void(int state)> ice;
    // The call's media cannot go on (GStreamer failed). Sound devices never end up here.
    std::function<void(std::string why)> failure;
    // A sound device stalled or works again; the call goes on meanwhile.
    std::function<void(DeviceReport report)> deviceProblem;
    // The loss the server's encoder should expect from now on (0..20, AudioBridge's
    // "expected_loss"), from the loss measured on its stream.
    std::function<void(int percent)> expectedLoss;
  };

  // Builds the pipeline, starts it with the microphone closed and asks for the offer (it arrives
  // through events.offer). None, with `why`, when the pipeline cannot be made.
  static std::unique_ptr<CallMedia> prepare(const EngineSettings& settings,
                                            const platform::linux_audio::SoundServer* sound,
                                            Events events, ReceivedAudio received, std::string& why,
                                            SentAudio sent = {});
  ~CallMedia();  // stops it (NULL) before returning
  CallMedia(const CallMedia&) = delete;
  CallMedia& operator=(const CallMedia&) = delete;

  // The call started: the microphone opens if allowed, the device watch runs.
  void start();
  // The server's answer (to the first offer, or to one after restartIce()).
  void answer(const std::string& sdp);

  // The microphone permission: no recording stream exists while it is false (the default);
  // silence is sent instead. True opens the microphone once the call has started.
  void setMicrophoneAllowed(bool allowed);
  void setMuted(bool muted);
  void setRecordingVolume(int volume);  // 0..100
  void setPlaybackVolume(int volume);   // 0..100

  // An ICE restart on the same peer connection (and DTLS): new credentials, our candidates again,
  // a fresh offer through events.offer, candidates, gatheringDone. False when it cannot keep the
  // connection: no offer made yet, or the host's addresses no longer match our candidates (then
  // only a fresh media can connect).
  bool restartIce();

  // Monotonic microseconds of the last packet that arrived from the network at the transport
  // (RTP, RTCP or DTLS); 0 before the first.
  std::int64_t lastNetworkPacketUs() const;
  // Monotonic microseconds of the first packet of ours handed to the connection; 0 before
  // start().
  std::int64_t firstSentUs() const;
  // What the server's encoder should expect now (see Events::expectedLoss).
  int expectedLossPercent() const;
  MediaStats stats() const;

  // For tests: the latency the speaker's sink (the first one of a sink bin) was last told to
  // allow for, in nanoseconds; none before it was told any or when it is no base sink.
  std::optional<std::int64_t> playbackLatencyNs() const;

  // GStreamer elements a call needs that are not installed; none when every one is.
  static std::optional<std::string> missingElements();

  // What a call does to its audio, as gst-launch chains, for benchmarks that weigh a call
  // against a bare client doing the same: 48 kHz mono S16 in -> RTP Opus out (the echo
  // canceller reading probe `probe`), and RTP Opus in -> decoded audio out through echo probe
  // `probe`.
  static std::string sendChainDescription(const std::string& probe);
  static std::string receiveChainDescription(const std::string& probe);
  // The RTP caps the call sends and offers (payload 111, in-band FEC).
  static std::string rtpCaps();

 private:
  CallMedia() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace engine
