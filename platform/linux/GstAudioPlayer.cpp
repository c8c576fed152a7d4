#include "platform/linux/GstAudioPlayer.h"

#include <gio/gio.h>
#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "base/glib/GLibPtr.h"
#include "base/glib/Worker.h"
#include "platform/linux/GStreamer.h"

namespace platform::linux_audio {

namespace {

using base::glib::GObjectPtr;

// Generous: only a machine in trouble takes this long to preroll a sound from memory.
constexpr GstClockTime kPrerollWithin = 10 * GST_SECOND;

std::atomic<int> gLivePipelines{0};

void countUntilFinalised(GstElement* pipeline) {
  ++gLivePipelines;
  g_object_weak_ref(
      G_OBJECT(pipeline), [](gpointer, GObject*) { --gLivePipelines; }, nullptr);
}

struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

struct MessageUnref {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;

std::string errorText(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  std::string text = error != nullptr ? error->message : "unknown GStreamer error";
  // The debug text ends with the element's own words ("Stream is no RIFF stream: ..."), after
  // where it was raised.
  if (debug != nullptr) {
    const std::string detail(debug);
    const auto line = detail.rfind('\n');
    if (line != std::string::npos && line + 1 < detail.size()) {
      text += " (" + detail.substr(line + 1) + ")";
    }
  }
  g_clear_error(&error);
  g_free(debug);
  return text;
}

// The first error waiting on the pipeline's bus, or `otherwise`.
std::string pendingError(GstElement* pipeline, const std::string& otherwise) {
  GObjectPtr<GstBus> bus(gst_element_get_bus(pipeline));
  MessagePtr message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
  return message ? errorText(message.get()) : otherwise;
}

// A pipeline from a description, counted until finalised; the source reads `bytes`.
GObjectPtr<GstElement> makePipeline(const char* description, GBytes* bytes, std::string& why) {
  GError* error = nullptr;
  GObjectPtr<GstElement> pipeline(gst_parse_launch(description, &error));
  if (error != nullptr) {
    why = error->message;
    g_clear_error(&error);
    return nullptr;
  }
  if (!pipeline) {
    why = "cannot make a GStreamer pipeline";
    return nullptr;
  }
  countUntilFinalised(pipeline.get());
  GObjectPtr<GstElement> source(gst_bin_get_by_name(GST_BIN(pipeline.get()), "source"));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_object_set(source.get(), "stream", stream.get(), nullptr);
  return pipeline;
}

// Whether GStreamer's WAV parser takes `bytes`, prerolling it into a fake sink; why not if not.
std::optional<std::string> unparsable(GBytes* bytes) {
  std::string why;
  auto pipeline = makePipeline(
      "giostreamsrc name=source ! wavparse ! fakesink name=sink sync=false", bytes, why);
  if (!pipeline) return why;
  struct Null {
    GstElement* pipeline;
    ~Null() { gst_element_set_state(pipeline, GST_STATE_NULL); }
  } null{pipeline.get()};
  if (gst_element_set_state(pipeline.get(), GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    return pendingError(pipeline.get(), "the sound cannot be read");
  }
  GObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
  MessagePtr message(gst_bus_timed_pop_filtered(
      bus.get(), kPrerollWithin,
      static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR)));
  if (!message) return std::string("the sound did not load in time");
  if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) return errorText(message.get());
  // Prerolled: on the first samples, or on an end without any (a header and no data).
  GObjectPtr<GstElement> sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
  GstSample* first = nullptr;
  g_object_get(sink.get(), "last-sample", &first, nullptr);
  if (first == nullptr) return std::string("the sound file holds no samples");
  gst_sample_unref(first);
  return std::nullopt;
}

// One playback: the pipeline and the worker whose own context handles its bus, so loops and ends
// are handled whether or not anything iterates the default context. A worker per run keeps stop
// to silencing the pipeline and joining an idle thread, and a run's handlers can never outlive
// the run they point at.
struct Run {
  std::shared_ptr<SoundServer> server;
  GObjectPtr<GstElement> pipeline;
  GstElement* volume = nullptr;  // inside the pipeline
  std::optional<base::glib::Worker> worker;
  GSource* watch = nullptr;
  SoundServer::StreamId stream = 0;
  // Plays still to go, this one included; -1 until stopped.
  std::atomic<int> playsLeft{1};
  std::atomic<bool> finished{false};

  bool segmentsLeft() const {
    const int left = playsLeft;
    return left < 0 || left > 1;
  }

  // A segment seek ends with SEGMENT_DONE instead of EOS and leaves the sink's clock running, so
  // the next seek joins the next play to this one without a gap. The last play ends with EOS.
  bool seek(bool flush) {
    auto flags = segmentsLeft() ? GST_SEEK_FLAG_SEGMENT : GST_SEEK_FLAG_NONE;
    if (flush) flags = static_cast<GstSeekFlags>(flags | GST_SEEK_FLAG_FLUSH);
    return gst_element_seek(pipeline.get(), 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, 0,
                            GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
  }

  // On the run's worker.
  static gboolean onBus(GstBus*, GstMessage* message, gpointer data) {
    auto* run = static_cast<Run*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_SEGMENT_DONE:
        if (run->playsLeft > 0) --run->playsLeft;
        run->seek(false);
        break;
      case GST_MESSAGE_EOS:
      case GST_MESSAGE_ERROR:
        // Done playing: the stream goes, so it holds nothing; the idle worker waits for stop.
        gst_element_set_state(run->pipeline.get(), GST_STATE_NULL);
        run->server->removeStream(run->stream);
        run->finished = true;
        break;
      default:
        break;
    }
    return G_SOURCE_CONTINUE;
  }

  // Handles the bus on a worker of its own from now on. Everything the handlers read is set
  // before: attaching the watch publishes it to the worker.
  void watchBus() {
    worker.emplace("player");
    GObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    watch = gst_bus_create_watch(bus.get());
    g_source_set_callback(watch, G_SOURCE_FUNC(&Run::onBus), this, nullptr);
    g_source_attach(watch, worker->context());
  }

  // Silences at once (the pipeline reaches NULL before this returns, and with it the server's
  // stream goes), then ends the worker and lets go of everything.
  ~Run() {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // Joined: no handler runs from here on.
    if (worker) worker->stop();
    if (watch != nullptr) {
      g_source_destroy(watch);
      g_source_unref(watch);
    }
    if (stream != 0) server->removeStream(stream);
  }
};

// The player's state, shared with the hand-off that the sound server's releaseStreams() runs.
class GstPlayerState : public std::enable_shared_from_this<GstPlayerState> {
 public:
  GstPlayerState(std::shared_ptr<SoundServer> server, BytesPtr bytes)
      : server_(std::move(server)), bytes_(std::move(bytes)) {}
  ~GstPlayerState() { stop(); }

  void setNumberOfLoops(int loops) {
    std::lock_guard lock(mutex_);
    loops_ = loops;
  }

  void setVolume(float volume) {
    std::lock_guard lock(mutex_);
    volume_ = volume < 0 ? 0.0 : volume > 1 ? 1.0 : static_cast<double>(volume);
    if (run_) g_object_set(run_->volume, "volume", volume_, nullptr);
  }

  bool play() {
    std::lock_guard lock(mutex_);
    if (run_ && !run_->finished) return true;  // already playing
    run_.reset();
    auto run = start();
    if (!run) return false;
    run_ = std::move(run);
    return true;
  }

  // Handlers on a run's thread never take mutex_, so tearing a run down under it cannot wait
  // on itself.
  void stop() {
    std::lock_guard lock(mutex_);
    run_.reset();
  }

 private:
  // Called with mutex_ held.
  std::unique_ptr<Run> start() {
    auto run = std::make_unique<Run>();
    run->server = server_;
    std::string why;
    // The sink is fed in 40 ms segments rather than 10: a quarter of the wake-ups halves the CPU
    // of ringing, and start and stop do not wait on a segment (stop drops what is queued).
    run->pipeline = makePipeline(
        "giostreamsrc name=source ! wavparse ! audioconvert ! audioresample ! volume name=volume ! "
        "pulsesink name=sink latency-time=40000",
        bytes_.get(), why);
    if (!run->pipeline) return nullptr;
    GstBin* bin = GST_BIN(run->pipeline.get());
    GObjectPtr<GstElement> volume(gst_bin_get_by_name(bin, "volume"));
    run->volume = volume.get();
    g_object_set(run->volume, "volume", volume_, nullptr);
    GObjectPtr<GstElement> sink(gst_bin_get_by_name(bin, "sink"));
    if (!server_->server().empty())
      g_object_set(sink.get(), "server", server_->server().c_str(), nullptr);
    // The role of this moment: the audio session's category when play is called.
    const std::string role = server_->mediaRole();
    GstStructure* properties =
        gst_structure_new("properties", "media.role", G_TYPE_STRING, role.c_str(),
                          "application.name", G_TYPE_STRING, "Brevora", nullptr);
    g_object_set(sink.get(), "client-name", "Brevora", "stream-properties", properties, nullptr);
    gst_structure_free(properties);

    // Preroll, then one flushing seek that starts the first play as a segment, prerolled again
    // before PLAYING so that no state change is left pending behind this call.
    run->playsLeft = loops_ < 0 ? -1 : loops_ + 1;
    auto prerolled = [&] {
      return gst_element_get_state(run->pipeline.get(), nullptr, nullptr, kPrerollWithin) ==
             GST_STATE_CHANGE_SUCCESS;
    };
    if (gst_element_set_state(run->pipeline.get(), GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE ||
        !prerolled() || !run->seek(true) || !prerolled()) {
      return nullptr;
    }
    std::weak_ptr<GstPlayerState> weak = weak_from_this();
    run->stream = server_->addStream([weak] {
      if (auto self = weak.lock()) self->stop();
    });
    run->watchBus();
    if (gst_element_set_state(run->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return nullptr;
    }
    return run;
  }

  const std::shared_ptr<SoundServer> server_;
  const BytesPtr bytes_;
  std::mutex mutex_;
  int loops_ = 0;
  double volume_ = 1.0;
  std::unique_ptr<Run> run_;
};

class GstAudioPlayer final : public AudioPlayer {
 public:
  explicit GstAudioPlayer(std::shared_ptr<GstPlayerState> state) : state_(std::move(state)) {}
  ~GstAudioPlayer() override { state_->stop(); }

  void setNumberOfLoops(int loops) override { state_->setNumberOfLoops(loops); }
  void setVolume(float volume) override { state_->setVolume(volume); }
  // The sound was parsed when the player was made; the stream is made by play, so that it takes
  // the media role of that moment.
  bool prepareToPlay() override { return true; }
  bool play() override { return state_->play(); }
  void stop() override { state_->stop(); }

 private:
  std::shared_ptr<GstPlayerState> state_;
};

}  // namespace

GstAudioPlayerFactory::GstAudioPlayerFactory(std::shared_ptr<SoundServer> server)
    : server_(std::move(server)) {}
GstAudioPlayerFactory::~GstAudioPlayerFactory() = default;

std::optional<std::string> GstAudioPlayerFactory::missingElements() {
  return missingGStreamerElements({"giostreamsrc", "wavparse", "audioconvert", "audioresample",
                                   "volume", "pulsesink", "fakesink"});
}

int GstAudioPlayerFactory::livePipelines() {
  return gLivePipelines;
}

std::unique_ptr<AudioPlayer> GstAudioPlayerFactory::initWithData(
    const std::vector<std::uint8_t>& data, Error& error) {
  if (auto failure = startGStreamer()) {
    error = Error{"GStreamer", 1, *failure};
    return nullptr;
  }
  BytesPtr bytes(g_bytes_new(data.data(), data.size()));
  if (auto why = unparsable(bytes.get())) {
    error = Error{"GStreamer", 2, *why};
    return nullptr;
  }
  return std::make_unique<GstAudioPlayer>(
      std::make_shared<GstPlayerState>(server_, std::move(bytes)));
}

}  // namespace platform::linux_audio
