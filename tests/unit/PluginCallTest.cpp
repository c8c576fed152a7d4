/*
 * Checks how a call hands out its options by type and how it delivers its one answer. Calls are
 * built by a helper whose callback collects answers in a vector owned by the test, so a test can
 * act on the call and then inspect what came out. The audit's reporter and unanswered count are
 * static and outlive a single test, so tests that install a reporter take it out again before they
 * end. Tests about something else still resolve their call, because one destroyed unanswered is
 * reported.
 */
#include "shell/PluginCall.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using shell::PluginCall;
using shell::Value;

// The callback keeps the bare pointer, so the vector must outlive the call; with null the answers
// are dropped. The id 1 given here is the one expected in the JSON of the answer tests.
PluginCall makeCall(Value options, std::vector<shell::Answer>* answers = nullptr) {
  return PluginCall(1, "P", "m", std::move(options), [answers](shell::Answer a) {
    if (answers) answers->push_back(std::move(a));
  });
}

struct ReaderCase {
  const char* json;  // the value stored under "k"
  // In the three expectations nullopt means that reader must refuse the value. No row sets more
  // than one, since no value belongs to two kinds.
  std::optional<std::string> asString;
  std::optional<bool> asBool;
  std::optional<std::int64_t> asInt;
};

class TypedReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(TypedReaders, ReadOnlyTheirOwnKind) {
  const auto& c = GetParam();
  std::vector<shell::Answer> answers;
  auto call = makeCall(Value{{"k", Value::parse(c.json)}}, &answers);
  EXPECT_EQ(call.getString("k"), c.asString) << c.json;
  EXPECT_EQ(call.getBool("k"), c.asBool) << c.json;
  EXPECT_EQ(call.getInt("k"), c.asInt) << c.json;
  call.resolve();
}

// The numbers probe the edges of int64. 30.0 has no fraction and reads as 30, while 30.5 is
// refused. 9223372036854775807 is the largest that fits and one more is refused;
// 9.223372036854775808e18 is the same 2^63 as a floating value, which must be refused before any
// cast, as converting it would be undefined.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TypedReaders,
    ::testing::Values(
        ReaderCase{R"("abc")", "abc", std::nullopt, std::nullopt},
        ReaderCase{R"("")", "", std::nullopt, std::nullopt},
        ReaderCase{R"("30")", "30", std::nullopt, std::nullopt},  // a string is never a number
        ReaderCase{R"("true")", "true", std::nullopt, std::nullopt},
        ReaderCase{"42", std::nullopt, std::nullopt, 42},  // a number is never a string
        ReaderCase{"30.0", std::nullopt, std::nullopt, 30},
        ReaderCase{"-7", std::nullopt, std::nullopt, -7},
        ReaderCase{"30.5", std::nullopt, std::nullopt, std::nullopt},
        ReaderCase{"1e30", std::nullopt, std::nullopt, std::nullopt},
        ReaderCase{"9223372036854775807", std::nullopt, std::nullopt, INT64_MAX},
        ReaderCase{"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
        ReaderCase{"-9223372036854775808", std::nullopt, std::nullopt, INT64_MIN},
        ReaderCase{"9.223372036854775808e18", std::nullopt, std::nullopt, std::nullopt},
        ReaderCase{"true", std::nullopt, true, std::nullopt},  // a flag is not 1
        ReaderCase{"false", std::nullopt, false, std::nullopt},
        ReaderCase{"0", std::nullopt, std::nullopt, 0},  // and 0 is not a flag
        ReaderCase{"null", std::nullopt, std::nullopt, std::nullopt},
        ReaderCase{"[1]", std::nullopt, std::nullopt, std::nullopt},
        ReaderCase{R"({"a":1})", std::nullopt, std::nullopt, std::nullopt}));

TEST(PluginCallTest, AbsentKeyReadsAsMissingForEveryKind) {
  auto call = makeCall(Value::object());
  EXPECT_EQ(call.getString("k"), std::nullopt);
  EXPECT_EQ(call.getBool("k"), std::nullopt);
  EXPECT_EQ(call.getInt("k"), std::nullopt);
  call.resolve();
}

TEST(PluginCallTest, AnswersOnceAndReportsASecondAnswer) {
  std::vector<std::string> reports;
  // The reporter captures a local by reference, so it has to be cleared before this test returns.
  shell::CallAudit::setReporter([&](const std::string& what) { reports.push_back(what); });
  std::vector<shell::Answer> answers;
  {
    // The inner block destroys the call while the reporter is still installed; otherwise a wrong
    // "unanswered" report would go unnoticed.
    auto call = makeCall(Value::object(), &answers);
    call.resolve({{"granted", true}});
    call.reject("late", "late");
    call.resolve();
  }
  shell::CallAudit::setReporter(nullptr);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].resolved);
  EXPECT_EQ(answers[0].data, (Value{{"granted", true}}));
  EXPECT_EQ(reports.size(), 2u);  // two dropped answers, and no "unanswered" report
}

TEST(PluginCallTest, RejectCarriesMessageCodeAndError) {
  std::vector<shell::Answer> answers;
  auto call = makeCall(Value::object(), &answers);
  // The error travels with the answer but stays out of its JSON, which holds only message and
  // code.
  call.reject("Unable: x", "some_code", shell::Error{"d", 3, "x"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].resolved);
  EXPECT_EQ(answers[0].toJson(),
            (Value{{"id", 1}, {"rejected", {{"message", "Unable: x"}, {"code", "some_code"}}}}));
  ASSERT_TRUE(answers[0].error.has_value());
  EXPECT_EQ(answers[0].error->localizedDescription, "x");
}

TEST(PluginCallTest, CallDestroyedWithoutAnswerIsReported) {
  std::vector<std::string> reports;
  shell::CallAudit::setReporter([&](const std::string& what) { reports.push_back(what); });
  // The count accumulates across tests, so only its growth by one is checked.
  auto before = shell::CallAudit::unanswered();
  { auto call = makeCall(Value::object()); }
  shell::CallAudit::setReporter(nullptr);
  EXPECT_EQ(shell::CallAudit::unanswered(), before + 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("without an answer"), std::string::npos);
}

TEST(PluginCallTest, ResolvedPayloadIsAlwaysAnObject) {
  std::vector<shell::Answer> answers;
  auto call = makeCall(Value::object(), &answers);
  // Resolving with no payload must still send {} rather than null or a missing key.
  call.resolve();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].toJson(), (Value{{"id", 1}, {"resolved", Value::object()}}));
}

}  // namespace
