#include "engine/CallMedia.h"

#define GST_USE_UNSTABLE_API  // webrtcbin's library warns that its API may still change
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/glib/GLibPtr.h"
#include "platform/linux/GStreamer.h"
#include "platform/linux/SoundServer.h"

namespace engine {

namespace {

using base::glib::GObjectPtr;
using platform::linux_audio::startGStreamer;

constexpr const char* kSentCaps = "audio/x-raw,format=S16LE,rate=48000,channels=1";
constexpr const char* kReceivedCaps =
    "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";
// What we send, and what the offer asks for: Opus with in-band FEC both ways. Without
// useinbandfec=1 in the offer the server's encoder sends no FEC to us.
constexpr const char* kRtpCapsText =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
    "encoding-params=(string)2";
constexpr const char* kFecOffer = "useinbandfec";

// Loss the encoders prepare for before any is measured: Opus's FEC carries something from the
// first lost packet on, at a small cost in quality. AudioBridge takes 0..20.
constexpr int kLossFloorPercent = 5;
constexpr int kServerLossCeiling = 20;
constexpr int kEncoderLossCeiling = 30;

// The decoder's FEC waits one frame for the next packet, which carries the lost one's copy.
constexpr GstClockTime kFecLookAhead = 20 * GST_MSECOND;

// The jitter buffer grows from the configured latency to at most this, and shrinks back.
constexpr int kJitterCeilingMs = 200;
constexpr int kJitterStepMs = 10;

// Device watch.
constexpr std::int64_t kFlowGapUs = 200000;        // longer without a buffer: the flow broke
constexpr std::int64_t kFlowSteadyUs = 500000;     // flowing this long: it works again
constexpr std::int64_t kSpeakerStallUs = 1000000;  // audio waits, the speaker takes none
constexpr std::int64_t kArrivingUs = 500000;       // audio to play arrived this recently
constexpr std::int64_t kSpeakerRetryMaxUs = 8000000;
constexpr std::int64_t kMicrophoneSwitchUs = 250000;   // silence takes over the call
constexpr std::int64_t kMicrophoneSilentUs = 3000000;  // nothing: reopen, then report
constexpr std::int64_t kMicrophoneRetryUs = 10000000;
constexpr auto kWatchTick = std::chrono::milliseconds(100);
constexpr int kMeasureEveryTicks = 10;  // the network's figures once a second
constexpr std::size_t kLossWindow = 5;  // seconds of loss figures smoothed over
constexpr int kFecOffAfterCleanSeconds = 30;
constexpr int kShrinkAfterSteadySeconds = 10;

// What a call does to its audio. The call's pipeline and the bare clients that benchmarks weigh
// it against are made from these, so they cannot drift apart.
// 48 kHz mono S16 -> echo cancellation and noise suppression against the playback's echo probe
// -> mute and recording volume -> Opus, 20 ms voice frames with in-band FEC (no DTX: it saves
// little on a call that mostly talks, and its comfort noise is heard as the line breaking up) ->
// RTP.
std::string sendChain(const std::string& probe) {
  return "webrtcdsp echo-cancel=true noise-suppression=true probe=" + probe +
         " ! volume name=recording ! opusenc name=encoder frame-size=20 audio-type=voice "
         "inband-fec=true dtx=false packet-loss-percentage=" +
         std::to_string(kLossFloorPercent) + " ! rtpopuspay pt=111 ! capsfilter name=rtp caps=\"" +
         kRtpCapsText + "\"";
}

// RTP -> Opus, concealing lost packets -> playback volume -> the echo probe, which shows the
// canceller what is played.
std::string receiveChain(const std::string& probe) {
  return "rtpopusdepay ! opusdec name=decoder plc=true use-inband-fec=false ! audioconvert ! "
         "audioresample ! volume name=playback ! webrtcechoprobe name=" +
         probe + " ! capsfilter caps=" + kReceivedCaps;
}

std::atomic<unsigned> gProbeNumber{0};

GstElement* make(const char* factory, const char* name = nullptr) {
  return gst_element_factory_make(factory, name);
}

std::int64_t nowUs() {
  return g_get_monotonic_time();
}

// A buffer passed: when it follows a gap, a new run of flow starts.
void flowed(std::atomic<std::int64_t>& last, std::atomic<std::int64_t>& runSince) {
  const std::int64_t now = nowUs();
  const std::int64_t before = last.exchange(now);
  if (before == 0 || now - before > kFlowGapUs) runSince = now;
}

bool factoryIs(GstElement* element, const char* name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr &&
         g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), name) == 0;
}

// The speaker's sinks: none may hold the pipeline back from PLAYING (they receive nothing before
// the answer), and each waits for a sample only as long as the receive chain may hold it back
// (the jitter buffer) plus a little for decoding it, rather than GStreamer's generic 20 ms
// allowance, which would be 20 ms more mouth-to-ear on every call.
constexpr GstClockTime kPlaybackProcessing = 5 * GST_MSECOND;

void prepareSinks(GstElement* element) {
  if (GST_IS_BIN(element)) {
    GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
      prepareSinks(GST_ELEMENT(g_value_get_object(&item)));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(sinks);
    return;
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "async") != nullptr) {
    g_object_set(element, "async", FALSE, nullptr);
  }
  if (GST_IS_BASE_SINK(element)) {
    gst_base_sink_set_processing_deadline(GST_BASE_SINK(element), kPlaybackProcessing);
  }
}

// The first base sink in `element` (itself, or inside it when it is a bin); a new reference.
GstBaseSink* firstBaseSink(GstElement* element) {
  if (GST_IS_BASE_SINK(element)) return GST_BASE_SINK(gst_object_ref(element));
  if (!GST_IS_BIN(element)) return nullptr;
  GstBaseSink* found = nullptr;
  GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  while (found == nullptr && gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
    found = firstBaseSink(GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(sinks);
  return found;
}

GstElement* parseBin(const std::string& description, const char* what, std::string& why) {
  GError* error = nullptr;
  GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (error != nullptr) {
    why = std::string(what) + ": " + error->message;
    g_clear_error(&error);
    if (bin != nullptr) gst_object_unref(bin);
    return nullptr;
  }
  return bin;
}

// The addresses this host has now, as libnice writes them in candidates.
std::set<std::string> hostAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_sockaddr(&address, a->ifa_addr);
    gchar text[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&address, text);
    out.insert(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

struct CallMedia::Impl {
  Events events;
  ReceivedAudio received;
  SentAudio sent;
  EngineSettings settings;
  const platform::linux_audio::SoundServer* sound = nullptr;
  std::mutex mutex;  // held while an event is delivered and while pad-added links
  bool alive = true;

  GObjectPtr<GstElement> pipeline;
  GObjectPtr<GstClock> clock;      // the system clock the pipeline runs on
  GstElement* webrtc = nullptr;    // inside the pipeline
  GstElement* silence = nullptr;   // inside, locked: what is sent while the microphone is not
  GstElement* source = nullptr;    // inside, locked: the microphone, NULL while closed
  GstElement* selector = nullptr;  // silence or the microphone into the send chain
  GstPad* silencePad = nullptr;    // the selector's inputs (owned by it)
  GstPad* microphonePad = nullptr;
  GstElement* recording = nullptr;  // volume before the encoder: mute and recording volume
  GstElement* encoder = nullptr;
  GstElement* playback = nullptr;  // volume before the speaker
  GstElement* decoder = nullptr;
  GstElement* receive = nullptr;  // the receive chain, linked once the server's audio comes
  GstElement* feedOut = nullptr;  // the call's end of the way to the speaker (an appsink)
  // The speaker plays in a pipeline of its own, fed from the call's: a speaker that stalls or
  // fails holds back or stops nothing of the call, and is replaced whole. Under feedMutex.
  std::mutex feedMutex;
  GstElement* speakerPipeline = nullptr;  // owned
  GstElement* feedIn = nullptr;           // its appsrc
  GstElement* sink = nullptr;             // the speaker (or the settings' sink bin)
  GstElement* renderedBy = nullptr;       // the appsink whose renderings go to `received` (a ref)
  GstClockTime playbackLatency = 0;       // what the call's side holds audio back for
  bool linkedReceive = false;             // under mutex
  GWeakRef nicesrc;                       // the transport's receiving end
  GWeakRef jitterBuffer;                  // the server's stream's

  std::atomic<std::int64_t> lastNetwork{0};
  std::atomic<std::int64_t> firstSent{0};
  std::atomic<bool> sendOpen{false};  // once connected: before, webrtcbin would hold our audio
  std::atomic<std::int64_t> microphoneLast{0};
  std::atomic<std::int64_t> microphoneRunSince{0};
  std::atomic<bool> microphoneSending{false};
  std::atomic<std::int64_t> speakerInLast{0};
  std::atomic<std::int64_t> speakerLast{0};
  std::atomic<std::int64_t> speakerRunSince{0};
  std::atomic<std::int64_t> speakerEpoch{0};  // the receive chain linked, or the speaker reopened
  // A device posted an error: the watch reopens it.
  std::atomic<bool> microphoneFailed{false};
  std::atomic<bool> speakerFailed{false};
  std::mutex switchMutex;  // one change of the selector's input at a time
  std::atomic<int> expectedLoss{kLossFloorPercent};

  // The microphone, the speaker and the network figures; used by the watch thread and the
  // owner's calls.
  mutable std::mutex control;
  bool started = false;
  bool allowed = false;
  bool microphoneOpen = false;
  std::int64_t microphoneOpenedAt = 0;
  int microphoneAttempts = 0;
  bool microphoneReportedSilent = false;
  std::int64_t microphoneNextTry = 0;
  bool speakerStalled = false;
  std::int64_t speakerNextTry = 0;
  std::int64_t speakerBackoff = 0;
  MediaStats figures;
  // The network's figures, on the watch thread.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> lossWindow;  // (lost, arrived) per second
  std::uint64_t lastLost = 0, lastPushed = 0, lastLate = 0;
  bool haveCounts = false;
  int cleanSeconds = 0;
  int steadySeconds = 0;
  int jitterMs = 0;
  std::atomic<bool> statsPending{false};
  // An ICE restart whose offer is being made: the agent's new credentials go into it.
  std::optional<std::pair<std::string, std::string>> restartCredentials;  // under control
  bool offered = false;                                                   // under control

  std::thread watch;
  std::mutex watchMutex;
  std::condition_variable watchWake;
  bool watchStop = false;  // under watchMutex

  // Latency updates and stats replies run on GStreamer's threads; stop() waits for those under
  // way.
  std::mutex latencyMutex;
  std::condition_variable latencyDone;
  bool latencyOpen = true;  // under latencyMutex
  int latencyPending = 0;   // under latencyMutex

  Impl() {
    g_weak_ref_init(&nicesrc, nullptr);
    g_weak_ref_init(&jitterBuffer, nullptr);
  }
  ~Impl() {
    if (renderedBy != nullptr) gst_object_unref(renderedBy);
    if (speakerPipeline != nullptr) gst_object_unref(speakerPipeline);
    g_weak_ref_clear(&nicesrc);
    g_weak_ref_clear(&jitterBuffer);
  }

  template <class F>
  void deliver(F&& call) {
    std::lock_guard lock(mutex);
    if (alive) call();
  }

  void report(MediaDevice device, bool working, std::string line) {
    deliver([&] {
      if (events.deviceProblem) events.deviceProblem({device, working, line});
    });
  }

  // Work counted so that stop() can wait for it; false once stopping.
  bool enter() {
    std::lock_guard lock(latencyMutex);
    if (!latencyOpen) return false;
    ++latencyPending;
    return true;
  }
  void leave() {
    std::lock_guard lock(latencyMutex);
    --latencyPending;
    latencyDone.notify_all();
  }

  // ---- webrtcbin's signals ----

  static void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string text = candidate != nullptr ? candidate : "";
    self->deliver([&] {
      if (self->events.candidate) self->events.candidate(mline, text);
    });
  }

  static void onGathering(GObject* object, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCICEGatheringState state;
    g_object_get(object, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    self->deliver([&] {
      if (self->events.gatheringDone) self->events.gatheringDone();
    });
  }

  static void onConnection(GObject* object, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCPeerConnectionState state;
    g_object_get(object, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) self->sendOpen = true;
    self->deliver([&] {
      if (self->events.connection) self->events.connection(static_cast<int>(state));
    });
  }

  static void onIce(GObject* object, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCICEConnectionState state;
    g_object_get(object, "ice-connection-state", &state, nullptr);
    self->deliver([&] {
      if (self->events.ice) self->events.ice(static_cast<int>(state));
    });
  }

  bool within(GstObject* object, GstElement* element) const {
    return element != nullptr && object != nullptr &&
           (object == GST_OBJECT(element) ||
            gst_object_has_as_ancestor(object, GST_OBJECT(element)));
  }

  static GstBusSyncReply onBus(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::string why = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                        (error != nullptr ? error->message : "unknown GStreamer error");
      g_clear_error(&error);
      GstObject* from = GST_MESSAGE_SRC(message);
      // A sound device that fails is the device's problem: the watch reopens it, the call goes on.
      if (self->within(from, self->source)) {
        self->microphoneFailed = true;
      } else {
        self->deliver([&] {
          if (self->events.failure) self->events.failure(why);
        });
      }
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
      // An element's latency changed (the jitter buffer's, a decoder's): the speaker waits anew.
      self->updateLatency();
    }
    // Nothing reads this bus: every message ends here (a dropped one is the handler's to unref).
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  // The speaker's pipeline: its errors are the speaker's (the watch reopens it); its latency
  // follows the call's.
  static GstBusSyncReply onSpeakerBus(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      self->speakerFailed = true;
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
      self->updateLatency();
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  // The speaker must wait as long as the receive chain may hold audio back (the jitter buffer
  // above all) or the jitter buffer smooths nothing; the echo probe learns the same delay on the
  // way up. Only the playback sink is told: the send side has no sink to wait for and sends each
  // packet as soon as it is made, and the pipeline as a whole, which took its latency when it
  // started with nothing linked yet, would hold both sides to the larger of the two.
  void updateLatency() {
    if (!enter()) return;
    // Off the streaming thread that noticed: the query walks the receive chain upstream.
    gst_element_call_async(
        pipeline.get(),
        [](GstElement*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->applyPlaybackLatency();
          self->leave();
        },
        this, nullptr);
  }

  void applyPlaybackLatency() {
    GObjectPtr<GstPad> in(gst_element_get_static_pad(feedOut, "sink"));
    GstQuery* query = gst_query_new_latency();
    GstClockTime least = GST_CLOCK_TIME_NONE;
    if (gst_pad_peer_query(in.get(), query)) {
      gboolean live = FALSE;
      GstClockTime most = 0;
      gst_query_parse_latency(query, &live, &least, &most);
      if (!live) least = GST_CLOCK_TIME_NONE;
    }
    gst_query_unref(query);
    if (!GST_CLOCK_TIME_IS_VALID(least)) return;
    // The echo probe plays its audio that much later than it sees it.
    gst_pad_push_event(in.get(), gst_event_new_latency(least));
    GstElement* speaker = nullptr;
    {
      std::lock_guard lock(feedMutex);
      playbackLatency = least;
      if (feedIn == nullptr) return;
      g_object_set(feedIn, "min-latency", static_cast<gint64>(least), nullptr);
      speaker = GST_ELEMENT(gst_object_ref(speakerPipeline));
    }
    gst_bin_recalculate_latency(GST_BIN(speaker));
    gst_object_unref(speaker);
  }

  // The decoder's own answer counts FEC as 120 ms (the most Opus can hold); it holds back one
  // 20 ms frame, and only while it uses FEC.
  static GstPadProbeReturn onDecoderQuery(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (query == nullptr || GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) return GST_PAD_PROBE_OK;
    GObjectPtr<GstPad> in(gst_element_get_static_pad(self->decoder, "sink"));
    if (!gst_pad_peer_query(in.get(), query)) return GST_PAD_PROBE_OK;
    gboolean live = FALSE;
    GstClockTime least = 0;
    GstClockTime most = 0;
    gst_query_parse_latency(query, &live, &least, &most);
    gboolean fec = FALSE;
    g_object_get(self->decoder, "use-inband-fec", &fec, nullptr);
    if (fec) {
      least += kFecLookAhead;
      if (GST_CLOCK_TIME_IS_VALID(most)) most += kFecLookAhead;
    }
    gst_query_set_latency(query, live, least, most);
    return GST_PAD_PROBE_HANDLED;
  }

  static GstPadProbeReturn onNetwork(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<Impl*>(data)->lastNetwork = nowUs();
    return GST_PAD_PROBE_OK;
  }

  // Until the connection is up webrtcbin would hold our audio (and with it the sources'
  // threads), to send it late in a burst: what is made before is dropped.
  static GstPadProbeReturn onSend(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->sendOpen) return GST_PAD_PROBE_DROP;
    std::int64_t none = 0;
    self->firstSent.compare_exchange_strong(none, nowUs());
    return GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn onMicrophoneBuffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    flowed(self->microphoneLast, self->microphoneRunSince);
    if (!self->microphoneSending) self->choose(true);
    return GST_PAD_PROBE_OK;
  }

  // The selector's input: the microphone or silence.
  void choose(bool microphone) {
    std::lock_guard lock(switchMutex);
    if (microphoneSending == microphone) return;
    microphoneSending = microphone;
    g_object_set(selector, "active-pad", microphone ? microphonePad : silencePad, nullptr);
  }

  // On the receive chain's thread: the call's audio goes on to the speaker's pipeline, in the
  // running time both pipelines share (one clock, one base time). Never waits: while the
  // speaker takes nothing its source keeps the newest fifth of a second.
  static GstFlowReturn onFeed(GstAppSink* out, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstSample* sample = gst_app_sink_pull_sample(out);
    if (sample == nullptr) return GST_FLOW_OK;
    self->speakerInLast = nowUs();
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (buffer != nullptr && segment != nullptr && GST_BUFFER_PTS_IS_VALID(buffer)) {
      const GstClockTime running =
          gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
      if (GST_CLOCK_TIME_IS_VALID(running)) {
        GstBuffer* copy = gst_buffer_copy(buffer);  // shares the samples
        GST_BUFFER_PTS(copy) = running;
        GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
        GstElement* in = nullptr;
        {
          std::lock_guard lock(self->feedMutex);
          if (self->feedIn != nullptr) in = GST_ELEMENT(gst_object_ref(self->feedIn));
        }
        if (in != nullptr) {
          gst_app_src_push_buffer(GST_APP_SRC(in), copy);
          gst_object_unref(in);
        } else {
          gst_buffer_unref(copy);
        }
      }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  static GstPadProbeReturn onSpeakerTook(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    flowed(self->speakerLast, self->speakerRunSince);
    return GST_PAD_PROBE_OK;
  }

  // On the microphone's streaming thread, only when a sent-audio tap is set.
  static GstPadProbeReturn onSent(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    // A live source stamps each buffer with the running time its first sample was captured at.
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (event == nullptr) return GST_PAD_PROBE_OK;
    GstSegment segment;
    gst_event_copy_segment(event, &segment);
    gst_event_unref(event);
    const GstClockTime running =
        gst_segment_to_running_time(&segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (!GST_CLOCK_TIME_IS_VALID(running)) return GST_PAD_PROBE_OK;
    const auto captured =
        static_cast<std::int64_t>(gst_element_get_base_time(self->pipeline.get()) + running);
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
      self->sent(reinterpret_cast<std::int16_t*>(map.data), map.size / 2, captured);
      gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
  }

  // On a streaming thread (the jitter buffer's): the server's audio joins the receive chain.
  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    {
      std::lock_guard lock(self->mutex);
      if (!self->alive || self->linkedReceive) return;
      GObjectPtr<GstPad> in(gst_element_get_static_pad(self->receive, "sink"));
      if (gst_pad_link(pad, in.get()) != GST_PAD_LINK_OK) return;
      self->linkedReceive = true;
    }
    self->speakerEpoch = nowUs();
    self->updateLatency();
  }

  // On the sink's streaming thread, once the sink has waited for the sample's turn.
  static GstFlowReturn onSample(GstElement* sink, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink, "pull-sample", &sample);
    if (sample == nullptr) return GST_FLOW_OK;
    const auto rendered = static_cast<std::int64_t>(gst_clock_get_time(self->clock.get()));
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // Not under the mutex: the tap is the test's own, and stopping the pipeline waits for it.
      if (self->received) {
        self->received(reinterpret_cast<const std::int16_t*>(map.data), map.size / 2, rendered);
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  // Called from webrtcbin's thread with an offer; the promise holds a reference to us.
  static void onOffer(GstPromise* promise, gpointer data) {
    auto self = *static_cast<std::shared_ptr<Impl>*>(data);
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply != nullptr) {
      gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(promise);
    if (offer == nullptr) {
      self->deliver([&] {
        if (self->events.failure) self->events.failure("webrtcbin made no offer");
      });
      return;
    }
    std::optional<std::pair<std::string, std::string>> restart;
    {
      std::lock_guard lock(self->control);
      restart = std::exchange(self->restartCredentials, std::nullopt);
      self->offered = true;
    }
    // webrtcbin keeps a stream's first credentials in every later offer: an ICE restart puts
    // the agent's new ones in.
    if (restart) {
      for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, i));
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
          const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
          const char* value = g_strcmp0(attribute->key, "ice-ufrag") == 0 ? restart->first.c_str()
                              : g_strcmp0(attribute->key, "ice-pwd") == 0 ? restart->second.c_str()
                                                                          : nullptr;
          if (value == nullptr) continue;
          GstSDPAttribute replaced;
          gst_sdp_attribute_set(&replaced, attribute->key, value);
          gst_sdp_media_replace_attribute(media, a, &replaced);
        }
      }
    }
    g_signal_emit_by_name(self->webrtc, "set-local-description", offer, nullptr);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    self->deliver([&] {
      if (self->events.offer) self->events.offer(sdp);
    });
    if (restart) self->resendCandidates();
  }

  // After an ICE restart: the agent keeps the candidates it gathered at the start; the server,
  // which forgot ours, hears them again.
  void resendCandidates() {
    GObjectPtr<GstElement> src(static_cast<GstElement*>(g_weak_ref_get(&nicesrc)));
    if (!src) return;
    NiceAgent* agent = nullptr;
    guint stream = 0;
    g_object_get(src.get(), "agent", &agent, "stream", &stream, nullptr);
    if (agent == nullptr) return;
    std::vector<std::string> lines;
    GSList* candidates = nice_agent_get_local_candidates(agent, stream, 1);
    for (GSList* c = candidates; c != nullptr; c = c->next) {
      gchar* line =
          nice_agent_generate_local_candidate_sdp(agent, static_cast<NiceCandidate*>(c->data));
      if (line != nullptr) {
        std::string text = line;
        if (text.rfind("a=", 0) == 0) text.erase(0, 2);
        lines.push_back(text);
      }
      g_free(line);
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    g_object_unref(agent);
    deliver([&] {
      for (const auto& line : lines) {
        if (events.candidate) events.candidate(0, line);
      }
      if (events.gatheringDone) events.gatheringDone();
    });
  }

  bool restartIce() {
    GObjectPtr<GstElement> src(static_cast<GstElement*>(g_weak_ref_get(&nicesrc)));
    if (!src) return false;
    {
      std::lock_guard lock(control);
      if (!offered || restartCredentials) return false;
    }
    NiceAgent* agent = nullptr;
    guint stream = 0;
    g_object_get(src.get(), "agent", &agent, "stream", &stream, nullptr);
    if (agent == nullptr) return false;
    // The agent cannot gather anew: candidates on addresses the host lost reach nobody.
    const auto addresses = hostAddresses();
    bool usable = false;
    bool stale = false;
    GSList* candidates = nice_agent_get_local_candidates(agent, stream, 1);
    for (GSList* c = candidates; c != nullptr; c = c->next) {
      auto* candidate = static_cast<NiceCandidate*>(c->data);
      if (candidate->type != NICE_CANDIDATE_TYPE_HOST) continue;
      gchar text[NICE_ADDRESS_STRING_LEN];
      nice_address_to_string(&candidate->addr, text);
      (addresses.count(text) != 0 ? usable : stale) = true;
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    bool restarted = usable && !stale && nice_agent_restart_stream(agent, stream);
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (restarted) restarted = nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
    g_object_unref(agent);
    if (!restarted) return false;
    {
      std::lock_guard lock(control);
      restartCredentials.emplace(ufrag, pwd);
    }
    g_free(ufrag);
    g_free(pwd);
    createOffer();
    return true;
  }

  void createOffer() {
    auto* data = new std::shared_ptr<Impl>(self());
    GstPromise* promise = gst_promise_new_with_change_func(
        &Impl::onOffer, data, [](gpointer p) { delete static_cast<std::shared_ptr<Impl>*>(p); });
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
  }

  std::weak_ptr<Impl> weakSelf;
  std::shared_ptr<Impl> self() { return weakSelf.lock(); }

  // ---- the devices ----

  GstElement* makeSource(std::string& why) {
    if (!settings.sourceDescription.empty()) {
      return parseBin(settings.sourceDescription, "audio source", why);
    }
    GstElement* microphone = make("pulsesrc");
    if (microphone == nullptr) {
      why = "no pulsesrc";
      return nullptr;
    }
    if (!settings.audioSource.empty()) {
      g_object_set(microphone, "device", settings.audioSource.c_str(), nullptr);
    }
    if (sound != nullptr && !sound->server().empty()) {
      g_object_set(microphone, "server", sound->server().c_str(), nullptr);
    }
    GstStructure* props = gst_structure_new("props", "media.role", G_TYPE_STRING, "phone", nullptr);
    g_object_set(microphone, "client-name", "Brevora", "stream-properties", props, nullptr);
    gst_structure_free(props);
    return microphone;
  }

  GstElement* makeSink(std::string& why) {
    if (!settings.sinkDescription.empty()) {
      GstElement* bin = parseBin(settings.sinkDescription, "audio sink", why);
      if (bin == nullptr) return nullptr;
      GstElement* out = GST_IS_BIN(bin) ? gst_bin_get_by_name(GST_BIN(bin), "out") : nullptr;
      if (out != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(out), "GstAppSink") == 0) {
        GstCaps* caps = gst_caps_from_string(kReceivedCaps);
        g_object_set(out, "caps", caps, nullptr);
        gst_caps_unref(caps);
        if (received) {
          g_object_set(out, "emit-signals", TRUE, nullptr);
          g_signal_connect(out, "new-sample", G_CALLBACK(&Impl::onSample), this);
          if (renderedBy != nullptr) gst_object_unref(renderedBy);
          renderedBy = GST_ELEMENT(gst_object_ref(out));
        } else {
          g_object_set(out, "drop", TRUE, "max-buffers", 1u, nullptr);
        }
      }
      if (out != nullptr) gst_object_unref(out);
      prepareSinks(bin);
      return bin;
    }
    GstElement* speaker = make("pulsesink");
    if (speaker == nullptr) {
      why = "no pulsesink";
      return nullptr;
    }
    if (!settings.audioSink.empty()) {
      g_object_set(speaker, "device", settings.audioSink.c_str(), nullptr);
    }
    if (sound != nullptr && !sound->server().empty()) {
      g_object_set(speaker, "server", sound->server().c_str(), nullptr);
    }
    GstStructure* props = gst_structure_new("props", "media.role", G_TYPE_STRING, "phone", nullptr);
    // The sound server's buffer is part of mouth-to-ear: 40 ms rather than the default 200.
    g_object_set(speaker, "client-name", "Brevora", "stream-properties", props, "buffer-time",
                 gint64{40000}, "latency-time", gint64{10000}, nullptr);
    gst_structure_free(props);
    prepareSinks(speaker);
    return speaker;
  }

  // The speaker's own pipeline: the call's audio in (an appsrc that never blocks and keeps the
  // newest fifth of a second while the speaker takes nothing), the speaker out; on the call's
  // clock and base time, so that it plays each sample when the call's pipeline would. Not started.
  GstElement* makeSpeaker(std::string& why, GstElement*& in, GstElement*& out) {
    out = makeSink(why);
    if (out == nullptr) return nullptr;
    GstElement* speaker = gst_pipeline_new(nullptr);
    gst_object_ref_sink(speaker);
    in = make("appsrc");
    GstCaps* caps = gst_caps_from_string(kReceivedCaps);
    g_object_set(in, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "block", FALSE,
                 "leaky-type", 2 /* downstream: the oldest go */, "max-bytes",
                 guint64{48000 * 2 / 5}, "min-latency", static_cast<gint64>(playbackLatency),
                 nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(speaker), in, out, nullptr);
    if (!gst_element_link(in, out)) {
      why = "the speaker takes no audio";
      gst_object_unref(speaker);
      return nullptr;
    }
    GObjectPtr<GstPad> took(gst_element_get_static_pad(out, "sink"));
    if (took) {
      gst_pad_add_probe(took.get(), GST_PAD_PROBE_TYPE_BUFFER, &Impl::onSpeakerTook, this, nullptr);
    }
    gst_pipeline_use_clock(GST_PIPELINE(speaker), clock.get());
    gst_element_set_start_time(speaker, GST_CLOCK_TIME_NONE);
    GObjectPtr<GstBus> bus(gst_element_get_bus(speaker));
    gst_bus_set_sync_handler(bus.get(), &Impl::onSpeakerBus, this, nullptr);
    return speaker;
  }

  void startSpeaker(GstElement* speaker) {
    gst_element_set_base_time(speaker, gst_element_get_base_time(pipeline.get()));
    gst_element_set_state(speaker, GST_STATE_PLAYING);
  }

  static void stopSpeaker(GstElement* speaker) {
    gst_element_set_state(speaker, GST_STATE_NULL);
    GObjectPtr<GstBus> bus(gst_element_get_bus(speaker));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    gst_object_unref(speaker);
  }

  void startSource(GstElement* element) {
    gst_element_set_clock(element, clock.get());
    gst_element_set_base_time(element, gst_element_get_base_time(pipeline.get()));
    gst_element_set_state(element, GST_STATE_PLAYING);
  }

  // Under control.
  void openMicrophone() {
    if (microphoneOpen || !started || !allowed) return;
    microphoneOpen = true;
    microphoneOpenedAt = nowUs();
    startSource(source);
  }

  // Under control.
  void closeMicrophone() {
    if (!microphoneOpen) return;
    microphoneOpen = false;
    gst_element_set_state(source, GST_STATE_NULL);
    sendSilence();
  }

  void sendSilence() { choose(false); }

  // Under control: a fresh recording stream.
  void reopenMicrophone() {
    ++figures.microphoneReopened;
    gst_element_set_state(source, GST_STATE_NULL);
    microphoneOpenedAt = nowUs();
    startSource(source);
  }

  // Under control, on the watch thread: a new speaker pipeline in place of the stalled or failed
  // one; the call's side never notices.
  void reopenSpeaker() {
    ++figures.speakerReopened;
    std::string why;
    GstElement* in = nullptr;
    GstElement* out = nullptr;
    GstElement* fresh = makeSpeaker(why, in, out);
    GstElement* old = nullptr;
    {
      std::lock_guard lock(feedMutex);
      old = std::exchange(speakerPipeline, fresh);
      feedIn = in;
      sink = out;
    }
    if (old != nullptr) stopSpeaker(old);
    speakerFailed = false;
    speakerEpoch = nowUs();
    if (fresh != nullptr) startSpeaker(fresh);
    updateLatency();
  }

  // ---- the watch: devices ten times a second, the network once ----

  void watchLoop() {
    int tick = 0;
    std::unique_lock lock(watchMutex);
    while (!watchWake.wait_for(lock, kWatchTick, [this] { return watchStop; })) {
      lock.unlock();
      {
        std::lock_guard guard(control);
        const std::int64_t now = nowUs();
        watchMicrophone(now);
        watchSpeakerFlow(now);
      }
      if (++tick % kMeasureEveryTicks == 0) measure();
      lock.lock();
    }
  }

  // Under control.
  void watchMicrophone(std::int64_t now) {
    if (!microphoneOpen) return;
    if (microphoneFailed.exchange(false)) {
      // It failed outright: as good as silent since it opened.
      microphoneLast = 0;
      microphoneOpenedAt = now - kMicrophoneSilentUs;
    }
    const std::int64_t last = microphoneLast;
    const bool deliveredSinceOpen = last >= microphoneOpenedAt;
    if (microphoneSending && (!deliveredSinceOpen || now - last > kMicrophoneSwitchUs)) {
      sendSilence();
    }
    if (deliveredSinceOpen && now - last < kMicrophoneSilentUs) {
      if (microphoneReportedSilent && now - last < kFlowGapUs &&
          now - microphoneRunSince >= kFlowSteadyUs) {
        microphoneReportedSilent = false;
        microphoneAttempts = 0;
        report(MediaDevice::Microphone, true, "Brevora microphone working again");
      }
      return;
    }
    const std::int64_t quietSince = deliveredSinceOpen ? last : microphoneOpenedAt;
    if (now - quietSince < kMicrophoneSilentUs) return;
    if (microphoneAttempts == 0) {
      microphoneAttempts = 1;
      reopenMicrophone();
      return;
    }
    if (!microphoneReportedSilent) {
      microphoneReportedSilent = true;
      microphoneNextTry = now + kMicrophoneRetryUs;
      report(MediaDevice::Microphone, false,
             "Brevora microphone silent: no sound from it for " +
                 std::to_string((now - quietSince) / 1000000) +
                 " s, also after reopening it; the call sends silence");
    } else if (now >= microphoneNextTry) {
      microphoneNextTry = now + kMicrophoneRetryUs;
      reopenMicrophone();
    }
  }

  // Under control.
  void watchSpeakerFlow(std::int64_t now) {
    {
      std::lock_guard lock(mutex);
      if (!linkedReceive || !started) return;
    }
    const std::int64_t in = speakerInLast;
    const std::int64_t took = speakerLast;
    const bool arriving = in != 0 && now - in < kArrivingUs;
    const std::int64_t since = std::max<std::int64_t>(took, speakerEpoch);
    // A speaker that failed takes nothing from now on.
    const bool stalled = (arriving && now - since > kSpeakerStallUs) || speakerFailed;
    if (!speakerStalled) {
      if (!stalled) return;
      speakerStalled = true;
      speakerBackoff = 1000000;
      speakerNextTry = now + speakerBackoff;
      report(MediaDevice::Speaker, false,
             "Brevora speaker stalled: it took no audio for " +
                 std::to_string((now - since) / 1000) + " ms; reopening it");
      reopenSpeaker();
      return;
    }
    if (took > speakerEpoch && now - took < kFlowGapUs && now - speakerRunSince >= kFlowSteadyUs) {
      speakerStalled = false;
      report(MediaDevice::Speaker, true, "Brevora speaker working again");
      return;
    }
    if (stalled && now >= speakerNextTry) {
      speakerBackoff = std::min(speakerBackoff * 2, kSpeakerRetryMaxUs);
      speakerNextTry = now + speakerBackoff;
      reopenSpeaker();
    }
  }

  // The server's stream as the jitter buffer saw it: loss, late packets, jitter. They size the
  // jitter buffer, switch the decoder's FEC and tell the server's encoder what loss to expect;
  // the server's reports on our stream tell our encoder.
  void measure() {
    GObjectPtr<GstElement> buffer(static_cast<GstElement*>(g_weak_ref_get(&jitterBuffer)));
    if (buffer) {
      GstStructure* counts = nullptr;
      g_object_get(buffer.get(), "stats", &counts, nullptr);
      if (counts != nullptr) {
        guint64 lost = 0, pushed = 0, late = 0, jitterNs = 0;
        gst_structure_get_uint64(counts, "num-lost", &lost);
        gst_structure_get_uint64(counts, "num-pushed", &pushed);
        gst_structure_get_uint64(counts, "num-late", &late);
        gst_structure_get_uint64(counts, "avg-jitter", &jitterNs);
        gst_structure_free(counts);
        adapt(lost, pushed, late, static_cast<double>(jitterNs) / 1e6);
      }
    }
    askRemoteLoss();
  }

  void adapt(std::uint64_t lost, std::uint64_t pushed, std::uint64_t late, double jitter) {
    std::lock_guard lock(control);
    if (!haveCounts || lost < lastLost || pushed < lastPushed || late < lastLate) {
      // A new jitter buffer (a new stream): counting starts again.
      haveCounts = true;
      lastLost = lost;
      lastPushed = pushed;
      lastLate = late;
      return;
    }
    const std::uint64_t newLost = lost - lastLost;
    const std::uint64_t newLate = late - lastLate;
    lossWindow.emplace_back(newLost, newLost + (pushed - lastPushed));
    if (lossWindow.size() > kLossWindow) lossWindow.pop_front();
    lastLost = lost;
    lastPushed = pushed;
    lastLate = late;
    std::uint64_t windowLost = 0, windowAll = 0;
    for (const auto& [l, all] : lossWindow) {
      windowLost += l;
      windowAll += all;
    }
    const double loss = windowAll > 0 ? 100.0 * static_cast<double>(windowLost) / windowAll : 0;
    figures.receiveLossPercent = loss;
    figures.jitterMs = jitter;
    figures.lostPackets = lost;
    figures.latePackets = late;

    // The server's encoder: the loss we see, a little more, never below the floor.
    const int expected =
        std::clamp(static_cast<int>(std::ceil(loss * 1.2)), kLossFloorPercent, kServerLossCeiling);
    if (std::abs(expected - expectedLoss) >= 2 ||
        (expected != expectedLoss &&
         (expected == kLossFloorPercent || expected == kServerLossCeiling))) {
      expectedLoss = expected;
      figures.expectedLossPercent = expected;
      deliver([&] {
        if (events.expectedLoss) events.expectedLoss(expected);
      });
    }

    // The decoder's FEC costs a frame of delay: only while packets are lost.
    cleanSeconds = newLost == 0 ? cleanSeconds + 1 : 0;
    const bool fecWanted =
        newLost > 0 || (figures.decoderFec && cleanSeconds < kFecOffAfterCleanSeconds);
    if (fecWanted != figures.decoderFec) {
      figures.decoderFec = fecWanted;
      g_object_set(decoder, "use-inband-fec", fecWanted ? TRUE : FALSE, nullptr);
      gst_element_post_message(decoder, gst_message_new_latency(GST_OBJECT(decoder)));
    }

    // The jitter buffer: wide enough for the jitter measured (about four times the mean
    // deviation covers nearly every packet), at once wider when packets came too late to play,
    // narrower again only after a steady while, in small steps (each change is heard).
    const int floor = std::clamp(settings.jitterMs, 1, 1000);
    const int ceiling = std::max(floor, kJitterCeilingMs);
    const int needed = static_cast<int>(std::ceil(4 * jitter)) + 5;
    int target = jitterMs;
    if (newLate > 0) {
      target = std::max(jitterMs + 2 * kJitterStepMs, needed);
      steadySeconds = 0;
    } else if (needed > jitterMs) {
      target = needed;
      steadySeconds = 0;
    } else if (needed + kJitterStepMs < jitterMs) {
      if (++steadySeconds >= kShrinkAfterSteadySeconds) {
        target = jitterMs - kJitterStepMs;
        steadySeconds = 0;
      }
    } else {
      steadySeconds = 0;
    }
    target = std::clamp(target, floor, ceiling);
    if (target != jitterMs) {
      jitterMs = target;
      figures.jitterBufferMs = target;
      // webrtcbin hands it to the jitter buffers it has and to those to come.
      g_object_set(webrtc, "latency", static_cast<guint>(target), nullptr);
    }
  }

  // The server's receiver reports on our stream, through webrtcbin's statistics.
  void askRemoteLoss() {
    if (statsPending.exchange(true)) return;
    if (!enter()) {
      statsPending = false;
      return;
    }
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            self->onStats(gst_promise_get_reply(promise));
          }
          gst_promise_unref(promise);
          self->statsPending = false;
          self->leave();
        },
        this, nullptr);
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
  }

  void onStats(const GstStructure* reply) {
    if (reply == nullptr) return;
    double fraction = -1;
    gst_structure_foreach(
        reply,
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
          if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
          const GstStructure* s = gst_value_get_structure(value);
          GstWebRTCStatsType type;
          if (gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) &&
              type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
            gst_structure_get_double(s, "fraction-lost", static_cast<double*>(data));
          }
          return TRUE;
        },
        &fraction);
    if (fraction < 0) return;
    const int percent = std::clamp(static_cast<int>(std::ceil(fraction * 100 * 1.2)),
                                   kLossFloorPercent, kEncoderLossCeiling);
    std::lock_guard lock(control);
    if (percent == figures.encoderLossPercent) return;
    figures.encoderLossPercent = percent;
    g_object_set(encoder, "packet-loss-percentage", percent, nullptr);
  }

  // webrtcbin holds each buffer it is given until its time comes round on the clock, for sources
  // that are not live. Ours is live, stamped as captured: that wait is one more clock wake-up per
  // packet on the microphone's thread and up to a frame's delay before it is sent. The transport's
  // receiving end and the jitter buffer are what the media watches.
  static void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (factoryIs(element, "clocksync")) {
      g_object_set(element, "sync", FALSE, nullptr);
    } else if (factoryIs(element, "nicesrc")) {
      g_weak_ref_set(&self->nicesrc, element);
      GObjectPtr<GstPad> out(gst_element_get_static_pad(element, "src"));
      if (out) {
        gst_pad_add_probe(out.get(),
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          &Impl::onNetwork, self, nullptr);
      }
    } else if (factoryIs(element, "rtpjitterbuffer")) {
      g_weak_ref_set(&self->jitterBuffer, element);
    }
  }

  // webrtcbin's ICE agent: no ICE-TCP (Janus offers none; its candidates only slow the checks)
  // and no UPnP (nothing to open in a router for a call, and no probing the network for one).
  void configureIce() {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp") != nullptr) {
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent != nullptr) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
          g_object_set(agent, "upnp", FALSE, nullptr);
        }
        g_object_unref(agent);
      }
    }
    g_object_unref(ice);
  }

  bool build(std::string& why) {
    pipeline = base::glib::retain(gst_pipeline_new(nullptr));
    // The microphone's clock does not run while it is closed; the system clock always does.
    clock.reset(gst_system_clock_obtain());
    gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock.get());
    GObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), &Impl::onBus, this, nullptr);
    GstBin* bin = GST_BIN(pipeline.get());

    const std::string probeName = "brevora-echo-" + std::to_string(++gProbeNumber);
    // 20 ms of silence a buffer: what the call sends until the microphone gives sound.
    silence = parseBin(std::string("audiotestsrc is-live=true wave=silence samplesperbuffer=960 ! "
                                   "capsfilter caps=") +
                           kSentCaps,
                       "silence", why);
    if (silence == nullptr) return false;
    gst_bin_add(bin, silence);
    source = makeSource(why);
    if (source == nullptr) return false;
    gst_bin_add(bin, source);
    GstElement* toCall = parseBin(std::string("audioconvert ! audioresample ! capsfilter "
                                              "name=microphone caps=") +
                                      kSentCaps,
                                  "the microphone's chain", why);
    if (toCall == nullptr) return false;
    gst_bin_add(bin, toCall);
    selector = make("input-selector");
    if (selector == nullptr) {
      why = "no input-selector";
      return false;
    }
    // Whichever input is not chosen is dropped at once, never waited for.
    g_object_set(selector, "sync-streams", FALSE, nullptr);
    gst_bin_add(bin, selector);
    GstElement* send = parseBin(sendChain(probeName), "the call's media", why);
    if (send == nullptr) return false;
    gst_bin_add(bin, send);
    receive = parseBin(receiveChain(probeName), "the call's media", why);
    if (receive == nullptr) return false;
    gst_bin_add(bin, receive);
    speakerPipeline = makeSpeaker(why, feedIn, sink);
    if (speakerPipeline == nullptr) return false;
    feedOut = make("appsink");
    if (feedOut == nullptr) {
      why = "no appsink";
      return false;
    }
    g_object_set(feedOut, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
    GstAppSinkCallbacks feed{};
    feed.new_sample = &Impl::onFeed;
    gst_app_sink_set_callbacks(GST_APP_SINK(feedOut), &feed, this, nullptr);
    gst_bin_add(bin, feedOut);
    webrtc = make("webrtcbin", "webrtc");
    if (webrtc == nullptr) {
      why = "no webrtcbin";
      return false;
    }
    g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(&Impl::onDeepElementAdded), this);
    gst_bin_add(bin, webrtc);
    recording = gst_bin_get_by_name(GST_BIN(send), "recording");
    encoder = gst_bin_get_by_name(GST_BIN(send), "encoder");
    playback = gst_bin_get_by_name(GST_BIN(receive), "playback");
    decoder = gst_bin_get_by_name(GST_BIN(receive), "decoder");
    // Owned by their bins; the pipeline outlives every use.
    for (GstElement* element : {recording, encoder, playback, decoder}) gst_object_unref(element);

    // The server learns our stream from the offer's SSRC: fixed here, since the offer is made
    // before the payloader has sent anything.
    const guint ssrc = g_random_int_range(1, G_MAXINT32);
    GstCaps* rtpCaps = gst_caps_from_string(kRtpCapsText);
    gst_caps_set_simple(rtpCaps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    {
      GObjectPtr<GstElement> rtp(gst_bin_get_by_name(GST_BIN(send), "rtp"));
      g_object_set(rtp.get(), "caps", rtpCaps, nullptr);
    }
    jitterMs = std::max(settings.jitterMs, 0);
    figures.jitterBufferMs = jitterMs;
    figures.expectedLossPercent = kLossFloorPercent;
    figures.encoderLossPercent = kLossFloorPercent;
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 static_cast<guint>(jitterMs), nullptr);
    if (settings.turn) {
      g_object_set(webrtc, "turn-server", settings.turn->uri().c_str(), nullptr);
      if (settings.turnOnly) {
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY,
                     nullptr);
      }
    }
    configureIce();

    silencePad = gst_element_request_pad_simple(selector, "sink_%u");
    microphonePad = gst_element_request_pad_simple(selector, "sink_%u");
    // Owned by the selector from here on.
    gst_object_unref(silencePad);
    gst_object_unref(microphonePad);
    g_object_set(selector, "active-pad", silencePad, nullptr);
    GObjectPtr<GstPad> silenceOut(gst_element_get_static_pad(silence, "src"));
    GObjectPtr<GstPad> microphoneOut(gst_element_get_static_pad(toCall, "src"));
    if (!gst_element_link(source, toCall) ||
        gst_pad_link(silenceOut.get(), silencePad) != GST_PAD_LINK_OK ||
        gst_pad_link(microphoneOut.get(), microphonePad) != GST_PAD_LINK_OK ||
        !gst_element_link(selector, send) || !gst_element_link(receive, feedOut)) {
      why = "the call's elements do not link";
      gst_caps_unref(rtpCaps);
      return false;
    }
    gst_pad_add_probe(microphoneOut.get(), GST_PAD_PROBE_TYPE_BUFFER, &Impl::onMicrophoneBuffer,
                      this, nullptr);
    if (sent) {
      gst_pad_add_probe(microphoneOut.get(), GST_PAD_PROBE_TYPE_BUFFER, &Impl::onSent, this,
                        nullptr);
    }
    {
      GObjectPtr<GstPad> decoded(gst_element_get_static_pad(decoder, "src"));
      gst_pad_add_probe(
          decoded.get(),
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM | GST_PAD_PROBE_TYPE_PUSH),
          &Impl::onDecoderQuery, this, nullptr);
    }
    GObjectPtr<GstPad> sendOut(gst_element_get_static_pad(send, "src"));
    gst_pad_add_probe(sendOut.get(), GST_PAD_PROBE_TYPE_BUFFER, &Impl::onSend, this, nullptr);
    GObjectPtr<GstPad> webrtcIn(gst_element_request_pad_simple(webrtc, "sink_%u"));
    if (!webrtcIn || gst_pad_link(sendOut.get(), webrtcIn.get()) != GST_PAD_LINK_OK) {
      why = "webrtcbin takes no audio";
      gst_caps_unref(rtpCaps);
      return false;
    }
    // The offer is made before any audio flows: the transceiver is told the codec, and that we
    // want in-band FEC.
    GstCaps* preferences = gst_caps_copy(rtpCaps);
    gst_caps_set_simple(preferences, kFecOffer, G_TYPE_STRING, "1", nullptr);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceiver", 0, &transceiver);
    if (transceiver != nullptr) {
      g_object_set(transceiver, "codec-preferences", preferences, "direction",
                   GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
      gst_object_unref(transceiver);
    }
    gst_caps_unref(preferences);
    gst_caps_unref(rtpCaps);

    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(&Impl::onCandidate), this);
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(&Impl::onGathering), this);
    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(&Impl::onConnection), this);
    g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(&Impl::onIce), this);
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(&Impl::onPadAdded), this);

    // The sources run only once the call starts (the microphone only once allowed too).
    gst_element_set_locked_state(silence, TRUE);
    gst_element_set_locked_state(source, TRUE);
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      why = "the call's pipeline does not start";
      return false;
    }
    startSpeaker(speakerPipeline);
    watch = std::thread([this] { watchLoop(); });
    return true;
  }

  void start() {
    std::lock_guard lock(control);
    if (started) return;
    started = true;
    startSource(silence);
    openMicrophone();
  }

  void setMicrophoneAllowed(bool allow) {
    std::lock_guard lock(control);
    allowed = allow;
    if (!allow) {
      closeMicrophone();
      microphoneAttempts = 0;
      microphoneReportedSilent = false;
    } else {
      openMicrophone();
    }
  }

  MediaStats stats() {
    std::lock_guard lock(control);
    MediaStats out = figures;
    out.microphoneOpen = microphoneOpen;
    out.microphoneSending = microphoneSending;
    out.jitterBufferMs = jitterMs;
    out.expectedLossPercent = expectedLoss;
    return out;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      alive = false;
    }
    if (watch.joinable()) {
      {
        std::lock_guard lock(watchMutex);
        watchStop = true;
      }
      watchWake.notify_all();
      watch.join();
    }
    if (!pipeline) return;
    {
      std::unique_lock lock(latencyMutex);
      latencyOpen = false;
      latencyDone.wait(lock, [this] { return latencyPending == 0; });
    }
    // Locked elements do not follow the pipeline.
    {
      std::lock_guard lock(control);
      for (GstElement* element : {source, silence}) {
        if (element != nullptr) gst_element_set_state(element, GST_STATE_NULL);
      }
      microphoneOpen = false;
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (webrtc != nullptr) g_signal_handlers_disconnect_by_data(webrtc, this);
    GObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    pipeline.reset();
    GstElement* speaker = nullptr;
    {
      std::lock_guard lock(feedMutex);
      speaker = std::exchange(speakerPipeline, nullptr);
      feedIn = nullptr;
      sink = nullptr;
    }
    if (speaker != nullptr) stopSpeaker(speaker);
  }
};

std::unique_ptr<CallMedia> CallMedia::prepare(const EngineSettings& settings,
                                              const platform::linux_audio::SoundServer* sound,
                                              Events events, ReceivedAudio received,
                                              std::string& why, SentAudio sent) {
  if (auto failure = startGStreamer()) {
    why = *failure;
    return nullptr;
  }
  std::unique_ptr<CallMedia> media(new CallMedia());
  media->impl_ = std::make_shared<Impl>();
  Impl& impl = *media->impl_;
  impl.weakSelf = media->impl_;
  impl.events = std::move(events);
  impl.received = std::move(received);
  impl.sent = std::move(sent);
  impl.settings = settings;
  impl.sound = sound;
  if (!impl.build(why)) {
    impl.stop();
    return nullptr;
  }
  impl.createOffer();
  return media;
}

CallMedia::~CallMedia() {
  if (impl_) impl_->stop();
}

void CallMedia::start() {
  impl_->start();
}

void CallMedia::answer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
    impl_->deliver([&] {
      if (impl_->events.failure) impl_->events.failure("the answer is not SDP");
    });
    return;
  }
  GstWebRTCSessionDescription* description =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  g_signal_emit_by_name(impl_->webrtc, "set-remote-description", description, nullptr);
  gst_webrtc_session_description_free(description);
}

void CallMedia::setMicrophoneAllowed(bool allowed) {
  impl_->setMicrophoneAllowed(allowed);
}

void CallMedia::setMuted(bool muted) {
  g_object_set(impl_->recording, "mute", muted ? TRUE : FALSE, nullptr);
}

void CallMedia::setRecordingVolume(int volume) {
  g_object_set(impl_->recording, "volume", std::clamp(volume, 0, 100) / 100.0, nullptr);
}

void CallMedia::setPlaybackVolume(int volume) {
  g_object_set(impl_->playback, "volume", std::clamp(volume, 0, 100) / 100.0, nullptr);
}

bool CallMedia::restartIce() {
  return impl_->restartIce();
}

std::int64_t CallMedia::lastNetworkPacketUs() const {
  return impl_->lastNetwork;
}

std::int64_t CallMedia::firstSentUs() const {
  return impl_->firstSent;
}

int CallMedia::expectedLossPercent() const {
  return impl_->expectedLoss;
}

MediaStats CallMedia::stats() const {
  return impl_->stats();
}

std::optional<std::int64_t> CallMedia::playbackLatencyNs() const {
  GstElement* speaker = nullptr;
  {
    std::lock_guard lock(impl_->feedMutex);
    if (impl_->sink != nullptr) speaker = GST_ELEMENT(gst_object_ref(impl_->sink));
  }
  if (speaker == nullptr) return std::nullopt;
  GstBaseSink* base = firstBaseSink(speaker);
  gst_object_unref(speaker);
  if (base == nullptr) return std::nullopt;
  const GstClockTime latency = gst_base_sink_get_latency(base);
  gst_object_unref(base);
  if (!GST_CLOCK_TIME_IS_VALID(latency)) return std::nullopt;
  return static_cast<std::int64_t>(latency);
}

std::optional<std::string> CallMedia::missingElements() {
  return platform::linux_audio::missingGStreamerElements(
      {"webrtcbin",   "webrtcdsp",       "webrtcechoprobe", "opusenc",       "opusdec",
       "rtpopuspay",  "rtpopusdepay",    "audioconvert",    "audioresample", "volume",
       "capsfilter",  "rtpjitterbuffer", "nicesrc",         "nicesink",      "dtlssrtpenc",
       "dtlssrtpdec", "srtpenc",         "srtpdec",         "rtpbin",        "pulsesrc",
       "pulsesink",   "audiotestsrc",    "input-selector",  "appsrc",        "appsink"});
}

std::string CallMedia::sendChainDescription(const std::string& probe) {
  return sendChain(probe);
}

std::string CallMedia::receiveChainDescription(const std::string& probe) {
  return receiveChain(probe);
}

std::string CallMedia::rtpCaps() {
  return kRtpCapsText;
}

}  // namespace engine
