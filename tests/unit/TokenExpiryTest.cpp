// What a token's expiry changes for the web layer: the engine's warning reaches it as
// "rtcTokenWillExpire" (also from the headless driver's sim command), and once a token has expired
// the server's refusals and removals are said as its expiry, not as a bad token or a ban.
#include <gtest/gtest.h>

#include <optional>

#include "engine/JanusAnswers.h"
#include "tests/support/CliProcess.h"
#include "tests/support/PluginHarness.h"

namespace {

using brevora::test::CliProcess;
using brevora::test::PluginHarness;
using engine::JanusFailure;
using engine::TokenState;
using shell::Value;

TEST(TokenExpiry, TheEnginesWarningReachesTheWebLayer) {
  PluginHarness h;
  ASSERT_FALSE(h.call("join", {{"appId", "a"}, {"channel", "c"}, {"uid", "u"}}).has_value());
  ASSERT_TRUE(h.sim.engineFactory.fireTokenWillExpire(29500));
  ASSERT_TRUE(h.sim.engineFactory.fireTokenWillExpire(0));
  const auto events = h.outbound.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].name, "rtcTokenWillExpire");
  EXPECT_EQ(events[0].data, (Value{{"expiresInMs", 29500}}));
  EXPECT_EQ(events[1].data, (Value{{"expiresInMs", 0}}));
  EXPECT_FALSE(h.outbound.answerFor(1).has_value());  // a warning answers no join
}

TEST(TokenExpiry, TheSimCommandFiresItAndRefusesANegativeTime) {
  CliProcess cli({"--simulated"});
  // Waits for the engine's answer, which no test gives: the engine is there all the same.
  cli.send({{"id", "j"},
            {"method", "join"},
            {"options", {{"appId", "a"}, {"channel", "c"}, {"uid", "u"}}}});
  EXPECT_EQ(cli.sim("engine.tokenWillExpire", {{"expiresInMs", 1200}}), (Value{{"fired", true}}));
  bool warned = false;
  for (const auto& line : cli.skipped) {
    warned =
        warned || line == Value{{"event", "rtcTokenWillExpire"}, {"data", {{"expiresInMs", 1200}}}};
  }
  EXPECT_TRUE(warned);
  const auto refused = cli.sim("engine.tokenWillExpire", {{"expiresInMs", -1}});
  EXPECT_EQ(refused.value("rejected", Value::object()).value("code", ""), "invalid_sim")
      << refused.dump();
  cli.call({{"id", "l"}, {"method", "leave"}});  // the join is answered, the driver ends at once
}

TEST(TokenExpiry, RefusalsAndRemovalsAfterTheExpiryAreTheTokensExpiry) {
  struct Case {
    const char* what;
    JanusFailure failure;
    int code;
    TokenState token;
    int state;
    int reason;
    std::optional<int> error;
    bool retry;
  };
  const Case cases[] = {
      {"the room refuses an expired token", JanusFailure::AudioBridgeError, 489,
       TokenState::Expired, 5, 9, 109, false},
      {"the core refuses an expired token", JanusFailure::CoreError, 403, TokenState::Expired, 5, 9,
       109, false},
      {"removed once the token expired", JanusFailure::Kicked, 0, TokenState::Expired, 5, 9,
       std::nullopt, false},
      {"removed while the token was good (revoked)", JanusFailure::Kicked, 0, TokenState::Valid, 5,
       3, std::nullopt, false},
      {"the room refuses a good token (not admitted)", JanusFailure::AudioBridgeError, 489,
       TokenState::Valid, 5, 8, 110, false},
      {"the core refuses a good signed token", JanusFailure::CoreError, 403, TokenState::Valid, 5,
       8, 110, false},
      // Not the token's doing: as without one.
      {"the core refuses a development token (the API secret)", JanusFailure::CoreError, 403,
       TokenState::Unsigned, 5, 10, 17, false},
      {"the room destroyed after the expiry", JanusFailure::RoomDestroyed, 0, TokenState::Expired,
       5, 3, std::nullopt, false},
      {"no such room after the expiry", JanusFailure::AudioBridgeError, 485, TokenState::Expired, 5,
       7, 102, false},
      {"a lost link after the expiry", JanusFailure::Transport, 0, TokenState::Expired, 4, 2,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome = engine::outcomeOf(c.failure, c.code, true, c.token);
    EXPECT_EQ(static_cast<int>(outcome.state), c.state);
    EXPECT_EQ(static_cast<int>(outcome.reason), c.reason);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.retry, c.retry);
  }
}

}  // namespace
