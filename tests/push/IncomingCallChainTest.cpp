// The whole chain of an incoming call with real buses and real programs: a POST at brevora-push,
// its Message to brevora-cli running the real services (the push registry over UnifiedPush, the
// call provider on notifications), the call shown at the test notification server, the person's
// click there, and what reaches the web layer (the driver's event lines and answers). Everything
// runs on a private bus of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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
#include "tests/support/TempDir.h"
#include "tests/support/glib/NotificationServer.h"
#include "tests/support/glib/PrivateBus.h"
#include "tests/support/glib/PushService.h"

namespace brevora::test {
namespace {

using contract::eventually;
using nlohmann::json;
using testing::HasSubstr;

constexpr auto kDeadline = std::chrono::seconds(60);

json action(const std::string& callId, const std::string& what) {
  return {{"callId", callId}, {"action", what}, {"caller", ""}};
}

class IncomingCallChain : public testing::Test {
 protected:
  void SetUp() override {
    push_ = std::make_unique<PushService>(bus_.address(), dir_.path() / "push-state.json");
    cli_ = std::make_unique<CliProcess>(
        std::vector<std::string>{"--store", (dir_.path() / "store.sqlite3").string()},
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()});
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

  PrivateBus bus_;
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
  EXPECT_THAT(order, testing::ElementsAre("callAction", "callKitAudioActivated"));
  EXPECT_EQ(events("callAction").at(0), action("c1", "answer"));
  // The same notification, now an ongoing call to hang up.
  auto ongoing = server_.shownWithSummary("Alice");
  ASSERT_TRUE(ongoing);
  EXPECT_EQ(ongoing->id, ringing->id);
  EXPECT_TRUE(ongoing->label("hangup"));
  EXPECT_FALSE(ongoing->label("answer"));

  // The web layer collects it, then ends the call.
  EXPECT_EQ(call("consumeCallAction")["resolved"], action("c1", "answer"));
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
  EXPECT_EQ(events("callAction").at(0), action("c2", "decline"));
  // Ended by the decline itself: the web layer has nothing to report for it.
  EXPECT_TRUE(closed(ringing->id));
  EXPECT_EQ(call("consumeCallAction")["resolved"], action("c2", "decline"));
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

TEST_F(IncomingCallChain, ASecondPushUnderTheSameCallIdIsRefusedAndLoggedAndStillHandled) {
  ASSERT_EQ(post(R"({"callId":"c4","caller":"Dave"})"), 201);
  ASSERT_TRUE(shownFor("Dave")) << log();
  // Answered 201: its completion ran although the call screen refused it.
  EXPECT_EQ(post(R"({"callId":"c4","caller":"Dave again"})"), 201);
  const std::string uuid = CallMonitor::stableUUID("c4").uuidString();
  EXPECT_TRUE(eventually([&] {
    return log().find("Brevora CallKit report failed: a call with the UUID " + uuid +
                      " is already shown") != std::string::npos;
  })) << log();
  EXPECT_EQ(server_.notifyCount(), 1U);
  EXPECT_EQ(server_.shown().size(), 1U);
  EXPECT_FALSE(server_.shownWithSummary("Dave again"));
  // The first call is unharmed: it still answers.
  server_.invokeAction(shownFor("Dave")->id, "answer");
  ASSERT_TRUE(until([&] { return !events("callAction").empty(); })) << log();
  EXPECT_EQ(events("callAction").at(0), action("c4", "answer"));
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
  for (const auto& a : events("callAction")) EXPECT_EQ(a, action("", "decline"));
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
  EXPECT_EQ(events("callAction"), std::vector<json>{action("c6", "answer")});
  EXPECT_TRUE(call("reportCallEnded", {{"callId", "c6"}}).contains("resolved"));
  EXPECT_TRUE(closed(again->id));
}

}  // namespace
}  // namespace brevora::test
