#pragma once
// One channel's call as a state machine: the attempts to join it (a Janus session, an
// AudioBridge handle, the room, the peer connection), what keeps a joined call up through an
// outage (the session and the peer connection kept, an ICE restart, a fresh attempt only after a
// while), and what it reports. Every change of state goes through one transition function, which
// starts the new state's deadline and, with BREVORA_ENGINE_TRACE set, writes a line naming both
// states and the cause.
//
// Runs on one thread: the one iterating `context`, where the transports are made and every event
// of the media is delivered. The media and the transports are made through the makers given, so
// tests drive the machine with scripted ones, without GStreamer or a server.
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/glib/Worker.h"
#include "engine/JanusAnswers.h"
#include "engine/JanusProtocol.h"
#include "engine/JanusTransport.h"
#include "platform/VoiceEngine.h"

namespace engine {

// One call's media as the machine drives it: CallMedia in the engine, a double in tests.
class AttemptMedia {
 public:
  // Delivered on the machine's thread.
  struct Events {
    std::function<void(std::string sdp)> offer;
    std::function<void(unsigned mline, std::string candidate)> candidate;
    std::function<void()> gatheringDone;
    std::function<void(int state)> connection;  // webrtcbin's peer-connection state
    std::function<void(int state)> ice;         // webrtcbin's ICE connection state
    std::function<void(std::string why)> failure;
    // The loss the server's encoder should expect from now on (AudioBridge's "expected_loss").
    std::function<void(int percent)> expectedLoss;
  };
  virtual ~AttemptMedia() = default;
  virtual void start() = 0;  // the microphone starts sending
  virtual void answer(const std::string& sdp) = 0;
  // A fresh offer with fresh gathering, through Events::offer; false when not possible.
  virtual bool restartIce() = 0;
  // Monotonic microseconds of the last packet from the network; 0 before the first.
  virtual std::int64_t lastNetworkPacketUs() const = 0;
  // What the server's encoder should expect, for the join.
  virtual int expectedLossPercent() const { return 0; }
};

using MediaMaker =
    std::function<std::unique_ptr<AttemptMedia>(AttemptMedia::Events events, std::string& why)>;
using TransportMaker = std::function<std::unique_ptr<JanusTransport>(const std::string& url)>;

struct AttemptTimings {
  // Each waiting state of a join (session, handle, room, offer, the room's answer, ICE and
  // DTLS): no progress within it starts a fresh attempt.
  std::chrono::milliseconds phase{4000};
  // A join resolves or fails within this, however many attempts it takes.
  std::chrono::milliseconds settle{15000};
  // A request's answer, while joining or in an outage (then it is asked again).
  std::chrono::milliseconds request{2000};
  // No packet from the network for this long: the call is interrupted (the server's mixer sends
  // one every 20 ms).
  std::chrono::milliseconds noPacket{600};
  // Interrupted this long: a fresh attempt (new session, new peer connection).
  std::chrono::milliseconds rejoinAfter{10000};
  // A call that was connected gives up after this long without being connected again.
  std::chrono::milliseconds giveUp{60000};
  std::chrono::milliseconds keepAlive{25000};  // Janus forgets a session after 60 s of silence
  std::chrono::milliseconds goodbye{2000};     // for the server's answer to our hang-up
  std::chrono::milliseconds watch{100};        // how often the network's packets are looked at
};

// What the machine reports, on its thread.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void state(platform::ConnectionState state, platform::ConnectionChangedReason reason) = 0;
  virtual void error(int code) = 0;
  virtual void joined(std::uint32_t uid, int elapsedMs) = 0;
  // Others in the call, by the account they joined with (their display name in the room).
  virtual void userJoined(const std::string& userAccount) = 0;
  virtual void userOffline(const std::string& userAccount, int reason) = 0;
  // A failure with no call to answer (the media, a device): one line in the device log.
  virtual void log(const std::string& line) = 0;
  // The call's audio is up (voice-call routing) or down.
  virtual void callAudio(bool up) = 0;
  // The token expires in `expiresInMs` (at most 30 s; 0 when it has already): once per token.
  virtual void tokenWillExpire(std::int64_t expiresInMs) { (void)expiresInMs; }
};

enum class AttemptState {
  Idle,             // no call; media prepared for the next one
  AwaitingNetwork,  // a join while the server cannot be reached
  CreatingSession,  // "create" sent
  Attaching,        // "attach" sent
  CreatingRoom,     // the room was missing: a fresh handle creates it
  AwaitingOffer,    // session and handle ready, our offer not yet made
  Joining,          // "join" with our offer sent: waiting for the room and its answer
  Connecting,       // the room took us: waiting for ICE and DTLS
  Connected,        // packets arrive from the network
  Interrupted,      // none for a while: session and peer connection kept, waiting
  RestartingIce,    // a fresh offer (ICE restart) on the same session
  BackingOff,       // between attempts
  Failed,           // given up: refused, or not settled in time
};
const char* nameOf(AttemptState state);

// Participants' uids as the page knows them: a Janus id's low 32 bits (never 0).
std::uint32_t uidOf(std::uint64_t participant);
// A participant as the page knows them: the account they joined with (their display name in the
// room), or their uid in decimal when they gave none.
std::string accountOf(std::uint64_t participant, const std::string& display);

struct CallSettings {
  std::vector<std::string> servers;  // the channel's ranking of Janus URLs, first choice first
  std::uint64_t room = 0;
  std::string roomKey;  // empty: rooms are never created or changed
  std::string display;  // the user account
};

class CallAttempt {
 public:
  // The machine's usable local addresses, as text (NetworkWatch::localAddresses()).
  using Addresses = std::function<std::set<std::string>()>;
  CallAttempt(GMainContext* context, MediaMaker media, TransportMaker transport,
              CallObserver& observer, AttemptTimings timings = {}, Addresses addresses = {});
  ~CallAttempt();  // silent: no report; the sockets still letting go are in inFlight()
  CallAttempt(const CallAttempt&) = delete;
  CallAttempt& operator=(const CallAttempt&) = delete;

  // Makes the media for the next join ahead of it (the offer is the slow part).
  void prepare();
  void join(CallSettings settings, std::string token, bool networkUp);
  void leave();  // reports disconnected (leave) once in a call
  void renewToken(std::string token);
  // The network monitor: whether the server can be reached, and whether an interface came,
  // went or changed its address.
  void network(bool reachable, bool changed);
  // Ends everything silently; `done` once the server has our goodbye (or after a while).
  void shutdown(std::function<void()> done);
  // Transports still letting go of their sockets.
  bool busy() const;

  AttemptState state() const { return state_; }
  AttemptMedia* media() const { return media_.get(); }
  // For tests: the token the next join sends.
  const std::string& token() const { return token_; }

 private:
  void enter(AttemptState next, const char* why);
  void armDeadline();
  void onDeadline();
  void settleExpired();

  void startAttempt();
  enum class KeepMedia { No, IfUnused };
  void endAttempt(KeepMedia keepMedia = KeepMedia::No);
  void retryOrFail(JanusFailure kind, int code);
  void fail(const JanusOutcome& outcome);

  void request(std::uint64_t handle, janus::json body, std::function<void(janus::Reply)> done,
               bool retryOnTimeout = false);
  void onTransportFailure(const std::string& why);
  void listen();
  void onEvent(const janus::json& body);
  void onRoomNews(const janus::RoomNews& news, bool fromJoinReply);
  void sessionCreated(std::uint64_t session);
  void handleAttached(std::uint64_t handle);
  void createRoom();
  void maybeJoin();
  void sendTrickles();
  void onOffer(std::string sdp);
  void onCandidate(unsigned mline, std::string candidate);
  void onGatheringDone();
  void onPeerState(int state);
  void onIceState(int state);
  void onMediaFailure(const std::string& why);
  void onExpectedLoss(int percent);
  void maybeConnected();
  void watch();
  void interrupted(const char* why);
  void restartIce(const char* why);
  void backToConnected();
  void allowRenewedToken();
  // Says so 30 s before the current token expires, when its expiry can be read.
  void warnBeforeExpiry();
  TokenState tokenState() const;
  void participants(const std::vector<janus::Participant>& list, bool whole);
  void gone(std::uint64_t id, int reason);
  void forgetParticipants(int reason);

  void makeMedia();
  void report(platform::ConnectionState state, platform::ConnectionChangedReason reason);
  void goodbye();
  void retired(JanusTransport* transport);

  GMainContext* const context_;
  const MediaMaker makeMedia_;
  const TransportMaker makeTransport_;
  const Addresses addresses_;
  CallObserver& observer_;
  const AttemptTimings timings_;

  AttemptState state_ = AttemptState::Idle;
  base::glib::Timeout deadline_;  // the current state's
  base::glib::Timeout settle_;    // the join's as a whole, until it first connects
  base::glib::Timeout keepAlive_;
  base::glib::Timeout watch_;
  base::glib::Timeout goodbye_;
  base::glib::Timeout relisten_;
  base::glib::Timeout askAgain_;
  base::glib::Timeout expiryWarning_;

  CallSettings settings_;
  std::string token_;
  bool tokenRenewed_ = false;  // since the room last admitted us
  bool networkUp_ = true;
  std::size_t server_ = 0;              // index into settings_.servers
  int failures_ = 0;                    // attempts failed since the call was last connected
  bool lastFailureUnanswered_ = false;  // the last one: an outage, not a refusal
  bool everJoined_ = false;             // the join was resolved (didJoinChannel)
  bool answered_ = false;               // the server answered anything this attempt
  bool createTried_ = false;
  bool reported_ = false;
  platform::ConnectionState reportedState_ = platform::ConnectionState::Disconnected;
  platform::ConnectionChangedReason reportedReason_ = platform::ConnectionChangedReason::Connecting;
  std::int64_t startedUs_ = 0;      // of the join
  std::int64_t connectedUs_ = 0;    // of the last (re)connection
  std::int64_t interruptedUs_ = 0;  // of the current interruption
  std::int64_t packetAtInterruption_ = 0;

  // The attempt: its answers are dropped once it ended.
  std::uint64_t generation_ = 0;
  std::shared_ptr<JanusTransport> transport_;
  std::uint64_t session_ = 0;
  std::uint64_t handle_ = 0;
  std::uint64_t participant_ = 0;
  bool joinSent_ = false;
  bool roomJoined_ = false;
  bool peerConnected_ = false;
  bool iceFailed_ = false;
  bool mediaStarted_ = false;

  std::unique_ptr<AttemptMedia> media_;
  std::set<std::string> mediaAddresses_;  // where it gathered
  std::uint64_t mediaGeneration_ = 0;
  std::optional<std::string> offer_;
  bool offerSent_ = false;  // the current offer went to this attempt's server
  bool offerUsed_ = false;  // the media's offer went to a server (it cannot serve again)
  std::vector<std::pair<unsigned, std::string>> candidates_;
  std::size_t candidatesSent_ = 0;
  bool gatheringDone_ = false;
  bool completedSent_ = false;

  std::map<std::uint64_t, std::string> present_;  // others in the room, by participant id

  std::vector<std::shared_ptr<JanusTransport>> retiring_;  // saying goodbye
  std::vector<std::shared_ptr<JanusTransport>> closed_;    // letting go of their sockets
  std::function<void()> shutdownDone_;
  bool shuttingDown_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace engine
