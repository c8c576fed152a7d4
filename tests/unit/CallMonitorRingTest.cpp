// An incoming call's life in the monitor, on the recording doubles and the simulated clock: the
// ring timeout and its missed call, pushes that end a call from the caller's side, pushes that
// come too late or again, what the store keeps of ended calls, the caller's name, the web layer
// answering a ringing call, and refused pushes logged once per burst.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/unit/MonitorFixture.h"

namespace brevora::test {
namespace {

using Json = nlohmann::json;
using platform::CallEndedReason;

constexpr std::int64_t kStart = 1'700'000'000'000;  // Unix ms at the simulated clock's 0

// Each test gets a monitor with a 45 s ring timeout whose timers and wall clock both follow
// sim.mainLoop, so a test moves time only through advance(). The recorders keep everything since
// the test began, so table tests compare with a count taken before the case, or look at back().
class CallMonitorRing : public MonitorFixture {
 protected:
  void SetUp() override { restart(); }

  // A monitor of a new process on the same store (and clock), monitoring.
  void restart() {
    MonitorSettings settings;
    settings.ringTimeout = std::chrono::seconds(45);
    // A push's age and the ring timer must move together, so Unix time is derived from the loop's
    // clock. The lambda holds this, so the fixture has to outlive the monitor.
    settings.unixMillis = [this] { return now(); };
    monitor = CallMonitor::create(
        {store, sim.pushRegistries, sim.callProviders, sim.mainLoop, sim.deviceLog}, settings);
    // A new monitor has no sink, and events sent without one are not kept for later; hence the
    // sink goes in before start().
    installSink();
    monitor->start();
  }
  std::int64_t now() {
    // Rounded, not truncated: sums of steps such as 44.9 + 0.1 can land a hair under a whole
    // millisecond, which would lose one.
    return kStart + static_cast<std::int64_t>(std::llround(sim.mainLoop.now() * 1000));
  }
  void advance(double seconds) { sim.mainLoop.advance(seconds); }
  // Runs what was posted to the main loop so far.
  void drainMainLoop() {
    // The stop is posted too, so it runs behind the work already waiting and then lets run()
    // return.
    sim.mainLoop.dispatchAsync([this] { sim.mainLoop.stop(); });
    sim.mainLoop.run();
  }

  // Without a sentAt the push counts as fresh and rings for the whole timeout.
  Json ring(const std::string& callId, const std::string& caller = "Alice") {
    return {{"callId", callId}, {"caller", caller}};
  }
  std::size_t reports() { return recorded("provider", "reportNewIncomingCall").size(); }
  // Each entry is the argument array [uuid, reason], oldest first. Ends that come from the call
  // screen itself are not among them.
  std::vector<Json> ends() {
    std::vector<Json> out;
    for (const auto& e : recorded("provider", "reportCallEnded")) out.push_back(e["args"]);
    return out;
  }
  // Reads what the sink was sent, not the monitor's queue, so calling it takes no action away from
  // consumeAction().
  std::vector<Json> actions() {
    std::vector<Json> out;
    for (const auto& [name, payload] : events()) {
      if (name == "callAction") out.push_back(payload);
    }
    return out;
  }
  // Puts one text in both fields, so it suits only callers whose name is shown unchanged, such as
  // "Alice".
  static Json missed(const std::string& callId, const std::string& caller) {
    return {{"callId", callId}, {"action", "missed"}, {"caller", caller}, {"callerName", caller}};
  }
  std::string uuid(const std::string& callId) { return uuidOf(callId).uuidString(); }
};

TEST_F(CallMonitorRing, AnUnansweredCallEndsAtTheRingTimeoutAsAMissedCall) {
  push(ring("c1"));
  EXPECT_EQ(callsEvents().back(),
            (Json{{{"callId", "c1"}, {"callerName", "Alice"}, {"state", "ringing"}}}));
  EXPECT_EQ(monitor->currentState()["calls"], callsEvents().back());
  // 0.1 s short of the 45 s timeout; the next step lands exactly on it, so both sides of the limit
  // are checked.
  advance(44.9);
  EXPECT_TRUE(ends().empty());
  advance(0.1);
  // The inner parentheses keep the comma between the braces from splitting the macro's arguments.
  // A string and a number in braces make a JSON array, here the UUID and reason 3, unanswered.
  EXPECT_EQ(ends(), std::vector<Json>{(Json{uuid("c1"), 3})});
  EXPECT_EQ(actions(), std::vector<Json>{missed("c1", "Alice")});
  EXPECT_EQ(monitor->consumeAction(), missed("c1", "Alice")) << "queued like answer and decline";
  EXPECT_EQ(callsEvents().back(), Json::array());
  // A click on Answer that crossed the timeout answers nothing.
  EXPECT_TRUE(sim.callProviders.answer(uuidOf("c1")).fulfilled);
  EXPECT_EQ(actions().size(), 1U);
}

TEST_F(CallMonitorRing, ACallAnsweredOrEndedBeforeTheTimeoutIsNeverMissed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& callId)> act;
    // Everything the web layer is told about the call. An end it asked for itself is not echoed
    // back, so that list is empty.
    std::vector<std::string> actionsAfter;
  };
  const Case cases[] = {
      {"answered on the call screen",
       [&](const std::string& id) { sim.callProviders.answer(uuidOf(id)); },
       {"answer"}},
      {"declined on the call screen",
       [&](const std::string& id) { sim.callProviders.end(uuidOf(id)); },
       {"decline"}},
      {"ended by the web layer",
       [&](const std::string& id) { monitor->reportCallEnded(id, CallEndedReason::Failed); },
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(++n);
    // Actions pile up over the cases, so only those from this index on belong to the current one.
    const auto before = actions().size();
    push(ring(id));
    advance(10);
    c.act(id);
    // 70 s after the push, well past the 45 s at which a timer still running would have fired.
    advance(60);
    const auto all = actions();
    std::vector<std::string> kinds;
    for (std::size_t i = before; i < all.size(); ++i) kinds.push_back(all[i]["action"]);
    EXPECT_EQ(kinds, c.actionsAfter);
    for (const auto& end : ends()) EXPECT_NE(end[1], 3) << "never as unanswered";
  }
  EXPECT_EQ(sim.mainLoop.scheduledTimers(), 0U) << "every ring timeout was let go";
}

TEST_F(CallMonitorRing, ACallEndedFromTheCallersSideEndsAtOnceWithItsReason) {
  struct Case {
    const char* ended;
    int reason;
    // Whether the user is told of a missed call: not when the call was answered or declined on
    // another device.
    bool missed;
  };
  const Case cases[] = {
      {"remote", 2, true},
      {"answeredElsewhere", 4, false},
      {"declinedElsewhere", 5, false},
      {"something new", 2, true},  // as reportCallEnded reads an unknown reason
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ended);
    const std::string id = "e" + std::to_string(++n);
    const auto reportsBefore = reports();
    const auto actionsBefore = actions().size();
    push(ring(id, "Bob"));
    // The end push carries no caller, so the "Bob" expected in the missed action can only come
    // from the ring push before it.
    push({{"callId", id}, {"ended", c.ended}});
    EXPECT_EQ(reports(), reportsBefore + 1) << "the end push showed nothing of its own";
    EXPECT_EQ(ends().back(), (Json{uuid(id), c.reason}));
    EXPECT_EQ(actions().size(), actionsBefore + (c.missed ? 1 : 0));
    if (c.missed) {
      EXPECT_EQ(actions().back(), missed(id, "Bob"));
    }
    EXPECT_EQ(callsEvents().back(), Json::array());
  }
  advance(60);
  EXPECT_EQ(ends().size(), std::size(cases)) << "no timeout for a call that ended";
}

TEST_F(CallMonitorRing, AnEndPushForACallThatDoesNotRingShowsAndEndsNothing) {
  // Unknown here: nothing; and the ring push that comes after it, late, does not ring.
  push({{"callId", "u1"}, {"ended", "remote"}});
  push(ring("u1"));
  // Answered: the web layer has it.
  push(ring("u2"));
  sim.callProviders.answer(uuidOf("u2"));
  push({{"callId", "u2"}, {"ended", "remote"}});
  // Ended already.
  push(ring("u3"));
  sim.callProviders.end(uuidOf("u3"));
  push({{"callId", "u3"}, {"ended", "remote"}});
  // No call id.
  push({{"ended", "remote"}});
  // These two are u2 and u3. The end push for u1 came first and was remembered, so its ring was
  // refused.
  EXPECT_EQ(reports(), 2U);
  EXPECT_TRUE(ends().empty());
  std::vector<std::string> kinds;
  for (const auto& a : actions()) kinds.push_back(a["action"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"answer", "decline"}));
}

// The ring time left is the timeout less the push's age: 45 - 30 = 15 s. At 45 s or older nothing
// is left, so the call is reported as missed without ringing. A time in the future or one that is
// not a number gives the full 45 s.
TEST_F(CallMonitorRing, APushSentLongerAgoThanTheTimeoutOnlyTellsTheMissedCall) {
  struct Case {
    const char* name;
    Json sentAt;
    bool rings;
    double ringsFor;  // seconds, when it rings
  };
  advance(1000);
  // Taken once for the whole table. The third case moves the clock by 15 s, so the fourth case's
  // stamp is still 585 s ahead when it is pushed.
  const double t = static_cast<double>(now());
  const Case cases[] = {
      {"46 s ago", t - 46000, false, 0},
      {"exactly the timeout ago", t - 45000, false, 0},
      {"30 s ago: the rest of the timeout", t - 30000, true, 15},
      {"from a clock ahead of ours", t + 600000, true, 45},
      {"not a number", "yesterday", true, 45},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(++n);
    const auto reportsBefore = reports();
    const auto actionsBefore = actions().size();
    Json payload = ring(id, "Carol");
    payload["sentAt"] = c.sentAt;
    push(payload);
    if (!c.rings) {
      EXPECT_EQ(reports(), reportsBefore);
      const auto notices = recorded("provider", "reportMissedCall");
      ASSERT_FALSE(notices.empty());
      EXPECT_EQ(notices.back()["args"][0], uuid(id));
      EXPECT_EQ(notices.back()["args"][1]["localizedCallerName"], "Carol");
      EXPECT_EQ(actions().back(), missed(id, "Carol"));
      continue;
    }
    EXPECT_EQ(reports(), reportsBefore + 1);
    // Stops half a second early to show that the call still rings, then steps onto the limit: 14.5
    // + 0.5 = 15 s for the third case.
    advance(c.ringsFor - 0.5);
    EXPECT_EQ(actions().size(), actionsBefore);
    advance(0.5);
    EXPECT_EQ(actions().size(), actionsBefore + 1);
    EXPECT_EQ(ends().back(), (Json{uuid(id), 3}));
  }
}

TEST_F(CallMonitorRing, ACallRingsOnceAndNotAgainForTenMinutesAfterItEnded) {
  push(ring("r1"));
  push(ring("r1", "Alice again"));
  EXPECT_EQ(reports(), 1U) << "a push again while it rings";
  // The ten minutes count from this decline. The pushes refused below do not extend them, or the
  // last one could not ring.
  sim.callProviders.end(uuidOf("r1"));
  push(ring("r1"));
  advance(9 * 60);
  push(ring("r1"));
  EXPECT_EQ(reports(), 1U) << "a late push after the decline";
  // A new process on the same store knows it too.
  restart();
  push(ring("r1"));
  EXPECT_EQ(reports(), 1U);
  // 540 + 61 = 601 s since the decline, just past the 600 s limit.
  advance(61);
  push(ring("r1"));
  EXPECT_EQ(reports(), 2U) << "ten minutes on, the call id may ring again";
}

TEST_F(CallMonitorRing, TheStoreKeepsTheNewestEndedCallsAndForgetsOldOnes) {
  for (int i = 0; i < 70; ++i) {
    push(ring("b" + std::to_string(i)));
    sim.callProviders.end(uuidOf("b" + std::to_string(i)));
    // Gives every call its own end time, so which ones are newest is well defined. All 70 end
    // within 70 s, so b5 is dropped for the cap on entries and not for its age.
    advance(1);
  }
  auto kept = Json::parse(store.stringForKey(monitor->endedCallsKey).value_or("{}"));
  EXPECT_EQ(kept.size(), CallMonitor::kMaxEndedCalls);
  EXPECT_TRUE(kept.contains(uuid("b69")));
  EXPECT_FALSE(kept.contains(uuid("b5")));
  // 660 s is past the ten minutes for all the earlier calls; they are gone from the store once the
  // next ended call is written.
  advance(11 * 60);
  push(ring("after"));
  sim.callProviders.end(uuidOf("after"));
  kept = Json::parse(store.stringForKey(monitor->endedCallsKey).value_or("{}"));
  // A single pair in double braces makes an object with one member: the UUID as key and the Unix
  // milliseconds of the end as value.
  EXPECT_EQ(kept, (Json{{uuid("after"), now()}}));
  // What another program left there is read as no ended calls, and replaced.
  store.setString(monitor->endedCallsKey, "[not, json");
  push(ring("fresh"));
  EXPECT_EQ(recorded("provider", "reportNewIncomingCall").back()["args"][0], uuid("fresh"));
}

TEST_F(CallMonitorRing, TheCallersNameReachesTheWebLayerAsTheCallScreenShowsIt) {
  // The literal is split because a hex escape takes every hex digit after it: the "e" of "ecilA"
  // would become part of \xae.
  push(ring("n1",
            "\xe2\x80\xae"
            "ecilA\x01\n" +
                std::string(100, 'x')));
  // The direction override and the control byte are dropped and the newline becomes a space.
  // "ecilA " is 6 code points, 57 x make 63, and the ellipsis is the 64th and last allowed.
  const std::string shown = "ecilA " + std::string(57, 'x') + "\xe2\x80\xa6";
  const auto update = recorded("provider", "reportNewIncomingCall").back()["args"][1];
  EXPECT_EQ(update["localizedCallerName"], shown);
  EXPECT_EQ(update["remoteHandle"]["value"], shown);
  EXPECT_EQ(monitor->currentState()["calls"][0]["callerName"], shown);
  sim.callProviders.answer(uuidOf("n1"));
  const Json answered = {
      {"callId", "n1"}, {"action", "answer"}, {"caller", ""}, {"callerName", shown}};
  EXPECT_EQ(monitor->consumeAction(), answered);
  EXPECT_EQ(monitor->currentState()["calls"],
            (Json{{{"callId", "n1"}, {"callerName", shown}, {"state", "answered"}}}));
}

TEST_F(CallMonitorRing, TheWebLayerAnswersARingingCallThroughTheCallScreen) {
  EXPECT_FALSE(monitor->answerCall("nobody"));
  push(ring("w1"));
  // True means only that the call screen was asked to answer. The action and its fulfilment follow
  // from work on the main loop, which is why it is drained before they are checked.
  EXPECT_TRUE(monitor->answerCall("w1"));
  // Braces around one string make an array of one element, the shape of a recorded argument list.
  EXPECT_EQ(recorded("provider", "answerCall").at(0)["args"], (Json{uuid("w1")}));
  drainMainLoop();
  EXPECT_EQ(actions().back()["action"], "answer");
  EXPECT_EQ(recorded("provider", "fulfill").at(0)["args"], (Json{"answer", uuid("w1")}));
  EXPECT_FALSE(monitor->answerCall("w1")) << "answered already";
}

TEST_F(CallMonitorRing, RefusedPushesAreLoggedOncePerBurst) {
  auto refusedPush = [&](const std::string& id) {
    // Arms a failure for the next report only, so the push of f0 at the end, made without it, goes
    // through.
    sim.callProviders.failNextReport("at most 2 calls can be shown at once");
    push(ring(id));
  };
  for (int i = 0; i < 5; ++i) {
    refusedPush("f" + std::to_string(i));
    advance(5);  // each within the gap of the one before
  }
  // The refusals come at 0, 5, 10, 15 and 20 s and the clock now stands at 25 s: the first was
  // logged at once, the other four are only counted.
  const std::string line = "Brevora CallKit report failed: at most 2 calls can be shown at once";
  EXPECT_EQ(sim.deviceLog.lines(), std::vector<std::string>{line});
  // Reaches 30 s, ten after the last refusal at 20 s, which brings the closing line with its count
  // of 4.
  advance(5);  // ten seconds without one: the burst is over
  EXPECT_EQ(sim.deviceLog.lines(),
            (std::vector<std::string>{line, line + " (and 4 more refused in the same burst)"}));
  refusedPush("g");
  advance(30);
  EXPECT_EQ(sim.deviceLog.lines().size(), 3U);
  EXPECT_EQ(sim.deviceLog.lines().back(), line) << "a burst of one says no more";
  // A refused call did not ring, so it may ring once there is room.
  push(ring("f0"));
  EXPECT_EQ(recorded("provider", "reportNewIncomingCall").back()["args"][0], uuid("f0"));
}

}  // namespace
}  // namespace brevora::test
