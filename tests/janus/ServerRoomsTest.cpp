// Rooms and tokens that the server decides, against a real Janus with signed tokens (token_auth)
// on the server host and the reference room service (brevora-rooms) on the client host: the
// engines hold no key, only the tokens the service gave them. Who may do what in a room, and
// what tokens that expire, renew and are revoked do to a call.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
using Json = nlohmann::json;
using platform::ConnectionChangedReason;
using platform::ConnectionState;

constexpr double kLow = 440;
constexpr double kHigh = 880;
constexpr double kHeard = 0.03;
constexpr double kFloor = 0.003;
constexpr const char* kAppId = "brevora-server-rooms";

Event state(ConnectionState s, ConnectionChangedReason r) {
  return {Event::State, static_cast<int>(s), static_cast<int>(r)};
}
const Event kConnected = state(ConnectionState::Connected, ConnectionChangedReason::JoinSuccess);
const Event kReconnecting =
    state(ConnectionState::Reconnecting, ConnectionChangedReason::Interrupted);
const Event kExpired = state(ConnectionState::Failed, ConnectionChangedReason::TokenExpired);

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The callbacks, and the warnings of a token's expiry among them.
class TokenDelegate : public RecordingDelegate {
 public:
  void tokenWillExpire(platform::VoiceEngine&, std::int64_t expiresInMs) override {
    std::lock_guard lock(mutex_);
    warnings_.push_back(expiresInMs);
  }
  std::vector<std::int64_t> warnings() const {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> warnings_;
};

struct Party {
  std::string user;
  double tone = 0;
  HeardAudio heard;
  std::shared_ptr<TokenDelegate> delegate = std::make_shared<TokenDelegate>();
  std::unique_ptr<engine::JanusEngineFactory> kit;
  std::shared_ptr<platform::VoiceEngine> engine;

  ~Party() {
    if (kit) kit->destroy();
  }
  bool connected() const {
    const auto s = delegate->states();
    return !s.empty() && s.back() == std::pair{3, 1};
  }
  std::optional<std::pair<int, int>> lastState() const {
    const auto s = delegate->states();
    if (s.empty()) return std::nullopt;
    return s.back();
  }
  bool hears(double other) const {
    const auto window = heard.last();
    return window.size() >= HeardAudio::kWindow &&
           toneLevel(window, other, HeardAudio::kRate) > kHeard &&
           toneLevel(window, tone, HeardAudio::kRate) < kFloor;
  }
  std::string levels(double other) const {
    return user + " heard " + std::to_string(heard.samples()) + " samples; other tone " +
           std::to_string(heard.level(other)) + ", own tone " + std::to_string(heard.level(tone)) +
           "; callbacks: " + delegate->describe();
  }
};

class ServerRoomsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = janusNetUnavailable()) GTEST_SKIP() << *why;
    ASSERT_NE(currentNet(), nullptr);
    if (auto missing = engine::JanusEngineFactory::missingElements()) {
      FAIL() << "the engine cannot run here: " << *missing;
    }
    if (!PulseServer::unavailable()) pulse_ = std::make_unique<PulseServer>();
    sound_ = std::make_shared<platform::linux_audio::SoundServer>(
        pulse_ ? pulse_->server() : "unix:/nonexistent/brevora-test-sound");
    janus_ = std::make_unique<JanusServer>(
        *currentNet(), JanusServer::Options{.index = 0, .apiSecret = {}, .adminKey = {}},
        JanusServer::Access{.tokenSecret = development_ ? "" : randomHex(), .tls = nullptr});
    if (!development_) rooms_ = std::make_unique<RoomService>(*janus_);
  }

  void TearDown() override {
    if (!HasFailure() || !janus_) return;
    const auto log = janus_->log();
    std::cerr << "---- janus log (end) ----\n"
              << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n"
              << "---- brevora-rooms ----\n"
              << (rooms_ ? rooms_->log() : "") << "\n";
  }

  // An engine that holds no key: it can only join rooms the service made. Over the HTTP API, or
  // the WebSocket one.
  enum class Api { Http, WebSocket };
  Party& party(const std::string& user, double tone, Api through = Api::Http) {
    auto p = std::make_unique<Party>();
    p->user = user;
    p->tone = tone;
    engine::EngineSettings s;
    s.janusUrls = {through == Api::Http ? janus_->url() : janus_->wsUrl()};
    s.allowInsecure = true;  // plain HTTP inside the test network
    if (development_) s.roomKey = janus_->adminKey();
    s.jitterMs = 40;
    s.sourceDescription =
        "audiotestsrc is-live=true wave=sine freq=" + std::to_string(static_cast<int>(tone)) +
        " volume=0.3";
    s.sinkDescription = p->heard.sinkDescription();
    p->kit = std::make_unique<engine::JanusEngineFactory>(std::move(s), sound_);
    platform::RtcEngineConfig config;
    config.setAppId(kAppId);
    p->engine = p->kit->sharedEngineWithConfig(config, p->delegate);
    p->engine->enableLocalAudio(true);  // the microphone allowed, as the plugin does on a grant
    parties_.push_back(std::move(p));
    return *parties_.back();
  }

  std::string token(const std::string& channel, const std::string& user, int ttl = 0) {
    return rooms_->issue(kAppId, channel, user, ttl)["token"].get<std::string>();
  }

  static void join(Party& p, const std::string& channel, const std::string& token) {
    ASSERT_EQ(p.engine->joinChannelByToken(token, channel, p.user, {}), 0);
  }

  static void bothConnectedAndHearing(Party& a, Party& b) {
    ASSERT_TRUE(eventually([&] { return a.connected() && b.connected(); }))
        << a.delegate->describe() << " | " << b.delegate->describe();
    ASSERT_TRUE(eventually([&] { return a.hears(b.tone) && b.hears(a.tone); }))
        << a.levels(b.tone) << "\n"
        << b.levels(a.tone);
  }

  // A plain Janus API client with the given core token (none: no token at all).
  std::unique_ptr<JanusApi> api(const std::string& coreToken) {
    auto client = std::make_unique<JanusApi>(janus_->url());
    if (!coreToken.empty()) client->setToken(coreToken);
    return client;
  }

  // The display names in the room of `channel`, through a client of the service's own kind.
  std::set<std::string> participants(const std::string& channel) {
    auto client = api(development_ ? ""
                                   : platform::rooms::signToken(
                                         janus_->tokenSecret(), nowSeconds() + 60,
                                         {std::string(platform::rooms::kAudioBridgeDescriptor)}));
    const auto h = client->attachAudioBridge();
    const auto listed = client->audioBridge(
        h, {{"request", "listparticipants"}, {"room", engine::roomFor(kAppId, channel)}});
    client->destroy(h);
    std::set<std::string> names;
    for (const auto& p : listed.value("participants", Json::array())) {
      names.insert(p.value("display", ""));
    }
    return names;
  }

  bool logSays(const std::string& text) const {
    return rooms_->log().find(text) != std::string::npos;
  }

  // Development mode: a Janus without token_auth and engines that hold the admin key and make
  // rooms on demand; no room service.
  bool development_ = false;
  std::unique_ptr<PulseServer> pulse_;
  std::shared_ptr<platform::linux_audio::SoundServer> sound_;
  std::unique_ptr<JanusServer> janus_;
  std::unique_ptr<RoomService> rooms_;
  std::vector<std::unique_ptr<Party>> parties_;  // after the servers: the engines go first
};

// Alice over the HTTP API, bob over the WebSocket one: each carries its token in every request.
TEST_F(ServerRoomsTest, TwoClientsWithServerIssuedTokensTalk) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh, Api::WebSocket);
  join(alice, "talk", token("talk", "alice"));
  join(bob, "talk", token("talk", "bob"));
  bothConnectedAndHearing(alice, bob);
  EXPECT_EQ(participants("talk"), (std::set<std::string>{"alice", "bob"}));
  // An hour's token is far from expiring: nothing to warn of yet.
  EXPECT_TRUE(alice.delegate->warnings().empty());
}

// Without a token Janus answers nothing but its info; a token that is not the service's, or no
// longer good, is no better.
TEST_F(ServerRoomsTest, WithoutAGoodTokenNothingOnJanusCanBeUsed) {
  const std::string secret = janus_->tokenSecret();
  const std::string plugin(platform::rooms::kAudioBridgeDescriptor);
  struct Case {
    const char* what;
    std::string token;
  };
  const Case cases[] = {
      {"no token", ""},
      {"a made-up token", "tok-good"},
      {"another secret's",
       platform::rooms::signToken("not-the-secret", nowSeconds() + 600, {plugin})},
      {"an expired one", platform::rooms::signToken(secret, nowSeconds() - 5, {plugin})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = api(c.token);
    const auto created = client->post("", {{"janus", "create"}});
    EXPECT_EQ(created.value("janus", ""), "error") << created.dump();
    EXPECT_EQ(created["error"].value("code", 0), 403) << created.dump();
  }
  // A good core token that may not use the AudioBridge attaches to nothing.
  auto client =
      api(platform::rooms::signToken(secret, nowSeconds() + 600, {"janus.plugin.echotest"}));
  const auto created = client->post("", {{"janus", "create"}});
  ASSERT_EQ(created.value("janus", ""), "success") << created.dump();
  const auto attached =
      client->post("/" + std::to_string(created["data"]["id"].get<std::uint64_t>()),
                   {{"janus", "attach"}, {"plugin", "janus.plugin.audiobridge"}});
  EXPECT_EQ(attached.value("janus", ""), "error") << attached.dump();
}

// Mallory holds a good token, for another channel: she reaches Janus, and nothing of alice's
// room. Each request is refused, and alice's call goes on untouched.
TEST_F(ServerRoomsTest, ATokenForAnotherChannelNeitherJoinsNorAdministersTheRoom) {
  auto& alice = party("alice", kLow);
  join(alice, "a", token("a", "alice"));
  ASSERT_TRUE(eventually([&] { return alice.connected(); })) << alice.delegate->describe();
  const std::uint64_t room = engine::roomFor(kAppId, "a");
  const std::string mine = token("b", "mallory");

  // Through the engine, as a client would: the room refuses the token.
  auto& mallory = party("mallory", kHigh);
  join(mallory, "a", mine);
  ASSERT_TRUE(eventually([&] {
    return mallory.delegate->has({Event::Error, 110, 0}) &&
           mallory.delegate->has(
               state(ConnectionState::Failed, ConnectionChangedReason::InvalidToken));
  })) << mallory.delegate->describe();

  auto client = api(mine);
  const auto h = client->attachAudioBridge();
  const auto listed = client->audioBridge(h, {{"request", "listparticipants"}, {"room", room}});
  ASSERT_EQ(listed.value("participants", Json::array()).size(), 1U) << listed.dump();
  const Json aliceId = listed["participants"][0]["id"];
  // With no secret, and with one guessed (the secret a key of her own would make).
  const std::string guess = platform::rooms::roomSecret("mallory's own key", room);
  struct Case {
    const char* what;
    Json body;
  };
  std::vector<Case> cases;
  for (const Json& secret : {Json(), Json(guess)}) {
    auto with = [&](Json body) {
      if (!secret.is_null()) body["secret"] = secret;
      return body;
    };
    cases.push_back(
        {"add her token to the room's allowed list", with({{"request", "allowed"},
                                                           {"room", room},
                                                           {"action", "add"},
                                                           {"allowed", Json::array({mine})}})});
    cases.push_back({"list the room's tokens", with({{"request", "allowed"},
                                                     {"room", room},
                                                     {"action", "remove"},
                                                     {"allowed", Json::array()}})});
    cases.push_back(
        {"let anybody in", with({{"request", "allowed"}, {"room", room}, {"action", "disable"}})});
    cases.push_back({"kick alice", with({{"request", "kick"}, {"room", room}, {"id", aliceId}})});
    cases.push_back({"kick everybody", with({{"request", "kick_all"}, {"room", room}})});
    cases.push_back({"mute alice", with({{"request", "mute"}, {"room", room}, {"id", aliceId}})});
    cases.push_back(
        {"edit the room", with({{"request", "edit"}, {"room", room}, {"new_secret", "mine now"}})});
    cases.push_back({"destroy the room", with({{"request", "destroy"}, {"room", room}})});
  }
  cases.push_back({"create a room", {{"request", "create"}, {"room", room + 1}}});
  cases.push_back({"create a room with a guessed key",
                   {{"request", "create"}, {"room", room + 1}, {"admin_key", guess}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = client->audioBridge(h, c.body);
    EXPECT_NE(answer.value("error_code", 0), 0) << answer.dump();
    EXPECT_FALSE(answer.contains("allowed")) << "the room's tokens were shown";
  }
  // The rooms are private: not listed to her.
  const auto rooms = client->audioBridge(h, {{"request", "list"}});
  EXPECT_EQ(rooms.value("list", Json::array()).size(), 0U) << rooms.dump();
  client->destroy(h);

  EXPECT_EQ(participants("a"), (std::set<std::string>{"alice"}));
  EXPECT_TRUE(alice.connected()) << alice.delegate->describe();
  EXPECT_FALSE(alice.delegate->has(kReconnecting)) << alice.delegate->describe();
}

// Alice renews her token; bob does not. When the first tokens expire the service removes bob
// (whose call ends as expired, and whose token joins no more) and keeps alice, whose session
// goes on under the new token; a cut link later she joins again with it.
TEST_F(ServerRoomsTest, ARenewedCallOutlivesItsFirstTokenAndComesBackAfterACutLink) {
  // Long enough for the call to be set up on a busy machine; short enough to wait for.
  constexpr int kFirstTtl = 40;
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  const Json first = rooms_->issue(kAppId, "renew", "alice", kFirstTtl);
  const std::string bobs = token("renew", "bob", kFirstTtl);
  join(alice, "renew", first["token"]);
  join(bob, "renew", bobs);
  bothConnectedAndHearing(alice, bob);

  // 30 s before the first token's expiry the call says so.
  ASSERT_TRUE(eventually([&] { return !alice.delegate->warnings().empty(); }))
      << alice.delegate->describe();
  EXPECT_LE(alice.delegate->warnings().front(), 30000);
  EXPECT_GE(alice.delegate->warnings().front(), 0);

  const auto renewed = rooms_->post("/renew", {{"token", first["token"]}});
  ASSERT_EQ(renewed.status, 200U) << renewed.body.dump();
  EXPECT_GT(renewed.body["expiresAt"].get<std::int64_t>(), first["expiresAt"].get<std::int64_t>());
  EXPECT_NE(renewed.body["token"], first["token"]);
  ASSERT_EQ(alice.engine->renewToken(renewed.body["token"]), 0);
  const std::size_t aliceStates = alice.delegate->states().size();

  // Bob's call ends as expired; alice stays.
  ASSERT_TRUE(eventually([&] { return bob.delegate->has(kExpired); }, std::chrono::seconds(120)))
      << bob.delegate->describe();
  // Bob's session may outlive his call there (its goodbye came with the expired token), until
  // the service removes what is left of him.
  ASSERT_TRUE(eventually([&] {
    return logSays("token(s) of alice in room") && logSays("token(s) of bob in room") &&
           participants("renew") == std::set<std::string>{"alice"};
  })) << rooms_->log();
  EXPECT_GT(nowSeconds(), first["expiresAt"].get<std::int64_t>());
  // No blip: her session kept going on the new token.
  EXPECT_EQ(alice.delegate->states().size(), aliceStates) << alice.delegate->describe();
  EXPECT_TRUE(alice.connected());
  EXPECT_EQ(alice.delegate->warnings().size(), 1U);  // the new token is far from expiring

  // Bob's old token joins no more: Janus itself refuses it.
  auto& late = party("bob", kHigh);
  join(late, "renew", bobs);
  ASSERT_TRUE(eventually([&] {
    return late.delegate->has({Event::Error, 109, 0}) && late.delegate->has(kExpired);
  })) << late.delegate->describe();

  // A cut link: alice comes back with the renewed token, and hears carol, who joins meanwhile.
  auto& carol = party("carol", kHigh);
  {
    UdpBlackout blackout(*currentNet());
    ASSERT_TRUE(eventually([&] { return alice.delegate->has(kReconnecting); }))
        << alice.delegate->describe();
    join(carol, "renew", token("renew", "carol"));
  }
  bothConnectedAndHearing(alice, carol);
  EXPECT_EQ(participants("renew"), (std::set<std::string>{"alice", "carol"}));
}

// A token that expires ends the call of whoever joined with it, as expired; joining again with
// it is refused the same way.
TEST_F(ServerRoomsTest, AnExpiredTokenEndsTheCallAndCannotRejoin) {
  constexpr int kTtl = 30;
  auto& alice = party("alice", kLow);
  const Json issued = rooms_->issue(kAppId, "expiry", "alice", kTtl);
  join(alice, "expiry", issued["token"]);
  ASSERT_TRUE(eventually([&] { return alice.connected(); })) << alice.delegate->describe();
  // At most 30 s left: the warning comes at once.
  ASSERT_TRUE(eventually([&] { return !alice.delegate->warnings().empty(); }))
      << alice.delegate->describe();

  ASSERT_TRUE(eventually([&] { return alice.delegate->has(kExpired); }, std::chrono::seconds(120)))
      << alice.delegate->describe();
  EXPECT_EQ(alice.lastState(), (std::pair{5, 9}));
  EXPECT_GT(nowSeconds(), issued["expiresAt"].get<std::int64_t>());
  EXPECT_TRUE(eventually([&] { return participants("expiry").empty(); }));

  const auto renewed = rooms_->post("/renew", {{"token", issued["token"]}});
  EXPECT_EQ(renewed.status, 410U) << renewed.body.dump();

  auto& again = party("alice", kLow);
  join(again, "expiry", issued["token"]);
  ASSERT_TRUE(eventually([&] {
    return again.delegate->has({Event::Error, 109, 0}) && again.delegate->has(kExpired);
  })) << again.delegate->describe();
  EXPECT_FALSE(again.delegate->has(kConnected));
}

// The server takes bob out: his call ends (banned by the server), his token joins no more and
// cannot be renewed; alice's call goes on.
TEST_F(ServerRoomsTest, RevocationRemovesTheParticipant) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  join(alice, "revoke", token("revoke", "alice"));
  const std::string bobs = token("revoke", "bob");
  join(bob, "revoke", bobs);
  bothConnectedAndHearing(alice, bob);

  const auto revoked =
      rooms_->post("/revoke", {{"appId", kAppId}, {"channel", "revoke"}, {"user", "bob"}});
  ASSERT_EQ(revoked.status, 200U) << revoked.body.dump();
  EXPECT_EQ(revoked.body, (Json{{"revoked", 1}, {"removed", 1}}));

  const Event banned = state(ConnectionState::Failed, ConnectionChangedReason::BannedByServer);
  ASSERT_TRUE(eventually([&] { return bob.delegate->has(banned); })) << bob.delegate->describe();
  EXPECT_EQ(bob.lastState(), (std::pair{5, 3}));
  EXPECT_EQ(participants("revoke"), (std::set<std::string>{"alice"}));
  EXPECT_EQ(rooms_->post("/renew", {{"token", bobs}}).status, 410U);

  auto& again = party("bob", kHigh);
  join(again, "revoke", bobs);
  ASSERT_TRUE(eventually([&] {
    return again.delegate->has({Event::Error, 110, 0}) &&
           again.delegate->has(
               state(ConnectionState::Failed, ConnectionChangedReason::InvalidToken));
  })) << again.delegate->describe();
  EXPECT_TRUE(alice.connected()) << alice.delegate->describe();
}

class DevelopmentRoomsTest : public ServerRoomsTest {
 protected:
  DevelopmentRoomsTest() { development_ = true; }
};

// A room an engine made with the admin key carries a secret made from the key: a client that
// holds no key administers nothing in it, and the key's holder everything.
TEST_F(DevelopmentRoomsTest, ARoomMadeWithTheKeyIsAdministeredOnlyWithIt) {
  auto& alice = party("alice", kLow);
  join(alice, "dev", "dev-token");
  ASSERT_TRUE(eventually([&] { return alice.connected(); })) << alice.delegate->describe();
  const std::uint64_t room = engine::roomFor(kAppId, "dev");
  auto client = api("");
  const auto h = client->attachAudioBridge();
  const auto listed = client->audioBridge(h, {{"request", "listparticipants"}, {"room", room}});
  ASSERT_EQ(listed.value("participants", Json::array()).size(), 1U) << listed.dump();
  const Json aliceId = listed["participants"][0]["id"];
  const Json refused[] = {
      {{"request", "allowed"}, {"room", room}, {"action", "add"}, {"allowed", {"mine"}}},
      {{"request", "allowed"}, {"room", room}, {"action", "disable"}},
      {{"request", "kick"}, {"room", room}, {"id", aliceId}},
      {{"request", "edit"}, {"room", room}, {"new_secret", "mine now"}},
      {{"request", "destroy"}, {"room", room}},
  };
  for (const auto& body : refused) {
    SCOPED_TRACE(body.dump());
    const auto answer = client->audioBridge(h, body);
    EXPECT_NE(answer.value("error_code", 0), 0) << answer.dump();
    EXPECT_FALSE(answer.contains("allowed")) << "the room's tokens were shown";
  }
  EXPECT_TRUE(alice.connected()) << alice.delegate->describe();
  // The key's holder: the room's tokens, and alice out.
  const std::string secret = platform::rooms::roomSecret(janus_->adminKey(), room);
  const auto tokens = client->audioBridge(h, {{"request", "allowed"},
                                              {"room", room},
                                              {"secret", secret},
                                              {"action", "add"},
                                              {"allowed", Json::array()}});
  EXPECT_EQ(tokens.value("allowed", Json()), Json::array({"dev-token"})) << tokens.dump();
  const auto kicked = client->audioBridge(
      h, {{"request", "kick"}, {"room", room}, {"secret", secret}, {"id", aliceId}});
  EXPECT_EQ(kicked.value("error_code", 0), 0) << kicked.dump();
  client->destroy(h);
  EXPECT_TRUE(eventually([&] {
    return alice.delegate->has(
        state(ConnectionState::Failed, ConnectionChangedReason::BannedByServer));
  })) << alice.delegate->describe();
}

}  // namespace
}  // namespace brevora::test
