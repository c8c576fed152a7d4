// The person's microphone answer on Linux: the run's preset, else the stored choice, else one
// question through the prompt, whose choice is stored before the waiting requests hear it.
#include "platform/linux/MicrophonePermission.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using platform::InMemoryKeyValueStore;
using platform::KeyValueStore;
using platform::RecordPermission;
using platform::linux_audio::MicrophonePermission;
using platform::linux_audio::PermissionPrompt;

constexpr const char* kKey = MicrophonePermission::kStoreKey;

// What a prompt was asked; its answers stay open until the test gives or drops them.
struct Prompts {
  std::vector<std::function<void(bool)>> open;
  PermissionPrompt prompt() {
    return [this](std::function<void(bool)> answer) { open.push_back(std::move(answer)); };
  }
};

// Every completion's runs, to show each ran exactly once and with what.
struct Completions {
  std::vector<std::vector<bool>> runs;
  std::function<void(bool)> next() {
    runs.emplace_back();
    return [this, i = runs.size() - 1](bool granted) { runs[i].push_back(granted); };
  }
  bool allOnce(bool granted) const {
    for (const auto& r : runs) {
      if (r != std::vector<bool>{granted}) return false;
    }
    return true;
  }
};

struct KnownCase {
  const char* name;
  std::optional<bool> preset;
  // What the store holds under the key before the run: a string, a boolean or nothing.
  std::optional<std::string> stored;
  bool storedAsBool = false;
  RecordPermission expected;
  friend void PrintTo(const KnownCase& c, std::ostream* out) { *out << c.name; }
};

class KnownMicrophonePermission : public ::testing::TestWithParam<KnownCase> {};

// Known answers and an undetermined one with nobody to ask all complete at once, never prompt
// and leave the store as it was.
TEST_P(KnownMicrophonePermission, AnswersAtOnceAndLeavesTheStoreAlone) {
  const auto& c = GetParam();
  InMemoryKeyValueStore store;
  if (c.stored) store.setString(kKey, *c.stored);
  if (c.storedAsBool) store.setBool(kKey, true);
  Prompts prompts;
  // A preset or a stored choice is never asked again; nothing to ask is modelled by no prompt.
  const bool canAsk = c.expected != RecordPermission::Undetermined;
  MicrophonePermission permission(store, c.preset, canAsk ? prompts.prompt() : nullptr);

  EXPECT_EQ(permission.recordPermission(), c.expected);
  Completions completions;
  permission.requestRecordPermission(completions.next());
  EXPECT_TRUE(completions.allOnce(c.expected == RecordPermission::Granted));
  EXPECT_TRUE(prompts.open.empty());
  EXPECT_EQ(store.stringForKey(kKey), c.stored);
  EXPECT_EQ(store.size(), c.stored || c.storedAsBool ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KnownMicrophonePermission,
    ::testing::Values(
        KnownCase{"presetGrantedOverStoredDenial", true, "denied", false,
                  RecordPermission::Granted},
        KnownCase{"presetDenied", false, std::nullopt, false, RecordPermission::Denied},
        KnownCase{"storedGranted", std::nullopt, "granted", false, RecordPermission::Granted},
        KnownCase{"storedDenied", std::nullopt, "denied", false, RecordPermission::Denied},
        KnownCase{"storedGarbageNobodyToAsk", std::nullopt, "Granted ", false,
                  RecordPermission::Undetermined},
        KnownCase{"storedAsBooleanNobodyToAsk", std::nullopt, std::nullopt, true,
                  RecordPermission::Undetermined},
        KnownCase{"nothingNobodyToAsk", std::nullopt, std::nullopt, false,
                  RecordPermission::Undetermined}),
    [](const auto& info) { return std::string(info.param.name); });

class AskedMicrophonePermission : public ::testing::TestWithParam<bool> {};

TEST_P(AskedMicrophonePermission, OneQuestionAnswersEveryWaitingRequestAndIsKept) {
  const bool granted = GetParam();
  InMemoryKeyValueStore store;
  store.setString(kKey, "undecided");  // not a choice: asked like nothing
  Prompts prompts;
  MicrophonePermission permission(store, std::nullopt, prompts.prompt());

  Completions completions;
  std::vector<std::optional<std::string>> storedWhenAnswered;
  for (int i = 0; i < 3; ++i) permission.requestRecordPermission(completions.next());
  permission.requestRecordPermission([&, done = completions.next()](bool g) {
    storedWhenAnswered.push_back(store.stringForKey(kKey));
    done(g);
  });
  ASSERT_EQ(prompts.open.size(), 1u);
  EXPECT_EQ(permission.recordPermission(), RecordPermission::Undetermined);
  for (const auto& r : completions.runs) EXPECT_TRUE(r.empty());

  prompts.open[0](granted);
  EXPECT_TRUE(completions.allOnce(granted));
  const std::string kept = granted ? "granted" : "denied";
  EXPECT_EQ(storedWhenAnswered, (std::vector<std::optional<std::string>>{kept}));
  // A second answer of the same question reaches nobody and changes nothing.
  prompts.open[0](!granted);
  EXPECT_TRUE(completions.allOnce(granted));
  EXPECT_EQ(store.stringForKey(kKey), kept);

  const auto expected = granted ? RecordPermission::Granted : RecordPermission::Denied;
  EXPECT_EQ(permission.recordPermission(), expected);
  Completions later;
  permission.requestRecordPermission(later.next());
  EXPECT_TRUE(later.allOnce(granted));
  // The next run on the same store knows it too.
  MicrophonePermission nextRun(store, std::nullopt, prompts.prompt());
  EXPECT_EQ(nextRun.recordPermission(), expected);
  EXPECT_EQ(prompts.open.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, AskedMicrophonePermission, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "allow" : "dontAllow"; });

TEST(MicrophoneQuestion, QuestionClosedWithoutAChoiceDeniesAndAsksAgainNextTime) {
  InMemoryKeyValueStore store;
  Prompts prompts;
  MicrophonePermission permission(store, std::nullopt, prompts.prompt());
  Completions completions;
  permission.requestRecordPermission(completions.next());
  permission.requestRecordPermission(completions.next());
  ASSERT_EQ(prompts.open.size(), 1u);

  prompts.open.clear();  // the dialog went: its answer is dropped unanswered
  EXPECT_TRUE(completions.allOnce(false));
  EXPECT_FALSE(store.contains(kKey));
  EXPECT_EQ(permission.recordPermission(), RecordPermission::Undetermined);

  Completions again;
  permission.requestRecordPermission(again.next());
  ASSERT_EQ(prompts.open.size(), 1u);
  prompts.open[0](true);
  EXPECT_TRUE(again.allOnce(true));
  EXPECT_TRUE(completions.allOnce(false));
}

// A prompt that answers before it returns, and one that keeps no copy of its answer.
TEST(MicrophoneQuestion, PromptsThatAnswerOrDropTheQuestionBeforeReturning) {
  InMemoryKeyValueStore store;
  MicrophonePermission answering(store, std::nullopt, [](auto answer) { answer(true); });
  Completions completions;
  answering.requestRecordPermission(completions.next());
  EXPECT_TRUE(completions.allOnce(true));
  EXPECT_EQ(store.stringForKey(kKey), "granted");

  InMemoryKeyValueStore other;
  int asked = 0;
  MicrophonePermission dropping(other, std::nullopt, [&](auto) { ++asked; });
  Completions dropped;
  dropping.requestRecordPermission(dropped.next());
  dropping.requestRecordPermission(dropped.next());
  EXPECT_TRUE(dropped.allOnce(false));
  EXPECT_EQ(asked, 2);  // each closed question leaves the next request to ask again
  EXPECT_FALSE(other.contains(kKey));
}

// A store whose writes are lost (it logs them itself) and which answers no reads.
class UnwritableStore final : public KeyValueStore {
 public:
  bool boolForKey(const std::string&) override { return false; }
  void setBool(const std::string&, bool) override { ++writes; }
  std::optional<std::string> stringForKey(const std::string&) override { return std::nullopt; }
  void setString(const std::string&, const std::string&) override { ++writes; }
  int writes = 0;
};

TEST(MicrophoneQuestion, AStoreThatTakesNoWriteStillAnswersAndTheChoiceHoldsThisRun) {
  UnwritableStore store;
  Prompts prompts;
  MicrophonePermission permission(store, std::nullopt, prompts.prompt());
  Completions completions;
  permission.requestRecordPermission(completions.next());
  permission.requestRecordPermission(completions.next());
  ASSERT_EQ(prompts.open.size(), 1u);
  prompts.open[0](true);
  EXPECT_TRUE(completions.allOnce(true));
  EXPECT_EQ(store.writes, 1);

  EXPECT_EQ(permission.recordPermission(), RecordPermission::Granted);
  Completions later;
  permission.requestRecordPermission(later.next());
  EXPECT_TRUE(later.allOnce(true));
  EXPECT_EQ(prompts.open.size(), 1u);
}

// The answer of a question outlives the permission and its store: it still reaches the waiting
// requests, and touches neither (AddressSanitizer sees any use of the freed store).
TEST(MicrophoneQuestion, AnswerAfterThePermissionAndItsStoreAreGone) {
  for (bool choose : {true, false}) {
    auto store = std::make_unique<InMemoryKeyValueStore>();
    Prompts prompts;
    auto permission =
        std::make_unique<MicrophonePermission>(*store, std::nullopt, prompts.prompt());
    Completions completions;
    permission->requestRecordPermission(completions.next());
    permission->requestRecordPermission(completions.next());
    ASSERT_EQ(prompts.open.size(), 1u);
    permission.reset();
    store.reset();

    if (choose) {
      prompts.open[0](true);
      EXPECT_TRUE(completions.allOnce(true));
    } else {
      prompts.open.clear();
      EXPECT_TRUE(completions.allOnce(false));
    }
  }
}

}  // namespace
