// What every push registry keeps: deliveries reach the delegate on the thread of the loop the
// registry was made for, only while push types are desired and the registry lives; the delegate
// is held weakly and once gone gets nothing; a push's completion reaches the platform exactly
// once however the delegate runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/contract/PushRegistryContract.h"

namespace brevora::contract {

// Two lowercase digits per byte, high half first: 0x0A gives 0 and 10, hence "0a", and {0x0A,
// 0xFF} gives "0aff". No bytes give an empty string.
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (auto byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

void RecordingDelegate::didUpdatePushCredentials(platform::PushRegistry&,
                                                 const std::vector<std::uint8_t>& token,
                                                 const std::string& type) {
  // The cases compare these strings whole, so the format here and the one built in sendAll() have
  // to change together. The bytes 0A FF of type voip are recorded as "credentials 0aff voip".
  add("credentials " + hexOf(token) + " " + type);
}

void RecordingDelegate::didInvalidatePushTokenForType(platform::PushRegistry&,
                                                      const std::string& type) {
  add("invalidated " + type);
}

void RecordingDelegate::didReceiveIncomingPush(platform::PushRegistry&,
                                               const nlohmann::json& payload,
                                               const std::string& type,
                                               std::function<void()> completion) {
  // add() takes and releases the record's mutex itself, so it must not be called with that mutex
  // held. A push therefore shows in calls slightly before its completion is stored, and cases that
  // need the completion wait for that list instead.
  add("push " + payload.dump() + " " + type);
  if (completesAtOnce_) {
    // Run without the record's mutex, because the completion leads into the registry and on to the
    // platform's callback.
    completion();
  } else {
    std::lock_guard lock(record_->mutex);
    record_->completions.push_back(std::move(completion));
  }
}

// The thread is checked at the moment of the call, and a wrong one is only counted; the cases
// compare the counter with 0 once everything has settled.
void RecordingDelegate::add(std::string call) {
  const bool onLoop = main_.isCurrent();
  std::lock_guard lock(record_->mutex);
  record_->calls.push_back(std::move(call));
  if (!onLoop) ++record_->offLoopThread;
}

// The expected string is built from the bytes the driver answers, not from the ones passed in,
// since the two may differ. The push's acknowledgement is ignored here; other cases count it.
std::string PushRegistryContract::sendAll() {
  const auto token = driver_->sendCredentials({0x0A, 0xFF}, platform::kPushTypeVoIP);
  driver_->sendPush({{"callId", "c1"}}, platform::kPushTypeVoIP, [] {});
  driver_->sendInvalidation(platform::kPushTypeVoIP);
  return "credentials " + hexOf(token) + " " + platform::kPushTypeVoIP;
}

namespace {

// Every case that needs deliveries starts with this.
#define SKIP_WITHOUT_DELIVERIES() \
  if (auto why = driver_->cannotDeliver()) GTEST_SKIP() << *why

TEST_P(PushRegistryContract, DeliveriesReachTheDelegateOnTheLoopThread) {
  SKIP_WITHOUT_DELIVERIES();
  auto registry = this->registry();
  auto delegate = this->delegate();
  registry->setDelegate(delegate);
  registry->setDesiredPushTypes({platform::kPushTypeVoIP});

  const std::string credentials = sendAll();
  // Waits for the three expected calls first; settling afterwards lets a surplus delivery arrive
  // too, which the exact match then rejects. The order is left open.
  ASSERT_TRUE(eventually([&] { return record_->size() >= 3; }));
  settle();
  EXPECT_THAT(record_->snapshot(), testing::UnorderedElementsAre(credentials, "invalidated voip",
                                                                 R"(push {"callId":"c1"} voip)"));
  EXPECT_EQ(record_->offLoopThread, 0);
}

TEST_P(PushRegistryContract, APushCompletionReachesThePlatformExactlyOnce) {
  SKIP_WITHOUT_DELIVERIES();
  enum class How { InsideTheCallback, LaterFromAnotherThread, TwiceFromTwoThreads, AfterRelease };
  const std::pair<How, const char*> cases[] = {
      {How::InsideTheCallback, "run inside the callback"},
      {How::LaterFromAnotherThread, "run later, from another thread"},
      {How::TwiceFromTwoThreads, "run twice, from two threads at once"},
      {How::AfterRelease, "run after the registry was released"},
  };
  for (const auto& [how, name] : cases) {
    SCOPED_TRACE(name);
    auto registry = this->registry();
    // Only the first case completes inside the callback. In the others the delegate stores the
    // completion, and the case runs it from threads of its own.
    auto delegate = this->delegate(how == How::InsideTheCallback);
    registry->setDelegate(delegate);
    registry->setDesiredPushTypes({platform::kPushTypeVoIP});
    // Shared with the callback, which the driver may hold for longer than this round of the loop
    // lasts.
    auto acknowledged = std::make_shared<std::atomic<int>>(0);
    driver_->sendPush({{"callId", name}}, platform::kPushTypeVoIP,
                      [acknowledged] { ++*acknowledged; });

    if (how == How::InsideTheCallback) {
      ASSERT_TRUE(eventually([&] { return *acknowledged >= 1; }));
    } else {
      std::function<void()> completion;
      // The condition also takes the completion, under the same lock that finds it. Clearing the
      // list keeps the next case from picking up one that belongs to this push.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(record_->mutex);
        if (record_->completions.empty()) return false;
        completion = std::move(record_->completions.back());
        record_->completions.clear();
        return true;
      }));
      // Released before the completion runs, so the call has to cope with a registry that is
      // already gone.
      if (how == How::AfterRelease) registry.reset();
      std::vector<Joining> runners;
      const int runs = how == How::TwiceFromTwoThreads ? 2 : 1;
      // Each thread gets its own copy of the function, so "once" has to be tracked in something
      // the copies share, not inside the function object. The runners leave scope before the
      // counter is read.
      for (int i = 0; i < runs; ++i) runners.emplace_back(std::thread(completion));
    }
    if (registry) {
      settle();
      EXPECT_EQ(*acknowledged, 1);
    } else {
      // Released: the platform may never hear of it, but never twice.
      settle();
      // Accepts 0 or 1, unlike the branch above, which insists on exactly 1.
      EXPECT_LE(*acknowledged, 1);
    }
  }
  EXPECT_EQ(record_->offLoopThread, 0);
}

TEST_P(PushRegistryContract, ManyPushesAtOnceAreEachAcknowledgedOnce) {
  SKIP_WITHOUT_DELIVERIES();
  auto registry = this->registry();
  auto delegate = this->delegate(false);
  registry->setDelegate(delegate);
  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  constexpr int kSenders = 4;
  constexpr int kEach = 50;
  // Sized once and never grown, because atomics can be neither copied nor moved. Each push has its
  // own counter, so a lost acknowledgement cannot be hidden by a doubled one.
  auto acknowledged = std::make_shared<std::vector<std::atomic<int>>>(kSenders * kEach);
  {
    std::vector<Joining> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back(std::thread([&, s] {
        for (int i = 0; i < kEach; ++i) {
          // Unique over all senders: sender 2 with i = 7 gives 2 * 50 + 7 = 107.
          const int id = s * kEach + i;
          driver_->sendPush({{"callId", id}}, platform::kPushTypeVoIP,
                            [acknowledged, id] { ++(*acknowledged)[id]; });
        }
      }));
    }
    // The delegate hands its completions to threads of its own, as they come.
    std::vector<Joining> completers;
    int handed = 0;
    // Each poll swaps the stored completions out under the lock and starts their threads outside
    // it, so the delegate can go on storing. The total must come to exactly 200.
    ASSERT_TRUE(eventually([&] {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lock(record_->mutex);
        batch.swap(record_->completions);
      }
      for (auto& completion : batch) completers.emplace_back(std::thread(std::move(completion)));
      handed += static_cast<int>(batch.size());
      return handed == kSenders * kEach;
    }));
  }
  settle();
  for (int id = 0; id < kSenders * kEach; ++id) {
    ASSERT_EQ((*acknowledged)[id], 1) << "push " << id;
  }
  EXPECT_EQ(record_->offLoopThread, 0);
}

// Needs no delivery, so it also runs for implementations that cannot deliver. The types are set
// before the check so that a registry that is already asking for pushes is covered as well.
TEST_P(PushRegistryContract, TheDelegateIsHeldWeakly) {
  auto registry = this->registry();
  auto delegate = this->delegate();
  const std::weak_ptr<RecordingDelegate> watch = delegate;
  registry->setDelegate(delegate);
  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  delegate.reset();
  EXPECT_TRUE(watch.expired()) << "the registry keeps its delegate alive";
}

TEST_P(PushRegistryContract, ADelegateThatIsGoneGetsNothing) {
  SKIP_WITHOUT_DELIVERIES();
  auto registry = this->registry();
  registry->setDelegate(this->delegate());  // gone at once
  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  sendAll();
  // An empty record proves nothing while something is still on its way, so everything sent has to
  // be settled before the check.
  settle();
  EXPECT_TRUE(record_->snapshot().empty());
}

TEST_P(PushRegistryContract, DeliveriesComeOnlyWhileTypesAreDesired) {
  SKIP_WITHOUT_DELIVERIES();
  auto registry = this->registry();
  auto delegate = this->delegate();
  registry->setDelegate(delegate);
  sendAll();
  settle();
  EXPECT_TRUE(record_->snapshot().empty()) << "delivered before any type was desired";

  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  const auto first = driver_->sendCredentials({0x01}, platform::kPushTypeVoIP);
  // The credentials must have arrived before the types are cleared below; otherwise they could be
  // dropped rightly and the counts would no longer tell the phases apart.
  ASSERT_TRUE(eventually([&] { return record_->size() >= 1; }));

  registry->setDesiredPushTypes({});
  sendAll();
  settle();
  EXPECT_EQ(record_->size(), 1u) << "delivered after the empty set";

  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  const auto second = driver_->sendCredentials({0x02}, platform::kPushTypeVoIP);
  ASSERT_TRUE(eventually([&] { return record_->size() >= 2; }));
  settle();
  // The order counts here, because the second credentials are sent only after the first were
  // recorded. Nothing from the two phases without types may appear between them.
  EXPECT_THAT(record_->snapshot(), testing::ElementsAre("credentials " + hexOf(first) + " voip",
                                                        "credentials " + hexOf(second) + " voip"));
}

TEST_P(PushRegistryContract, ReleasingTheRegistryEndsItsDeliveries) {
  SKIP_WITHOUT_DELIVERIES();
  auto registry = this->registry();
  auto delegate = this->delegate();
  registry->setDelegate(delegate);
  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  // Drops the test's only handle while the delegate stays alive, so an empty record is due to the
  // registry's release and not to a missing delegate.
  registry.reset();
  sendAll();
  settle();
  EXPECT_TRUE(record_->snapshot().empty());
}

}  // namespace
}  // namespace brevora::contract
