// The call's state machine against a scripted Janus and scripted media, without GStreamer or a
// server: each test answers the requests it wants answered, how it wants, and says when packets
// arrive. Deadlines are short here so that the tests that wait for one are quick; what a test
// waits for is reached by construction (nothing answers), never by how fast the machine is.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/CallAttempt.h"

namespace {

using engine::AttemptState;
using engine::janus::json;
using platform::ConnectionChangedReason;
using platform::ConnectionState;
using namespace std::chrono_literals;

struct Sent {
  std::uint64_t session;
  std::uint64_t handle;
  json body;
  engine::JanusTransport::Done done;
};

// A Janus that answers only what the test tells it to.
struct Server {
  std::vector<Sent> sent;
  engine::JanusTransport::Event event;
  engine::JanusTransport::Lost lost;
  int transports = 0;

  // The first request not answered yet whose "janus" (and body "request") is `kind`.
  Sent* waiting(const std::string& kind, const std::string& request = "") {
    for (auto& s : sent) {
      if (!s.done || s.body.value("janus", "") != kind) continue;
      if (!request.empty() &&
          (!s.body.contains("body") || s.body["body"].value("request", "") != request)) {
        continue;
      }
      return &s;
    }
    return nullptr;
  }
  bool answer(const std::string& kind, const json& reply, const std::string& request = "") {
    Sent* s = waiting(kind, request);
    if (s == nullptr) return false;
    auto done = std::exchange(s->done, nullptr);
    engine::JanusAnswer a;
    a.reached = true;
    a.body = reply;
    done(a);
    return true;
  }
  std::size_t count(const std::string& kind, const std::string& request = "") const {
    std::size_t n = 0;
    for (const auto& s : sent) {
      if (s.body.value("janus", "") != kind) continue;
      if (!request.empty() &&
          (!s.body.contains("body") || s.body["body"].value("request", "") != request)) {
        continue;
      }
      ++n;
    }
    return n;
  }
};

class ScriptedTransport final : public engine::JanusTransport {
 public:
  explicit ScriptedTransport(Server& server) : server_(server) { ++server_.transports; }
  void request(std::uint64_t session, std::uint64_t handle, json body, Done done,
               std::chrono::milliseconds) override {
    if (closed_) return;
    // Requests nobody waits for are answered at once, as a server acks them.
    server_.sent.push_back({session, handle, std::move(body), std::move(done)});
  }
  void listen(std::uint64_t, Event event, Lost lost) override {
    server_.event = std::move(event);
    server_.lost = std::move(lost);
  }
  void stopListening() override {
    server_.event = nullptr;
    server_.lost = nullptr;
  }
  void close() override {
    closed_ = true;
    for (auto& s : server_.sent) s.done = nullptr;
    stopListening();
  }
  int inFlight() const override { return 0; }

 private:
  Server& server_;
  bool closed_ = false;
};

struct Media final : engine::AttemptMedia {
  explicit Media(Events e, int& made) : events(std::move(e)) { ++made; }
  void start() override {}
  void answer(const std::string& sdp) override { answers.push_back(sdp); }
  bool restartIce() override {
    ++restarts;
    return true;
  }
  std::int64_t lastNetworkPacketUs() const override { return lastPacket; }
  Events events;
  std::vector<std::string> answers;
  int restarts = 0;
  std::int64_t lastPacket = 0;
};

struct Observer final : engine::CallObserver {
  std::vector<std::pair<int, int>> states;
  std::vector<int> errors;
  int joins = 0;
  std::vector<std::uint32_t> others;
  std::vector<std::pair<std::uint32_t, int>> offline;
  void state(ConnectionState s, ConnectionChangedReason r) override {
    states.emplace_back(static_cast<int>(s), static_cast<int>(r));
  }
  void error(int code) override { errors.push_back(code); }
  void joined(std::uint32_t, int) override { ++joins; }
  void userJoined(std::uint32_t uid) override { others.push_back(uid); }
  void userOffline(std::uint32_t uid, int reason) override { offline.emplace_back(uid, reason); }
  void log(const std::string&) override {}
  void callAudio(bool) override {}
  std::pair<int, int> last() const { return states.empty() ? std::pair{0, 0} : states.back(); }
};

constexpr std::pair<int, int> kConnecting{2, 0};
constexpr std::pair<int, int> kConnected{3, 1};
constexpr std::pair<int, int> kReconnecting{4, 2};

json success(std::uint64_t id) {
  return {{"janus", "success"}, {"data", {{"id", id}}}};
}
json ack() {
  return {{"janus", "ack"}};
}

class CallAttemptTest : public testing::Test {
 protected:
  void SetUp() override { g_main_context_push_thread_default(context_); }
  void TearDown() override {
    machine_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  engine::CallAttempt& machine(engine::AttemptTimings timings = fast()) {
    machine_ = std::make_unique<engine::CallAttempt>(
        context_,
        [this](engine::AttemptMedia::Events events, std::string&) {
          auto m = std::make_unique<Media>(std::move(events), mediaMade_);
          media_ = m.get();
          return m;
        },
        [this](const std::string&) { return std::make_unique<ScriptedTransport>(server_); },
        observer_, timings);
    return *machine_;
  }

  static engine::AttemptTimings fast() {
    engine::AttemptTimings t;
    t.phase = 100ms;
    t.settle = 1500ms;
    t.noPacket = 200ms;
    t.rejoinAfter = 800ms;
    t.watch = 10ms;
    t.goodbye = 50ms;
    return t;
  }

  engine::CallSettings settings() {
    engine::CallSettings s;
    s.servers = {"http://janus.test/janus"};
    s.room = 77;
    s.roomKey = "key";
    s.display = "alice";
    return s;
  }

  // Iterates until `done`, within a deadline only a broken machine reaches.
  bool until(const std::function<bool()>& done, std::chrono::seconds deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  void event(const json& e) {
    ASSERT_TRUE(server_.event);
    server_.event(e);
  }

  // Session 1, handle 2, our offer, the room's answer with `others` in it, ICE and DTLS up.
  void connect(const json& others = json::array()) {
    ASSERT_TRUE(until([&] { return server_.answer("create", success(1)); }));
    ASSERT_TRUE(until([&] { return server_.answer("attach", success(2)); }));
    media_->events.offer("v=0 offer");
    ASSERT_TRUE(until([&] { return server_.answer("message", ack(), "join"); }));
    event({{"janus", "event"},
           {"sender", 2},
           {"plugindata",
            {{"plugin", "janus.plugin.audiobridge"},
             {"data", {{"audiobridge", "joined"}, {"id", 100}, {"participants", others}}}}},
           {"jsep", {{"type", "answer"}, {"sdp", "v=0 answer"}}}});
    media_->events.connection(2);
    media_->lastPacket = g_get_monotonic_time();
    ASSERT_EQ(machine_->state(), AttemptState::Connected);
  }

  GMainContext* context_ = g_main_context_new();
  Server server_;
  Observer observer_;
  Media* media_ = nullptr;
  int mediaMade_ = 0;
  std::unique_ptr<engine::CallAttempt> machine_;
};

TEST_F(CallAttemptTest, AJoinReportsTheOthersAlreadyThereThenComingAndGoing) {
  auto& m = machine();
  m.prepare();
  m.join(settings(), "tok", true);
  connect(json::array({{{"id", 200}, {"display", "bob"}}}));
  EXPECT_EQ(observer_.states, (std::vector<std::pair<int, int>>{kConnecting, kConnected}));
  EXPECT_EQ(observer_.joins, 1);
  EXPECT_EQ(media_->answers, std::vector<std::string>{"v=0 answer"});
  EXPECT_EQ(observer_.others, std::vector<std::uint32_t>{200});
  const auto news = [&](json data) {
    data["audiobridge"] = data.value("audiobridge", "event");
    event({{"janus", "event"}, {"sender", 2}, {"plugindata", {{"data", data}}}});
  };
  news({{"audiobridge", "joined"}, {"participants", {{{"id", 300}, {"display", "carol"}}}}});
  news({{"leaving", 200}});
  news({{"kicked", 300}});
  news({{"leaving", 999}});  // never in the room: nothing to tell
  EXPECT_EQ(observer_.others, (std::vector<std::uint32_t>{200, 300}));
  EXPECT_EQ(observer_.offline, (std::vector<std::pair<std::uint32_t, int>>{{200, 0}, {300, 1}}));
  EXPECT_EQ(m.state(), AttemptState::Connected);
}

// Each reply of the wrong shape fails the attempt (a fresh one follows), never throws out of a
// callback; a join that never gets a usable answer settles as failed, with a code, in time.
TEST_F(CallAttemptTest, AnswersOfTheWrongShapeFailTheAttemptAndTheJoinSettlesFailed) {
  const json wrong[] = {
      {{"janus", "success"}, {"data", {{"id", "1"}}}},
      {{"janus", "success"}, {"data", {{"id", 0}}}},
      {{"janus", "success"}, {"data", {{"id", 1e300}}}},
      {{"janus", 7}},
      {{"janus", "success"}, {"data", json::array()}},
      json::array({1, 2}),
  };
  for (const auto& reply : wrong) {
    SCOPED_TRACE(reply.dump());
    server_ = Server{};
    auto& m = machine();
    m.join(settings(), "tok", true);
    ASSERT_TRUE(until([&] { return server_.answer("create", reply); }));
    EXPECT_TRUE(until([&] { return server_.transports == 2; }));
  }
  // An error whose code is no number is a refusal all the same, with no code of its own.
  {
    server_ = Server{};
    auto& m = machine();
    m.join(settings(), "tok", true);
    ASSERT_TRUE(until([&] {
      return server_.answer("create", {{"janus", "error"}, {"error", {{"code", 1.5}}}});
    }));
    EXPECT_EQ(m.state(), AttemptState::Failed);
    EXPECT_EQ(observer_.last(), (std::pair{5, 4}));
    EXPECT_EQ(observer_.errors, std::vector<int>{17});
  }
  // From now on nothing answers: phase deadlines, then the join's own.
  observer_ = Observer{};
  auto& m = machine();
  m.join(settings(), "tok", true);
  ASSERT_TRUE(until([&] { return m.state() == AttemptState::Failed; }));
  EXPECT_EQ(observer_.last(), (std::pair{5, 4}));
  EXPECT_EQ(observer_.errors, std::vector<int>{10});
  EXPECT_EQ(observer_.joins, 0);
  EXPECT_GT(server_.transports, 2);  // fresh attempts meanwhile
}

TEST_F(CallAttemptTest, EventsOfTheWrongShapeFailTheAttemptOfAJoinedCall) {
  const json wrong[] = {
      {{"janus", "event"}, {"sender", 2}, {"plugindata", {{"data", "joined"}}}},
      {{"janus", "event"},
       {"sender", 2},
       {"plugindata", {{"data", {{"audiobridge", "event"}, {"participants", {{"id", "x"}}}}}}}},
      {{"janus", "event"}, {"sender", 2}, {"jsep", {{"type", "answer"}, {"sdp", 5}}}},
  };
  for (const auto& e : wrong) {
    SCOPED_TRACE(e.dump());
    server_ = Server{};
    observer_ = Observer{};
    auto& m = machine();
    m.join(settings(), "tok", true);
    connect();
    event(e);
    EXPECT_EQ(observer_.last(), kReconnecting);
    EXPECT_EQ(m.state(), AttemptState::BackingOff);
    EXPECT_TRUE(until([&] { return server_.count("create") == 2; }));
  }
}

// An outage keeps the session and the peer connection: "reconnecting" once no packet came for a
// while, "connected" when they come again, and nothing sent or made anew meanwhile. Past the
// longest outage waited out, a fresh attempt.
TEST_F(CallAttemptTest, AnOutageIsWaitedOutOnTheSameSessionAndALongOneRejoins) {
  auto& m = machine();
  m.join(settings(), "tok", true);
  connect();
  const auto sentBefore = server_.sent.size();
  ASSERT_TRUE(until([&] { return observer_.last() == kReconnecting; }));
  EXPECT_EQ(m.state(), AttemptState::Interrupted);
  media_->lastPacket = g_get_monotonic_time();
  ASSERT_TRUE(until([&] { return observer_.last() == kConnected; }));
  EXPECT_EQ(server_.transports, 1);
  EXPECT_EQ(mediaMade_, 1);
  for (std::size_t i = sentBefore; i < server_.sent.size(); ++i) {
    EXPECT_EQ(server_.sent[i].body.value("janus", ""), "keepalive") << server_.sent[i].body.dump();
  }
  // Now for good: a new session and new media, once the outage outlasts the wait.
  ASSERT_TRUE(until([&] { return server_.count("create") == 2; }));
  EXPECT_EQ(mediaMade_, 2);
  EXPECT_EQ(observer_.last(), kReconnecting);
  EXPECT_EQ(observer_.errors, std::vector<int>{});
}

// ICE failing in a call, or the network changing under it: an ICE restart on the same handle.
TEST_F(CallAttemptTest, FailedIceOrAChangedNetworkRestartsIceOnTheSameHandle) {
  for (const bool networkChange : {false, true}) {
    SCOPED_TRACE(networkChange ? "network changed" : "ICE failed");
    server_ = Server{};
    auto& m = machine();
    m.join(settings(), "tok", true);
    connect();
    if (networkChange) {
      m.network(true, true);
    } else {
      media_->events.ice(4);
    }
    EXPECT_EQ(m.state(), AttemptState::RestartingIce);
    EXPECT_EQ(media_->restarts, 1);
    media_->events.offer("v=0 restarted");
    media_->events.candidate(0, "candidate:1 1 udp 1 10.0.0.2 5000 typ host");
    const Sent* configure = server_.waiting("message", "configure");
    ASSERT_NE(configure, nullptr);
    EXPECT_EQ(configure->handle, 2U);
    EXPECT_EQ(configure->body["jsep"]["sdp"], "v=0 restarted");
    EXPECT_EQ(server_.count("trickle"), 1U);
    EXPECT_EQ(server_.transports, 1);
    media_->lastPacket = g_get_monotonic_time() + 1;
    ASSERT_TRUE(until([&] { return m.state() == AttemptState::Connected; }));
  }
}

TEST_F(CallAttemptTest, ARenewedTokenIsAllowedInTheRoomAndUsedByEveryLaterJoin) {
  auto& m = machine();
  m.join(settings(), "tok-1", true);
  connect();
  m.renewToken("tok-2");
  const Sent* allowed = server_.waiting("message", "allowed");
  ASSERT_NE(allowed, nullptr);
  EXPECT_EQ(allowed->body["body"]["allowed"], json::array({"tok-2"}));
  EXPECT_EQ(allowed->body["body"]["action"], "add");
  EXPECT_EQ(allowed->body["body"]["room"], 77);
  // The server drops us: the rejoin carries the renewed token.
  event({{"janus", "hangup"}, {"sender", 2}});
  ASSERT_TRUE(until([&] { return server_.answer("create", success(3)); }));
  ASSERT_TRUE(until([&] { return server_.answer("attach", success(4)); }));
  media_->events.offer("v=0 again");
  const Sent* join = server_.waiting("message", "join");
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->body["body"]["token"], "tok-2");
}

TEST_F(CallAttemptTest, AJoinWithoutARouteWaitsForTheNetworkThenJoins) {
  auto& m = machine();
  m.prepare();
  m.join(settings(), "tok", false);
  EXPECT_EQ(m.state(), AttemptState::AwaitingNetwork);
  g_main_context_iteration(context_, FALSE);
  EXPECT_EQ(server_.transports, 0);
  EXPECT_EQ(observer_.states, (std::vector<std::pair<int, int>>{kConnecting}));
  m.network(true, true);
  EXPECT_EQ(m.state(), AttemptState::CreatingSession);
  EXPECT_EQ(server_.transports, 1);
}

}  // namespace
