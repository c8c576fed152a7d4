#include "engine/CallMedia.h"

#define GST_USE_UNSTABLE_API  // webrtcbin's library warns that its API may still change
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/glib/GLibPtr.h"
#include "platform/linux/SoundServer.h"

namespace engine {

namespace {

using base::glib::GObjectPtr;

constexpr const char* kRtpCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
    "encoding-params=(string)2";
constexpr const char* kReceivedCaps =
    "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";

constexpr const char* kElements[] = {
    "webrtcbin",    "webrtcdsp",    "webrtcechoprobe", "opusenc",     "opusdec", "rtpopuspay",
    "rtpopusdepay", "audioconvert", "audioresample",   "volume",      "queue",   "capsfilter",
    "nicesrc",      "nicesink",     "dtlssrtpenc",     "dtlssrtpdec", "srtpenc", "srtpdec",
    "rtpbin",       "pulsesrc",     "pulsesink"};

std::optional<std::string> startGStreamer() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = std::string("GStreamer cannot start: ") +
                (error != nullptr ? error->message : "unknown reason");
      g_clear_error(&error);
    }
  });
  return failure;
}

std::atomic<unsigned> gProbeNumber{0};

GstElement* make(const char* factory, const char* name = nullptr) {
  return gst_element_factory_make(factory, name);
}

// Sinks that never receive data before the answer must not hold the pipeline back from PLAYING.
void noPreroll(GstElement* element) {
  if (GST_IS_BIN(element)) {
    GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
      noPreroll(GST_ELEMENT(g_value_get_object(&item)));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(sinks);
    return;
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "async") != nullptr) {
    g_object_set(element, "async", FALSE, nullptr);
  }
}

}  // namespace

struct CallMedia::Impl {
  Events events;
  ReceivedAudio received;
  SentAudio sent;
  std::mutex mutex;  // held while an event is delivered and while pad-added links
  bool alive = true;

  GObjectPtr<GstElement> pipeline;
  GstElement* webrtc = nullptr;        // inside the pipeline
  GstElement* source = nullptr;        // inside, held in NULL until start()
  GstElement* recording = nullptr;     // volume before the encoder: mute and recording volume
  GstElement* playback = nullptr;      // volume before the speaker
  GstElement* playbackHead = nullptr;  // where the decoded stream joins the playback chain
  bool linkedReceive = false;
  std::atomic<std::int64_t> lastPacket{0};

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
    }
    // Nothing reads this bus: every message ends here (a dropped one is the handler's to unref).
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  static GstPadProbeReturn onPacket(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<Impl*>(data)->lastPacket = g_get_monotonic_time();
    return GST_PAD_PROBE_OK;
  }

  // On the microphone's streaming thread, only when a sent-audio tap is set.
  static GstPadProbeReturn onSent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      self->sent(reinterpret_cast<const std::int16_t*>(map.data), map.size / 2);
      gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
  }

  // On a streaming thread: the server's audio joins the playback chain.
  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    std::lock_guard lock(self->mutex);
    if (!self->alive || self->linkedReceive) return;
    GstElement* queue = make("queue");
    GstElement* depay = make("rtpopusdepay");
    GstElement* decoder = make("opusdec");
    gst_bin_add_many(GST_BIN(self->pipeline.get()), queue, depay, decoder, nullptr);
    gst_element_link_many(queue, depay, decoder, self->playbackHead, nullptr);
    for (GstElement* element : {decoder, depay, queue}) gst_element_sync_state_with_parent(element);
    GObjectPtr<GstPad> sink(gst_element_get_static_pad(queue, "sink"));
    gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, &Impl::onPacket, self, nullptr);
    if (gst_pad_link(pad, sink.get()) == GST_PAD_LINK_OK) self->linkedReceive = true;
  }

  static GstFlowReturn onSample(GstElement* sink, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink, "pull-sample", &sample);
    if (sample == nullptr) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // Not under the mutex: the tap is the test's own, and stopping the pipeline waits for it.
      if (self->received) {
        self->received(reinterpret_cast<const std::int16_t*>(map.data), map.size / 2);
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

  bool build(const EngineSettings& settings, const platform::linux_audio::SoundServer* sound,
             std::string& why) {
    pipeline = base::glib::retain(gst_pipeline_new(nullptr));
    // The microphone's clock does not run while it is held back; the system clock always does.
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock);
    gst_object_unref(clock);
    GObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), &Impl::onBus, this, nullptr);

    const std::string probeName = "brevora-echo-" + std::to_string(++gProbeNumber);
    source = makeSource(settings, sound, why);
    if (source == nullptr) return false;
    GstElement* sink = makeSink(settings, sound, why);
    if (sink == nullptr) {
      gst_object_unref(source);
      source = nullptr;
      return false;
    }
    GstElement* convert = make("audioconvert");
    GstElement* resample = make("audioresample");
    GstElement* raw = make("capsfilter");
    GstElement* dsp = make("webrtcdsp");
    recording = make("volume", "recording");
    GstElement* encoder = make("opusenc");
    GstElement* pay = make("rtpopuspay");
    GstElement* rtp = make("capsfilter");
    webrtc = make("webrtcbin", "webrtc");
    playbackHead = make("audioconvert");
    GstElement* playResample = make("audioresample");
    playback = make("volume", "playback");
    GstElement* probe = make("webrtcechoprobe", probeName.c_str());
    for (GstElement* element : {convert, resample, raw, dsp, recording, encoder, pay, rtp, webrtc,
                                playbackHead, playResample, playback, probe}) {
      if (element == nullptr) {
        why = "a GStreamer element is missing";
        return false;
      }
    }
    // S16 as the encoder takes it; named so that a sent-audio tap sees that format.
    GstCaps* rawCaps = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1");
    g_object_set(raw, "caps", rawCaps, nullptr);
    gst_caps_unref(rawCaps);
    // The server learns our stream from the offer's SSRC: fixed here, since the offer is made
    // before the payloader has sent anything.
    const guint ssrc = g_random_int_range(1, G_MAXINT32);
    GstCaps* rtpCaps = gst_caps_from_string(kRtpCaps);
    gst_caps_set_simple(rtpCaps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    g_object_set(rtp, "caps", rtpCaps, nullptr);
    g_object_set(dsp, "echo-cancel", TRUE, "noise-suppression", TRUE, "probe", probeName.c_str(),
                 nullptr);
    g_object_set(encoder, "frame-size", 20, nullptr);
    g_object_set(pay, "pt", 111u, "ssrc", ssrc, nullptr);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 static_cast<guint>(std::max(settings.jitterMs, 0)), nullptr);
    if (settings.turn) {
      g_object_set(webrtc, "turn-server", settings.turn->uri().c_str(), nullptr);
      if (settings.turnOnly) {
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY,
                     nullptr);
      }
    }
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
      // Janus does not offer ICE-TCP: its candidates would only slow the checks.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp") != nullptr) {
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
      }
      g_object_unref(ice);
    }
    noPreroll(sink);

    GstBin* bin = GST_BIN(pipeline.get());
    gst_bin_add_many(bin, source, convert, resample, raw, dsp, recording, encoder, pay, rtp, webrtc,
                     playbackHead, playResample, playback, probe, sink, nullptr);
    if (!gst_element_link_many(source, convert, resample, raw, dsp, recording, encoder, pay, rtp,
                               nullptr) ||
        !gst_element_link_many(playbackHead, playResample, playback, probe, sink, nullptr)) {
      why = "the call's elements do not link";
      gst_caps_unref(rtpCaps);
      return false;
    }
    if (sent) {
      GObjectPtr<GstPad> encoderIn(gst_element_get_static_pad(encoder, "sink"));
      gst_pad_add_probe(encoderIn.get(), GST_PAD_PROBE_TYPE_BUFFER, &Impl::onSent, this, nullptr);
    }
    GObjectPtr<GstPad> rtpOut(gst_element_get_static_pad(rtp, "src"));
    GObjectPtr<GstPad> webrtcIn(gst_element_request_pad_simple(webrtc, "sink_%u"));
    if (!webrtcIn || gst_pad_link(rtpOut.get(), webrtcIn.get()) != GST_PAD_LINK_OK) {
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

std::optional<std::string> CallMedia::missingElements() {
  if (auto failure = startGStreamer()) return failure;
  std::string missing;
  for (const char* name : kElements) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) {
      missing += missing.empty() ? "" : ", ";
      missing += name;
    } else {
      gst_object_unref(factory);
    }
  }
  if (missing.empty()) return std::nullopt;
  return "GStreamer elements missing: " + missing;
}

}  // namespace engine
