#pragma once
// A private headless PulseAudio for tests and benchmarks: its own runtime and home folders, a
// socket that takes anonymous clients, one null sink (and the role-cork module unless told not
// to). Offers what a test needs to hear and see our audio: a recorder of the sink's monitor in
// the server's own sample time, a silent stream that keeps the sink rendering in small blocks,
// playback streams of another application, and the server's list of playback streams.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace brevora::test {

class PulseServer {
 public:
  struct Options {
    std::string sinkName = "brevora_test_sink";
    // Corks streams of role "music" and "video" while a "phone" stream plays.
    bool roleCork = true;
    unsigned rate = 44100;
    // Above 0: a microphone someone speaks into, source kMicrophoneName, which picks up a steady
    // sine of this frequency (a second null sink playing it, and that sink's monitor).
    unsigned toneFrequency = 0;
    // A microphone that opens and never gives a sample: source kDeadMicrophoneName, the monitor of
    // a null sink suspended from the start.
    bool deadMicrophone = false;
  };
  static constexpr const char* kMicrophoneName = "brevora_test_microphone.monitor";
  static constexpr const char* kDeadMicrophoneSink = "brevora_test_dead_microphone";
  static constexpr const char* kDeadMicrophoneName = "brevora_test_dead_microphone.monitor";

  // Why no server can be started on this machine (no pulseaudio program), if so.
  static std::optional<std::string> unavailable();

  // Starts the server and returns once its socket answers; throws std::runtime_error with the
  // server's log when it does not start.
  PulseServer();
  explicit PulseServer(Options options);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The address for clients, as PULSE_SERVER takes it: "unix:/path/to/socket".
  const std::string& server() const { return server_; }
  const std::string& sinkName() const { return options_.sinkName; }
  unsigned rate() const { return options_.rate; }
  // What the server wrote so far, for failure messages.
  std::string log() const;

  // A playback stream as the server lists it.
  struct SinkInput {
    std::uint32_t index = 0;
    std::string applicationName;  // application.name, of the stream or else of its client
    std::string mediaRole;        // media.role, empty when none
    bool corked = false;
    bool muted = false;
    std::map<std::string, std::string> properties;
  };
  // Every playback stream on the server now, streams of this harness itself left out.
  std::vector<SinkInput> sinkInputs();

  // A recording stream as the server lists it.
  struct SourceOutput {
    std::uint32_t index = 0;
    std::string applicationName;  // application.name, of the stream or else of its client
    std::uint32_t source = 0;     // the source's index
  };
  // Every recording stream on the server now, this harness's own left out.
  std::vector<SourceOutput> sourceOutputs();

  // Suspends a sink (and its monitor source), or resumes it: a suspended sink takes no audio
  // from its streams, as a device that stalls.
  void suspendSink(const std::string& name, bool suspended);

  // Records the sink's monitor as mono float samples. Sample i was rendered by the sink i samples
  // after the first: positions are in the server's own time. record() returns once samples flow
  // (up to two seconds on a sink that was idle) and the sink renders in blocks of 10 ms.
  class Recorder {
   public:
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The position the sink renders now, within a block: a sound started at this moment lands at
    // or after it, and one ended now has left the recording a block after it.
    std::uint64_t now();
    std::vector<float> samples() const;
    // The latest `count` samples (fewer while there are not that many yet).
    std::vector<float> last(std::size_t count) const;
    std::uint64_t size() const;
    // Waits until at least `count` samples arrived; false past `deadline`.
    bool waitFor(std::uint64_t count,
                 std::chrono::steady_clock::duration deadline = std::chrono::seconds(60)) const;
    unsigned rate() const { return rate_; }

   private:
    friend class PulseServer;
    Recorder(PulseServer& server);
    void awaitFirstSamples();
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);

    PulseServer& server_;
    unsigned rate_;
    pa_stream* stream_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable grew_;
    std::vector<float> samples_;
  };
  std::unique_ptr<Recorder> record();

  // A stream of this harness playing a steady tone (or silence), until destroyed. When
  // `honourCorkRequests`, it corks and uncorks itself when the server asks, as a media player
  // does under role-cork.
  class Stream {
   public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    std::uint32_t index() const { return index_; }
    bool corked() const;

   private:
    friend class PulseServer;
    Stream(PulseServer& server, const std::string& role, const std::string& name, float amplitude,
           bool honourCorkRequests);
    static void onWrite(pa_stream* stream, std::size_t bytes, void* self);
    static void onEvent(pa_stream* stream, const char* name, pa_proplist* props, void* self);

    PulseServer& server_;
    pa_stream* stream_ = nullptr;
    float amplitude_;
    bool honour_;
    std::uint64_t phase_ = 0;
    std::uint32_t index_ = PA_INVALID_INDEX;
    bool corked_ = false;  // under the mainloop lock
  };
  // Keeps the null sink rendering in small blocks: idle, it renders in blocks of two seconds.
  std::unique_ptr<Stream> keepAwake();
  // Another application's stream of `role` playing a 1 kHz tone, listed as its sink input.
  std::unique_ptr<Stream> playOther(const std::string& role, const std::string& name = "other");

 private:
  void start();
  void stop();
  void connectClient();
  // Waits on the client's mainloop for `op` to finish. Call with the mainloop locked.
  void await(pa_operation* op);

  Options options_;
  TempDir root_{"brevora-pulse"};
  std::filesystem::path socket_;
  std::string server_;
  int pid_ = -1;

  // This harness's own client of the server.
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  std::uint32_t ownClient_ = PA_INVALID_INDEX;
};

}  // namespace brevora::test
