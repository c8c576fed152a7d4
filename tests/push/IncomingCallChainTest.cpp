// The whole chain of an incoming call with real buses and real programs: a POST at brevora-push,
// its Message to brevora-cli running the real services (the push registry over UnifiedPush, the
// call provider on notifications, its ringer), the call shown at the test notification server,
// the person's click there, and what reaches the web layer (the driver's event lines and
// answers). Everything runs on a private bus of the test's own; the ringing is heard on a
// private PulseAudio with no feedbackd, and seen on the bus with feedbackd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "BrevoraRtcPlugin/CallMonitor.h"
#include "tests/contract/ContractSupport.h"
#include "tests/support/CliProcess.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/glib/FeedbackBus.h"
#include "tests/support/glib/NotificationServer.h"
#include "tests/support/glib/PrivateBus.h"
#include "tests/support/glib/PushService.h"

namespace brevora::test {
namespace {

using contract::eventually;
using nlohmann::json;
using testing::HasSubstr;

constexpr auto kDeadline = std::chrono::seconds(60);

// Answer and decline keep "caller" empty; the name the push carried is "callerName". A missed
// call names its caller in both.
json action(const std::string& callId, const std::string& what, const std::string& name) {
  return {{"callId", callId},
          {"action", what},
          {"caller", what == "missed" ? name : ""},
          {"callerName", name}};
}

class IncomingCallChain : public testing::Test {
 protected:
  void SetUp() override {
    push_ = std::make_unique<PushService>(bus_.address(), dir_.path() / "push-state.json");
    std::vector<std::string> env = cliEnv_;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
    cli_ = std::make_unique<CliProcess>(
        std::vector<std::string>{"--store", (dir_.path() / "store.sqlite3").string()}, env);
    ASSERT_TRUE(call("startCallMonitor").contains("resolved"));
    ASSERT_TRUE(until([&] { return !events("pushKitToken").empty(); }))
        << "no endpoint; brevora-push says: " << push_->log() << "; the driver: " << log();
    const auto token = events("pushKitToken").back()["token"].get<std::string>();
    std::string endpoint;
    for (std::size_t i = 0; i + 1 < token.size(); i += 2) {
      endpoint += static_cast<char>(std::stoi(token.substr(i, 2), nullptr, 16));
    }
    path_ = endpoint.substr(endpoint.find("/push/"));
    http_ = std::make_unique<LoopbackHttp>(push_->port());
  }

  // A method call through the driver, answered within the deadline.
  json call(const std::string& name, json options = json::object()) {
    json message = method(name, std::move(options));
    message["id"] = ++ids_;
    cli_->send(message);
    auto answer = cli_->readId(message["id"], kDeadline);
    take();
    if (!answer) throw std::runtime_error("no answer to " + name + "; the driver: " + log());
    return *answer;
  }
  // Reads the driver's lines until `done` holds (it looks at what was read so far).
  bool until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    take();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (auto line = cli_->read(std::chrono::milliseconds(500))) cli_->skipped.push_back(*line);
      take();
    }
    return true;
  }
  // Every event line so far: {"event", "data"}; `name` narrows it to one event's data.
  std::vector<json> events(const std::string& name = {}) {
    take();
    std::vector<json> out;
    for (const auto& e : events_) {
      if (name.empty()) {
        out.push_back(e);
      } else if (e["event"] == name) {
        out.push_back(e["data"]);
      }
    }
    return out;
  }
  std::string log() {
    log_ += cli_->stderrText();
    return log_;
  }
  int post(const std::string& body) { return http_->post(path_, body).status; }
  // The call's notification as the server shows it now.
  std::optional<NotifyCall> shownFor(const std::string& caller) {
    std::optional<NotifyCall> shown;
    eventually([&] { return (shown = server_.shownWithSummary(caller)).has_value(); });
    return shown;
  }
  bool closed(std::uint32_t id) {
    return eventually([&] {
      const auto closes = server_.closeCalls();
      return std::find(closes.begin(), closes.end(), id) != closes.end();
    });
  }

  // NAME=VALUE for the driver, set before SetUp.
  std::vector<std::string> cliEnv_;
  FeedbackBus feedback_;
  const PrivateBus& bus_ = feedback_.bus();
  NotificationServer server_{bus_};
  TempDir dir_{"brevora-incoming"};
  std::unique_ptr<PushService> push_;
  std::unique_ptr<CliProcess> cli_;
  std::unique_ptr<LoopbackHttp> http_;
  std::string path_;

 private:
  void take() {
    for (auto& line : cli_->skipped) {
      if (line.contains("event")) events_.push_back(std::move(line));
    }
    cli_->skipped.clear();
  }

  int ids_ = 0;
  std::vector<json> events_;
  std::string log_;
};

TEST_F(IncomingCallChain, AnAnsweredCallReachesTheWebLayerGetsItsAudioAndIsWithdrawnAtItsEnd) {
  ASSERT_EQ(post(R"({"callId":"c1","caller":"Alice"})"), 201);
  auto ringing = shownFor("Alice");
  ASSERT_TRUE(ringing) << log();
  EXPECT_EQ(ringing->hint("urgency"), "byte 0x02");
  EXPECT_EQ(ringing->hint("category"), "'call.incoming'");
  EXPECT_EQ(ringing->hint("resident"), "true");
  EXPECT_THAT(ringing->actionKeys(), testing::ElementsAre("answer", "decline", "default"));

  server_.invokeAction(ringing->id, "answer");
  ASSERT_TRUE(until([&] { return !events("callKitAudioActivated").empty(); })) << log();
  // The action first, then the audio that the answer brought up.
  auto all = events();
  std::vector<std::string> order;
  for (const auto& e : all) {
    if (e["event"] != "pushKitToken") order.push_back(e["event"]);
  }
  EXPECT_THAT(order, testing::ElementsAre("incomingCalls", "callAction", "incomingCalls",
                                          "callKitAudioActivated"));
  EXPECT_EQ(events("incomingCalls").at(0),
            (json{{"calls", {{{"callId", "c1"}, {"callerName", "Alice"}, {"state", "ringing"}}}}}));
  EXPECT_EQ(events("callAction").at(0), action("c1", "answer", "Alice"));
  // The same notification, now an ongoing call to hang up.
  auto ongoing = server_.shownWithSummary("Alice");
  ASSERT_TRUE(ongoing);
  EXPECT_EQ(ongoing->id, ringing->id);
  EXPECT_TRUE(ongoing->label("hangup"));
  EXPECT_FALSE(ongoing->label("answer"));

  // The web layer collects it, then ends the call.
  EXPECT_EQ(call("consumeCallAction")["resolved"], action("c1", "answer", "Alice"));
  EXPECT_EQ(call("consumeCallAction")["resolved"], json::object());
  EXPECT_TRUE(call("reportCallEnded", {{"callId", "c1"}}).contains("resolved"));
  EXPECT_TRUE(closed(ringing->id));
  ASSERT_TRUE(until([&] { return !events("callKitAudioDeactivated").empty(); })) << log();
  EXPECT_TRUE(server_.shown().empty());
  EXPECT_EQ(events("callAction").size(), 1U);
}

TEST_F(IncomingCallChain, ADeclinedCallReachesTheWebLayerAndLeavesTheScreenWithoutAudio) {
  ASSERT_EQ(post(R"({"callId":"c2","caller":"Bob"})"), 201);
  auto ringing = shownFor("Bob");
  ASSERT_TRUE(ringing) << log();
  server_.invokeAction(ringing->id, "decline");
  ASSERT_TRUE(until([&] { return !events("callAction").empty(); })) << log();
  EXPECT_EQ(events("callAction").at(0), action("c2", "decline", "Bob"));
  // Ended by the decline itself: the web layer has nothing to report for it.
  EXPECT_TRUE(closed(ringing->id));
  EXPECT_EQ(call("consumeCallAction")["resolved"], action("c2", "decline", "Bob"));
  EXPECT_TRUE(events("callKitAudioActivated").empty());
  EXPECT_TRUE(events("callKitAudioDeactivated").empty());
}

// The stored switch is read when the report completes: monitoring turned off while the call was
// being shown ends it again at once, and the push still counts as handled. The server holds its
// answer to the Notify until the switch is off, so the order is certain.
TEST_F(IncomingCallChain, ACallShownAfterMonitoringWentOffIsEndedAgainAtOnce) {
  std::promise<void> release;
  auto released = release.get_future().share();
  server_.onNotify([released](const NotifyCall&) { released.wait(); });
  std::promise<int> status;
  std::thread poster([&] { status.set_value(post(R"({"callId":"c3","caller":"Carol"})")); });
  {
    // Whatever happens here, the server answers in the end and the POST returns.
    std::shared_ptr<void> answerAtLast(nullptr, [&](void*) {
      release.set_value();
      poster.join();
    });
    ASSERT_TRUE(server_.waitForNotifyCount(1));
    EXPECT_TRUE(call("stopCallMonitor").contains("resolved"));
    EXPECT_EQ(call("getCallMonitorState")["resolved"]["monitoring"], false);
  }
  server_.onNotify({});
  EXPECT_EQ(status.get_future().get(), 201);
  EXPECT_TRUE(closed(server_.notifyCalls().at(0).id));
  EXPECT_TRUE(server_.shown().empty());
  EXPECT_TRUE(events("callAction").empty());
}

// A call rings once: the same push again while it rings, or after it ended (declined here), or
// one sent longer ago than the ring timeout, shows no second call; each is still answered 201.
TEST_F(IncomingCallChain, ARepeatedOrStalePushRingsNothingNewAndIsStillHandled) {
  ASSERT_EQ(post(R"({"callId":"c4","caller":"Dave"})"), 201);
  const auto ringing = shownFor("Dave");
  ASSERT_TRUE(ringing) << log();
  EXPECT_EQ(post(R"({"callId":"c4","caller":"Dave again"})"), 201);
  server_.invokeAction(ringing->id, "decline");
  ASSERT_TRUE(closed(ringing->id));
  EXPECT_EQ(post(R"({"callId":"c4","caller":"Dave"})"), 201);
  // Ten minutes old: only the missed call is told.
  const auto sentAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      600000;
  EXPECT_EQ(post(R"({"callId":"c5","caller":"Erin","sentAt":)" + std::to_string(sentAt) + "}"),
            201);
  ASSERT_TRUE(shownFor("Missed call from Erin")) << log();
  ASSERT_TRUE(until([&] { return events("callAction").size() == 2; })) << log();
  EXPECT_EQ(events("callAction"),
            (std::vector<json>{action("c4", "decline", "Dave"), action("c5", "missed", "Erin")}));
  std::vector<std::string> summaries;
  for (const auto& n : server_.notifyCalls()) summaries.push_back(n.summary);
  EXPECT_THAT(summaries, testing::ElementsAre("Dave", "Missed call from Erin"));
  EXPECT_EQ(log().find("report failed"), std::string::npos) << log();
}

// The caller's side ends a ringing call at once: given up (a missed call, told on the call
// screen and to the web layer), or taken on another device (neither).
TEST_F(IncomingCallChain, ACallEndedFromTheCallersSideStopsRingingAtOnce) {
  struct Case {
    const char* ended;
    const char* caller;
    bool missed;
  };
  const Case cases[] = {
      {"remote", "Gina", true},
      {"answeredElsewhere", "Hank", false},
      {"declinedElsewhere", "Ivy", false},
  };
  int n = 0;
  std::size_t missedCalls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ended);
    const std::string id = "end-" + std::to_string(++n);
    ASSERT_EQ(post(json{{"callId", id}, {"caller", c.caller}}.dump()), 201);
    const auto ringing = shownFor(c.caller);
    ASSERT_TRUE(ringing) << log();
    ASSERT_EQ(post(json{{"callId", id}, {"ended", c.ended}}.dump()), 201);
    const std::string notice = std::string("Missed call from ") + c.caller;
    if (c.missed) {
      ASSERT_TRUE(shownFor(notice)) << log();
      EXPECT_EQ(server_.shownWithSummary(notice)->id, ringing->id);
      ++missedCalls;
    } else {
      ASSERT_TRUE(closed(ringing->id)) << log();
      EXPECT_FALSE(server_.shownWithSummary(notice));
    }
    EXPECT_FALSE(server_.shownWithSummary(c.caller));
  }
  ASSERT_TRUE(until([&] {
    return events("callAction").size() == missedCalls &&
           events("incomingCalls").back() == json{{"calls", json::array()}};
  })) << log();
  EXPECT_EQ(events("callAction"), std::vector<json>{action("end-1", "missed", "Gina")});
}

TEST_F(IncomingCallChain, DoNotDisturbShowsTheCallAndItStillAnswers) {
  server_.setInhibited(true);
  ASSERT_EQ(post(R"({"callId":"c7","caller":"Jo"})"), 201);
  const auto ringing = shownFor("Jo");
  ASSERT_TRUE(ringing) << log();
  server_.invokeAction(ringing->id, "answer");
  ASSERT_TRUE(until([&] { return !events("callKitAudioActivated").empty(); })) << log();
  EXPECT_EQ(events("callAction"), std::vector<json>{action("c7", "answer", "Jo")});
}

// The ring timeout is BREVORA_RING_TIMEOUT_S: an unanswered call ends, a missed-call notice
// takes its place (a click raises the window), and the web layer is told.
class IncomingCallRingTimeout : public IncomingCallChain {
 protected:
  IncomingCallRingTimeout() { cliEnv_.push_back("BREVORA_RING_TIMEOUT_S=1"); }
};

TEST_F(IncomingCallRingTimeout, AnUnansweredCallIsMissedAtTheRingTimeout) {
  ASSERT_EQ(post(R"({"callId":"t1","caller":"Kim"})"), 201);
  const auto ringing = shownFor("Kim");
  ASSERT_TRUE(ringing) << log();
  const auto notice = shownFor("Missed call from Kim");
  ASSERT_TRUE(notice) << log();
  EXPECT_EQ(notice->id, ringing->id);
  EXPECT_EQ(notice->hint("category"), "'call.unanswered'");
  ASSERT_TRUE(until([&] { return !events("callAction").empty(); })) << log();
  EXPECT_EQ(events("callAction"), std::vector<json>{action("t1", "missed", "Kim")});
  EXPECT_EQ(call("consumeCallAction")["resolved"], action("t1", "missed", "Kim"));
  // The driver has no window to raise; the click reaches nothing else.
  server_.invokeAction(notice->id, "default");
  server_.invokeAction(notice->id, "answer");
  EXPECT_EQ(call("consumeCallAction")["resolved"], json::object());
}

TEST_F(IncomingCallChain, MalformedPushBodiesNeverCrashTheChainAndAreStillShown) {
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  const std::pair<const char*, std::string> bodies[] = {
      {"not JSON", "ring ring"},
      {"a JSON array", R"([{"callId":"c5","caller":"Eve"}])"},
      {"4 KiB of random bytes", noise},
      {"invalid UTF-8", "{\"callId\":\"\xff\xfe\",\"caller\":\"\xc3\x28\"}"},
  };
  std::size_t notified = 0;
  for (const auto& [what, body] : bodies) {
    SCOPED_TRACE(what);
    ASSERT_EQ(post(body), 201) << log();
    ASSERT_TRUE(server_.waitForNotifyCount(++notified));
    // An empty payload's call: from "Brevora", under an id nobody can derive.
    auto shown = server_.shownWithSummary("Brevora");
    ASSERT_TRUE(shown) << log();
    EXPECT_THAT(shown->actionKeys(), testing::ElementsAre("answer", "decline", "default"));
    // Put away before the next, so the limit of calls at once never refuses one.
    server_.invokeAction(shown->id, "decline");
    ASSERT_TRUE(closed(shown->id));
  }
  ASSERT_TRUE(until([&] { return events("callAction").size() == std::size(bodies); }));
  for (const auto& a : events("callAction")) EXPECT_EQ(a, action("", "decline", "Brevora"));
  EXPECT_TRUE(push_->running());
  EXPECT_TRUE(call("getCallMonitorState")["resolved"]["monitoring"]);
}

TEST_F(IncomingCallChain, ACallShownWhenTheNotificationServerRestartsIsShownAgainAndAnswers) {
  ASSERT_EQ(post(R"({"callId":"c6","caller":"Frank"})"), 201);
  ASSERT_TRUE(shownFor("Frank")) << log();
  server_.stop();
  server_.start();
  auto again = shownFor("Frank");
  ASSERT_TRUE(again) << log();
  EXPECT_EQ(again->run, 2);
  EXPECT_EQ(again->replacesId, 0U);  // the new server knows nothing of the old id
  server_.invokeAction(again->id, "answer");
  ASSERT_TRUE(until([&] { return !events("callKitAudioActivated").empty(); })) << log();
  EXPECT_EQ(events("callAction"), std::vector<json>{action("c6", "answer", "Frank")});
  EXPECT_TRUE(call("reportCallEnded", {{"callId", "c6"}}).contains("resolved"));
  EXPECT_TRUE(closed(again->id));
}

// Heard: the driver rings with the ringtone on a private PulseAudio where no feedbackd runs, from
// the push until each way the call stops ringing.
class IncomingCallHeard : public IncomingCallChain {
 protected:
  explicit IncomingCallHeard(const std::string& ringTimeoutSeconds = "3") {
    if (PulseServer::unavailable()) return;
    pulse_.emplace();
    cliEnv_.push_back("PULSE_SERVER=" + pulse_->server());
    cliEnv_.push_back("BREVORA_RING_TIMEOUT_S=" + ringTimeoutSeconds);
  }
  void SetUp() override {
    if (!pulse_) GTEST_SKIP() << *PulseServer::unavailable();
    recorder_ = pulse_->record();
    awake_ = pulse_->keepAwake();
    IncomingCallChain::SetUp();
  }

  static constexpr float kLoud = 0.01F;
  // The ringtone is heard at the sink after the recording's position `from`.
  bool heardAfter(std::uint64_t from) {
    return eventually([&] {
      const auto samples = recorder_->samples();
      for (auto i = from; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > kLoud) return true;
      }
      return false;
    });
  }
  // Silent for longer than the ringtone's longest pause (1.6 s) after its last sound: it stopped.
  bool silencedAfter(std::uint64_t from) {
    const auto rate = static_cast<std::uint64_t>(recorder_->rate());
    return eventually([&] {
      const auto samples = recorder_->samples();
      std::uint64_t last = from;
      for (auto i = samples.size(); i > from; --i) {
        if (std::abs(samples[i - 1]) > kLoud) {
          last = i;
          break;
        }
      }
      return samples.size() > last + 5 * rate / 2;
    });
  }

  std::optional<PulseServer> pulse_;
  std::unique_ptr<PulseServer::Recorder> recorder_;
  std::unique_ptr<PulseServer::Stream> awake_;
};

TEST_F(IncomingCallHeard, TheRingtoneRingsFromThePushUntilEachWayTheCallEnds) {
  struct Case {
    const char* name;
    std::function<void(const std::string& callId, std::uint32_t id)> stop;
  };
  const Case cases[] = {
      {"Answer", [&](const std::string&, std::uint32_t id) { server_.invokeAction(id, "answer"); }},
      {"Decline",
       [&](const std::string&, std::uint32_t id) { server_.invokeAction(id, "decline"); }},
      {"reportCallEnded",
       [&](const std::string& callId, std::uint32_t) {
         call("reportCallEnded", {{"callId", callId}, {"reason", "failed"}});
       }},
      {"an ended push",
       [&](const std::string& callId, std::uint32_t) {
         post(json{{"callId", callId}, {"ended", "remote"}}.dump());
       }},
      {"the ring timeout", [](const std::string&, std::uint32_t) {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = "h" + std::to_string(++n);
    const std::string caller = std::string("Heard ") + c.name;
    const auto mark = recorder_->now();
    ASSERT_EQ(post(json{{"callId", callId}, {"caller", caller}}.dump()), 201);
    const auto ringing = shownFor(caller);
    ASSERT_TRUE(ringing) << log();
    ASSERT_TRUE(heardAfter(mark)) << log() << pulse_->log();
    if (n == 1) {
      // The call screen's own stream, mixing with others: the "event" role.
      bool event = false;
      for (const auto& input : pulse_->sinkInputs()) event = event || input.mediaRole == "event";
      EXPECT_TRUE(event);
    }
    const auto stopped = recorder_->now();
    c.stop(callId, ringing->id);
    ASSERT_TRUE(silencedAfter(stopped)) << log();
    call("reportCallEnded", {{"callId", callId}});
  }
}

// With the product's ring timeout, which no wait here comes near.
class IncomingCallHeardAtLength : public IncomingCallHeard {
 protected:
  IncomingCallHeardAtLength() : IncomingCallHeard("45") {}
};

TEST_F(IncomingCallHeardAtLength, DoNotDisturbRingsNothingUntilItIsLifted) {
  server_.setInhibited(true);
  const auto mark = recorder_->now();
  ASSERT_EQ(post(R"({"callId":"q1","caller":"Quiet"})"), 201);
  ASSERT_TRUE(shownFor("Quiet")) << log();
  // A whole ringtone period recorded after the call was shown: no sound in it.
  ASSERT_TRUE(recorder_->waitFor(recorder_->now() + 3 * recorder_->rate()));
  const auto samples = recorder_->samples();
  for (auto i = mark; i < samples.size(); ++i) {
    ASSERT_LE(std::abs(samples[i]), kLoud) << "sound " << (i - mark) / recorder_->rate() << " s in";
  }
  const auto lifted = recorder_->now();
  server_.setInhibited(false);
  EXPECT_TRUE(heardAfter(lifted));
}

// With feedbackd on the bus, the driver rings through it: the incoming-call event from the push,
// ended at the answer.
class IncomingCallWithFeedbackd : public IncomingCallChain {
 protected:
  void SetUp() override {
    feedback_.startFeedbackd();
    IncomingCallChain::SetUp();
  }
};

TEST_F(IncomingCallWithFeedbackd, FeedbackdRingsTheCallUntilItIsAnswered) {
  ASSERT_EQ(post(R"({"callId":"f1","caller":"Lou"})"), 201);
  const auto ringing = shownFor("Lou");
  ASSERT_TRUE(ringing) << log();
  std::optional<brevora::test::FeedbackTrigger> trigger;
  ASSERT_TRUE(eventually([&] {
    feedback_.fence();
    for (const auto& t : feedback_.triggers()) {
      if (t.event == "phone-incoming-call" && t.id) trigger = t;
    }
    return trigger.has_value();
  })) << log();
  EXPECT_EQ(trigger->appId, "org.brevora.Brevora");
  EXPECT_EQ(trigger->timeout, 0);
  server_.invokeAction(ringing->id, "answer");
  ASSERT_TRUE(until([&] { return !events("callKitAudioActivated").empty(); })) << log();
  EXPECT_TRUE(eventually([&] {
    feedback_.fence();
    return feedback_.endedBetween(*trigger->id, trigger->at, feedback_.messages().size());
  }));
}

}  // namespace
}  // namespace brevora::test
