#include "engine/CallMedia.h"

#define GST_USE_UNSTABLE_API  // webrtcbin's library warns that its API may still change
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/glib/GLibPtr.h"
#include "platform/linux/GStreamer.h"
#include "platform/linux/SoundServer.h"

namespace engine {

namespace {

using base::glib::GObjectPtr;
using platform::linux_audio::startGStreamer;

constexpr const char* kRtpCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
    "encoding-params=(string)2";
constexpr const char* kReceivedCaps =
    "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";

// What a call does to its audio. The call's pipeline and the loopback that benchmarks weigh it
// against are both made from these, so they cannot drift apart.
// Microphone -> 48 kHz mono S16 (where the sent-audio tap sits) -> echo cancellation and noise
// suppression against the playback's echo probe -> mute and recording volume -> Opus, 20 ms
// frames -> RTP.
std::string sendChain(const std::string& probe) {
  return std::string(
             "audioconvert ! audioresample ! capsfilter name=microphone "
             "caps=audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
             "webrtcdsp echo-cancel=true noise-suppression=true probe=") +
         probe +
         " ! volume name=recording ! opusenc frame-size=20 ! rtpopuspay pt=111 ! "
         "capsfilter name=rtp caps=\"" +
         kRtpCaps + "\"";
}

// RTP -> Opus -> playback volume -> the echo probe, which shows the canceller what is played.
std::string receiveChain(const std::string& probe) {
  return "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! volume name=playback ! "
         "webrtcechoprobe name=" +
         probe;
}

std::atomic<unsigned> gProbeNumber{0};

GstElement* make(const char* factory, const char* name = nullptr) {
  return gst_element_factory_make(factory, name);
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

}  // namespace

struct CallMedia::Impl {
  Events events;
  ReceivedAudio received;
  SentAudio sent;
  std::mutex mutex;  // held while an event is delivered and while pad-added links
  bool alive = true;

  GObjectPtr<GstElement> pipeline;
  GObjectPtr<GstClock> clock;        // the system clock the pipeline runs on
  GstElement* webrtc = nullptr;      // inside the pipeline
  GstElement* source = nullptr;      // inside, held in NULL until start()
  GstElement* recording = nullptr;   // volume before the encoder: mute and recording volume
  GstElement* playback = nullptr;    // volume before the speaker
  GstElement* receive = nullptr;     // the receive chain, linked once the server's audio comes
  GstElement* sink = nullptr;        // the speaker (or the settings' sink bin)
  GstElement* renderedBy = nullptr;  // the appsink whose renderings go to `received` (a ref)
  bool linkedReceive = false;
  std::atomic<std::int64_t> lastPacket{0};
  std::atomic<std::int64_t> lastNetworkPacket{0};
  std::atomic<std::int64_t> firstSent{0};

  // Latency updates run on GStreamer's helper thread; stop() waits for those under way.
  std::mutex latencyMutex;
  std::condition_variable latencyDone;
  bool latencyOpen = true;  // under latencyMutex
  int latencyPending = 0;   // under latencyMutex

  ~Impl() {
    if (renderedBy != nullptr) gst_object_unref(renderedBy);
  }

  template <class F>
  void deliver(F&& call) {
    std::lock_guard lock(mutex);
    if (alive) call();
  }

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

  static GstBusSyncReply onBus(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      std::string why = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                        (error != nullptr ? error->message : "unknown GStreamer error");
      g_clear_error(&error);
      self->deliver([&] {
        if (self->events.failure) self->events.failure(why);
      });
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
      // An element's latency changed (the jitter buffer's, a decoder's): the speaker waits anew.
      self->updateLatency();
    }
    // Nothing reads this bus: every message ends here (a dropped one is the handler's to unref).
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  // The speaker must wait as long as the receive chain may hold audio back (the jitter buffer
  // above all) or the jitter buffer smooths nothing; the echo probe learns the same delay on the
  // way up. Only the playback sink is told: the send side has no sink to wait for and sends each
  // packet as soon as it is made, and the pipeline as a whole, which took its latency when it
  // started with nothing linked yet, would hold both sides to the larger of the two.
  void updateLatency() {
    {
      std::lock_guard lock(latencyMutex);
      if (!latencyOpen) return;
      ++latencyPending;
    }
    // Off the streaming thread that noticed: the query walks the receive chain upstream.
    gst_element_call_async(
        pipeline.get(),
        [](GstElement*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          self->applyPlaybackLatency();
          std::lock_guard lock(self->latencyMutex);
          --self->latencyPending;
          self->latencyDone.notify_all();
        },
        this, nullptr);
  }

  void applyPlaybackLatency() {
    if (sink == nullptr) return;
    GstQuery* query = gst_query_new_latency();
    if (gst_element_query(sink, query)) {
      gboolean live = FALSE;
      GstClockTime least = 0;
      GstClockTime most = 0;
      gst_query_parse_latency(query, &live, &least, &most);
      if (live && GST_CLOCK_TIME_IS_VALID(least)) {
        gst_element_send_event(sink, gst_event_new_latency(least));
      }
    }
    gst_query_unref(query);
  }

  static GstPadProbeReturn onPacket(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<Impl*>(data)->lastPacket = g_get_monotonic_time();
    return GST_PAD_PROBE_OK;
  }

  // On nicesrc's streaming thread: anything from the network.
  static GstPadProbeReturn onNetworkPacket(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<Impl*>(data)->lastNetworkPacket = g_get_monotonic_time();
    return GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn onFirstSent(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<Impl*>(data)->firstSent = g_get_monotonic_time();
    return GST_PAD_PROBE_REMOVE;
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
      gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, &Impl::onPacket, self, nullptr);
      if (gst_pad_link(pad, in.get()) != GST_PAD_LINK_OK) return;
      self->linkedReceive = true;
    }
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

  // Called from webrtcbin's thread with the offer; the promise holds a reference to us.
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
    g_signal_emit_by_name(self->webrtc, "set-local-description", offer, nullptr);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    self->deliver([&] {
      if (self->events.offer) self->events.offer(sdp);
    });
  }

  GstElement* makeSource(const EngineSettings& settings,
                         const platform::linux_audio::SoundServer* sound, std::string& why) {
    if (!settings.sourceDescription.empty()) {
      GError* error = nullptr;
      GstElement* bin =
          gst_parse_bin_from_description(settings.sourceDescription.c_str(), TRUE, &error);
      if (error != nullptr) {
        why = std::string("audio source: ") + error->message;
        g_clear_error(&error);
        if (bin != nullptr) gst_object_unref(bin);
        return nullptr;
      }
      return bin;
    }
    GstElement* source = make("pulsesrc");
    if (source == nullptr) {
      why = "no pulsesrc";
      return nullptr;
    }
    if (!settings.audioSource.empty()) {
      g_object_set(source, "device", settings.audioSource.c_str(), nullptr);
    }
    if (sound != nullptr && !sound->server().empty()) {
      g_object_set(source, "server", sound->server().c_str(), nullptr);
    }
    GstStructure* props = gst_structure_new("props", "media.role", G_TYPE_STRING, "phone", nullptr);
    g_object_set(source, "client-name", "Brevora", "stream-properties", props, nullptr);
    gst_structure_free(props);
    return source;
  }

  GstElement* makeSink(const EngineSettings& settings,
                       const platform::linux_audio::SoundServer* sound, std::string& why) {
    if (!settings.sinkDescription.empty()) {
      GError* error = nullptr;
      GstElement* bin =
          gst_parse_bin_from_description(settings.sinkDescription.c_str(), TRUE, &error);
      if (error != nullptr) {
        why = std::string("audio sink: ") + error->message;
        g_clear_error(&error);
        if (bin != nullptr) gst_object_unref(bin);
        return nullptr;
      }
      GstElement* out = GST_IS_BIN(bin) ? gst_bin_get_by_name(GST_BIN(bin), "out") : nullptr;
      if (out != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(out), "GstAppSink") == 0) {
        GstCaps* caps = gst_caps_from_string(kReceivedCaps);
        g_object_set(out, "caps", caps, nullptr);
        gst_caps_unref(caps);
        if (received) {
          g_object_set(out, "emit-signals", TRUE, nullptr);
          g_signal_connect(out, "new-sample", G_CALLBACK(&Impl::onSample), this);
          renderedBy = GST_ELEMENT(gst_object_ref(out));
        } else {
          g_object_set(out, "drop", TRUE, "max-buffers", 1u, nullptr);
        }
      }
      if (out != nullptr) gst_object_unref(out);
      return bin;
    }
    GstElement* sink = make("pulsesink");
    if (sink == nullptr) {
      why = "no pulsesink";
      return nullptr;
    }
    if (!settings.audioSink.empty()) {
      g_object_set(sink, "device", settings.audioSink.c_str(), nullptr);
    }
    if (sound != nullptr && !sound->server().empty()) {
      g_object_set(sink, "server", sound->server().c_str(), nullptr);
    }
    GstStructure* props = gst_structure_new("props", "media.role", G_TYPE_STRING, "phone", nullptr);
    // The sound server's buffer is part of mouth-to-ear: 40 ms rather than the default 200.
    g_object_set(sink, "client-name", "Brevora", "stream-properties", props, "buffer-time",
                 gint64{40000}, "latency-time", gint64{10000}, nullptr);
    gst_structure_free(props);
    return sink;
  }

  static GstElement* chain(const std::string& description, std::string& why) {
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    if (error != nullptr) {
      why = std::string("the call's media: ") + error->message;
      g_clear_error(&error);
      if (bin != nullptr) gst_object_unref(bin);
      return nullptr;
    }
    return bin;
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

  // webrtcbin holds each buffer it is given until its time comes round on the clock, for sources
  // that are not live. Ours is live, stamped as captured: that wait is one more clock wake-up per
  // packet on the microphone's thread and up to a frame's delay before it is sent.
  // The network's packets are counted where the ICE transport hands them on, before anything
  // of ours can hold them back.
  static void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    const char* name =
        factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    if (g_strcmp0(name, "clocksync") == 0) {
      g_object_set(element, "sync", FALSE, nullptr);
    } else if (g_strcmp0(name, "nicesrc") == 0) {
      GObjectPtr<GstPad> out(gst_element_get_static_pad(element, "src"));
      if (out) {
        gst_pad_add_probe(out.get(),
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          &Impl::onNetworkPacket, data, nullptr);
      }
    }
  }

  bool build(const EngineSettings& settings, const platform::linux_audio::SoundServer* sound,
             std::string& why) {
    pipeline = base::glib::retain(gst_pipeline_new(nullptr));
    // The microphone's clock does not run while it is held back; the system clock always does.
    clock.reset(gst_system_clock_obtain());
    gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock.get());
    GObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), &Impl::onBus, this, nullptr);

    const std::string probeName = "brevora-echo-" + std::to_string(++gProbeNumber);
    source = makeSource(settings, sound, why);
    if (source == nullptr) return false;
    GstBin* bin = GST_BIN(pipeline.get());
    gst_bin_add(bin, source);
    sink = makeSink(settings, sound, why);
    if (sink == nullptr) return false;
    gst_bin_add(bin, sink);
    GstElement* send = chain(sendChain(probeName), why);
    if (send == nullptr) return false;
    gst_bin_add(bin, send);
    receive = chain(receiveChain(probeName), why);
    if (receive == nullptr) return false;
    gst_bin_add(bin, receive);
    webrtc = make("webrtcbin", "webrtc");
    if (webrtc == nullptr) {
      why = "no webrtcbin";
      return false;
    }
    g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(&Impl::onDeepElementAdded), this);
    gst_bin_add(bin, webrtc);
    recording = gst_bin_get_by_name(GST_BIN(send), "recording");
    playback = gst_bin_get_by_name(GST_BIN(receive), "playback");
    // Owned by their bins; the pipeline outlives every use.
    for (GstElement* element : {recording, playback}) gst_object_unref(element);

    // The server learns our stream from the offer's SSRC: fixed here, since the offer is made
    // before the payloader has sent anything.
    const guint ssrc = g_random_int_range(1, G_MAXINT32);
    GstCaps* rtpCaps = gst_caps_from_string(kRtpCaps);
    gst_caps_set_simple(rtpCaps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    {
      GObjectPtr<GstElement> rtp(gst_bin_get_by_name(GST_BIN(send), "rtp"));
      g_object_set(rtp.get(), "caps", rtpCaps, nullptr);
    }
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 static_cast<guint>(std::max(settings.jitterMs, 0)), nullptr);
    if (settings.turn) {
      g_object_set(webrtc, "turn-server", settings.turn->uri().c_str(), nullptr);
      if (settings.turnOnly) {
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY,
                     nullptr);
      }
    }
    configureIce();
    prepareSinks(sink);

    if (!gst_element_link_many(source, send, nullptr) || !gst_element_link(receive, sink)) {
      why = "the call's elements do not link";
      gst_caps_unref(rtpCaps);
      return false;
    }
    if (sent) {
      GObjectPtr<GstElement> microphone(gst_bin_get_by_name(GST_BIN(send), "microphone"));
      GObjectPtr<GstPad> out(gst_element_get_static_pad(microphone.get(), "src"));
      gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, &Impl::onSent, this, nullptr);
    }
    GObjectPtr<GstPad> sendOut(gst_element_get_static_pad(send, "src"));
    gst_pad_add_probe(sendOut.get(), GST_PAD_PROBE_TYPE_BUFFER, &Impl::onFirstSent, this, nullptr);
    GObjectPtr<GstPad> webrtcIn(gst_element_request_pad_simple(webrtc, "sink_%u"));
    if (!webrtcIn || gst_pad_link(sendOut.get(), webrtcIn.get()) != GST_PAD_LINK_OK) {
      why = "webrtcbin takes no audio";
      gst_caps_unref(rtpCaps);
      return false;
    }
    // The offer is made before any audio flows: the transceiver is told the codec.
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceiver", 0, &transceiver);
    if (transceiver != nullptr) {
      g_object_set(transceiver, "codec-preferences", rtpCaps, "direction",
                   GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
      gst_object_unref(transceiver);
    }
    gst_caps_unref(rtpCaps);

    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(&Impl::onCandidate), this);
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(&Impl::onGathering), this);
    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(&Impl::onConnection), this);
    g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(&Impl::onIce), this);
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(&Impl::onPadAdded), this);

    gst_element_set_locked_state(source, TRUE);
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      why = "the call's pipeline does not start";
      return false;
    }
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      alive = false;
    }
    if (!pipeline) return;
    {
      std::unique_lock lock(latencyMutex);
      latencyOpen = false;
      latencyDone.wait(lock, [this] { return latencyPending == 0; });
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (webrtc != nullptr) g_signal_handlers_disconnect_by_data(webrtc, this);
    GObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    pipeline.reset();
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
  media->impl_->events = std::move(events);
  media->impl_->received = std::move(received);
  media->impl_->sent = std::move(sent);
  if (!media->impl_->build(settings, sound, why)) return nullptr;
  auto* data = new std::shared_ptr<Impl>(media->impl_);
  GstPromise* promise = gst_promise_new_with_change_func(
      &Impl::onOffer, data, [](gpointer p) { delete static_cast<std::shared_ptr<Impl>*>(p); });
  g_signal_emit_by_name(media->impl_->webrtc, "create-offer", nullptr, promise);
  return media;
}

CallMedia::~CallMedia() {
  if (impl_) impl_->stop();
}

void CallMedia::start() {
  GstElement* source = impl_->source;
  if (source == nullptr || !gst_element_is_locked_state(source)) return;
  gst_element_set_locked_state(source, FALSE);
  gst_element_sync_state_with_parent(source);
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

void CallMedia::setMuted(bool muted) {
  g_object_set(impl_->recording, "mute", muted ? TRUE : FALSE, nullptr);
}

void CallMedia::setRecordingVolume(int volume) {
  g_object_set(impl_->recording, "volume", std::clamp(volume, 0, 100) / 100.0, nullptr);
}

void CallMedia::setPlaybackVolume(int volume) {
  g_object_set(impl_->playback, "volume", std::clamp(volume, 0, 100) / 100.0, nullptr);
}

std::int64_t CallMedia::lastPacketUs() const {
  return impl_->lastPacket;
}

std::int64_t CallMedia::lastNetworkPacketUs() const {
  return impl_->lastNetworkPacket;
}

bool CallMedia::restartIce() {
  if (impl_->webrtc == nullptr) return false;
  auto* data = new std::shared_ptr<Impl>(impl_);
  GstPromise* promise = gst_promise_new_with_change_func(
      &Impl::onOffer, data, [](gpointer p) { delete static_cast<std::shared_ptr<Impl>*>(p); });
  GstStructure* options =
      gst_structure_new("options", "ice-restart", G_TYPE_BOOLEAN, TRUE, nullptr);
  g_signal_emit_by_name(impl_->webrtc, "create-offer", options, promise);
  gst_structure_free(options);
  return true;
}

std::int64_t CallMedia::firstSentUs() const {
  return impl_->firstSent;
}

std::optional<std::int64_t> CallMedia::playbackLatencyNs() const {
  if (impl_->sink == nullptr) return std::nullopt;
  GstBaseSink* sink = firstBaseSink(impl_->sink);
  if (sink == nullptr) return std::nullopt;
  const GstClockTime latency = gst_base_sink_get_latency(sink);
  gst_object_unref(sink);
  if (!GST_CLOCK_TIME_IS_VALID(latency)) return std::nullopt;
  return static_cast<std::int64_t>(latency);
}

std::optional<std::string> CallMedia::missingElements() {
  return platform::linux_audio::missingGStreamerElements(
      {"webrtcbin",   "webrtcdsp",       "webrtcechoprobe", "opusenc",       "opusdec",
       "rtpopuspay",  "rtpopusdepay",    "audioconvert",    "audioresample", "volume",
       "capsfilter",  "rtpjitterbuffer", "nicesrc",         "nicesink",      "dtlssrtpenc",
       "dtlssrtpdec", "srtpenc",         "srtpdec",         "rtpbin",        "pulsesrc",
       "pulsesink"});
}

std::string CallMedia::loopbackDescription(const std::string& source, const std::string& sink,
                                           int jitterMs) {
  const std::string probe = "brevora-loopback-echo-" + std::to_string(++gProbeNumber);
  return source + " ! " + sendChain(probe) +
         " ! rtpjitterbuffer latency=" + std::to_string(std::max(jitterMs, 0)) + " ! " +
         receiveChain(probe) + " ! " + sink;
}

}  // namespace engine
