// The voice engine's parts that need no server: where a channel's room is and on which server,
// what each Janus answer means to the voice session, the reconnection backoff, and the settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineSettings.h"
#include "engine/JanusAnswers.h"
#include "engine/JanusTransport.h"
#include "engine/Rooms.h"

namespace {

using platform::ConnectionChangedReason;
using platform::ConnectionState;

TEST(EngineRooms, APairAlwaysHasItsRoomAndPairsThatReadAlikeDoNot) {
  EXPECT_EQ(engine::roomFor("app", "call-1"), engine::roomFor("app", "call-1"));
  const std::pair<const char*, const char*> alike[][2] = {
      {{"ab", "c"}, {"a", "bc"}},
      {{"app", "1"}, {"app1", ""}},
      {{"", "x"}, {"x", ""}},
      {{"app", "Call"}, {"app", "call"}},
  };
  for (const auto& [a, b] : alike) {
    EXPECT_NE(engine::roomFor(a.first, a.second), engine::roomFor(b.first, b.second))
        << a.first << "/" << a.second << " and " << b.first << "/" << b.second;
  }
  std::set<std::uint64_t> rooms;
  for (int i = 0; i < 20000; ++i) {
    const auto room = engine::roomFor("app", "channel-" + std::to_string(i));
    EXPECT_GT(room, 0U);
    EXPECT_LT(room, std::uint64_t{1} << 53);  // JSON numbers carry it exactly
    rooms.insert(room);
  }
  EXPECT_EQ(rooms.size(), 20000U);
}

std::vector<std::string> servers(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back("http://10.77.0.1:" + std::to_string(8088 + i) + "/janus");
  return out;
}

TEST(EngineRooms, ChannelsSpreadOverServersAndBothEndsMeetWhateverOrderTheyListThem) {
  const auto list = servers(3);
  const std::vector<std::string> reversed(list.rbegin(), list.rend());
  std::map<std::string, int> perServer;
  for (int i = 0; i < 30; ++i) {
    const std::string channel = "c" + std::to_string(i);
    const auto ranking = engine::serverRanking(list, "app", channel);
    ASSERT_EQ(ranking.size(), 3U);
    EXPECT_EQ(std::set<std::size_t>(ranking.begin(), ranking.end()).size(), 3U);
    EXPECT_EQ(ranking, engine::serverRanking(list, "app", channel));
    // The other end lists the same servers the other way round: same servers, same order.
    const auto theirs = engine::serverRanking(reversed, "app", channel);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(list[ranking[k]], reversed[theirs[k]]);
    ++perServer[list[ranking[0]]];
  }
  EXPECT_EQ(perServer.size(), 3U) << "30 channels all on fewer than 3 servers";
  EXPECT_TRUE(engine::serverRanking({}, "app", "c").empty());
}

TEST(EngineRooms, AServerGoneMovesOnlyItsOwnChannelsToTheirNextServer) {
  const auto list = servers(3);
  for (std::size_t gone = 0; gone < list.size(); ++gone) {
    auto rest = list;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(gone));
    for (int i = 0; i < 30; ++i) {
      const std::string channel = "c" + std::to_string(i);
      const auto before = engine::serverRanking(list, "app", channel);
      const auto after = engine::serverRanking(rest, "app", channel);
      const std::string expected = list[before[0] == gone ? before[1] : before[0]];
      EXPECT_EQ(rest[after[0]], expected) << channel << " with server " << gone << " gone";
    }
  }
}

TEST(EngineAnswers, EachJanusAnswerMapsToTheStateReasonAndErrorWebLayersKnow) {
  using engine::JanusFailure;
  struct Case {
    JanusFailure failure;
    int code;
    bool joined;
    ConnectionState state;
    ConnectionChangedReason reason;
    std::optional<int> error;
    bool retry;
  };
  const Case cases[] = {
      {JanusFailure::AudioBridgeError, 489, false, ConnectionState::Failed,
       ConnectionChangedReason::InvalidToken, 110, false},
      {JanusFailure::AudioBridgeError, 485, false, ConnectionState::Failed,
       ConnectionChangedReason::InvalidChannelName, 102, false},
      {JanusFailure::AudioBridgeError, 483, false, ConnectionState::Failed,
       ConnectionChangedReason::JoinFailed, 17, false},
      {JanusFailure::AudioBridgeError, 487, false, ConnectionState::Failed,
       ConnectionChangedReason::JoinFailed, 17, false},
      {JanusFailure::AudioBridgeError, 487, true, ConnectionState::Reconnecting,
       ConnectionChangedReason::Interrupted, std::nullopt, true},
      {JanusFailure::AudioBridgeError, 499, false, ConnectionState::Failed,
       ConnectionChangedReason::RejectedByServer, 17, false},
      {JanusFailure::CoreError, 458, true, ConnectionState::Reconnecting,
       ConnectionChangedReason::Interrupted, std::nullopt, true},
      {JanusFailure::CoreError, 403, false, ConnectionState::Failed,
       ConnectionChangedReason::RejectedByServer, 17, false},
      {JanusFailure::CoreError, 454, false, ConnectionState::Failed,
       ConnectionChangedReason::JoinFailed, 17, false},
      {JanusFailure::IceFailed, 0, true, ConnectionState::Reconnecting,
       ConnectionChangedReason::Interrupted, std::nullopt, true},
      {JanusFailure::DtlsFailed, 0, false, ConnectionState::Reconnecting,
       ConnectionChangedReason::Interrupted, std::nullopt, true},
      {JanusFailure::HangUp, 0, true, ConnectionState::Reconnecting,
       ConnectionChangedReason::Interrupted, std::nullopt, true},
      {JanusFailure::Transport, 0, true, ConnectionState::Reconnecting,
       ConnectionChangedReason::Interrupted, std::nullopt, true},
      {JanusFailure::NoMedia, 0, true, ConnectionState::Reconnecting,
       ConnectionChangedReason::Interrupted, std::nullopt, true},
      {JanusFailure::RoomRefused, 489, false, ConnectionState::Failed,
       ConnectionChangedReason::RejectedByServer, 17, false},
      {JanusFailure::Kicked, 0, true, ConnectionState::Failed,
       ConnectionChangedReason::BannedByServer, std::nullopt, false},
      {JanusFailure::RoomDestroyed, 0, true, ConnectionState::Failed,
       ConnectionChangedReason::BannedByServer, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "failure " << static_cast<int>(c.failure) << " code "
                                    << c.code << (c.joined ? " joined" : ""));
    const auto outcome = engine::outcomeOf(c.failure, c.code, c.joined);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.retry, c.retry);
    // Whatever is refused for good fails; whatever can be retried is reconnecting.
    EXPECT_EQ(outcome.retry, outcome.state == ConnectionState::Reconnecting);
  }
}

// The settings keep a scheme's spelling; the transport is chosen whatever its case.
TEST(EngineTransport, EachServerUrlTakesTheTransportOfItsScheme) {
  using engine::JanusScheme;
  const std::pair<const char*, std::optional<JanusScheme>> cases[] = {
      {"http://10.77.0.1:8088/janus", JanusScheme::Http},
      {"HTTPS://janus.example/janus", JanusScheme::Http},
      {"ws://10.77.0.1:8188", JanusScheme::WebSocket},
      {"Wss://janus.example/ws", JanusScheme::WebSocket},
      {"ftp://janus.example", std::nullopt},
      {"wsx://janus.example", std::nullopt},
      {"10.77.0.1:8188", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, scheme] : cases) {
    EXPECT_EQ(engine::janusSchemeOf(url), scheme) << url;
  }
}

TEST(EngineAnswers, ReconnectionBacksOffUpToACap) {
  EXPECT_EQ(engine::reconnectDelay(0).count(), 250);
  EXPECT_EQ(engine::reconnectDelay(1).count(), 500);
  auto previous = engine::reconnectDelay(0);
  for (int attempt = 1; attempt < 40; ++attempt) {
    const auto delay = engine::reconnectDelay(attempt);
    EXPECT_GE(delay, previous);
    EXPECT_LE(delay.count(), 8000);
    previous = delay;
  }
  EXPECT_EQ(engine::reconnectDelay(39).count(), 8000);
}

TEST(EngineSettings, TurnUrlsParseWithTheirCredentialsAndBadOnesDoNot) {
  struct Case {
    const char* url;
    std::optional<engine::TurnServer> expected;
  };
  const Case cases[] = {
      {"turn://alice:s3cret@10.77.0.1:3478",
       engine::TurnServer{"10.77.0.1", 3478, "alice", "s3cret"}},
      {"TURN://alice:pw@turn.example:5349/",
       engine::TurnServer{"turn.example", 5349, "alice", "pw"}},
      {"turn://al%40ce:p%3Aw%2F@host", engine::TurnServer{"host", 3478, "al@ce", "p:w/"}},
      {"turn://u:p@[fd00::1]:3478", engine::TurnServer{"[fd00::1]", 3478, "u", "p"}},
      {"turn://u:p@[fd00::1]", engine::TurnServer{"[fd00::1]", 3478, "u", "p"}},
      {"turn://u:p@host:0", std::nullopt},
      {"turn://u:p@host:65536", std::nullopt},
      {"turn://u:p@host:34x", std::nullopt},
      {"turn://u:p@host:", std::nullopt},
      {"turn://u:p@", std::nullopt},
      {"turn://host:3478", std::nullopt},
      {"turn://:p@host", std::nullopt},
      {"turns://u:p@host", std::nullopt},
      {"http://u:p@host", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto turn = engine::parseTurnUrl(c.url);
    ASSERT_EQ(turn.has_value(), c.expected.has_value());
    if (!turn) continue;
    EXPECT_EQ(turn->host, c.expected->host);
    EXPECT_EQ(turn->port, c.expected->port);
    EXPECT_EQ(turn->user, c.expected->user);
    EXPECT_EQ(turn->password, c.expected->password);
    // What webrtcbin is given parses back to the same server.
    const auto again = engine::parseTurnUrl(turn->uri());
    ASSERT_TRUE(again.has_value()) << turn->uri();
    EXPECT_EQ(again->user, turn->user);
    EXPECT_EQ(again->password, turn->password);
    EXPECT_EQ(again->host, turn->host);
    EXPECT_EQ(again->port, turn->port);
  }
}

// Each case sets the engine's variables on a clean environment and reads them back.
class EngineSettingsFromEnvironment : public testing::Test {
 protected:
  static constexpr const char* kNames[] = {
      "BREVORA_JANUS_URLS",   "BREVORA_JANUS_API_SECRET", "BREVORA_JANUS_ROOM_KEY",
      "BREVORA_TURN_URL",     "BREVORA_TURN_ONLY",        "BREVORA_JITTER_MS",
      "BREVORA_AUDIO_SOURCE", "BREVORA_AUDIO_SINK",       "BREVORA_JANUS_ALLOW_INSECURE",
      "BREVORA_JANUS_CA_FILE"};
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kNames) unsetenv(name);
  }
  engine::EngineSettings read(const std::map<std::string, std::string>& values) {
    clear();
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
    problems.clear();
    return engine::EngineSettings::fromEnvironment(&problems);
  }
  std::vector<std::string> problems;
};

TEST_F(EngineSettingsFromEnvironment, NothingSetGivesTheDefaults) {
  const auto settings = read({});
  EXPECT_TRUE(settings.janusUrls.empty());
  EXPECT_FALSE(settings.turn.has_value());
  EXPECT_FALSE(settings.turnOnly);
  EXPECT_EQ(settings.jitterMs, 40);
  EXPECT_TRUE(settings.audioSource.empty());
  EXPECT_TRUE(problems.empty());
}

TEST_F(EngineSettingsFromEnvironment, EveryVariableIsReadAndTheServersKeepOneSpelling) {
  const auto settings = read({{"BREVORA_JANUS_URLS",
                               " http://10.77.0.1:8088/janus/ ,, wss://janus.example/ws,"
                               "https://j.example/janus"},
                              {"BREVORA_JANUS_API_SECRET", "api"},
                              {"BREVORA_JANUS_ROOM_KEY", "key"},
                              {"BREVORA_JANUS_ALLOW_INSECURE", "1"},
                              {"BREVORA_TURN_URL", "turn://u:p@10.77.0.1:3478"},
                              {"BREVORA_TURN_ONLY", "yes"},
                              {"BREVORA_JITTER_MS", "20"},
                              {"BREVORA_AUDIO_SOURCE", "mic"},
                              {"BREVORA_AUDIO_SINK", "speaker"}});
  EXPECT_EQ(settings.janusUrls,
            (std::vector<std::string>{"http://10.77.0.1:8088/janus", "wss://janus.example/ws",
                                      "https://j.example/janus"}));
  EXPECT_EQ(settings.apiSecret, "api");
  EXPECT_EQ(settings.roomKey, "key");
  EXPECT_TRUE(settings.allowInsecure);
  ASSERT_TRUE(settings.turn.has_value());
  EXPECT_EQ(settings.turn->host, "10.77.0.1");
  EXPECT_TRUE(settings.turnOnly);
  EXPECT_EQ(settings.jitterMs, 20);
  EXPECT_EQ(settings.audioSource, "mic");
  EXPECT_EQ(settings.audioSink, "speaker");
  EXPECT_TRUE(problems.empty());
}

TEST_F(EngineSettingsFromEnvironment, UnusableValuesKeepTheirDefaultsAndNeverShowASecret) {
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"BREVORA_JANUS_URLS", "ftp://secret-host/janus"},
      {"BREVORA_JANUS_URLS", "10.77.0.1:8088"},
      {"BREVORA_TURN_URL", "turn://user:hunter2@"},
      {"BREVORA_TURN_ONLY", "maybe"},
      {"BREVORA_JITTER_MS", "0"},
      {"BREVORA_JITTER_MS", "40ms"},
      {"BREVORA_JITTER_MS", "100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const auto settings = read({{c.name, c.value}});
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_NE(problems[0].find(c.name), std::string::npos) << problems[0];
    for (const char* secret : {"hunter2", "secret-host"}) {
      EXPECT_EQ(problems[0].find(secret), std::string::npos) << problems[0];
    }
    EXPECT_TRUE(settings.janusUrls.empty());
    EXPECT_FALSE(settings.turn.has_value());
    EXPECT_FALSE(settings.turnOnly);
    EXPECT_EQ(settings.jitterMs, 40);
  }
}

TEST_F(EngineSettingsFromEnvironment, RelayOnlyWithoutAUsableTurnServerStaysRelayOnly) {
  const auto settings =
      read({{"BREVORA_TURN_ONLY", "1"}, {"BREVORA_TURN_URL", "turn://user:hunter2@"}});
  EXPECT_TRUE(settings.turnOnly);
  EXPECT_FALSE(settings.turn.has_value());
  ASSERT_EQ(problems.size(), 2U);
  for (const auto& p : problems) EXPECT_EQ(p.find("hunter2"), std::string::npos) << p;
}

}  // namespace
