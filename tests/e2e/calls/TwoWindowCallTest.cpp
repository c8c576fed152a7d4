// Two windows on one machine call each other, as the README tells a newcomer to: the default
// profile's window and profile b's, each a process of its own in real mode, against a real Janus
// on the server host of a private network (tests/support/janus). Each window has its own sound
// server, whose microphone (picked with BREVORA_AUDIO_SOURCE) is a steady tone of its own and
// whose speaker (BREVORA_AUDIO_SINK) the test listens to. As with scripts/run, the windows hold no
// key: Janus takes only signed tokens, which the room service (brevora-rooms) issues, and each
// page asks it for one since no token is typed. Each person fills in the page's call form with the
// same channel and presses Join: both windows reach "connected", and each one's tone is heard in
// the other's speaker and not in its own. Each profile granted the microphone in an earlier run
// (the dialog's Allow, kept in its store), so the calls record from the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/JanusEngine.h"
#include "platform/linux/SqliteKeyValueStore.h"
#include "tests/e2e/WindowProcess.h"
#include "tests/janus/EngineSupport.h"
#include "tests/support/PulseServer.h"
#include "tests/support/ServicesLine.h"
#include "tests/support/janus/JanusNet.h"

namespace brevora::e2e {
namespace {

using Json = WindowProcess::Json;
using test::PulseServer;
using namespace std::chrono_literals;

constexpr unsigned kRate = 48000;
constexpr double kHeard = 0.03;  // a tone heard: the microphones pick up about 0.2
// A tone absent: what a strong tone leaks into the other's measure stays below it; a tone that came
// back to its own speaker would be well above.
constexpr double kFloor = 0.01;
constexpr std::size_t kWindow = 19200;  // 0.4 s: whole periods of both tones

// One person at one window: its sound server, what its speaker played, the window itself.
struct Person {
  Person(const std::string& name, std::vector<std::string> args, unsigned tone,
         const test::JanusServer& janus)
      : name(name),
        tone(tone),
        pulse(PulseServer::Options{.sinkName = "speaker_" + name,
                                   .roleCork = false,
                                   .rate = kRate,
                                   .toneFrequency = tone}),
        speaker(pulse.record()),
        window(std::move(args),
               {"PULSE_SERVER=" + pulse.server(), "BREVORA_JANUS_URLS=" + janus.url(),
                "BREVORA_JANUS_ALLOW_INSECURE=1",
                std::string("BREVORA_AUDIO_SOURCE=") + PulseServer::kMicrophoneName,
                "BREVORA_AUDIO_SINK=" + pulse.sinkName()}) {}

  // The level of `frequency` in the last 0.4 s its speaker played; 0 before there is that much.
  double level(unsigned frequency) const {
    const auto last = speaker->last(kWindow);
    return last.size() < kWindow ? 0 : test::toneLevel(last, frequency, kRate);
  }
  bool hears(unsigned other) const { return level(other) > kHeard && level(tone) < kFloor; }
  std::string levels(unsigned other) const {
    return name + " heard " + std::to_string(speaker->size()) + " samples; the other's tone " +
           std::to_string(level(other)) + ", its own " + std::to_string(level(tone));
  }

  // As a person does: the app ID and the token server in the call screen's settings, the
  // channel and name in its form, no token, then Call.
  Json join(const std::string& channel, const std::string& tokenServer) {
    return window.js(R"JS(
      const $ = (id) => document.getElementById(id);
      window.states = [];
      await Shell.plugins.BrevoraRtc.addListener("rtcConnectionState", (d) => window.states.push(d));
      $("settingAppId").value = "brevora-two-windows";
      $("callChannel").value = ")JS" +
                     channel + R"JS(";
      $("callName").value = ")JS" +
                     name + R"JS(";
      $("settingTokenServer").value = ")JS" +
                     tokenServer + R"JS(";
      $("callToken").value = "";
      $("callStart").click();
      return true;)JS");
  }
  // The page's live log holds an answer of `method`.
  bool answered(const std::string& method) {
    return window.jsUntil(
        "return window.brevoraApp.log.entries.some((e) => e.text.startsWith("
        "'BrevoraRtc." +
        method + " '));");
  }

  std::string name;
  unsigned tone;
  PulseServer pulse;
  std::unique_ptr<PulseServer::Recorder> speaker;
  WindowProcess window;
};

class TwoWindowCall : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::janusNetUnavailable()) GTEST_SKIP() << *why;
    ASSERT_NE(test::currentNet(), nullptr);
    if (auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
    if (auto missing = engine::JanusEngineFactory::missingElements()) {
      FAIL() << "the engine cannot run here: " << *missing;
    }
    janus_ = std::make_unique<test::JanusServer>(
        *test::currentNet(),
        test::JanusServer::Options{.index = 0, .apiSecret = {}, .adminKey = {}},
        test::JanusServer::Access{.tokenSecret = test::randomHex(), .tls = nullptr});
    rooms_ = std::make_unique<test::RoomService>(*janus_);
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const Person* p : people_) {
      const auto errors = p->window.errors();
      std::cerr << "---- " << p->name << "'s window (standard error, end) ----\n"
                << errors.substr(errors.size() > 6000 ? errors.size() - 6000 : 0) << "\n";
    }
    if (janus_) {
      const auto log = janus_->log();
      std::cerr << "---- Janus log (end) ----\n"
                << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
    }
    if (rooms_) std::cerr << "---- brevora-rooms ----\n" << rooms_->log() << "\n";
  }

  // What the dialog's Allow keeps, in the store of the profile at `store`.
  static void grantMicrophone(const std::filesystem::path& store) {
    struct Lines final : platform::DeviceLog {
      void line(const std::string& text) override { ADD_FAILURE() << text; }
    } log;
    auto opened = platform::linux_sqlite::openKeyValueStore(store, log);
    ASSERT_TRUE(opened.inFile) << store;
    opened.store->setString("brevora.microphone.permission", "granted");
  }

  Person& person(const std::string& name, std::vector<std::string> args, unsigned tone) {
    owned_.push_back(std::make_unique<Person>(name, std::move(args), tone, *janus_));
    people_.push_back(owned_.back().get());
    return *owned_.back();
  }

  std::unique_ptr<test::JanusServer> janus_;
  std::unique_ptr<test::RoomService> rooms_;
  std::vector<std::unique_ptr<Person>> owned_;
  std::vector<const Person*> people_;
};

TEST_F(TwoWindowCall, TwoProfilesJoinOneChannelThroughTheirPagesAndHearEachOther) {
  const auto defaultStore = platform::linux_sqlite::defaultStorePath();
  grantMicrophone(defaultStore);
  grantMicrophone(defaultStore.parent_path() / "profiles" / "b" / "store.sqlite3");
  Person& alice = person("alice", {}, 440);              // scripts/run
  Person& bob = person("bob", {"--profile", "b"}, 880);  // scripts/run --profile b
  for (auto [p, prefix] : {std::pair{&alice, "brevora: "}, std::pair{&bob, "brevora@b: "}}) {
    const auto line = p->window.waitForLine("real mode");
    ASSERT_TRUE(line.has_value()) << p->window.errors();
    EXPECT_EQ(line->rfind(std::string(prefix) + "real mode; ", 0), 0u) << *line;
    EXPECT_EQ(test::servicesOf(*line)["engine"], "real") << *line;
    ASSERT_TRUE(p->window.jsUntil("return document.documentElement.dataset.ready === 'true';"));
  }

  ASSERT_EQ(alice.join("hello", rooms_->url()), true);
  ASSERT_EQ(bob.join("hello", rooms_->url()), true);
  const std::string connected =
      "return window.states.some((s) => s.state === 'connected' && s.reason === 1);";
  ASSERT_TRUE(alice.window.jsUntil(connected)) << alice.window.js("return window.states;");
  ASSERT_TRUE(bob.window.jsUntil(connected)) << bob.window.js("return window.states;");
  const Json expected = Json::array(
      {{{"state", "connecting"}, {"reason", 0}}, {{"state", "connected"}, {"reason", 1}}});
  for (Person* p : {&alice, &bob}) {
    SCOPED_TRACE(p->name);
    EXPECT_EQ(p->window.js("return window.states;"), expected);
    EXPECT_TRUE(p->answered("join")) << p->window.js("return window.brevoraApp.log.entries;");
    EXPECT_TRUE(p->window.jsUntil(
        "return document.getElementById('connection').textContent === 'Connected' && "
        "document.getElementById('callStatus').textContent === 'Connected';"))
        << p->window.js(
               "return [document.getElementById('connection').textContent, "
               "document.getElementById('callStatus').textContent];");
  }

  EXPECT_TRUE(test::eventually([&] { return alice.hears(bob.tone) && bob.hears(alice.tone); }))
      << alice.levels(bob.tone) << "\n"
      << bob.levels(alice.tone);

  for (Person* p : {&alice, &bob}) {
    SCOPED_TRACE(p->name);
    p->window.js("document.getElementById('callHangUp').click(); return true;");
    EXPECT_TRUE(p->answered("leave")) << p->window.js("return window.brevoraApp.log.entries;");
    EXPECT_EQ(p->window.quit(), 0) << p->window.errors();
  }
}

}  // namespace
}  // namespace brevora::e2e
