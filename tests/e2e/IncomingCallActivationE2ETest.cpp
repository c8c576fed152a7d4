// A push that starts the application: a POST at brevora-push, whose Message to the application's
// bus name makes the bus start it (D-Bus activation, from a service file of the test's own); the
// call is shown at the test notification server and the person acts on it before the web layer
// listens or after. Each action reaches the web layer exactly once and in order: as an event to a
// listener that was there, and from the queue with consumeCallAction in either case. A decline
// ends the call by itself, with a web layer that never did anything; so does a call nobody
// answers is missed: rung out (a short ring timeout stands in for the 45 s), or given up by its
// caller.
//
// The program started is the window with a test page that does nothing until told
// (CallPageHost.cpp), so that the test decides when the web layer listens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>

#include "WebViewHarness.h"
#include "platform/linux/SqliteKeyValueStore.h"
#include "platform/sim/SimAudio.h"
#include "tests/contract/ContractSupport.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/TempDir.h"
#include "tests/support/glib/EarlierRun.h"
#include "tests/support/glib/NotificationServer.h"
#include "tests/support/glib/PrivateBus.h"
#include "tests/support/glib/PushService.h"

namespace brevora::e2e {
namespace {

using contract::eventually;
using nlohmann::json;

constexpr const char* kApp = "org.brevora.Brevora";
constexpr const char* kDistributor = "org.unifiedpush.Distributor.brevora";

// Everything of one run: the bus that starts the application, the notification server,
// brevora-push with the registration kept; the started application is ended with it.
class Rig {
 public:
  // `ringTimeout`: BREVORA_RING_TIMEOUT_S of the started application; empty: its default.
  explicit Rig(const std::string& ringTimeout = "") {
    std::filesystem::create_directories(services());
    EXPECT_TRUE(test::seedMonitoringStore(dir_.path() / "data", kDistributor));
    test::seedPushState(dir_.path() / "push-state.json", kApp);
    std::ofstream(services() / "org.brevora.Brevora.service")
        << "[D-BUS Service]\nName=" << kApp
        << "\nExec=/usr/bin/env DBUS_SESSION_BUS_ADDRESS=" << bus_.address()
        << " XDG_DATA_HOME=" << (dir_.path() / "data").string()
        << (ringTimeout.empty() ? "" : " BREVORA_RING_TIMEOUT_S=" + ringTimeout) << " "
        << BREVORA_CALL_HOST_PATH << " --gapplication-service\n";
    bus_.reload();
    push_ = std::make_unique<test::PushService>(bus_.address(), dir_.path() / "push-state.json");
    caller_ = bus_.connect();
  }
  ~Rig() {
    if (const unsigned pid = bus_.processOf(kApp); pid != 0) {
      kill(static_cast<pid_t>(pid), SIGTERM);
      bus_.waitUntilFree(kApp);
    }
    push_.reset();
  }

  const test::PrivateBus& bus() const { return bus_; }
  test::NotificationServer& server() { return server_; }
  std::string pushLog() const { return push_->log(); }

  // The push, as a push server sends it; answers the HTTP status once brevora-push has.
  std::future<int> post(const std::string& body) {
    const int port = push_->port();
    return std::async(std::launch::async, [port, body] {
      test::LoopbackHttp http(port);
      return http.post(std::string("/push/") + test::kEarlierEndpointToken, body).status;
    });
  }

  // Runs `body` as an async function in the started application's page: its result, or none
  // when there is no page to run it in (yet).
  std::optional<json> page(const std::string& body) {
    GVariant* reply = g_dbus_connection_call_sync(
        caller_.get(), kApp, "/org/brevora/Test/Page", "org.brevora.Test.Page", "Run",
        g_variant_new("(s)", body.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        60000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    const char* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    json result = json::parse(text, nullptr, false);
    g_variant_unref(reply);
    if (result.is_object() && result.contains("error")) return std::nullopt;
    return result;
  }
  bool pageReady() {
    return eventually(
        [&] { return page("return typeof window.callsPage === 'object';") == json(true); });
  }
  json heard() { return page("return callsPage.heard;").value_or(json()); }

  bool closed(std::uint32_t id) {
    return eventually([&] {
      const auto closes = server_.closeCalls();
      return std::find(closes.begin(), closes.end(), id) != closes.end();
    });
  }

 private:
  std::filesystem::path services() const { return dir_.path() / "services"; }

  test::TempDir dir_{"brevora-incoming-e2e"};
  test::PrivateBus bus_{{dir_.path() / "services"}};
  test::NotificationServer server_{bus_};
  std::unique_ptr<test::PushService> push_;
  base::glib::GObjectPtr<GDBusConnection> caller_;
};

enum class Act { Answer, Decline, AnswerTwice, Missed };
enum class When { BeforeThePageListens, AfterThePageListens };

struct ActivationCase {
  Act act;
  When when;
};

std::string nameOf(const testing::TestParamInfo<ActivationCase>& info) {
  const char* act = info.param.act == Act::Answer        ? "Answer"
                    : info.param.act == Act::Decline     ? "Decline"
                    : info.param.act == Act::AnswerTwice ? "AnswerTwice"
                                                         : "Missed";
  return std::string(act) + (info.param.when == When::BeforeThePageListens ? "BeforeThePageListens"
                                                                           : "AfterThePageListens");
}

class IncomingCallActivationE2E : public testing::TestWithParam<ActivationCase> {};

TEST_P(IncomingCallActivationE2E, EachActionReachesTheWebLayerOnceInOrder) {
  const auto [act, when] = GetParam();
  const bool answers = act == Act::Answer || act == Act::AnswerTwice;
  const bool ringsOut = act == Act::Missed;
  const json action = {{"callId", "a1"},
                       {"action", answers    ? "answer"
                                  : ringsOut ? "missed"
                                             : "decline"},
                       {"caller", ringsOut ? "Alice" : ""},
                       {"callerName", "Alice"}};
  json expectedHeard = json::array({{{"event", "callAction"}, {"data", action}}});
  if (answers)
    expectedHeard.push_back({{"event", "callKitAudioActivated"}, {"data", json::object()}});

  // Rung out where the page listens late; given up by its caller where the page is there first,
  // since the page of a window the push started takes a while and the call must still ring.
  std::optional<Rig> rigOf;
  rigOf.emplace(ringsOut && when == When::BeforeThePageListens ? "1" : "");
  Rig& rig = *rigOf;
  ASSERT_FALSE(rig.bus().nameHasOwner(kApp));
  auto posted = rig.post(R"({"callId":"a1","caller":"Alice"})");
  // Shown before anything of the page was asked for.
  ASSERT_TRUE(rig.server().waitForNotifyCount(1)) << rig.pushLog();
  // The first thing shown (a call ringing out may be a missed call by now).
  const auto ringing = std::optional<test::NotifyCall>(rig.server().notifyCalls().at(0));
  EXPECT_EQ(ringing->summary, "Alice");
  EXPECT_EQ(posted.get(), 201) << rig.pushLog();

  if (when == When::AfterThePageListens) {
    ASSERT_TRUE(rig.pageReady());
    ASSERT_EQ(rig.page("return await callsPage.listen();"), json(true));
  }
  if (ringsOut && when == When::AfterThePageListens) {
    // The page listens; the caller's side gives up before the ring timeout.
    EXPECT_EQ(rig.post(R"({"callId":"a1","ended":"remote"})").get(), 201) << rig.pushLog();
  } else if (!ringsOut) {
    rig.server().invokeAction(ringing->id, answers ? "answer" : "decline");
  }
  if (act == Act::AnswerTwice) rig.server().invokeAction(ringing->id, "answer");
  if (ringsOut) {
    // Missed: the notice takes the call's place.
    ASSERT_TRUE(eventually(
        [&] { return rig.server().shownWithSummary("Missed call from Alice").has_value(); }));
  } else if (answers) {
    // Carried out: the notification turned into the ongoing call.
    ASSERT_TRUE(eventually([&] {
      auto shown = rig.server().shownWithSummary("Alice");
      return shown && shown->label("hangup");
    }));
  } else {
    // Ended by the decline itself, whatever the page did (here: nothing at all).
    EXPECT_TRUE(rig.closed(ringing->id));
  }

  if (when == When::AfterThePageListens) {
    ASSERT_TRUE(eventually([&] { return rig.heard().size() >= expectedHeard.size(); }));
  } else {
    ASSERT_TRUE(rig.pageReady());
    ASSERT_EQ(rig.page("return await callsPage.listen();"), json(true));
  }
  // Queued either way, once.
  EXPECT_EQ(rig.page("return await callsPage.consumeAll();"), json::array({action}));
  // A second event would have come by now; what came before the page listened is not replayed.
  iterateUntil([] { return false; }, 0.3);
  EXPECT_EQ(rig.heard(), when == When::AfterThePageListens ? expectedHeard : json::array());
  EXPECT_EQ(rig.page("return await callsPage.consumeAll();"), json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Table, IncomingCallActivationE2E,
    testing::Values(ActivationCase{Act::Answer, When::BeforeThePageListens},
                    ActivationCase{Act::Answer, When::AfterThePageListens},
                    ActivationCase{Act::Decline, When::BeforeThePageListens},
                    ActivationCase{Act::Decline, When::AfterThePageListens},
                    ActivationCase{Act::AnswerTwice, When::BeforeThePageListens},
                    ActivationCase{Act::AnswerTwice, When::AfterThePageListens},
                    ActivationCase{Act::Missed, When::BeforeThePageListens},
                    ActivationCase{Act::Missed, When::AfterThePageListens}),
    nameOf);

}  // namespace
}  // namespace brevora::e2e
