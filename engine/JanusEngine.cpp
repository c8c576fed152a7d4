#include "engine/JanusEngine.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/glib/GLibPtr.h"
#include "engine/CallAudio.h"
#include "engine/CallMedia.h"
#include "engine/JanusAnswers.h"
#include "engine/JanusTransport.h"
#include "engine/RoomAccess.h"
#include "engine/Rooms.h"

namespace engine {

namespace {

using platform::ConnectionChangedReason;
using platform::ConnectionState;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The engine's refusal codes, as web layers know them.
constexpr int kInvalidArgument = -2;
constexpr int kNotInitialized = -7;
constexpr int kAlreadyInChannel = -17;

constexpr guint kKeepAliveMs = 25000;  // Janus forgets a session after 60 s without a word
constexpr guint kWatchdogMs = 250;
constexpr std::int64_t kNoMediaUs = 1000000;
// How long leaving waits for the server's goodbye answer before letting go of the sockets.
constexpr guint kGoodbyeWithinMs = 2000;
// How long before its token expires the call says so, for the app to renew it in time.
constexpr std::int64_t kExpiryWarningMs = 30000;

// webrtcbin's connection states (GstWebRTCPeerConnectionState / GstWebRTCICEConnectionState).
constexpr int kPeerConnected = 2;
constexpr int kPeerFailed = 4;
constexpr int kIceFailed = 4;
constexpr int kIceDisconnected = 5;

// BREVORA_ENGINE_TRACE=1: what the engine does, on stderr (never a token or secret).
bool tracing() {
  static const bool on = g_getenv("BREVORA_ENGINE_TRACE") != nullptr;
  return on;
}

template <class... Args>
void trace(const char* format, Args... args) {
  if (!tracing()) return;
  std::fprintf(stderr, "[engine %.1f] ", g_get_monotonic_time() / 1000.0);
  std::fprintf(stderr, format, args...);
  std::fputc('\n', stderr);
}

// A repeating or one-shot timer on a given context; stops when destroyed.
class Timer {
 public:
  Timer() = default;
  ~Timer() { stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // `tick` returns whether to keep repeating.
  void start(GMainContext* context, guint ms, std::function<bool()> tick) {
    stop();
    source_ = g_timeout_source_new(ms);
    g_source_set_callback(
        source_,
        [](gpointer data) -> gboolean {
          return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE
                                                                : G_SOURCE_REMOVE;
        },
        base::glib::handOver(std::make_unique<std::function<bool()>>(std::move(tick))),
        base::glib::takeBack<std::function<bool()>>);
    g_source_attach(source_, context);
  }
  void stop() {
    if (source_ == nullptr) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }

 private:
  GSource* source_ = nullptr;
};

std::uint64_t idOf(const json& value) {
  return value.is_number_unsigned() || value.is_number_integer() ? value.get<std::uint64_t>() : 0;
}

int codeOf(const json& value) {
  return value.is_number() ? value.get<int>() : 0;
}

}  // namespace

// One engine: its own thread and main context, where every request, event and callback happens.
class JanusEngine final : public platform::VoiceEngine {
 public:
  JanusEngine(const EngineSettings& settings,
              std::shared_ptr<platform::linux_audio::SoundServer> sound,
              platform::RtcEngineConfig config,
              std::weak_ptr<platform::VoiceEngineDelegate> delegate, ReceivedAudio received,
              SentAudio sent, platform::DeviceLog* log)
      : settings_(settings),
        sound_(std::move(sound)),
        config_(std::move(config)),
        delegate_(std::move(delegate)),
        received_(std::move(received)),
        sent_(std::move(sent)),
        log_(log),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_.get(), FALSE)),
        callAudio_(std::make_unique<CallAudio>()) {
    thread_ = std::thread([this] { run(); });
    post([this] { prepareMedia(); });
  }

  ~JanusEngine() override {
    shutdown();
    g_main_loop_unref(loop_);
  }

  // Ends every call, thread, socket and pipeline of the engine; no callback starts once this is
  // called, and none runs once it returns.
  void shutdown() {
    {
      std::lock_guard lock(postMutex_);
      if (shut_) return;
      shut_ = true;
    }
    // Tasks already queued (a leave's state change among them) still run and report; the
    // teardown silences the engine after them.
    base::glib::postTask(context_.get(), [this] { teardown(); });
    if (std::this_thread::get_id() == thread_.get_id()) {
      // From one of our own callbacks: the thread ends once the callback returns.
      silenced_ = true;
      thread_.detach();
      return;
    }
    thread_.join();
    callAudio_->callEnded();
    callAudio_.reset();
  }

  int enableAudio() override { return shut() ? kNotInitialized : 0; }
  int enableLocalAudio(bool) override { return shut() ? kNotInitialized : 0; }
  int setClientRole(platform::ClientRole) override { return shut() ? kNotInitialized : 0; }

  int muteLocalAudioStream(bool muted) override {
    muted_ = muted;
    return post([this] { applyPreferences(); }) ? 0 : kNotInitialized;
  }
  int adjustRecordingSignalVolume(int volume) override {
    recordingVolume_ = std::clamp(volume, 0, 100);
    return post([this] { applyPreferences(); }) ? 0 : kNotInitialized;
  }
  int adjustPlaybackSignalVolume(int volume) override {
    playbackVolume_ = std::clamp(volume, 0, 100);
    return post([this] { applyPreferences(); }) ? 0 : kNotInitialized;
  }
  int setEnableSpeakerphone(bool enabled) override {
    std::lock_guard lock(postMutex_);
    if (shut_) return kNotInitialized;
    callAudio_->setSpeaker(enabled);
    return 0;
  }

  std::int32_t joinChannelByToken(const std::string& token, const std::string& channel,
                                  const std::string& userAccount,
                                  const platform::RtcChannelMediaOptions&) override {
    if (shut()) return kNotInitialized;
    if (channel.empty() || settings_.janusUrls.empty()) return kInvalidArgument;
    auto ranking = serverRanking(settings_.janusUrls, config_.appId, channel);
    if (ranking.empty()) return kInvalidArgument;
    // A server the engine cannot (or must not) speak to: refused before anything starts,
    // whichever of the list the channel would move to later.
    if (auto why = settings_.unusableUrl()) {
      report("Brevora engine join failed: " + *why);
      return kInvalidArgument;
    }
    if (inCall_.exchange(true)) return kAlreadyInChannel;
    const auto started = Clock::now();
    post([this, token, channel, userAccount, ranking = std::move(ranking), started] {
      startJoin(token, channel, userAccount, ranking, started);
    });
    return 0;
  }

  int renewToken(const std::string& token) override {
    return post([this, token] {
      token_ = token;
      // The live session's next requests, and every later attempt, carry the new one.
      if (transport_) transport_->setToken(token_);
      if (phase_ != Phase::Idle && phase_ != Phase::Failed) warnBeforeExpiry();
    })
               ? 0
               : kNotInitialized;
  }

  int leaveChannel() override {
    inCall_ = false;
    return post([this] { leave(); }) ? 0 : kNotInitialized;
  }

  // From another thread than the engine's: asked of the media on the engine's thread.
  std::optional<std::int64_t> playbackLatencyNs() {
    auto answer = std::make_shared<std::promise<std::optional<std::int64_t>>>();
    auto future = answer->get_future();
    if (!post([this, answer] {
          answer->set_value(media_ ? media_->playbackLatencyNs() : std::nullopt);
        })) {
      return std::nullopt;
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the engine shut down with the question unanswered
    }
  }

 private:
  enum class Phase { Idle, Joining, Joined, Reconnecting, Failed };

  bool shut() {
    std::lock_guard lock(postMutex_);
    return shut_;
  }

  bool post(std::function<void()> task) {
    std::lock_guard lock(postMutex_);
    if (shut_) return false;
    base::glib::postTask(context_.get(), std::move(task));
    return true;
  }

  void run() {
    g_main_context_push_thread_default(context_.get());
    g_main_loop_run(loop_);
    // Let go of every socket: cancelled requests and closing sockets finish in a few
    // iterations.
    for (auto& transport : retiring_) transport->close();
    for (auto& transport : retiring_) closed_.push_back(std::move(transport));
    retiring_.clear();
    if (transport_) {
      transport_->close();
      closed_.push_back(std::move(transport_));
    }
    const auto busy = [this] {
      return std::any_of(closed_.begin(), closed_.end(),
                         [](const auto& transport) { return transport->inFlight() > 0; });
    };
    while (busy()) g_main_context_iteration(context_.get(), TRUE);
    closed_.clear();
    keepAlive_.stop();
    watchdog_.stop();
    retry_.stop();
    goodbyeDeadline_.stop();
    expiryWarning_.stop();
    media_.reset();
    // Tasks still queued are dropped unrun with the context.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }

  // ---- callbacks, never under a lock of ours ----

  // A failure with no call to answer: one line in the device log.
  void report(const std::string& line) {
    if (log_ != nullptr) log_->line(line);
  }

  void notifyState(ConnectionState state, ConnectionChangedReason reason) {
    if (reported_ && state == reportedState_ && reason == reportedReason_) return;
    reported_ = true;
    reportedState_ = state;
    reportedReason_ = reason;
    if (silenced_) return;
    if (auto delegate = delegate_.lock()) delegate->connectionChangedToState(*this, state, reason);
  }

  void notifyError(int code) {
    if (silenced_) return;
    if (auto delegate = delegate_.lock()) delegate->didOccurError(*this, code);
  }

  void notifyTokenWillExpire(std::int64_t expiresInMs) {
    if (silenced_) return;
    if (auto delegate = delegate_.lock()) delegate->tokenWillExpire(*this, expiresInMs);
  }

  // ---- the token's expiry ----

  static std::int64_t nowMs() { return g_get_real_time() / 1000; }

  TokenState tokenState() const {
    const auto expiresAt = tokenExpiry(token_);
    if (!expiresAt) return TokenState::Unsigned;
    // Janus takes a token through the second of its expiry.
    return nowMs() / 1000 > *expiresAt ? TokenState::Expired : TokenState::Valid;
  }

  // Says so kExpiryWarningMs before the current token expires (at once when it is closer), once.
  void warnBeforeExpiry() {
    expiryWarning_.stop();
    const auto expiresAt = tokenExpiry(token_);
    if (!expiresAt) return;
    const std::int64_t left = *expiresAt * 1000 - nowMs();
    const std::int64_t wait = std::clamp<std::int64_t>(left - kExpiryWarningMs, 0, G_MAXUINT);
    expiryWarning_.start(context_.get(), static_cast<guint>(wait), [this, expiresAt] {
      if (phase_ != Phase::Idle && phase_ != Phase::Failed) {
        notifyTokenWillExpire(std::max<std::int64_t>(0, *expiresAt * 1000 - nowMs()));
      }
      return false;
    });
  }

  void notifyJoined(std::uint32_t uid, int elapsed) {
    if (silenced_) return;
    if (auto delegate = delegate_.lock()) delegate->didJoinChannel(*this, channel_, uid, elapsed);
  }

  // ---- media ----

  void prepareMedia() {
    media_.reset();
    const std::uint64_t generation = ++mediaGeneration_;
    offer_.reset();
    candidates_.clear();
    gatheringDone_ = false;
    connected_ = false;
    CallMedia::Events events;
    const auto relay = [this, generation](std::function<void()> task) {
      post([this, generation, task = std::move(task)] {
        if (generation == mediaGeneration_) task();
      });
    };
    events.offer = [this, relay](std::string sdp) {
      relay([this, sdp = std::move(sdp)] {
        offer_ = sdp;
        trace("offer ready (%zu bytes)", sdp.size());
        if (tracing() && g_getenv("BREVORA_ENGINE_TRACE_SDP")) trace("%s", sdp.c_str());
        maybeSendJoin();
      });
    };
    events.candidate = [this, relay](unsigned mline, std::string candidate) {
      relay([this, mline, candidate = std::move(candidate)] { onCandidate(mline, candidate); });
    };
    events.gatheringDone = [this, relay] {
      relay([this] {
        gatheringDone_ = true;
        if (joinSent_) sendCompleted();
      });
    };
    events.connection = [this, relay](int state) { relay([this, state] { onPeerState(state); }); };
    events.ice = [this, relay](int state) { relay([this, state] { onIceState(state); }); };
    events.failure = [this, relay](std::string why) {
      relay([this, why = std::move(why)] { onMediaFailure(why); });
    };
    std::string why;
    media_ = CallMedia::prepare(settings_, sound_.get(), std::move(events), received_, why, sent_);
    if (!media_) {
      mediaProblem_ = why;
      return;
    }
    applyPreferences();
  }

  void applyPreferences() {
    if (!media_) return;
    media_->setMuted(muted_);
    media_->setRecordingVolume(recordingVolume_);
    media_->setPlaybackVolume(playbackVolume_);
  }

  void onCandidate(unsigned mline, const std::string& candidate) {
    candidates_.emplace_back(mline, candidate);
    if (joinSent_) sendCandidate(candidates_.back());
  }

  void onPeerState(int state) {
    trace("peer connection state %d", state);
    if (phase_ == Phase::Idle || phase_ == Phase::Failed) return;
    if (state == kPeerConnected) {
      connected_ = true;
      maybeReportJoined();
    } else if (state == kPeerFailed) {
      failure(iceFailed_ ? JanusFailure::IceFailed : JanusFailure::DtlsFailed, 0);
    }
  }

  void onIceState(int state) {
    trace("ICE state %d", state);
    if (phase_ == Phase::Idle || phase_ == Phase::Failed) return;
    if (state == kIceFailed) {
      iceFailed_ = true;
      failure(JanusFailure::IceFailed, 0);
    } else if (state == kIceDisconnected && phase_ == Phase::Joined) {
      failure(JanusFailure::IceFailed, 0);
    }
  }

  void onMediaFailure(const std::string& why) {
    report("Brevora engine media failed: " + why);
    if (phase_ == Phase::Idle || phase_ == Phase::Failed) return;
    // The sound devices or GStreamer failed: rejoining the same way cannot help. A join still
    // waiting is answered with the join-rejected error.
    const bool waiting = !everJoined_;
    endAttempt();
    phase_ = Phase::Failed;
    if (waiting) notifyError(static_cast<int>(platform::EngineError::JoinRejected));
    notifyState(ConnectionState::Failed, ConnectionChangedReason::JoinFailed);
  }

  // ---- joining ----

  void startJoin(const std::string& token, const std::string& channel, const std::string& account,
                 std::vector<std::size_t> ranking, Clock::time_point started) {
    token_ = token;
    channel_ = channel;
    account_ = account;
    ranking_ = std::move(ranking);
    started_ = started;
    phase_ = Phase::Joining;
    everJoined_ = false;
    attempt_ = 0;
    server_ = 0;
    reported_ = false;
    notifyState(ConnectionState::Connecting, ConnectionChangedReason::Connecting);
    warnBeforeExpiry();
    startAttempt();
  }

  void startAttempt() {
    const std::uint64_t generation = ++generation_;
    if (!media_) prepareMedia();
    if (!media_) {
      onMediaFailure(mediaProblem_);
      return;
    }
    media_->start();
    session_ = 0;
    handle_ = 0;
    joinSent_ = false;
    createTried_ = false;
    roomJoined_ = false;
    answered_ = false;
    iceFailed_ = false;
    const std::string& url = settings_.janusUrls[ranking_[server_]];
    transport_ = makeJanusTransport(url, settings_.apiSecret, settings_.caFile);
    transport_->setToken(token_);
    trace("attempt %d on server %zu", attempt_, ranking_[server_]);
    transport_->request(0, 0, {{"janus", "create"}}, [this, generation](JanusAnswer answer) {
      if (!usable(answer, generation)) return;
      session_ = idOf(answer.body["data"]["id"]);
      listen(generation);
      keepAlive_.start(context_.get(), kKeepAliveMs, [this] {
        if (transport_ && session_ != 0) transport_->request(session_, 0, {{"janus", "keepalive"}});
        return true;
      });
      attach(generation, [this, generation](std::uint64_t handle) {
        handle_ = handle;
        maybeSendJoin();
        (void)generation;
      });
    });
  }

  // Whether an answer belongs to the current attempt and carries no failure; a failure is
  // handled here.
  bool usable(const JanusAnswer& answer, std::uint64_t generation) {
    if (generation != generation_) return false;
    if (!answer.reached) {
      failure(JanusFailure::Transport, 0);
      return false;
    }
    answered_ = true;
    if (answer.body.is_object() && answer.body.value("janus", "") == "error") {
      failure(JanusFailure::CoreError, codeOf(answer.body["error"]["code"]));
      return false;
    }
    return true;
  }

  void attach(std::uint64_t generation, std::function<void(std::uint64_t)> attached) {
    transport_->request(session_, 0, {{"janus", "attach"}, {"plugin", "janus.plugin.audiobridge"}},
                        [this, generation, attached = std::move(attached)](JanusAnswer answer) {
                          if (!usable(answer, generation)) return;
                          attached(idOf(answer.body["data"]["id"]));
                        });
  }

  // The session's events: from the long poll or pushed on the socket. Losing them is a failed
  // event poll, whichever the transport.
  void listen(std::uint64_t generation) {
    transport_->listen(
        session_,
        [this, generation](const json& event) {
          if (generation == generation_) onEvent(event);
        },
        [this, generation](const std::string& why) {
          if (generation != generation_) return;
          trace("events lost: %s", why.c_str());
          failure(JanusFailure::Transport, 0);
        });
  }

  void maybeSendJoin() {
    if (joinSent_ || handle_ == 0 || !offer_ || !transport_) return;
    joinSent_ = true;
    json body = {{"request", "join"},
                 {"room", roomFor(config_.appId, channel_)},
                 {"display", account_},
                 {"codec", "opus"},
                 {"muted", false}};
    if (!token_.empty()) body["token"] = token_;
    const std::uint64_t generation = generation_;
    transport_->request(session_, handle_,
                        {{"janus", "message"},
                         {"body", body},
                         {"jsep", {{"type", "offer"}, {"sdp", *offer_}, {"trickle", true}}}},
                        [this, generation](JanusAnswer answer) { usable(answer, generation); });
    for (const auto& candidate : candidates_) sendCandidate(candidate);
    if (gatheringDone_) sendCompleted();
  }

  void sendCandidate(const std::pair<unsigned, std::string>& candidate) {
    const std::uint64_t generation = generation_;
    transport_->request(
        session_, handle_,
        {{"janus", "trickle"},
         {"candidate", {{"sdpMLineIndex", candidate.first}, {"candidate", candidate.second}}}},
        [this, generation](JanusAnswer answer) { usable(answer, generation); });
  }

  void sendCompleted() {
    const std::uint64_t generation = generation_;
    transport_->request(session_, handle_,
                        {{"janus", "trickle"}, {"candidate", {{"completed", true}}}},
                        [this, generation](JanusAnswer answer) { usable(answer, generation); });
  }

  // The room is not there and we hold the key: a fresh handle (the old one holds the offer the
  // failed join carried) creates it and joins.
  void createRoom() {
    createTried_ = true;
    const std::uint64_t generation = generation_;
    transport_->request(session_, handle_, {{"janus", "detach"}});
    handle_ = 0;
    joinSent_ = false;
    attach(generation, [this, generation](std::uint64_t handle) {
      json body = {{"request", "create"},
                   {"room", roomFor(config_.appId, channel_)},
                   {"admin_key", settings_.roomKey},
                   // Only a holder of the key can edit, kick in or destroy the room.
                   {"secret", roomSecret(settings_.roomKey, roomFor(config_.appId, channel_))},
                   {"is_private", true},
                   {"sampling_rate", 48000},
                   {"default_prebuffering", kRoomPrebuffering},
                   {"permanent", false}};
      if (!token_.empty()) body["allowed"] = json::array({token_});
      transport_->request(session_, handle, {{"janus", "message"}, {"body", body}},
                          [this, generation, handle](JanusAnswer answer) {
                            if (!usable(answer, generation)) return;
                            const json data = answer.body["plugindata"]["data"];
                            const int code = codeOf(data.value("error_code", json()));
                            if (code != 0 && code != audiobridge_error::kRoomExists) {
                              failure(JanusFailure::RoomRefused, code);
                              return;
                            }
                            handle_ = handle;
                            maybeSendJoin();
                          });
    });
  }

  void onEvent(const json& event) {
    const std::string kind = event.value("janus", "");
    trace("event %s", kind.c_str());
    const std::uint64_t sender = idOf(event.value("sender", json()));
    if (kind == "error") {
      failure(JanusFailure::CoreError, codeOf(event["error"]["code"]));
      return;
    }
    if (sender != handle_ || handle_ == 0) return;
    if (kind == "hangup") {
      failure(JanusFailure::HangUp, 0);
      return;
    }
    if (kind != "event") return;
    const json data = event.value("plugindata", json::object()).value("data", json::object());
    if (data.contains("error_code")) {
      const int code = codeOf(data["error_code"]);
      if (code == audiobridge_error::kNoSuchRoom && !settings_.roomKey.empty() && !createTried_) {
        createRoom();
      } else {
        failure(JanusFailure::AudioBridgeError, code);
      }
      return;
    }
    const std::string what = data.value("audiobridge", "");
    // The room's admin ended the call for us (others hear of a kick as well: theirs is ignored).
    if (what == "destroyed") {
      failure(JanusFailure::RoomDestroyed, 0);
      return;
    }
    if (what == "event" &&
        (data.contains("kicked_all") ||
         (data.contains("kicked") && participant_ != 0 && idOf(data["kicked"]) == participant_))) {
      failure(JanusFailure::Kicked, 0);
      return;
    }
    if (what == "joined" && data.contains("id")) {
      participant_ = idOf(data["id"]);
      roomJoined_ = true;
    }
    if (event.contains("jsep") && event["jsep"].value("type", "") == "answer" && media_) {
      media_->answer(event["jsep"].value("sdp", ""));
    }
    maybeReportJoined();
  }

  void maybeReportJoined() {
    if (!roomJoined_ || !connected_ || phase_ == Phase::Joined) return;
    if (phase_ != Phase::Joining && phase_ != Phase::Reconnecting) return;
    phase_ = Phase::Joined;
    attempt_ = 0;
    joinedAt_ = g_get_monotonic_time();
    watchdog_.start(context_.get(), kWatchdogMs, [this] {
      if (phase_ != Phase::Joined || !media_) return false;
      // Until the microphone gives its first sound the speaker holds the room's audio back too
      // (the call's live pipeline runs as a whole): while it is still opening (a headset can take
      // seconds), no packet back is no lost connection.
      const std::int64_t sent = media_->firstSentUs();
      if (sent == 0) return true;
      const std::int64_t last = std::max({media_->lastPacketUs(), joinedAt_, sent});
      if (g_get_monotonic_time() - last > kNoMediaUs) {
        failure(JanusFailure::NoMedia, 0);
        return false;
      }
      return true;
    });
    notifyState(ConnectionState::Connected, ConnectionChangedReason::JoinSuccess);
    callAudio_->callStarted();
    if (!everJoined_) {
      everJoined_ = true;
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
      notifyJoined(static_cast<std::uint32_t>(participant_), static_cast<int>(elapsed.count()));
    }
  }

  // ---- failures and reconnection ----

  void failure(JanusFailure kind, int code) {
    trace("failure %d code %d", static_cast<int>(kind), code);
    if (phase_ == Phase::Idle || phase_ == Phase::Failed) return;
    // A server that never answered: the channel's next server, at once.
    if (kind == JanusFailure::Transport && !answered_ && server_ + 1 < ranking_.size()) {
      endAttempt();
      ++server_;
      startAttempt();
      return;
    }
    const JanusOutcome outcome = outcomeOf(kind, code, everJoined_ || roomJoined_, tokenState());
    endAttempt();
    if (!outcome.retry) {
      phase_ = Phase::Failed;
      if (outcome.error) notifyError(*outcome.error);
      notifyState(outcome.state, outcome.reason);
      return;
    }
    if (attempt_ >= kReconnectAttempts) {
      phase_ = Phase::Failed;
      notifyState(ConnectionState::Failed, ConnectionChangedReason::JoinFailed);
      return;
    }
    phase_ = Phase::Reconnecting;
    if (outcome.error) notifyError(*outcome.error);
    notifyState(outcome.state, outcome.reason);
    const auto delay = reconnectDelay(attempt_++);
    retry_.start(context_.get(), static_cast<guint>(delay.count()), [this] {
      if (phase_ != Phase::Reconnecting) return false;
      server_ = 0;
      startAttempt();
      return false;
    });
  }

  // Ends the current attempt: its answers are no longer awaited, the server is told goodbye, and
  // its media stops.
  void endAttempt() {
    ++generation_;
    keepAlive_.stop();
    watchdog_.stop();
    retry_.stop();
    if (transport_) {
      transport_->stopListening();
      if (session_ != 0) {
        goodbye(std::move(transport_));
      } else {
        transport_->close();
        closed_.push_back(std::move(transport_));
      }
    }
    transport_.reset();
    session_ = 0;
    handle_ = 0;
    joinSent_ = false;
    roomJoined_ = false;
    media_.reset();
    reapClosed();
  }

  // Leaves the room and destroys the session, so no ghost stays in the room; the client goes
  // once the server has answered, or after a while.
  void goodbye(std::shared_ptr<JanusTransport> transport) {
    if (handle_ != 0 && joinSent_) {
      transport->request(session_, handle_,
                         {{"janus", "message"}, {"body", {{"request", "leave"}}}});
    }
    JanusTransport* raw = transport.get();
    transport->request(session_, 0, {{"janus", "destroy"}},
                       [this, raw](JanusAnswer) { retired(raw); });
    retiring_.push_back(std::move(transport));
    goodbyeDeadline_.start(context_.get(), kGoodbyeWithinMs, [this] {
      while (!retiring_.empty()) retired(retiring_.front().get());
      return false;
    });
  }

  void retired(JanusTransport* raw) {
    auto it = std::find_if(retiring_.begin(), retiring_.end(),
                           [raw](const auto& transport) { return transport.get() == raw; });
    if (it == retiring_.end()) return;
    (*it)->close();
    closed_.push_back(std::move(*it));
    retiring_.erase(it);
    if (retiring_.empty()) goodbyeDeadline_.stop();
    if (quitting_ && retiring_.empty()) g_main_loop_quit(loop_);
  }

  void reapClosed() {
    std::erase_if(closed_, [](const auto& transport) { return transport->inFlight() == 0; });
  }

  void leave() {
    if (phase_ == Phase::Idle) return;
    expiryWarning_.stop();
    endAttempt();
    phase_ = Phase::Idle;
    callAudio_->callEnded();
    notifyState(ConnectionState::Disconnected, ConnectionChangedReason::LeaveChannel);
    // Ready for the next join.
    prepareMedia();
  }

  void teardown() {
    silenced_ = true;
    expiryWarning_.stop();
    endAttempt();
    phase_ = Phase::Idle;
    quitting_ = true;
    if (retiring_.empty()) g_main_loop_quit(loop_);
  }

  // Fixed at construction.
  const EngineSettings settings_;
  const std::shared_ptr<platform::linux_audio::SoundServer> sound_;
  const platform::RtcEngineConfig config_;
  const std::weak_ptr<platform::VoiceEngineDelegate> delegate_;
  const ReceivedAudio received_;
  const SentAudio sent_;
  platform::DeviceLog* const log_;  // may be null
  base::glib::GMainContextPtr context_;
  GMainLoop* loop_;
  std::thread thread_;
  // Until shutdown; used under postMutex_ from other threads, or on the engine's thread.
  std::unique_ptr<CallAudio> callAudio_;

  std::mutex postMutex_;
  bool shut_ = false;  // under postMutex_
  std::atomic<bool> silenced_{false};
  std::atomic<bool> inCall_{false};

  // The user's preferences, from any thread; applied on the engine's.
  std::atomic<bool> muted_{false};
  std::atomic<int> recordingVolume_{100};
  std::atomic<int> playbackVolume_{100};

  // Everything below lives on the engine's thread.
  Phase phase_ = Phase::Idle;
  std::string token_;
  std::string channel_;
  std::string account_;
  std::vector<std::size_t> ranking_;
  std::size_t server_ = 0;  // index into ranking_
  Clock::time_point started_;
  bool reported_ = false;
  ConnectionState reportedState_ = ConnectionState::Disconnected;
  ConnectionChangedReason reportedReason_ = ConnectionChangedReason::Connecting;
  bool everJoined_ = false;
  int attempt_ = 0;
  bool quitting_ = false;

  std::uint64_t generation_ = 0;  // of the attempt; answers of older ones are dropped
  std::shared_ptr<JanusTransport> transport_;
  std::vector<std::shared_ptr<JanusTransport>> retiring_;  // saying goodbye
  std::vector<std::shared_ptr<JanusTransport>> closed_;    // letting go of their sockets
  std::uint64_t session_ = 0;
  std::uint64_t handle_ = 0;
  std::uint64_t participant_ = 0;
  bool joinSent_ = false;
  bool createTried_ = false;
  bool roomJoined_ = false;
  bool answered_ = false;
  bool iceFailed_ = false;
  std::int64_t joinedAt_ = 0;
  Timer keepAlive_;
  Timer watchdog_;
  Timer retry_;
  Timer goodbyeDeadline_;
  Timer expiryWarning_;

  std::uint64_t mediaGeneration_ = 0;
  std::unique_ptr<CallMedia> media_;
  std::string mediaProblem_;
  std::optional<std::string> offer_;
  std::vector<std::pair<unsigned, std::string>> candidates_;
  bool gatheringDone_ = false;
  bool connected_ = false;
};

struct JanusEngineFactory::State {
  EngineSettings settings;
  std::shared_ptr<platform::linux_audio::SoundServer> sound;
  platform::DeviceLog* log = nullptr;
  std::mutex mutex;
  std::shared_ptr<JanusEngine> engine;  // under mutex
  ReceivedAudio tap;                    // under mutex
  SentAudio sentTap;                    // under mutex
};

JanusEngineFactory::JanusEngineFactory(EngineSettings settings,
                                       std::shared_ptr<platform::linux_audio::SoundServer> sound,
                                       platform::DeviceLog* log)
    : state_(std::make_unique<State>()) {
  state_->log = log;
  state_->settings = std::move(settings);
  state_->sound = std::move(sound);
}

JanusEngineFactory::~JanusEngineFactory() {
  destroy();
}

std::optional<std::string> JanusEngineFactory::missingElements() {
  return CallMedia::missingElements();
}

std::shared_ptr<platform::VoiceEngine> JanusEngineFactory::sharedEngineWithConfig(
    const platform::RtcEngineConfig& config,
    std::weak_ptr<platform::VoiceEngineDelegate> delegate) {
  std::lock_guard lock(state_->mutex);
  if (!state_->engine) {
    state_->engine =
        std::make_shared<JanusEngine>(state_->settings, state_->sound, config, std::move(delegate),
                                      state_->tap, state_->sentTap, state_->log);
  }
  return state_->engine;
}

void JanusEngineFactory::destroy() {
  std::shared_ptr<JanusEngine> engine;
  {
    std::lock_guard lock(state_->mutex);
    engine = std::move(state_->engine);
  }
  if (engine) engine->shutdown();
}

void JanusEngineFactory::setReceivedAudio(ReceivedAudio tap) {
  std::lock_guard lock(state_->mutex);
  state_->tap = std::move(tap);
}

std::optional<std::int64_t> JanusEngineFactory::playbackLatencyNs() {
  std::shared_ptr<JanusEngine> engine;
  {
    std::lock_guard lock(state_->mutex);
    engine = state_->engine;
  }
  return engine ? engine->playbackLatencyNs() : std::nullopt;
}

void JanusEngineFactory::setSentAudio(SentAudio tap) {
  std::lock_guard lock(state_->mutex);
  state_->sentTap = std::move(tap);
}

}  // namespace engine
