#include "engine/CallAttempt.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "engine/Rooms.h"
#include "platform/RoomAccess.h"

namespace engine {

namespace {

using platform::ConnectionChangedReason;
using platform::ConnectionState;
using std::chrono::milliseconds;

// webrtcbin's connection states (GstWebRTCPeerConnectionState / GstWebRTCICEConnectionState).
constexpr int kPeerConnected = 2;
constexpr int kPeerFailed = 4;
constexpr int kIceFailed = 4;
constexpr int kIceDisconnected = 5;

// A request that an outage keeps from its answer is asked again this often.
constexpr milliseconds kAskAgain{500};
// A request of an attempt to come back from an outage: Janus answers within milliseconds, so a
// request unanswered this long was lost with the network, and a fresh connection (a fresh
// attempt) reaches the server sooner than the lost one's retransmissions would.
constexpr milliseconds kComingBack{700};
// A call waiting for the network tries this often anyway, in case the network watch is wrong.
constexpr milliseconds kTryAnyway{2000};

bool tracing() {
  static const bool on = g_getenv("BREVORA_ENGINE_TRACE") != nullptr;
  return on;
}

[[gnu::format(printf, 1, 2)]] void trace(const char* format, ...) {
  if (!tracing()) return;
  std::fprintf(stderr, "[engine %.1f] ", static_cast<double>(g_get_monotonic_time()) / 1000.0);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

std::int64_t nowUs() {
  return g_get_monotonic_time();
}

milliseconds sinceUs(std::int64_t then) {
  return milliseconds((nowUs() - then) / 1000);
}

// The states in which a join is under way: each has a deadline for its own progress.
bool joiningState(AttemptState s) {
  switch (s) {
    case AttemptState::CreatingSession:
    case AttemptState::Attaching:
    case AttemptState::CreatingRoom:
    case AttemptState::AwaitingOffer:
    case AttemptState::Joining:
    case AttemptState::Connecting:
      return true;
    default:
      return false;
  }
}

// The states of a call that was connected and is kept through an outage.
bool outageState(AttemptState s) {
  return s == AttemptState::Interrupted || s == AttemptState::RestartingIce;
}

bool callState(AttemptState s) {
  return s == AttemptState::Connected || outageState(s);
}

}  // namespace

const char* nameOf(AttemptState state) {
  switch (state) {
    case AttemptState::Idle:
      return "Idle";
    case AttemptState::AwaitingNetwork:
      return "AwaitingNetwork";
    case AttemptState::CreatingSession:
      return "CreatingSession";
    case AttemptState::Attaching:
      return "Attaching";
    case AttemptState::CreatingRoom:
      return "CreatingRoom";
    case AttemptState::AwaitingOffer:
      return "AwaitingOffer";
    case AttemptState::Joining:
      return "Joining";
    case AttemptState::Connecting:
      return "Connecting";
    case AttemptState::Connected:
      return "Connected";
    case AttemptState::Interrupted:
      return "Interrupted";
    case AttemptState::RestartingIce:
      return "RestartingIce";
    case AttemptState::BackingOff:
      return "BackingOff";
    case AttemptState::Failed:
      return "Failed";
  }
  return "?";
}

std::string accountOf(std::uint64_t participant, const std::string& display) {
  return display.empty() ? std::to_string(uidOf(participant)) : display;
}

std::uint32_t uidOf(std::uint64_t participant) {
  const auto low = static_cast<std::uint32_t>(participant & 0xffffffffU);
  return low != 0 ? low : static_cast<std::uint32_t>(participant >> 32) | 1U;
}

CallAttempt::CallAttempt(GMainContext* context, MediaMaker media, TransportMaker transport,
                         CallObserver& observer, AttemptTimings timings, Addresses addresses)
    : context_(context),
      makeMedia_(std::move(media)),
      makeTransport_(std::move(transport)),
      addresses_(addresses ? std::move(addresses) : [] { return std::set<std::string>{}; }),
      observer_(observer),
      timings_(timings) {}

CallAttempt::~CallAttempt() {
  *alive_ = false;
  deadline_.stop();
  settle_.stop();
  keepAlive_.stop();
  watch_.stop();
  goodbye_.stop();
  relisten_.stop();
  askAgain_.stop();
  expiryWarning_.stop();
  if (transport_) transport_->close();
  for (auto& t : retiring_) t->close();
  media_.reset();
}

// ---- the one transition function ----

void CallAttempt::enter(AttemptState next, const char* why) {
  trace("%s -> %s (%s)", nameOf(state_), nameOf(next), why);
  state_ = next;
  armDeadline();
}

void CallAttempt::armDeadline() {
  deadline_.stop();
  milliseconds wait{0};
  switch (state_) {
    case AttemptState::CreatingSession:
    case AttemptState::Attaching:
    case AttemptState::CreatingRoom:
    case AttemptState::AwaitingOffer:
    case AttemptState::Joining:
    case AttemptState::Connecting:
      wait = timings_.phase;
      break;
    case AttemptState::Interrupted:
    case AttemptState::RestartingIce:
      // The outage as a whole, from when it began.
      wait = std::max(milliseconds{1}, timings_.rejoinAfter - sinceUs(interruptedUs_));
      break;
    case AttemptState::BackingOff: {
      // A call that was up comes back as soon as it can: after an outage (the server silent,
      // nothing from the network) the next attempt follows at once and so reaches the server
      // soon after the network is back; after a refusal, with a short back-off.
      const milliseconds delay = reconnectDelay(failures_);
      wait = !everJoined_             ? delay
             : lastFailureUnanswered_ ? milliseconds{100}
                                      : std::min(delay, milliseconds{1000});
      break;
    }
    case AttemptState::AwaitingNetwork:
      // A join is bounded by its own deadline. A call that was up tries now and then whatever
      // the network watch says, until it gives up.
      if (!everJoined_) return;
      wait = std::clamp(timings_.giveUp - sinceUs(interruptedUs_), milliseconds{1}, kTryAnyway);
      break;
    case AttemptState::Idle:
    case AttemptState::Connected:
    case AttemptState::Failed:
      return;
  }
  deadline_.once(context_, wait, [this] { onDeadline(); });
}

void CallAttempt::onDeadline() {
  const AttemptState s = state_;
  trace("%s: deadline", nameOf(s));
  switch (s) {
    case AttemptState::CreatingSession:
    case AttemptState::Attaching:
      // Nothing (or nothing usable) from the server: as good as unreachable.
      retryOrFail(JanusFailure::Transport, 0);
      return;
    case AttemptState::CreatingRoom:
    case AttemptState::AwaitingOffer:
    case AttemptState::Joining:
    case AttemptState::Connecting:
      retryOrFail(JanusFailure::NoProgress, 0);
      return;
    case AttemptState::Interrupted:
    case AttemptState::RestartingIce:
      retryOrFail(JanusFailure::NoMedia, 0);
      return;
    case AttemptState::BackingOff:
      server_ = 0;
      startAttempt();
      return;
    case AttemptState::AwaitingNetwork:
      if (sinceUs(interruptedUs_) >= timings_.giveUp) {
        fail({ConnectionState::Failed, ConnectionChangedReason::JoinFailed, std::nullopt, false});
        return;
      }
      server_ = 0;
      startAttempt();
      return;
    default:
      return;
  }
}

// ---- the call ----

void CallAttempt::prepare() {
  if (!media_) makeMedia();
}

void CallAttempt::join(CallSettings settings, std::string token, bool networkUp) {
  if (state_ != AttemptState::Idle && state_ != AttemptState::Failed) endAttempt();
  settings_ = std::move(settings);
  token_ = std::move(token);
  tokenRenewed_ = false;
  networkUp_ = networkUp;
  server_ = 0;
  failures_ = 0;
  everJoined_ = false;
  reported_ = false;
  interruptedUs_ = 0;
  present_.clear();
  startedUs_ = nowUs();
  report(ConnectionState::Connecting, ConnectionChangedReason::Connecting);
  warnBeforeExpiry();
  settle_.once(context_, timings_.settle, [this] { settleExpired(); });
  if (!networkUp_) {
    enter(AttemptState::AwaitingNetwork, "join without a route to the server");
    return;
  }
  startAttempt();
}

void CallAttempt::settleExpired() {
  if (callState(state_) || state_ == AttemptState::Idle || state_ == AttemptState::Failed) return;
  trace("the join did not settle in %lld ms", static_cast<long long>(timings_.settle.count()));
  fail({ConnectionState::Failed, ConnectionChangedReason::JoinFailed,
        static_cast<int>(platform::EngineError::TimedOut), false});
}

void CallAttempt::leave() {
  if (state_ == AttemptState::Idle) return;
  endAttempt();
  settle_.stop();
  expiryWarning_.stop();
  present_.clear();
  enter(AttemptState::Idle, "left");
  observer_.callAudio(false);
  report(ConnectionState::Disconnected, ConnectionChangedReason::LeaveChannel);
  prepare();  // ready for the next join
}

void CallAttempt::renewToken(std::string token) {
  if (token.empty() || token == token_) return;
  token_ = std::move(token);
  // The live session's next requests carry it (a Janus with token_auth checks each one).
  if (transport_) transport_->setToken(token_);
  if (state_ != AttemptState::Idle && state_ != AttemptState::Failed) warnBeforeExpiry();
  if (!everJoined_) return;  // the join under way takes the new one at its next attempt
  tokenRenewed_ = true;
  if (roomJoined_ && handle_ != 0) allowRenewedToken();
}

// A room made on demand admits only the tokens it was made with: the renewed one is added with
// the room key, so that rejoins with it are admitted. Only for a token of a call the room has
// admitted before.
void CallAttempt::allowRenewedToken() {
  if (settings_.roomKey.empty() || !tokenRenewed_ || !everJoined_) return;
  trace("adding the renewed token to the room's allowed ones");
  request(handle_, janus::allowToken(settings_.room, settings_.roomKey, token_),
          [](const janus::Reply& reply) {
            if (!reply.plugin) return;
            auto news = janus::readRoomNews(*reply.plugin);
            if (news && news->errorCode) trace("the room refused the token: %d", *news->errorCode);
          });
}

TokenState CallAttempt::tokenState() const {
  const auto expiresAt = platform::rooms::tokenExpiry(token_);
  if (!expiresAt) return TokenState::Unsigned;
  // Janus takes a token through the second of its expiry.
  return g_get_real_time() / G_USEC_PER_SEC > *expiresAt ? TokenState::Expired : TokenState::Valid;
}

void CallAttempt::warnBeforeExpiry() {
  constexpr std::int64_t kWarnMs = 30000;
  expiryWarning_.stop();
  const auto expiresAt = platform::rooms::tokenExpiry(token_);
  if (!expiresAt) return;
  const auto leftMs = [at = *expiresAt] { return at * 1000 - g_get_real_time() / 1000; };
  const auto wait = std::clamp<std::int64_t>(leftMs() - kWarnMs, 0, G_MAXUINT);
  expiryWarning_.once(context_, std::chrono::milliseconds(wait), [this, leftMs] {
    if (state_ == AttemptState::Idle || state_ == AttemptState::Failed) return;
    observer_.tokenWillExpire(std::max<std::int64_t>(0, leftMs()));
  });
}

void CallAttempt::network(bool reachable, bool changed) {
  const bool was = networkUp_;
  networkUp_ = reachable;
  trace("network %s%s", reachable ? "reachable" : "unreachable", changed ? ", changed" : "");
  // Media prepared ahead gathered its candidates on what is no longer there: made again.
  if (changed && (state_ == AttemptState::Idle || state_ == AttemptState::AwaitingNetwork ||
                  state_ == AttemptState::BackingOff || state_ == AttemptState::Failed)) {
    media_.reset();
    ++mediaGeneration_;
    if (state_ == AttemptState::Idle) prepare();
  }
  if (!reachable) return;
  switch (state_) {
    case AttemptState::AwaitingNetwork:
      startAttempt();
      return;
    case AttemptState::BackingOff:
      if (changed || !was) startAttempt();
      return;
    case AttemptState::CreatingSession:
    case AttemptState::Attaching:
    case AttemptState::AwaitingOffer:
      // Our offer's candidates were gathered on what is no longer there: new media, gathering
      // on what is there now, for the join still to be sent.
      if (changed) {
        media_.reset();
        makeMedia();
        if (media_) {
          media_->start();
          mediaStarted_ = true;
        }
      }
      return;
    case AttemptState::Joining:
    case AttemptState::Connecting:
      // The server has our old offer: a fresh attempt, at once.
      if (changed) {
        endAttempt();
        startAttempt();
      }
      return;
    case AttemptState::Connected:
    case AttemptState::Interrupted:
    case AttemptState::RestartingIce: {
      if (!changed) return;
      // ICE gathers once: the call's media can use only the addresses it gathered on. One of
      // them gone (and the connections from it with it), or others there while nothing
      // arrives: a fresh attempt at once, gathering on what is there now. None gone while
      // packets still arrive: nothing to do.
      const auto now = addresses_();
      const bool lost = std::any_of(mediaAddresses_.begin(), mediaAddresses_.end(),
                                    [&](const auto& a) { return now.count(a) == 0; });
      const bool moved = lost || (state_ != AttemptState::Connected && now != mediaAddresses_);
      if (moved) retryOrFail(JanusFailure::AddressChanged, 0);
      return;
    }
    default:
      return;
  }
}

void CallAttempt::shutdown(std::function<void()> done) {
  shuttingDown_ = true;
  settle_.stop();
  expiryWarning_.stop();
  endAttempt();
  state_ = AttemptState::Idle;
  if (retiring_.empty()) {
    done();
  } else {
    shutdownDone_ = std::move(done);
  }
}

bool CallAttempt::busy() const {
  return !retiring_.empty() || std::any_of(closed_.begin(), closed_.end(),
                                           [](const auto& t) { return t->inFlight() > 0; });
}

// ---- attempts ----

void CallAttempt::startAttempt() {
  deadline_.stop();
  ++generation_;
  answered_ = false;
  createTried_ = false;
  joinSent_ = false;
  roomJoined_ = false;
  peerConnected_ = false;
  iceFailed_ = false;
  participant_ = 0;
  session_ = 0;
  handle_ = 0;
  if (!media_) makeMedia();
  if (!media_) return;  // makeMedia failed the call
  if (!mediaStarted_) {
    media_->start();
    mediaStarted_ = true;
  }
  transport_ = makeTransport_(settings_.servers.at(server_));
  if (transport_) transport_->setToken(token_);
  if (!transport_) {
    fail({ConnectionState::Failed, ConnectionChangedReason::JoinFailed,
          static_cast<int>(platform::EngineError::JoinRejected), false});
    return;
  }
  enter(AttemptState::CreatingSession, "a fresh attempt");
  request(0, janus::createSession(),
          [this](const janus::Reply& reply) { sessionCreated(reply.id); });
}

void CallAttempt::makeMedia() {
  const std::uint64_t generation = ++mediaGeneration_;
  offer_.reset();
  offerSent_ = false;
  candidates_.clear();
  candidatesSent_ = 0;
  gatheringDone_ = false;
  completedSent_ = false;
  mediaStarted_ = false;
  offerUsed_ = false;
  auto alive = alive_;
  const auto current = [this, alive, generation] {
    return *alive && generation == mediaGeneration_;
  };
  AttemptMedia::Events events;
  events.offer = [this, current](std::string sdp) {
    if (current()) onOffer(std::move(sdp));
  };
  events.candidate = [this, current](unsigned mline, std::string candidate) {
    if (current()) onCandidate(mline, std::move(candidate));
  };
  events.gatheringDone = [this, current] {
    if (current()) onGatheringDone();
  };
  events.connection = [this, current](int s) {
    if (current()) onPeerState(s);
  };
  events.ice = [this, current](int s) {
    if (current()) onIceState(s);
  };
  events.failure = [this, current](std::string why) {
    if (current()) onMediaFailure(why);
  };
  events.expectedLoss = [this, current](int percent) {
    if (current()) onExpectedLoss(percent);
  };
  std::string why;
  mediaAddresses_ = addresses_();
  media_ = makeMedia_(std::move(events), why);
  if (!media_ && state_ != AttemptState::Idle) onMediaFailure(why);
  if (!media_) observer_.log("Brevora engine media failed: " + why);
}

void CallAttempt::request(std::uint64_t handle, janus::json body,
                          std::function<void(janus::Reply)> done, bool retryOnTimeout) {
  if (!transport_) return;
  const std::uint64_t generation = generation_;
  auto alive = alive_;
  auto again = retryOnTimeout ? std::make_shared<janus::json>(body) : nullptr;
  transport_->request(
      session_, handle, std::move(body),
      [this, alive, generation, handle, done = std::move(done), again](JanusAnswer answer) {
        if (!*alive || generation != generation_) return;
        if (!answer.reached) {
          if (again && outageState(state_)) {
            // Asked again while the outage lasts, on the same session.
            trace("asked again: %s", answer.failure.c_str());
            askAgain_.once(context_, kAskAgain,
                           [this, handle, done, again] { request(handle, *again, done, true); });
            return;
          }
          onTransportFailure(answer.failure);
          return;
        }
        answered_ = true;
        std::string why;
        const auto reply = janus::readReply(answer.body, &why);
        if (!reply) {
          trace("malformed answer: %s", why.c_str());
          retryOrFail(JanusFailure::Malformed, 0);
          return;
        }
        if (reply->kind == janus::Reply::Kind::Error) {
          retryOrFail(JanusFailure::CoreError, reply->errorCode);
          return;
        }
        if (done) done(*reply);
      },
      // Coming back from an outage, each unanswered request is given up on sooner: the next
      // attempt's connection reaches the server as soon as the network is back, instead of
      // waiting for this one's retransmissions.
      everJoined_ && !callState(state_) ? std::min(timings_.request, kComingBack)
                                        : timings_.request);
}

void CallAttempt::onTransportFailure(const std::string& why) {
  trace("no answer: %s", why.c_str());
  // Within an outage the poll and the peer tell; a lost keepalive or trickle changes nothing.
  if (outageState(state_)) return;
  retryOrFail(JanusFailure::Transport, 0);
}

void CallAttempt::sessionCreated(std::uint64_t session) {
  if (session == 0) {
    retryOrFail(JanusFailure::Malformed, 0);
    return;
  }
  session_ = session;
  listen();
  keepAlive_.start(context_, timings_.keepAlive, [this] {
    if (transport_ && session_ != 0) request(0, janus::keepAlive(), {});
    return true;
  });
  enter(AttemptState::Attaching, "session created");
  request(0, janus::attachAudioBridge(),
          [this](const janus::Reply& reply) { handleAttached(reply.id); });
}

void CallAttempt::handleAttached(std::uint64_t handle) {
  if (handle == 0) {
    retryOrFail(JanusFailure::Malformed, 0);
    return;
  }
  handle_ = handle;
  allowRenewedToken();
  maybeJoin();
}

void CallAttempt::listen() {
  const std::uint64_t generation = generation_;
  auto alive = alive_;
  transport_->listen(
      session_,
      [this, alive, generation](const janus::json& event) {
        if (*alive && generation == generation_) onEvent(event);
      },
      [this, alive, generation](const std::string& why) {
        if (!*alive || generation != generation_) return;
        trace("events lost: %s", why.c_str());
        if (outageState(state_)) {
          // The poll broke in the outage: listen again on the same session while it lasts.
          relisten_.once(context_, kAskAgain, [this] {
            if (transport_ && session_ != 0) listen();
          });
          return;
        }
        retryOrFail(JanusFailure::Transport, 0);
      });
}

void CallAttempt::maybeJoin() {
  if (handle_ == 0 || joinSent_) return;
  if (!offer_) {
    enter(AttemptState::AwaitingOffer, "handle attached");
    return;
  }
  joinSent_ = true;
  offerSent_ = true;
  offerUsed_ = true;
  enter(AttemptState::Joining, "offer and handle ready");
  request(handle_,
          janus::joinRoom(settings_.room, settings_.display, token_, *offer_,
                          media_ ? media_->expectedLossPercent() : 0),
          [this](const janus::Reply& reply) {
            // Normally an ack, the room answering by event; a synchronous refusal is read alike.
            if (!reply.plugin) return;
            if (auto news = janus::readRoomNews(*reply.plugin)) onRoomNews(*news, true);
          });
  sendTrickles();
}

void CallAttempt::sendTrickles() {
  if (!offerSent_ || handle_ == 0) return;
  while (candidatesSent_ < candidates_.size()) {
    const auto& [mline, candidate] = candidates_[candidatesSent_++];
    request(handle_, janus::trickle(mline, candidate), {});
  }
  if (gatheringDone_ && !completedSent_) {
    completedSent_ = true;
    request(handle_, janus::trickleCompleted(), {});
  }
}

void CallAttempt::createRoom() {
  createTried_ = true;
  // The old handle holds the offer its refused join carried: a fresh one creates the room and
  // joins with the same offer and candidates.
  request(handle_, janus::detachHandle(), {});
  handle_ = 0;
  joinSent_ = false;
  offerSent_ = false;
  candidatesSent_ = 0;
  completedSent_ = false;
  enter(AttemptState::CreatingRoom, "no such room, and we hold the key");
  request(0, janus::attachAudioBridge(), [this](const janus::Reply& attached) {
    const std::uint64_t handle = attached.id;
    if (handle == 0) {
      retryOrFail(JanusFailure::Malformed, 0);
      return;
    }
    request(handle, janus::createRoom(settings_.room, settings_.roomKey, token_, kRoomPrebuffering),
            [this, handle](const janus::Reply& made) {
              std::optional<janus::RoomNews> news;
              if (made.plugin) news = janus::readRoomNews(*made.plugin);
              if (!news) {
                retryOrFail(JanusFailure::Malformed, 0);
                return;
              }
              if (news->errorCode && *news->errorCode != audiobridge_error::kRoomExists) {
                retryOrFail(JanusFailure::RoomRefused, *news->errorCode);
                return;
              }
              handle_ = handle;
              maybeJoin();
            });
  });
}

void CallAttempt::onEvent(const janus::json& body) {
  std::string why;
  const auto event = janus::readEvent(body, &why);
  if (!event) {
    trace("malformed event: %s", why.c_str());
    retryOrFail(JanusFailure::Malformed, 0);
    return;
  }
  using Kind = janus::Event::Kind;
  if (event->kind == Kind::Error) {
    retryOrFail(JanusFailure::CoreError, event->errorCode);
    return;
  }
  if (event->kind == Kind::Timeout) {
    retryOrFail(JanusFailure::CoreError, core_error::kNoSuchSession);
    return;
  }
  if (handle_ == 0 || event->sender != handle_) return;
  switch (event->kind) {
    case Kind::HangUp:
    case Kind::Detached:
      retryOrFail(JanusFailure::HangUp, 0);
      return;
    case Kind::Plugin:
      break;
    default:
      return;
  }
  if (event->room) {
    onRoomNews(*event->room, false);
    if (state_ == AttemptState::Idle || state_ == AttemptState::Failed) return;
  }
  if (event->answerSdp && media_) {
    trace("the server's answer");
    media_->answer(*event->answerSdp);
    if (roomJoined_ && state_ == AttemptState::Joining) {
      enter(AttemptState::Connecting, "the room took us, its answer applied");
    }
  }
  maybeConnected();
}

void CallAttempt::onRoomNews(const janus::RoomNews& news, bool fromJoinReply) {
  if (news.errorCode || news.errorCodeMalformed) {
    const int code = news.errorCode.value_or(0);
    if (code == audiobridge_error::kNoSuchRoom && !settings_.roomKey.empty() && !createTried_ &&
        (state_ == AttemptState::Joining || fromJoinReply)) {
      createRoom();
    } else {
      retryOrFail(JanusFailure::AudioBridgeError, code);
    }
    return;
  }
  if (news.what == "destroyed") {
    retryOrFail(JanusFailure::RoomDestroyed, 0);
    return;
  }
  if (news.kickedAll || (news.kicked != 0 && participant_ != 0 && news.kicked == participant_)) {
    retryOrFail(JanusFailure::Kicked, 0);
    return;
  }
  if (news.what == "joined" && news.you != 0) {
    // Ours: the list is everyone else in the room.
    participant_ = news.you;
    roomJoined_ = true;
    tokenRenewed_ = false;
    participants(news.participants, true);
  } else if (!news.participants.empty()) {
    participants(news.participants, false);
  }
  if (news.leaving != 0) gone(news.leaving, 0);
  if (news.kicked != 0 && news.kicked != participant_) gone(news.kicked, 1);
}

void CallAttempt::participants(const std::vector<janus::Participant>& list, bool whole) {
  if (whole) {
    // Whoever we knew and the room no longer has went while we could not hear of it.
    std::vector<std::uint64_t> missing;
    for (const auto& [id, display] : present_) {
      if (std::none_of(list.begin(), list.end(), [id = id](const auto& p) { return p.id == id; })) {
        missing.push_back(id);
      }
    }
    for (auto id : missing) gone(id, 1);
  }
  for (const auto& p : list) {
    if (p.id == participant_) continue;
    if (!present_.emplace(p.id, p.display).second) continue;
    // Before our own join resolves, they are told with it.
    if (everJoined_) observer_.userJoined(accountOf(p.id, p.display));
  }
}

void CallAttempt::gone(std::uint64_t id, int reason) {
  const auto it = present_.find(id);
  if (it == present_.end()) return;
  const std::string account = accountOf(id, it->second);
  present_.erase(it);
  if (everJoined_) observer_.userOffline(account, reason);
}

void CallAttempt::onOffer(std::string sdp) {
  trace("offer ready (%zu bytes)", sdp.size());
  if (tracing() && g_getenv("BREVORA_ENGINE_TRACE_SDP") != nullptr) trace("%s", sdp.c_str());
  offer_ = std::move(sdp);
  offerSent_ = false;
  if (state_ == AttemptState::RestartingIce && roomJoined_ && handle_ != 0) {
    offerSent_ = true;
    offerUsed_ = true;
    request(handle_, janus::reconfigure(*offer_), {}, /*retryOnTimeout=*/true);
    sendTrickles();
    return;
  }
  if (state_ == AttemptState::AwaitingOffer) maybeJoin();
}

void CallAttempt::onCandidate(unsigned mline, std::string candidate) {
  candidates_.emplace_back(mline, std::move(candidate));
  sendTrickles();
}

void CallAttempt::onGatheringDone() {
  gatheringDone_ = true;
  sendTrickles();
}

void CallAttempt::onPeerState(int s) {
  trace("peer connection state %d", s);
  if (s == kPeerConnected) {
    peerConnected_ = true;
    maybeConnected();
  } else if (s == kPeerFailed) {
    onIceState(kIceFailed);
  }
}

void CallAttempt::onIceState(int s) {
  trace("ICE state %d", s);
  if (s != kIceFailed && s != kIceDisconnected) return;
  if (s == kIceFailed) iceFailed_ = true;
  if (joiningState(state_)) {
    if (s == kIceFailed) retryOrFail(JanusFailure::IceFailed, 0);
    return;
  }
  if (state_ == AttemptState::Connected) {
    interrupted(s == kIceFailed ? "ICE failed" : "ICE disconnected");
  }
  if (state_ == AttemptState::Interrupted && s == kIceFailed) restartIce("ICE failed");
}

void CallAttempt::onMediaFailure(const std::string& why) {
  observer_.log("Brevora engine media failed: " + why);
  if (state_ == AttemptState::Idle || state_ == AttemptState::Failed) {
    media_.reset();  // made again for the next join
    return;
  }
  // The sound devices or GStreamer failed: rejoining the same way cannot help.
  fail({ConnectionState::Failed, ConnectionChangedReason::JoinFailed,
        static_cast<int>(platform::EngineError::JoinRejected), false});
}

// The server's encoder sends FEC only while it expects loss.
void CallAttempt::onExpectedLoss(int percent) {
  if (!roomJoined_ || handle_ == 0) return;
  request(handle_, janus::expectLoss(percent), {});
}

void CallAttempt::maybeConnected() {
  if (!roomJoined_ || !peerConnected_) return;
  if (state_ != AttemptState::Joining && state_ != AttemptState::Connecting) return;
  enter(AttemptState::Connected, "the room took us and the peer connection is up");
  failures_ = 0;
  interruptedUs_ = 0;
  connectedUs_ = nowUs();
  settle_.stop();
  watch_.start(context_, timings_.watch, [this] {
    watch();
    return true;
  });
  report(ConnectionState::Connected, ConnectionChangedReason::JoinSuccess);
  observer_.callAudio(true);
  if (!everJoined_) {
    everJoined_ = true;
    observer_.joined(uidOf(participant_), static_cast<int>(sinceUs(startedUs_).count()));
    for (const auto& [id, display] : present_) observer_.userJoined(accountOf(id, display));
  }
}

// The network is judged by what arrives from it, never by what the speaker takes.
void CallAttempt::watch() {
  if (!media_) return;
  const std::int64_t last = media_->lastNetworkPacketUs();
  const std::int64_t now = nowUs();
  const std::int64_t quiet = timings_.noPacket.count() * 1000;
  switch (state_) {
    case AttemptState::Connected:
      if (now - std::max(last, connectedUs_) > quiet) interrupted("no packet from the network");
      return;
    case AttemptState::Interrupted:
    case AttemptState::RestartingIce:
      if (last > packetAtInterruption_) {
        backToConnected();
      } else if (reportedState_ != ConnectionState::Reconnecting &&
                 now - std::max(last, interruptedUs_) > quiet) {
        // A restart for a changed network that has not brought packets back yet.
        report(ConnectionState::Reconnecting, ConnectionChangedReason::Interrupted);
      }
      return;
    default:
      return;
  }
}

void CallAttempt::interrupted(const char* why) {
  interruptedUs_ = nowUs();
  packetAtInterruption_ = media_ ? media_->lastNetworkPacketUs() : 0;
  enter(AttemptState::Interrupted, why);
  report(ConnectionState::Reconnecting, ConnectionChangedReason::Interrupted);
}

void CallAttempt::restartIce(const char* why) {
  if (!media_ || !roomJoined_ || handle_ == 0) {
    retryOrFail(JanusFailure::IceFailed, 0);
    return;
  }
  offer_.reset();
  offerSent_ = false;
  candidates_.clear();
  candidatesSent_ = 0;
  gatheringDone_ = false;
  completedSent_ = false;
  if (!media_->restartIce()) {
    retryOrFail(JanusFailure::IceFailed, 0);
    return;
  }
  if (interruptedUs_ == 0) interruptedUs_ = nowUs();
  packetAtInterruption_ = media_->lastNetworkPacketUs();
  enter(AttemptState::RestartingIce, why);
}

void CallAttempt::backToConnected() {
  enter(AttemptState::Connected, "packets from the network again");
  interruptedUs_ = 0;
  failures_ = 0;
  connectedUs_ = nowUs();
  report(ConnectionState::Connected, ConnectionChangedReason::JoinSuccess);
}

// ---- failures ----

void CallAttempt::retryOrFail(JanusFailure kind, int code) {
  trace("%s: failure %d code %d", nameOf(state_), static_cast<int>(kind), code);
  if (state_ == AttemptState::Idle || state_ == AttemptState::Failed ||
      state_ == AttemptState::AwaitingNetwork || state_ == AttemptState::BackingOff) {
    return;
  }
  // A server that never answered: the channel's next server, at once.
  if (kind == JanusFailure::Transport && !answered_ && server_ + 1 < settings_.servers.size()) {
    endAttempt(KeepMedia::IfUnused);
    ++server_;
    startAttempt();
    return;
  }
  const JanusOutcome outcome = outcomeOf(kind, code, everJoined_ || roomJoined_, tokenState());
  if (!outcome.retry) {
    fail(outcome);
    return;
  }
  if (answered_) ++failures_;
  lastFailureUnanswered_ = kind == JanusFailure::Transport || kind == JanusFailure::NoMedia ||
                           kind == JanusFailure::NoProgress || kind == JanusFailure::AddressChanged;
  if (failures_ >= kReconnectAttempts) {
    fail({ConnectionState::Failed, ConnectionChangedReason::JoinFailed,
          everJoined_ ? std::nullopt
                      : std::optional<int>(static_cast<int>(platform::EngineError::JoinRejected)),
          false});
    return;
  }
  if (everJoined_ && interruptedUs_ != 0 && sinceUs(interruptedUs_) > timings_.giveUp) {
    fail({ConnectionState::Failed, ConnectionChangedReason::JoinFailed, std::nullopt, false});
    return;
  }
  endAttempt(KeepMedia::IfUnused);
  if (everJoined_) {
    if (interruptedUs_ == 0) interruptedUs_ = nowUs();
    report(outcome.state, outcome.reason);
  }
  // Without a network an attempt fails at once: wait for it instead.
  if (!networkUp_) {
    enter(AttemptState::AwaitingNetwork, "no network to retry on");
    return;
  }
  enter(AttemptState::BackingOff, "retrying");
}

void CallAttempt::fail(const JanusOutcome& outcome) {
  const bool wasUp = everJoined_;
  endAttempt();
  settle_.stop();
  expiryWarning_.stop();
  present_.clear();
  enter(AttemptState::Failed, "given up");
  if (outcome.error) observer_.error(*outcome.error);
  report(outcome.state, outcome.reason);
  if (wasUp) observer_.callAudio(false);
}

void CallAttempt::endAttempt(KeepMedia keepMedia) {
  ++generation_;
  deadline_.stop();
  keepAlive_.stop();
  watch_.stop();
  relisten_.stop();
  askAgain_.stop();
  if (transport_) {
    transport_->stopListening();
    if (session_ != 0) {
      goodbye();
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
  peerConnected_ = false;
  offerSent_ = false;
  candidatesSent_ = 0;
  completedSent_ = false;
  // Media whose offer no server has seen (the attempt never got that far, as in an outage) is
  // as good as new for the next attempt; any other is made anew, gathering afresh.
  if (offerUsed_ || keepMedia == KeepMedia::No) {
    media_.reset();
    ++mediaGeneration_;
    offer_.reset();
    candidates_.clear();
    gatheringDone_ = false;
    mediaStarted_ = false;
    offerUsed_ = false;
  }
  std::erase_if(closed_, [](const auto& t) { return t->inFlight() == 0; });
}

// Leaves the room and destroys the session, so no ghost stays in the room; the transport goes
// once the server has answered, or after a while.
void CallAttempt::goodbye() {
  if (handle_ != 0 && joinSent_) transport_->request(session_, handle_, janus::leaveRoom());
  JanusTransport* raw = transport_.get();
  auto alive = alive_;
  transport_->request(
      session_, 0, janus::destroySession(),
      [this, alive, raw](JanusAnswer) {
        if (*alive) retired(raw);
      },
      timings_.goodbye);
  retiring_.push_back(std::move(transport_));
  goodbye_.once(context_, timings_.goodbye, [this] {
    while (!retiring_.empty()) retired(retiring_.front().get());
  });
}

void CallAttempt::retired(JanusTransport* raw) {
  const auto it = std::find_if(retiring_.begin(), retiring_.end(),
                               [raw](const auto& t) { return t.get() == raw; });
  if (it == retiring_.end()) return;
  (*it)->close();
  closed_.push_back(std::move(*it));
  retiring_.erase(it);
  if (!retiring_.empty()) return;
  goodbye_.stop();
  if (shutdownDone_) std::exchange(shutdownDone_, nullptr)();
}

void CallAttempt::report(ConnectionState s, ConnectionChangedReason reason) {
  if (reported_ && s == reportedState_ && reason == reportedReason_) return;
  reported_ = true;
  reportedState_ = s;
  reportedReason_ = reason;
  if (shuttingDown_) return;
  observer_.state(s, reason);
}

}  // namespace engine
