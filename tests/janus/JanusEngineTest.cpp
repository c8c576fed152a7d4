// The real engine against a real Janus on the server host: engines in this process (the client
// host) call each other through AudioBridge rooms, over the Janus HTTP API or its WebSocket one.
// Each engine's microphone is a steady tone and its speaker a file, so what it heard is measured:
// the other's tone well above the floor, its own at the floor.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "engine/JanusAnswers.h"
#include "engine/JanusEngine.h"
#include "engine/Rooms.h"
#include "platform/RoomAccess.h"
#include "platform/linux/SoundServer.h"
#include "tests/janus/EngineSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/janus/JanusNet.h"

namespace brevora::test {
namespace {

using Event = RecordingDelegate::Event;
using platform::ConnectionChangedReason;
using platform::ConnectionState;

constexpr double kLow = 440;
constexpr double kHigh = 880;
constexpr double kSent = 0.3;     // the sources' amplitude
constexpr double kHeard = 0.03;   // a tone heard: within 20 dB of what was sent
constexpr double kFloor = 0.003;  // a tone absent: 40 dB below what was sent
constexpr const char* kAppId = "brevora-test-app";

const Event kJoined{Event::Joined, 0, 0};
constexpr std::pair<int, int> kConnecting{2, 0};
constexpr std::pair<int, int> kConnected{3, 1};
constexpr std::pair<int, int> kLeft{1, 5};
const Event kJoinedState{Event::State, 3, 1};
const Event kLeftState{Event::State, 1, 5};

Event state(ConnectionState s, ConnectionChangedReason r) {
  return {Event::State, static_cast<int>(s), static_cast<int>(r)};
}

const Event kReconnecting =
    state(ConnectionState::Reconnecting, ConnectionChangedReason::Interrupted);

// How the engines reach a server: its HTTP API or its WebSocket one.
enum class Api { Http, WebSocket };
void PrintTo(Api api, std::ostream* out) {
  *out << (api == Api::Http ? "HTTP" : "WebSocket");
}

// One end of a call: an engine kit, its shared engine, its callbacks and what it heard.
struct Party {
  std::string user;
  double tone = 0;
  HeardAudio heard;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::unique_ptr<engine::JanusEngineFactory> kit;
  std::shared_ptr<platform::VoiceEngine> engine;

  ~Party() {
    if (kit) kit->destroy();
  }
  bool joined() const {
    return delegate->has(kJoined) &&
           delegate->has(state(ConnectionState::Connected, ConnectionChangedReason::JoinSuccess));
  }
  std::optional<std::pair<int, int>> lastState() const {
    const auto s = delegate->states();
    if (s.empty()) return std::nullopt;
    return s.back();
  }
  // Whether the last window holds `other` and not our own tone.
  bool hears(double other) const {
    const auto window = heard.last();
    if (window.size() < HeardAudio::kWindow) return false;
    return toneLevel(window, other, HeardAudio::kRate) > kHeard &&
           toneLevel(window, tone, HeardAudio::kRate) < kFloor;
  }
  std::string levels(double other) const {
    return user + " heard " + std::to_string(heard.samples()) + " samples; other tone " +
           std::to_string(heard.level(other)) + ", own tone " + std::to_string(heard.level(tone)) +
           "; callbacks: " + delegate->describe();
  }
};

class JanusEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = janusNetUnavailable()) GTEST_SKIP() << *why;
    ASSERT_NE(currentNet(), nullptr);
    if (auto missing = engine::JanusEngineFactory::missingElements()) {
      FAIL() << "the engine cannot run here: " << *missing;
    }
    if (!PulseServer::unavailable()) pulse_ = std::make_unique<PulseServer>();
    // With test sources and sinks the engine needs no sound server; where none runs, its address
    // leads nowhere, never to the user's own.
    sound_ = std::make_shared<platform::linux_audio::SoundServer>(
        pulse_ ? pulse_->server() : "unix:/nonexistent/brevora-test-sound");
    servers_.push_back(std::make_unique<JanusServer>(net()));
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& server : servers_) {
      const auto log = server->log();
      std::cerr << "---- " << server->url() << " log (end) ----\n"
                << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
    }
  }

  const NetnsNames& net() { return *currentNet(); }
  JanusServer& janus(std::size_t i = 0) { return *servers_.at(i); }

  // More servers, with the first one's admin key: the settings hold one key for all.
  void addServers(std::size_t total) {
    while (servers_.size() < total) {
      servers_.push_back(std::make_unique<JanusServer>(
          net(), JanusServer::Options{.index = static_cast<int>(servers_.size()),
                                      .apiSecret = {},
                                      .adminKey = janus().adminKey()}));
    }
  }

  // The servers' URLs as the engines list them, each over the API apiOf() gives it.
  std::vector<std::string> serverUrls() const {
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      urls.push_back(apiOf(i) == Api::WebSocket ? servers_[i]->wsUrl() : servers_[i]->url());
    }
    return urls;
  }

  engine::EngineSettings settingsFor(const Party& p) {
    engine::EngineSettings s;
    s.janusUrls = serverUrls();
    s.roomKey = janus().adminKey();
    s.allowInsecure = true;  // plain HTTP inside the test network
    s.jitterMs = 40;
    s.sourceDescription =
        "audiotestsrc is-live=true wave=sine freq=" + std::to_string(static_cast<int>(p.tone)) +
        " volume=" + std::to_string(kSent);
    s.sinkDescription = p.heard.sinkDescription();
    return s;
  }

  // A prepared engine (sharedEngineWithConfig done), not yet joined.
  Party& party(const std::string& user, double tone,
               const std::function<void(engine::EngineSettings&)>& adjust = {}) {
    auto p = std::make_unique<Party>();
    p->user = user;
    p->tone = tone;
    auto settings = settingsFor(*p);
    if (adjust) adjust(settings);
    p->kit = std::make_unique<engine::JanusEngineFactory>(std::move(settings), sound_);
    platform::RtcEngineConfig config;
    config.setAppId(kAppId);
    p->engine = p->kit->sharedEngineWithConfig(config, p->delegate);
    EXPECT_NE(p->engine, nullptr);
    // The person allowed the microphone, as the plugin tells every engine it makes.
    if (p->engine) p->engine->enableLocalAudio(true);
    parties_.push_back(std::move(p));
    return *parties_.back();
  }

  static void join(Party& p, const std::string& channel, const std::string& token = "tok-good") {
    ASSERT_NE(p.engine, nullptr);
    ASSERT_EQ(p.engine->joinChannelByToken(token, channel, p.user, {}), 0);
  }

  // Both join `channel` and hear each other.
  void call(Party& a, Party& b, const std::string& channel) {
    join(a, channel);
    join(b, channel);
    ASSERT_TRUE(eventually([&] { return a.joined() && b.joined(); }))
        << a.delegate->describe() << " | " << b.delegate->describe();
    ASSERT_TRUE(eventually([&] { return a.hears(b.tone) && b.hears(a.tone); }))
        << a.levels(b.tone) << "\n"
        << b.levels(a.tone);
  }

  // The display names in the room of `channel` on server `i`; none when there is no such room.
  std::optional<std::set<std::string>> participants(const std::string& channel, std::size_t i = 0) {
    JanusApi api(janus(i).url());
    const auto h = api.attachAudioBridge();
    const auto listed = api.audioBridge(
        h, {{"request", "listparticipants"}, {"room", engine::roomFor(kAppId, channel)}});
    api.destroy(h);
    if (!listed.contains("participants")) return std::nullopt;
    std::set<std::string> names;
    for (const auto& p : listed["participants"]) names.insert(p.value("display", ""));
    return names;
  }

  // Each participant's id in the room of `channel`, by display name: a rejoin gives a new one.
  std::map<std::string, std::uint64_t> participantIds(const std::string& channel) {
    JanusApi api(janus().url());
    const auto h = api.attachAudioBridge();
    const auto listed = api.audioBridge(
        h, {{"request", "listparticipants"}, {"room", engine::roomFor(kAppId, channel)}});
    api.destroy(h);
    std::map<std::string, std::uint64_t> ids;
    for (const auto& p : listed.value("participants", JanusApi::Json::array())) {
      ids[p.value("display", "")] = p.value("id", std::uint64_t{0});
    }
    return ids;
  }

  // Both were in a call, lost it after `aHeard` and `bHeard` samples, and are connected again,
  // hearing each other in what came since.
  static void backWithAudio(const Party& a, const Party& b, std::size_t aHeard,
                            std::size_t bHeard) {
    for (const Party* p : {&a, &b}) {
      EXPECT_TRUE(eventually([&] {
        const auto last = p->lastState();
        return last && last->first == static_cast<int>(ConnectionState::Connected);
      })) << p->delegate->describe();
    }
    EXPECT_TRUE(eventually([&] {
      return a.heard.samples() > aHeard + HeardAudio::kWindow &&
             b.heard.samples() > bHeard + HeardAudio::kWindow && a.hears(b.tone) && b.hears(a.tone);
    })) << a.levels(b.tone)
        << "\n"
        << b.levels(a.tone);
  }

  // Which API the engines take to server `i`.
  std::function<Api(std::size_t)> apiOf = [](std::size_t) { return Api::Http; };
  std::unique_ptr<PulseServer> pulse_;
  std::shared_ptr<platform::linux_audio::SoundServer> sound_;
  std::vector<std::unique_ptr<JanusServer>> servers_;
  // After the servers: the engines go first.
  std::vector<std::unique_ptr<Party>> parties_;
};

// The tests whose path differs between the APIs: the call itself and a lost server.
class JanusEngineOverEachApi : public JanusEngineTest, public testing::WithParamInterface<Api> {
 protected:
  void SetUp() override {
    apiOf = [api = GetParam()](std::size_t) { return api; };
    JanusEngineTest::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Apis, JanusEngineOverEachApi, testing::Values(Api::Http, Api::WebSocket),
                         [](const testing::TestParamInfo<Api>& info) {
                           return info.param == Api::Http ? "Http" : "WebSocket";
                         });

TEST_P(JanusEngineOverEachApi, TwoEnginesInARoomHearEachOtherAndNotThemselves) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  call(alice, bob, "talk");
  for (const Party* p : {&alice, &bob}) {
    const auto states = p->delegate->states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), kConnecting) << p->delegate->describe();
    EXPECT_EQ(states.back(), kConnected) << p->delegate->describe();
    EXPECT_TRUE(p->delegate->has(kJoined));
  }
  // The user account is the participant's display name; one room for the pair.
  EXPECT_EQ(participants("talk"), (std::set<std::string>{"alice", "bob"}));
  EXPECT_EQ(participants("another"), std::nullopt);
}

TEST_F(JanusEngineTest, MuteSilencesOurVoiceForTheOtherAndUnmuteBringsItBack) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  call(alice, bob, "talk");

  bob.engine->muteLocalAudioStream(true);
  EXPECT_TRUE(eventually([&] { return alice.heard.level(kHigh) < kFloor; })) << alice.levels(kHigh);
  // Alice's voice still reaches bob.
  EXPECT_TRUE(bob.hears(kLow)) << bob.levels(kLow);

  bob.engine->muteLocalAudioStream(false);
  EXPECT_TRUE(eventually([&] { return alice.hears(kHigh); })) << alice.levels(kHigh);
}

// The speaker must wait for the jitter buffer, or the buffer smooths nothing: its latency is
// taken once the server's audio has joined the receive chain, not when the pipeline started with
// nothing linked. The default setting and a larger one, which no other part of the path reaches.
TEST_F(JanusEngineTest, TheSpeakerWaitsAtLeastTheJitterBufferDuringACall) {
  struct Case {
    int jitterMs;
    const char* channel;
  };
  for (const Case c :
       {Case{engine::EngineSettings{}.jitterMs, "jitter-default"}, Case{150, "jitter-150"}}) {
    SCOPED_TRACE(c.channel);
    // A speaker that keeps time, as the sound server's does: only such a sink waits.
    const auto jitter = [&](engine::EngineSettings& s) {
      s.jitterMs = c.jitterMs;
      s.sinkDescription += " sync=true";
    };
    auto& alice = party(std::string("alice-") + c.channel, kLow, jitter);
    auto& bob = party(std::string("bob-") + c.channel, kHigh, jitter);
    call(alice, bob, c.channel);
    const std::int64_t wanted = std::int64_t{c.jitterMs} * 1000000;
    for (const Party* p : {&alice, &bob}) {
      std::optional<std::int64_t> latency;
      EXPECT_TRUE(eventually([&] {
        latency = p->kit->playbackLatencyNs();
        return latency && *latency >= wanted;
      })) << p->user
          << ": the speaker allows "
          << (latency ? std::to_string(*latency / 1000000) + " ms" : "nothing") << " for a "
          << c.jitterMs << " ms jitter buffer";
    }
    alice.engine->leaveChannel();
    bob.engine->leaveChannel();
  }
}

TEST_F(JanusEngineTest, AWrongTokenFailsWithInvalidTokenAndIsNotRetried) {
  auto& alice = party("alice", kLow);
  join(alice, "guarded", "tok-good");  // creates the room, admitting this token
  ASSERT_TRUE(eventually([&] { return alice.joined(); })) << alice.delegate->describe();

  auto& mallory = party("mallory", kHigh);
  join(mallory, "guarded", "tok-wrong");
  const Event failed = state(ConnectionState::Failed, ConnectionChangedReason::InvalidToken);
  ASSERT_TRUE(eventually([&] {
    return mallory.delegate->has({Event::Error, 110, 0}) && mallory.delegate->has(failed);
  })) << mallory.delegate->describe();
  const auto failedAt = std::chrono::steady_clock::now();

  // A retry would show before a later join has gone all the way, and well past the first
  // reconnection delay.
  auto& carol = party("carol", kHigh);
  join(carol, "guarded", "tok-good");
  ASSERT_TRUE(eventually([&] { return carol.joined(); })) << carol.delegate->describe();
  ASSERT_TRUE(eventually(
      [&] { return std::chrono::steady_clock::now() - failedAt > 4 * engine::reconnectDelay(0); }));
  const auto events = mallory.delegate->events();
  EXPECT_EQ(events.back(), failed) << mallory.delegate->describe();
  EXPECT_FALSE(mallory.delegate->has(kJoined));
  EXPECT_FALSE(mallory.delegate->has(kReconnecting));
  EXPECT_EQ(participants("guarded"), (std::set<std::string>{"alice", "carol"}));
}

TEST_F(JanusEngineTest, LeaveReportsDisconnectedAndLeavesTheRoom) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  call(alice, bob, "talk");

  EXPECT_EQ(alice.engine->leaveChannel(), 0);
  EXPECT_TRUE(eventually([&] { return alice.lastState() == kLeft; })) << alice.delegate->describe();
  // Hung up with destroy: no ghost stays in the room until its session times out.
  EXPECT_TRUE(eventually([&] { return participants("talk") == std::set<std::string>{"bob"}; }));
  EXPECT_TRUE(eventually([&] { return bob.heard.level(kLow) < kFloor; })) << bob.levels(kLow);
  EXPECT_EQ(bob.lastState(), kConnected) << bob.delegate->describe();
}

TEST_F(JanusEngineTest, DestroyWithACallbackInFlightReturnsAndNoCallbackFollows) {
  auto& alice = party("alice", kLow);
  join(alice, "talk");
  ASSERT_TRUE(eventually([&] { return alice.joined(); })) << alice.delegate->describe();

  auto& bob = party("bob", kHigh);
  std::atomic<bool> inCallback{false};
  std::atomic<bool> destroying{false};
  const auto testThread = std::this_thread::get_id();
  bob.delegate->onState = [&](platform::VoiceEngine& engine) {
    // A callback made inside joinChannelByToken cannot wait for this thread.
    if (std::this_thread::get_id() == testThread || inCallback.exchange(true)) return;
    // Holds the engine's thread in a callback while destroy starts, and calls back into the
    // engine from there, as a delegate may.
    eventually([&] { return destroying.load(); });
    engine.muteLocalAudioStream(true);
    engine.adjustPlaybackSignalVolume(50);
  };
  join(bob, "talk");
  ASSERT_TRUE(eventually([&] { return inCallback.load(); })) << bob.delegate->describe();

  auto destroyed = std::async(std::launch::async, [&] {
    destroying = true;
    bob.kit->destroy();
  });
  ASSERT_EQ(destroyed.wait_for(kJanusDeadline), std::future_status::ready)
      << "destroy did not return with a callback in flight";
  bob.delegate->close();

  // What would make a live engine call back: its server gone. Alice, still live, notices.
  const auto before = alice.delegate->states().size();
  janus().kill();
  EXPECT_TRUE(eventually([&] { return alice.delegate->states().size() > before; }))
      << alice.delegate->describe();
  EXPECT_EQ(bob.delegate->lateCalls(), 0) << bob.delegate->describe();
}

// Over HTTP the event poll fails, over a WebSocket the socket closes: the same reconnection.
TEST_P(JanusEngineOverEachApi, AKilledServerGivesReconnectingThenConnectedWithAudioAgain) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  call(alice, bob, "talk");

  janus().kill();
  ASSERT_TRUE(eventually([&] {
    return alice.delegate->has(kReconnecting) && bob.delegate->has(kReconnecting);
  })) << alice.delegate->describe()
      << " | " << bob.delegate->describe();
  const auto aliceHeard = alice.heard.samples();
  const auto bobHeard = bob.heard.samples();
  janus().start();  // empty: the engines recreate the room

  backWithAudio(alice, bob, aliceHeard, bobHeard);
  EXPECT_FALSE(
      alice.delegate->has(state(ConnectionState::Failed, ConnectionChangedReason::Interrupted)));
}

// No media for a second while the signalling still works: only the engine's own watchdog can
// tell. Once the media flows again, so does the call.
TEST_F(JanusEngineTest, MediaLostForASecondGivesReconnectingThenConnectedWithAudioOnceItFlows) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  call(alice, bob, "talk");
  const auto before =
      std::pair{alice.delegate->countOf(kReconnecting), bob.delegate->countOf(kReconnecting)};
  std::size_t aliceHeard = 0;
  std::size_t bobHeard = 0;
  {
    UdpBlackout blackout(net());
    ASSERT_TRUE(eventually([&] {
      return alice.delegate->countOf(kReconnecting) > before.first &&
             bob.delegate->countOf(kReconnecting) > before.second;
    })) << alice.delegate->describe()
        << " | " << bob.delegate->describe();
    aliceHeard = alice.heard.samples();
    bobHeard = bob.heard.samples();
  }
  backWithAudio(alice, bob, aliceHeard, bobHeard);
  for (const Party* p : {&alice, &bob}) {
    EXPECT_FALSE(
        p->delegate->has(state(ConnectionState::Failed, ConnectionChangedReason::JoinFailed)))
        << p->delegate->describe();
  }
}

// The sound server's own devices, as a person's call uses them, with a microphone slow to give its
// first sound: the null sink's monitor, whose sink renders in blocks of two seconds while idle
// (a headset switching over can take as long). Until the microphone runs the speaker holds the
// room's audio back as well, which is no lost connection: the caller stays connected without a
// rejoin (one would open the microphone anew, and the wait with it).
TEST_F(JanusEngineTest, AMicrophoneSlowToStartIsNoLostConnection) {
  if (!pulse_) GTEST_SKIP() << "no sound server";
  auto& alice = party("alice", kLow, [this](engine::EngineSettings& s) {
    s.sourceDescription.clear();
    s.sinkDescription.clear();
    s.audioSource = pulse_->sinkName() + ".monitor";
    s.audioSink = pulse_->sinkName();
  });
  join(alice, "slow-microphone");
  ASSERT_TRUE(eventually([&] { return alice.joined(); })) << alice.delegate->describe();
  // An observation window, not a wait for something: past the microphone's first sound and a
  // no-packet window after it, in which a rejoin must not happen.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(alice.delegate->countOf(kReconnecting), 0u) << alice.delegate->describe();
  EXPECT_EQ(alice.delegate->states(), (std::vector<std::pair<int, int>>{kConnecting, kConnected}));
}

// The room's admin ends the call for some or all in it: those removed fail as banned by the
// server, with no error and no rejoin (which would undo the admin's act); the others stay.
TEST_F(JanusEngineTest, TheRoomsAdminKickingUsOrDestroyingTheRoomEndsOurCallForGood) {
  struct Case {
    const char* channel;
    const char* request;
    bool bobOnly;  // kicks bob; otherwise the room goes
  };
  const Case cases[] = {{"kicked", "kick", true}, {"destroyed", "destroy", false}};
  const Event banned = state(ConnectionState::Failed, ConnectionChangedReason::BannedByServer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto& alice = party("alice", kLow);
    auto& bob = party("bob", kHigh);
    call(alice, bob, c.channel);
    const auto room = engine::roomFor(kAppId, c.channel);

    JanusApi api(janus().url());
    const auto h = api.attachAudioBridge();
    // The room's admin holds the key the room's secret was made from.
    JanusApi::Json request = {{"request", c.request},
                              {"room", room},
                              {"secret", platform::rooms::roomSecret(janus().adminKey(), room)}};
    if (c.bobOnly) {
      const auto listed = api.audioBridge(h, {{"request", "listparticipants"}, {"room", room}});
      for (const auto& p : listed["participants"]) {
        if (p.value("display", "") == "bob") request["id"] = p["id"];
      }
      ASSERT_TRUE(request.contains("id")) << listed.dump();
    }
    const auto answer = api.audioBridge(h, request);
    api.destroy(h);
    ASSERT_FALSE(answer.contains("error_code")) << answer.dump();

    std::vector<Party*> removed = {&bob};
    if (!c.bobOnly) removed.push_back(&alice);
    for (const Party* p : removed) {
      EXPECT_TRUE(eventually([&] { return p->delegate->has(banned); })) << p->delegate->describe();
    }
    const auto failedAt = std::chrono::steady_clock::now();
    // A rejoin would show well within a few reconnection delays.
    ASSERT_TRUE(eventually([&] {
      return std::chrono::steady_clock::now() - failedAt > 4 * engine::reconnectDelay(0);
    }));
    for (const Party* p : removed) {
      EXPECT_EQ(p->delegate->events().back(), banned) << p->delegate->describe();
      for (const auto& e : p->delegate->events())
        EXPECT_NE(e.kind, Event::Error) << p->delegate->describe();
    }
    if (c.bobOnly) {
      EXPECT_EQ(participants(c.channel), (std::set<std::string>{"alice"}));
      EXPECT_EQ(alice.lastState(), kConnected) << alice.delegate->describe();
      EXPECT_TRUE(eventually([&] { return alice.heard.level(kHigh) < kFloor; }))
          << alice.levels(kHigh);
    } else {
      // Not made again by an engine that holds the room key.
      EXPECT_EQ(participants(c.channel), std::nullopt);
    }
  }
}

TEST_F(JanusEngineTest, ACallGoesThroughTheTurnRelayOnly) {
  TurnRelay turn(net());
  const auto relayOnly = [&](engine::EngineSettings& s) {
    s.turn = engine::TurnServer{turn.host(), turn.port(), turn.user(), turn.password()};
    s.turnOnly = true;
  };
  auto& alice = party("alice", kLow, relayOnly);
  auto& bob = party("bob", kHigh, relayOnly);
  call(alice, bob, "relayed");
  // Both allocated a relay (coturn logs each allocation it grants).
  const auto log = turn.log();
  std::size_t allocations = 0;
  for (auto at = log.find("ALLOCATE processed, success"); at != std::string::npos;
       at = log.find("ALLOCATE processed, success", at + 1)) {
    ++allocations;
  }
  EXPECT_GE(allocations, 2u) << log;
}

// Every server gets some channels; both ends of each meet on one server.
TEST_F(JanusEngineTest, ChannelsSpreadOverThreeServersAndBothEndsMeet) {
  addServers(3);
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  std::vector<int> perServer(3, 0);
  for (int i = 0; i < 30; ++i) {
    const std::string channel = "spread-" + std::to_string(i);
    const auto joins =
        std::pair{alice.delegate->countOf(kJoinedState), bob.delegate->countOf(kJoinedState)};
    const auto leaves =
        std::pair{alice.delegate->countOf(kLeftState), bob.delegate->countOf(kLeftState)};
    join(alice, channel);
    join(bob, channel);
    ASSERT_TRUE(eventually([&] {
      return alice.delegate->countOf(kJoinedState) > joins.first &&
             bob.delegate->countOf(kJoinedState) > joins.second;
    })) << channel
        << ": " << alice.delegate->describe() << " | " << bob.delegate->describe();
    std::optional<std::size_t> where;
    for (std::size_t s = 0; s < 3; ++s) {
      const auto names = participants(channel, s);
      if (names == std::set<std::string>{"alice", "bob"}) {
        EXPECT_FALSE(where.has_value()) << channel << " on servers " << *where << " and " << s;
        where = s;
      } else {
        EXPECT_EQ(names, std::nullopt) << channel << " has a room on server " << s;
      }
    }
    ASSERT_TRUE(where.has_value()) << channel << ": the two are not in one room";
    ++perServer[*where];
    alice.engine->leaveChannel();
    bob.engine->leaveChannel();
    ASSERT_TRUE(eventually([&] {
      return alice.delegate->countOf(kLeftState) > leaves.first &&
             bob.delegate->countOf(kLeftState) > leaves.second;
    })) << channel
        << ": " << alice.delegate->describe();
  }
  for (int s = 0; s < 3; ++s) EXPECT_GT(perServer[s], 0) << "server " << s;
}

// A killed server's channels move to the next server of their ranking, where both ends meet
// again; a channel on another server never notices.
// The list mixes the APIs: server 0 over HTTP, the others over WebSockets.
TEST_F(JanusEngineTest, AKilledServerMovesOnlyItsOwnChannels) {
  apiOf = [](std::size_t i) { return i == 0 ? Api::Http : Api::WebSocket; };
  addServers(3);
  const auto urls = serverUrls();
  // One channel first on server 1, one first on server 2.
  std::string moved, stays;
  std::size_t movesTo = 0;
  for (int i = 0; moved.empty() || stays.empty(); ++i) {
    const std::string channel = "kill-" + std::to_string(i);
    const auto ranking = engine::serverRanking(urls, kAppId, channel);
    if (ranking[0] == 1 && moved.empty()) {
      moved = channel;
      movesTo = ranking[1];
    } else if (ranking[0] == 2 && stays.empty()) {
      stays = channel;
    }
  }
  auto& a1 = party("a1", kLow);
  auto& b1 = party("b1", kHigh);
  auto& a2 = party("a2", kLow);
  auto& b2 = party("b2", kHigh);
  call(a1, b1, moved);
  call(a2, b2, stays);
  ASSERT_EQ(participants(moved, 1), (std::set<std::string>{"a1", "b1"}));
  ASSERT_EQ(participants(stays, 2), (std::set<std::string>{"a2", "b2"}));
  const auto untouched = a2.delegate->events().size() + b2.delegate->events().size();

  janus(1).kill();
  ASSERT_TRUE(eventually([&] {
    return a1.delegate->has(kReconnecting) && b1.delegate->has(kReconnecting);
  })) << a1.delegate->describe();
  EXPECT_TRUE(eventually([&] {
    return participants(moved, movesTo) == std::set<std::string>{"a1", "b1"} && a1.lastState() &&
           a1.lastState()->first == 3 && b1.lastState() && b1.lastState()->first == 3;
  })) << a1.delegate->describe();
  EXPECT_TRUE(eventually([&] { return a1.hears(kHigh) && b1.hears(kLow); })) << a1.levels(kHigh);
  EXPECT_EQ(a2.delegate->events().size() + b2.delegate->events().size(), untouched);
  EXPECT_TRUE(a2.hears(kHigh)) << a2.levels(kHigh);
}

// A join made the moment the network comes up (a laptop resuming, Wi-Fi back, a push waking the
// phone): a client host and link made this instant, the engine made there (its media prepared)
// and joining at once. It connects and hears the other, who joined before over the old link's
// server end.
TEST_F(JanusEngineTest, AJoinMadeAsTheNetworkComesUpConnects) {
  std::unique_ptr<FreshClientHost> host;
  Party* alice = nullptr;
  host = std::make_unique<FreshClientHost>(net());
  host->run([&] {
    alice = &party("alice", kLow);
    join(*alice, "link-up");
  });
  EXPECT_TRUE(eventually([&] { return alice->joined(); })) << alice->delegate->describe();
  Party* bob = nullptr;
  host->run([&] {
    bob = &party("bob", kHigh);
    join(*bob, "link-up");
  });
  EXPECT_TRUE(eventually([&] { return alice->hears(kHigh) && bob->hears(kLow); }))
      << alice->levels(kHigh) << "\n"
      << bob->levels(kLow);
  // The engines go before their host.
  for (auto& p : parties_) p->kit->destroy();
}

// A join made as the interface comes back: both engines were made (their media prepared, which
// gathers candidates) while the link was down, and both join the moment it is up. ICE gathers
// only on interfaces that run, once: media prepared on the old network must be made again.
TEST_F(JanusEngineTest, AJoinMadeAsTheInterfaceComesBackConnects) {
  setClientLink(net(), false);
  ASSERT_TRUE(eventually([&] { return !clientLinkRuns(net()); }));
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  // Long enough for media prepared ahead to have gathered on the link that does not run.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  setClientLink(net(), true);
  ASSERT_TRUE(eventually([&] { return clientLinkRuns(net()); }));
  join(alice, "link-runs");
  join(bob, "link-runs");
  EXPECT_TRUE(eventually([&] { return alice.joined() && bob.joined(); }))
      << alice.delegate->describe() << " | " << bob.delegate->describe();
  EXPECT_TRUE(eventually([&] { return alice.hears(kHigh) && bob.hears(kLow); }))
      << alice.levels(kHigh) << "\n"
      << bob.levels(kLow);
}

// The link cut both ways (the Janus API as well as the media) for a while: both report
// "reconnecting", then "connected" with each other's audio once the link is back. Outages the
// engine waits out keep the session and the peer connection: the same participants are in the
// room afterwards. A long one ends in a fresh attempt, which comes back as well.
TEST_F(JanusEngineTest, OutagesOfTwoFiveAndFifteenSecondsHeal) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  call(alice, bob, "outage");
  struct Case {
    int seconds;
    bool sameSession;
  };
  for (const Case c : {Case{2, true}, Case{5, true}, Case{15, false}}) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s outage");
    const auto before =
        std::pair{alice.delegate->countOf(kReconnecting), bob.delegate->countOf(kReconnecting)};
    const auto ids = participantIds("outage");
    std::size_t aliceHeard = 0;
    std::size_t bobHeard = 0;
    {
      Partition cut(net());
      ASSERT_TRUE(eventually([&] {
        return alice.delegate->countOf(kReconnecting) > before.first &&
               bob.delegate->countOf(kReconnecting) > before.second;
      })) << alice.delegate->describe()
          << " | " << bob.delegate->describe();
      // The outage itself: how long the link stays cut is what this case is about.
      std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
      aliceHeard = alice.heard.samples();
      bobHeard = bob.heard.samples();
    }
    backWithAudio(alice, bob, aliceHeard, bobHeard);
    if (c.sameSession) {
      EXPECT_EQ(participantIds("outage"), ids);
    }
    for (const Party* p : {&alice, &bob}) {
      for (const auto& e : p->delegate->events()) {
        EXPECT_NE(e.kind, Event::Error) << p->delegate->describe();
        EXPECT_FALSE(e.kind == Event::State && e.a == 5) << p->delegate->describe();
      }
    }
  }
}

// A token renewed during the call is the one every later rejoin takes, and the room (made on
// demand with the first token) admits it: an outage long enough for a fresh attempt, and the call
// comes back for both.
TEST_F(JanusEngineTest, ARenewedTokenKeepsTheCallThroughARejoin) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  call(alice, bob, "renewed");
  ASSERT_EQ(alice.engine->renewToken("tok-renewed"), 0);
  ASSERT_EQ(bob.engine->renewToken("tok-renewed-bob"), 0);
  std::size_t aliceHeard = 0;
  std::size_t bobHeard = 0;
  {
    Partition cut(net());
    // Past the longest outage the engine waits out: both make a fresh attempt, which cannot
    // reach the server until the link is back.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    aliceHeard = alice.heard.samples();
    bobHeard = bob.heard.samples();
  }
  backWithAudio(alice, bob, aliceHeard, bobHeard);
  for (const Party* p : {&alice, &bob}) {
    EXPECT_FALSE(p->delegate->has({Event::Error, 110, 0})) << p->delegate->describe();
    EXPECT_FALSE(
        p->delegate->has(state(ConnectionState::Failed, ConnectionChangedReason::InvalidToken)))
        << p->delegate->describe();
  }
  // The old tokens' sessions are still there as ghosts; the new ones joined with the new tokens.
  EXPECT_TRUE(participants("renewed")->count("alice"));
}

// Who is in the call: each side hears of the other joining (the one already there once its own
// join resolves), and of the other leaving (0) or being removed by the room's admin (1).
TEST_F(JanusEngineTest, EachSideHearsOfTheOthersJoiningAndLeaving) {
  using Users = std::vector<std::pair<std::string, int>>;
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  call(alice, bob, "who");
  EXPECT_TRUE(eventually([&] {
    return alice.delegate->users(Event::UserJoined) == Users{{"bob", 0}} &&
           bob.delegate->users(Event::UserJoined) == Users{{"alice", 0}};
  })) << alice.delegate->describe()
      << " | " << bob.delegate->describe();

  bob.engine->leaveChannel();
  EXPECT_TRUE(eventually([&] {
    return alice.delegate->users(Event::UserOffline) == Users{{"bob", 0}};
  })) << alice.delegate->describe();

  auto& carol = party("carol", kHigh);
  join(carol, "who");
  ASSERT_TRUE(eventually([&] { return carol.joined(); })) << carol.delegate->describe();
  ASSERT_TRUE(eventually([&] { return alice.delegate->users(Event::UserJoined).size() == 2; }));
  JanusApi api(janus().url());
  const auto h = api.attachAudioBridge();
  const auto room = engine::roomFor(kAppId, "who");
  std::uint64_t carolId = 0;
  for (const auto& p : api.audioBridge(h, {{"request", "listparticipants"}, {"room", room}})
                           .value("participants", JanusApi::Json::array())) {
    if (p.value("display", "") == "carol") carolId = p.value("id", std::uint64_t{0});
  }
  ASSERT_NE(carolId, 0U);
  api.audioBridge(h, {{"request", "kick"},
                      {"room", room},
                      {"secret", platform::rooms::roomSecret(janus().adminKey(), room)},
                      {"id", carolId}});
  api.destroy(h);
  EXPECT_TRUE(eventually([&] {
    return alice.delegate->users(Event::UserOffline) == Users{{"bob", 0}, {"carol", 1}};
  })) << alice.delegate->describe();
}

// A speaker that stops taking audio (a sound device that stalls, a sink nobody reads) says
// nothing about the network: the call stays connected, with no rejoin, and the other side keeps
// hearing it.
TEST_F(JanusEngineTest, AStalledSpeakerNeverEndsAHealthyCall) {
  auto& alice = party("alice", kLow);
  // Takes one buffer, then holds the speaker's thread for good.
  auto& bob = party("bob", kHigh, [](engine::EngineSettings& s) {
    s.sinkDescription = "appsink name=stalled max-buffers=1 drop=false sync=false";
  });
  join(alice, "stall");
  join(bob, "stall");
  ASSERT_TRUE(eventually([&] { return alice.joined() && bob.joined(); }))
      << alice.delegate->describe() << " | " << bob.delegate->describe();
  ASSERT_TRUE(eventually([&] { return alice.hears(kHigh); })) << alice.levels(kHigh);
  // An observation window, not a wait for something: several no-packet windows in which a
  // stalled speaker must not look like a lost network.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(bob.delegate->states(), (std::vector<std::pair<int, int>>{kConnecting, kConnected}))
      << bob.delegate->describe();
  EXPECT_TRUE(alice.hears(kHigh)) << alice.levels(kHigh);
}

// The interface goes and comes back during the call (its address kept): the call comes back as
// soon as it is back, on the same session and peer connection (the same participants in the
// room).
TEST_F(JanusEngineTest, AnInterfaceThatGoesAndComesBackKeepsTheSession) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  call(alice, bob, "iface");
  const auto ids = participantIds("iface");
  setClientLink(net(), false);
  ASSERT_TRUE(eventually([&] {
    return alice.delegate->has(kReconnecting) && bob.delegate->has(kReconnecting);
  })) << alice.delegate->describe()
      << " | " << bob.delegate->describe();
  const auto aliceHeard = alice.heard.samples();
  const auto bobHeard = bob.heard.samples();
  setClientLink(net(), true);
  backWithAudio(alice, bob, aliceHeard, bobHeard);
  EXPECT_EQ(participantIds("iface"), ids);
}

// The client's address changes during the call: what was gathered is gone, so the engines gather
// again at once (the network watch tells them) rather than waiting out an outage, and the call
// comes back from the new address.
TEST_F(JanusEngineTest, AnAddressThatChangesDuringACallGathersAgainAndComesBack) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  call(alice, bob, "moved");
  const auto aliceHeard = alice.heard.samples();
  const auto bobHeard = bob.heard.samples();
  const auto before = alice.delegate->countOf(kReconnecting);
  moveClientAddress(net(), "10.77.0.3");
  ASSERT_TRUE(eventually([&] { return alice.delegate->countOf(kReconnecting) > before; }))
      << alice.delegate->describe();
  backWithAudio(alice, bob, aliceHeard, bobHeard);
}

struct Usage {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  std::size_t residentKiB = 0;
};

std::size_t entriesIn(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

Usage usageNow() {
  Usage u;
  u.threads = entriesIn("/proc/self/task");
  u.descriptors = entriesIn("/proc/self/fd");
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  u.residentKiB = resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
  return u;
}

TEST_F(JanusEngineTest, HundredJoinLeaveCyclesLeaveNoThreadDescriptorOrMemoryGrowth) {
  auto& alice = party("alice", kLow);
  const auto cycle = [&](int i) {
    const auto joins = alice.delegate->countOf(kJoinedState);
    const auto leaves = alice.delegate->countOf(kLeftState);
    join(alice, "cycle");
    ASSERT_TRUE(eventually([&] { return alice.delegate->countOf(kJoinedState) > joins; }))
        << "cycle " << i << ": " << alice.delegate->describe();
    ASSERT_EQ(alice.engine->leaveChannel(), 0);
    ASSERT_TRUE(eventually([&] { return alice.delegate->countOf(kLeftState) > leaves; }))
        << "cycle " << i << ": " << alice.delegate->describe();
  };
  // Warm: pools and caches filled once.
  for (int i = 0; i < 10; ++i) cycle(i);
  const Usage warm = usageNow();
  for (int i = 10; i < 100; ++i) cycle(i);
  // Threads and descriptors of a finished call may take a moment to go; a leak never does. A
  // library may still open something once, late (libnice's UPnP discovery holds a few sockets):
  // the margins take one such, while a leak of one thread or descriptor per call passes 90.
  Usage now;
  EXPECT_TRUE(eventually([&] {
    now = usageNow();
    return now.threads <= warm.threads + 4 && now.descriptors <= warm.descriptors + 20;
  })) << "threads "
      << warm.threads << " -> " << now.threads << ", descriptors " << warm.descriptors << " -> "
      << now.descriptors;
  // 90 calls leaking even 200 KiB each would pass 16 MiB. Under AddressSanitizer freed memory
  // is held in quarantine, and its leak check takes this one's place.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(now.residentKiB, warm.residentKiB + 16 * 1024)
      << warm.residentKiB << " KiB -> " << now.residentKiB << " KiB";
#endif
  // The server drops the last participant once the hang-up reaches it, after the state change.
  EXPECT_TRUE(
      eventually([&] { return participants("cycle").value_or(std::set<std::string>{}).empty(); }));
}

}  // namespace
}  // namespace brevora::test
