#pragma once
// What our audio shares on a PulseAudio-compatible sound server (PulseAudio, or PipeWire's pulse
// server): where the server is, the media role the audio session gives our streams, and the
// streams that hold other audio while they play.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::linux_audio {

class SoundServer {
 public:
  // `server`: a server address as PULSE_SERVER takes it; empty: the user's default.
  explicit SoundServer(std::string server = {});
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  const std::string& server() const { return server_; }

  // None when a server answers now; otherwise why not, as "no sound server: <reason>". Never
  // starts a server and never waits longer than a few seconds.
  std::optional<std::string> unreachable();

  // The "media.role" of our streams created from now on ("phone", "event", ...).
  void setMediaRole(std::string role);
  std::string mediaRole() const;

  // A playing stream of ours registers how to end its hold on other audio (stop or cork it);
  // releaseStreams() runs every such hand-off once, from the calling thread.
  using StreamId = unsigned long;
  StreamId addStream(std::function<void()> release);
  void removeStream(StreamId id);
  void releaseStreams();

 private:
  std::string server_;
  mutable std::mutex mutex_;
  std::string role_ = "event";
  StreamId next_ = 1;
  std::vector<std::pair<StreamId, std::function<void()>>> streams_;
};

}  // namespace platform::linux_audio
