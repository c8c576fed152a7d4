// The recording engine behaves like a real one where the plugin relies on it: callbacks on a
// thread of its own, and destroy returns only once that thread is done.
#include "platform/sim/SimVoiceEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace platform;

struct SlowDelegate final : VoiceEngineDelegate {
  std::atomic<int> joins{0};
  std::atomic<bool> onCallerThread{false};
  std::thread::id caller = std::this_thread::get_id();
  void didJoinChannel(VoiceEngine&, const std::string&, std::uint32_t, int) override {
    if (std::this_thread::get_id() == caller) onCallerThread = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ++joins;
  }
  void didOccurError(VoiceEngine&, int) override {}
  void connectionChangedToState(VoiceEngine&, ConnectionState, ConnectionChangedReason) override {}
};

TEST(SimVoiceEngine, DestroyWaitsForCallbacksInFlightAndEndsThem) {
  sim::CallRecorder recorder;
  sim::SimVoiceEngineFactory kit(recorder);
  auto delegate = std::make_shared<SlowDelegate>();
  auto engine = kit.sharedEngineWithConfig({.appId = "app"}, delegate);
  ASSERT_TRUE(kit.postDidJoinChannel());
  ASSERT_TRUE(kit.postDidJoinChannel());
  kit.destroy();
  EXPECT_EQ(delegate->joins.load(), 2);  // both ran before destroy returned
  EXPECT_FALSE(delegate->onCallerThread.load());
  EXPECT_FALSE(kit.postDidJoinChannel());  // no engine, no callback
  engine->leaveChannel();                  // a stale handle stays safe to call

  auto second = kit.sharedEngineWithConfig({.appId = "app"}, delegate);
  EXPECT_NE(second, engine);
  EXPECT_EQ(kit.enginesCreated(), 2u);
}

TEST(SimVoiceEngine, JoinResultAppliesToTheNextJoinOnly) {
  sim::CallRecorder recorder;
  sim::SimVoiceEngineFactory kit(recorder);
  auto delegate = std::make_shared<SlowDelegate>();
  auto engine = kit.sharedEngineWithConfig({.appId = "app"}, delegate);
  kit.setNextJoinResult(-2);
  EXPECT_EQ(engine->joinChannelByToken("t", "c", "u", {}), -2);
  EXPECT_EQ(engine->joinChannelByToken("t", "c", "u", {}), 0);
  kit.destroy();
}

}  // namespace
