// Events raised on another thread while the bridge is torn down: none may reach the bridge or
// its outbound channel once the bridge is gone (an engine's callbacks come from its own threads).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "shell/Bridge.h"

namespace {

class Talker final : public shell::Plugin {
 public:
  const std::string& identifier() const override { return name_; }
  const std::string& jsName() const override { return name_; }
  const std::vector<shell::PluginMethod>& pluginMethods() const override { return methods_; }

 private:
  std::string name_ = "Talker";
  std::vector<shell::PluginMethod> methods_;
};

// Counts what it gets before and after the test declares it gone. Every field is read by the
// sending thread, so any late use of a channel that should be unreachable is also a race the
// thread sanitizer sees.
class TeardownOutbound final : public shell::Outbound {
 public:
  void send(shell::OutboundMessage) override {
    if (gone.load()) {
      ++late;
      return;
    }
    ++delivered;
  }
  std::atomic<bool> gone{false};
  std::atomic<int> delivered{0};
  std::atomic<int> late{0};
};

void waitFor(const std::atomic<int>& counter, int atLeast) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (counter.load() < atLeast) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sender made no progress";
    std::this_thread::yield();
  }
}

TEST(EventTeardown, EventsFromAnotherThreadNeverOutliveTheBridge) {
  for (int round = 0; round < 200; ++round) {
    auto out = std::make_unique<TeardownOutbound>();
    auto bridge = std::make_unique<shell::Bridge>(*out);
    std::shared_ptr<Talker> talker;
    bridge->registerPlugins({{"Talker", [&] { return talker = std::make_shared<Talker>(); }}});
    talker->addListener("tick", "listener");

    std::atomic<bool> stop{false};
    std::atomic<int> raised{0};
    std::thread engine([&] {
      while (!stop.load()) {
        talker->notifyListeners("tick", {{"round", round}});
        ++raised;
      }
    });
    // The sender is in full flow before the teardown starts, and goes on after it.
    waitFor(out->delivered, 3);
    bridge.reset();
    out->gone = true;
    const int afterTeardown = raised.load();
    waitFor(raised, afterTeardown + 3);
    stop = true;
    engine.join();

    EXPECT_EQ(out->late.load(), 0) << "round " << round;
    out.reset();
    if (HasFailure()) return;
  }
}

}  // namespace
