// The push registry over UnifiedPush beyond its contract: which distributor it registers with and
// how, what it keeps across restarts, whom it listens to, what a Message's bytes become, and a
// push that arrives before anyone wants pushes (the process was started for it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "platform/RunLoop.h"
#include "platform/linux/UnifiedPush.h"
#include "platform/sim/SimAudio.h"
#include "tests/contract/ContractSupport.h"
#include "tests/support/glib/FakeDistributor.h"

namespace brevora::test {
namespace {

namespace up = platform::linux_push;
using contract::eventually;
using nlohmann::json;

// What reached the delegate, in order, on whichever thread.
class Seen final : public platform::PushRegistryDelegate {
 public:
  void didUpdatePushCredentials(platform::PushRegistry&, const std::vector<std::uint8_t>& token,
                                const std::string&) override {
    add("credentials " + std::string(token.begin(), token.end()));
  }
  void didInvalidatePushTokenForType(platform::PushRegistry&, const std::string&) override {
    add("invalidated");
  }
  void didReceiveIncomingPush(platform::PushRegistry&, const json& payload, const std::string&,
                              std::function<void()> completion) override {
    add("push " + payload.dump());
    completion();
  }
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t size() const { return entries().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class UnifiedPushRegistryTest : public testing::Test {
 protected:
  // One run of the application's push side on the shared store.
  // `name`: a bus name the run owns, as the window owns its application id; none: the run is
  // reached at its unique name.
  std::unique_ptr<up::UnifiedPushRegistryFactory> run(std::function<void()> pushWaiting = {},
                                                      platform::KeyValueStore* store = nullptr,
                                                      const std::string& name = "") {
    up::RegistrySetup setup;
    setup.pushWaiting = std::move(pushWaiting);
    auto connector = up::UnifiedPushConnector::open(bus_.address(), name);
    if (!name.empty()) {
      GVariant* reply = g_dbus_connection_call_sync(
          connector->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), 0U),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      EXPECT_NE(reply, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    return std::make_unique<up::UnifiedPushRegistryFactory>(connector, store ? *store : store_,
                                                            log_, setup);
  }
  std::shared_ptr<platform::PushRegistry> wanting(up::UnifiedPushRegistryFactory& factory) {
    auto registry = factory.initWithQueue(main_.loop());
    registry->setDelegate(seen_);
    registry->setDesiredPushTypes({platform::kPushTypeVoIP});
    factory.waitUntilSettled();
    return registry;
  }
  std::string stored(const std::string& key, platform::KeyValueStore* store = nullptr) {
    return (store ? *store : store_).stringForKey("brevora.unifiedpush." + key).value_or("");
  }

  PrivateBus bus_;
  platform::InMemoryKeyValueStore store_;
  platform::sim::CallRecorder recorder_;
  platform::sim::SimDeviceLog log_{recorder_};
  contract::LoopThread main_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(UnifiedPushRegistryTest, RegistersWithTheNewestVersionOfferedAndKeepsItsTokenAcrossRuns) {
  for (const bool versionOneOnly : {false, true}) {
    SCOPED_TRACE(versionOneOnly ? "version 1 only" : "versions 1 and 2");
    platform::InMemoryKeyValueStore store;
    FakeDistributor distributor(bus_, versionOneOnly);
    std::string token;
    {
      auto factory = run({}, &store);
      auto registry = wanting(*factory);
      auto registration = distributor.registration();
      ASSERT_TRUE(registration);
      EXPECT_EQ(registration->version, versionOneOnly ? 1 : 2);
      EXPECT_EQ(registration->description, "Brevora");
      EXPECT_EQ(registration->service, registration->sender);  // its own unique name
      token = registration->token;
      EXPECT_GE(token.size(), 32U);
      EXPECT_EQ(stored("token", &store), token);
      EXPECT_EQ(stored("distributor", &store), distributor.name());
    }
    // A new process on the same store: the same registration, so the same endpoint.
    auto factory = run({}, &store);
    auto registry = wanting(*factory);
    ASSERT_TRUE(distributor.registration());
    EXPECT_EQ(distributor.registration()->token, token);
    EXPECT_THAT(distributor.calls(), testing::ElementsAre(testing::StartsWith("register "),
                                                          testing::StartsWith("register ")));
  }
}

TEST_F(UnifiedPushRegistryTest, WithoutADistributorNothingFailsAndTheFirstOneToComeIsUsed) {
  auto factory = run();
  auto registry = wanting(*factory);
  main_.fence();
  EXPECT_TRUE(seen_->entries().empty());
  EXPECT_TRUE(log_.lines().empty());

  FakeDistributor distributor(bus_);
  ASSERT_TRUE(eventually([&] { return distributor.registration().has_value(); }));
  factory->waitUntilSettled();
  distributor.sendEndpoint("https://push.example/late");
  ASSERT_TRUE(eventually([&] { return seen_->size() == 1; }));
  EXPECT_EQ(seen_->entries().at(0), "credentials https://push.example/late");
}

TEST_F(UnifiedPushRegistryTest, OnlyTheDistributorItRegisteredWithIsHeard) {
  FakeDistributor distributor(bus_);
  auto factory = run();
  auto registry = wanting(*factory);
  const std::string text = R"({"callId":"forged"})";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // Someone else on the bus who knows the token.
  EXPECT_EQ(distributor.sendForgedMessage(bytes), "org.freedesktop.DBus.Error.AccessDenied");
  distributor.fence();  // a Message under a token nobody holds: refused too
  main_.fence();
  EXPECT_TRUE(seen_->entries().empty());

  std::atomic<int> answered{0};
  distributor.sendMessage(bytes, [&](bool ok) { answered += ok ? 1 : 100; });
  ASSERT_TRUE(eventually([&] { return answered != 0; }));
  EXPECT_EQ(answered, 1);
  EXPECT_THAT(seen_->entries(), testing::ElementsAre(R"(push {"callId":"forged"})"));

  // Unregistered is the invalidation, and the registration is gone with it.
  distributor.sendUnregistered();
  ASSERT_TRUE(eventually([&] { return seen_->size() == 2; }));
  EXPECT_EQ(seen_->entries().at(1), "invalidated");
  distributor.fence();
  EXPECT_EQ(stored("token"), "");
  EXPECT_EQ(stored("distributor"), "");
}

TEST_F(UnifiedPushRegistryTest, TheEmptySetUnregistersAndForgetsTheRegistration) {
  FakeDistributor distributor(bus_);
  auto factory = run();
  auto registry = wanting(*factory);
  ASSERT_FALSE(stored("token").empty());
  registry->setDesiredPushTypes({});
  factory->waitUntilSettled();
  EXPECT_THAT(distributor.calls(),
              testing::ElementsAre(testing::StartsWith("register "), "unregister"));
  EXPECT_FALSE(distributor.registration());
  EXPECT_EQ(stored("token"), "");
  EXPECT_EQ(stored("distributor"), "");
}

TEST_F(UnifiedPushRegistryTest, ARefusedRegistrationIsLoggedWithoutTheToken) {
  FakeDistributor distributor(bus_);
  distributor.failNextRegister("over quota");
  auto factory = run();
  auto registry = wanting(*factory);
  main_.fence();
  EXPECT_THAT(log_.lines(), testing::ElementsAre("Brevora push registration failed: "
                                                 "org.unifiedpush.Distributor.fake: over quota"));
  EXPECT_EQ(stored("token"), "");
  EXPECT_TRUE(seen_->entries().empty());
}

TEST_F(UnifiedPushRegistryTest, MessagesThatAreNotJsonObjectsArriveWithAnEmptyPayload) {
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  const std::string large = R"({"callId":"big","pad":")" + std::string(5000, 'x') + R"("})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"callId":"c9","caller":"Alice"})", R"({"callId":"c9","caller":"Alice"})"},
      {"not json", "{}"},
      {"[1,2,3]", "{}"},
      {"\"just text\"", "{}"},
      {"", "{}"},
      {noise, "{}"},
      {"\xff\xfe{\"callId\":\"x\"}", "{}"},
      {"{\"callId\":\"\xc3\x28\"}", "{}"},  // invalid UTF-8 inside a string
      {large, "{}"},                        // more than a push carries
  };
  FakeDistributor distributor(bus_);
  auto factory = run();
  auto registry = wanting(*factory);
  std::size_t expected = 0;
  for (const auto& [bytes, payload] : cases) {
    SCOPED_TRACE(bytes.substr(0, 40));
    std::atomic<int> answered{0};
    distributor.sendMessage({bytes.begin(), bytes.end()}, [&](bool ok) { answered = ok ? 1 : 2; });
    ASSERT_TRUE(eventually([&] { return answered != 0; }));
    EXPECT_EQ(answered, 1);  // handled: the call is shown, never dropped
    ASSERT_EQ(seen_->size(), ++expected);
    EXPECT_EQ(seen_->entries().back(), "push " + payload);
  }
}

// The window's plugin starts the call monitor and then loads the web content: a push that was
// waiting is handed to the loop by setDesiredPushTypes itself, so it runs before anything the
// caller posts after it.
TEST_F(UnifiedPushRegistryTest, APushThatCameFirstRunsBeforeAnythingPostedAfterPushesAreWanted) {
  FakeDistributor distributor(bus_);
  const std::string app = "org.brevora.Test.Early";
  {
    auto earlier = run({}, nullptr, app);
    auto registry = wanting(*earlier);
  }  // that process ended; its registration stays
  ASSERT_TRUE(eventually([&] { return !bus_.nameHasOwner(app); }));

  std::atomic<int> waiting{0};
  auto factory = run([&] { ++waiting; }, nullptr, app);
  std::atomic<int> answered{0};
  const std::string text = R"({"callId":"early"})";
  distributor.sendMessage({text.begin(), text.end()}, [&](bool ok) { answered = ok ? 1 : 2; });
  ASSERT_TRUE(eventually([&] { return waiting > 0; }));
  EXPECT_EQ(answered, 0) << "answered before anyone handled it";

  platform::RunLoop loop(platform::RunLoop::Clock::Real);  // not running yet
  auto registry = factory->initWithQueue(loop);
  registry->setDelegate(seen_);
  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  loop.dispatchAsync([&] { seen_->add("posted after"); });
  std::thread thread([&] { loop.run(); });
  const bool ran = eventually([&] { return seen_->size() >= 2 && answered != 0; });
  loop.stop();
  thread.join();
  ASSERT_TRUE(ran);
  EXPECT_THAT(seen_->entries(), testing::ElementsAre(R"(push {"callId":"early"})", "posted after"));
  EXPECT_EQ(answered, 1);
  factory->waitUntilSettled();
}

}  // namespace
}  // namespace brevora::test
