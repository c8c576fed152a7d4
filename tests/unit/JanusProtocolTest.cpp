// What the engine takes in from a Janus server, read before it is used: error codes of any
// number type, answers and events of the wrong shape, and bodies too large or too deep.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "engine/JanusProtocol.h"

namespace {

using engine::janus::json;
namespace janus = engine::janus;

// Feeds literal JSON to the Janus readers and checks what they accept and how they refuse. codeOf,
// readReply and readEvent take JSON that is already parsed, so only its shape or its numbers can
// be at fault there; parseBody takes the raw text and applies the size and nesting limits itself.
// A refusal is an empty result, not an exception, and readReply and parseBody also give a reason.
TEST(JanusIntake, ErrorCodesOutsideIntsRangeOrNotWholeHaveNoCode) {
  struct Case {
    const char* text;
    std::optional<int> code;
  };
  // 485.0 is a floating-point value but whole, so it keeps its code. 2147483648 is one past the
  // largest int, and 18446744073709551615 fills an unsigned 64-bit number, which a plain cast to
  // int would turn into -1.
  const Case cases[] = {
      {"485", 485},
      {"485.0", 485},
      {"-1", -1},
      {"2147483647", std::numeric_limits<int>::max()},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"485.5", std::nullopt},
      {"\"485\"", std::nullopt},
      {"null", std::nullopt},
      {"[485]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(janus::codeOf(json::parse(c.text)), c.code) << c.text;
  }
}

TEST(JanusIntake, AnswersOfTheWrongShapeAreRefusedNeverThrown) {
  const char* refused[] = {
      R"({"janus":5})",
      R"([1,2])",
      R"("success")",
      R"({"janus":"success","data":[]})",
      R"({"janus":"success","data":{"id":"12"}})",
      R"({"janus":"success","data":{"id":0}})",
      R"({"janus":"success","data":{"id":-3}})",
      R"({"janus":"success","data":{"id":1.5}})",
      R"({"janus":"success","plugindata":{"data":"joined"}})",
      R"({"janus":"success","plugindata":7})",
      R"({"janus":"success","jsep":{"type":"answer","sdp":5}})",
      R"({"janus":"success","jsep":"answer"})",
      R"({"janus":"welcome"})",
  };
  for (const char* text : refused) {
    // Fresh for each case, so a reason left by the one before cannot satisfy the check.
    std::string why;
    EXPECT_FALSE(janus::readReply(json::parse(text), &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  // An error answer whose code is unusable is still an error, with no code.
  const auto error = janus::readReply(json::parse(R"({"janus":"error","error":{"code":1e300}})"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, janus::Reply::Kind::Error);
  // 0 is how a reply says it has no usable code; the kind alone marks it as an error.
  EXPECT_EQ(error->errorCode, 0);
  // The same shape as the refused ids above but with a positive whole number, which shows that the
  // id's value was what got them refused.
  const auto made = janus::readReply(json::parse(R"({"janus":"success","data":{"id":42}})"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, 42U);
}

TEST(JanusIntake, RoomNewsReadsParticipantsAndRefusesListsOfTheWrongShape) {
  // The second participant has no display name and still counts, hence two entries.
  const auto joined = janus::readEvent(json::parse(R"({"janus":"event","sender":9,
      "plugindata":{"plugin":"janus.plugin.audiobridge","data":{"audiobridge":"joined","id":5,
      "participants":[{"id":6,"display":"bob"},{"id":7}]}},"jsep":{"type":"answer","sdp":"v=0"}})"));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->sender, 9U);
  ASSERT_TRUE(joined->room);
  EXPECT_EQ(joined->room->you, 5U);
  ASSERT_EQ(joined->room->participants.size(), 2U);
  EXPECT_EQ(joined->room->participants[0].display, "bob");
  EXPECT_EQ(joined->answerSdp, "v=0");

  // Each breaks at a different level: the list is an object, an id is a string, an entry is a bare
  // number, the plugin's data is an array, and the event's kind is an array.
  const char* refused[] = {
      R"({"janus":"event","plugindata":{"data":{"participants":{"id":6}}}})",
      R"({"janus":"event","plugindata":{"data":{"participants":[{"id":"6"}]}}})",
      R"({"janus":"event","plugindata":{"data":{"participants":[6]}}})",
      R"({"janus":"event","plugindata":{"data":[]}})",
      R"({"janus":[]})",
  };
  for (const char* text : refused) EXPECT_FALSE(janus::readEvent(json::parse(text))) << text;
  // A code that is no code is a refusal all the same.
  const auto odd = janus::readEvent(
      json::parse(R"({"janus":"event","plugindata":{"data":{"error_code":"489"}}})"));
  // Unlike a malformed list, a malformed error code does not discard the event: it comes through
  // flagged, so the refusal is not mistaken for success.
  ASSERT_TRUE(odd && odd->room);
  EXPECT_TRUE(odd->room->errorCodeMalformed);
}

TEST(JanusIntake, BodiesTooLargeOrNestedTooDeepAreRefusedWithoutParsingThemWhole) {
  std::string why;
  // One byte over the limit. Blanks alone are not valid JSON either, so the reason is checked to
  // show that size was what refused them.
  EXPECT_FALSE(janus::parseBody(std::string(janus::kLargestBody + 1, ' '), &why));
  EXPECT_NE(why.find("larger"), std::string::npos) << why;
  // 200,000 nested arrays: refused at the limit, no deep recursion anywhere.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The brackets balance, so this is valid JSON and only its depth can get it refused.
  EXPECT_FALSE(janus::parseBody(deep, &why));
  EXPECT_NE(why.find("deeper"), std::string::npos) << why;
  // Exactly at the limit, one bracket pair per level, and still accepted.
  const std::string limit =
      std::string(janus::kDeepestNesting, '[') + std::string(janus::kDeepestNesting, ']');
  EXPECT_TRUE(janus::parseBody(limit));
  // Cut-off JSON is refused through the result as well; a parse exception escaping here would fail
  // the test.
  EXPECT_FALSE(janus::parseBody("{\"janus\":", &why));
}

}  // namespace
