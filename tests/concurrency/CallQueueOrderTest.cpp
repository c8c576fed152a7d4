// Calls from many threads reach a plugin one at a time, in the order the bridge received them,
// and never on a dispatching thread.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "shell/Bridge.h"
#include "tests/support/PluginHarness.h"

namespace {

// Eight threads push 250 calls each into one bridge, and a plugin method that runs for each call
// notes which sender and sequence number it got, on which thread it ran and how many runs
// overlapped. The test joins the senders, waits for the call queue to go idle and only then reads
// these notes, since the vector and the set have no lock of their own.
class Probe final : public shell::Plugin {
 public:
  Probe() {
    methods_.push_back({"touch", shell::ReturnType::Promise, [this](const shell::PluginCallPtr& c) {
                          int inside = ++inside_;
                          if (inside > maxInside_) maxInside_ = inside;
                          seen.push_back({*c->getInt("thread"), *c->getInt("seq")});
                          threads.insert(std::this_thread::get_id());
                          // Giving up the time slice while inside_ is still raised widens the
                          // window for an overlap: a second run entering here would make inside_ 2
                          // and leave maxInside_ at 2.
                          std::this_thread::yield();
                          --inside_;
                          c->resolve();
                        }});
  }
  const std::string& identifier() const override { return id_; }
  const std::string& jsName() const override { return id_; }
  const std::vector<shell::PluginMethod>& pluginMethods() const override { return methods_; }

  // Touched only on the call queue; read after waitIdle.
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  std::set<std::thread::id> threads;
  std::atomic<int> inside_{0};
  int maxInside_ = 0;

 private:
  std::string id_ = "Probe";
  std::vector<shell::PluginMethod> methods_;
};

TEST(CallQueueOrder, ManyThreadsOneAtATimeInArrivalOrder) {
  brevora::test::RecordingOutbound out;
  shell::Bridge bridge(out);
  std::shared_ptr<Probe> probe;
  bridge.registerPlugins({{"Probe", [&] { return probe = std::make_shared<Probe>(); }}});

  constexpr int kThreads = 8;
  constexpr int kCalls = 250;
  std::vector<std::thread> senders;
  // Sized before the threads start, so each sender writes only its own slot and the vector never
  // reallocates under them.
  std::vector<std::thread::id> senderIds(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      senderIds[t] = std::this_thread::get_id();
      for (int i = 0; i < kCalls; ++i) {
        // Call ids don't collide between senders: t = 3, i = 10 gives 3 * 250 + 10 = 760, and
        // sender 3 stays within 750 to 999.
        bridge.dispatch({t * kCalls + i, "Probe", "touch", {{"thread", t}, {"seq", i}}});
      }
    });
  }
  for (auto& s : senders) s.join();
  bridge.callQueue().waitIdle();

  ASSERT_EQ(probe->seen.size(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_EQ(probe->maxInside_, 1);
  std::map<std::int64_t, std::int64_t> lastSeq;
  for (auto [thread, seq] : probe->seen) {
    auto it = lastSeq.find(thread);
    if (it != lastSeq.end()) {
      EXPECT_EQ(seq, it->second + 1);  // each sender's order kept
    }
    lastSeq[thread] = seq;
  }
  ASSERT_EQ(probe->threads.size(), 1u);
  for (auto id : senderIds) EXPECT_NE(*probe->threads.begin(), id);
  EXPECT_NE(*probe->threads.begin(), std::this_thread::get_id());
  EXPECT_EQ(out.answers().size(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
