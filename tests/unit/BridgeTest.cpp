// The bridge: plugin registry, routing, malformed input and the event listeners.
#include "shell/Bridge.h"
#include "shell/MessageParser.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/PluginHarness.h"

namespace {

using brevora::test::RecordingOutbound;
using shell::Value;

// Drives a Bridge with JSON lines and ready-made messages and reads what it sends from a recording
// outbound. Small plugins supply the behaviour under test: one echoes its options, throws or
// raises an event, one sends events from the hook run when a listener is added, and one keeps its
// call unanswered. The fixture's send() follows a line with a marker call and takes the answer
// just before the marker's. Methods run on the bridge's call queue, so tests wait for an answer or
// for an idle queue before they read results.
class Echo final : public shell::Plugin {
 public:
  // Static so that it counts constructions across instances, including one made for a repeated
  // entry and then dropped; SetUp resets it.
  static inline int created = 0;
  Echo() {
    ++created;
    methods_.push_back({"echo", shell::ReturnType::Promise,
                        [](const shell::PluginCallPtr& c) { c->resolve(c->options()); }});
    // Never answers its call itself: the bridge has to turn the exception into a rejection,
    // expected below as native_error.
    methods_.push_back({"throws", shell::ReturnType::Promise,
                        [](const shell::PluginCallPtr&) { throw std::runtime_error("boom"); }});
    // Listeners are notified before the call resolves, so a test holding the answer can already
    // read the event. The counter rises even when nobody listens.
    methods_.push_back({"ping", shell::ReturnType::Promise, [this](const shell::PluginCallPtr& c) {
                          notifyListeners("pinged", {{"n", ++pings}});
                          c->resolve();
                        }});
  }
  void load() override {
    ++loads;
    loadThread = std::this_thread::get_id();
  }
  const std::string& identifier() const override { return id_; }
  const std::string& jsName() const override { return name_; }
  const std::vector<shell::PluginMethod>& pluginMethods() const override { return methods_; }

  int loads = 0;
  int pings = 0;
  std::thread::id loadThread;

 private:
  std::string id_ = "EchoPlugin";
  std::string name_ = "Echo";
  std::vector<shell::PluginMethod> methods_;
};

struct BridgeFixture : ::testing::Test {
  // Declared ahead of the bridge, which is built from it and, as members are destroyed in reverse
  // order, goes first.
  RecordingOutbound out;
  shell::Bridge bridge{out};
  std::shared_ptr<Echo> echo;

  void SetUp() override {
    Echo::created = 0;
    auto make = [this] { return echo = std::make_shared<Echo>(); };
    // The same entry twice: the second must not run its factory, or created would be 2 and echo
    // would point at another instance.
    bridge.registerPlugins({{"EchoPlugin", make}, {"EchoPlugin", make}});
  }
  // Finds the answer by position, not by id, because many lines under test have a null or unusual
  // id. The line must be answered once and before the marker's turn; otherwise the entry before
  // the marker's would belong to an earlier call.
  shell::Answer send(const std::string& line) {
    // Marker ids start well above the ids used in the tests and keep rising across them; the first
    // is 100001.
    static int probe = 100000;
    bridge.dispatchJson(line, "Echo");
    // A marker call after it: answers leave in arrival order, so once it is answered so is line.
    int marker = ++probe;
    bridge.dispatch({marker, "Echo", "echo", Value::object()});
    EXPECT_TRUE(out.waitForAnswer(marker).has_value());
    auto answers = out.answers();
    EXPECT_GE(answers.size(), 2u);
    return answers[answers.size() - 2];
  }
};

TEST_F(BridgeFixture, EachClassIsCreatedAndLoadedOnceOnTheRegisteringThread) {
  EXPECT_EQ(Echo::created, 1);
  EXPECT_EQ(echo->loads, 1);
  EXPECT_EQ(echo->loadThread, std::this_thread::get_id());
  EXPECT_EQ(bridge.plugin("Echo"), echo);
  EXPECT_EQ(bridge.plugin("EchoPlugin"), nullptr);  // addressed by jsName, not identifier
}

// One refused line with the id and code its answer must carry; a null id means none could be read
// from the line.
struct BadLine {
  const char* line;
  Value id;
  const char* code;
};

TEST_F(BridgeFixture, MalformedOrUnknownCallsAreRejectedWithAClearCode) {
  // The cases run from text that is no message object, through fields of the wrong type, to
  // well-formed calls nothing can serve. addListener without an eventName counts as malformed, not
  // unknown. load is a C++ member that pluginMethods() does not list, so it cannot be called by
  // name, and the array id sent with it comes back unchanged.
  const BadLine cases[] = {
      {"not json", nullptr, "invalid_message"},
      {"", nullptr, "invalid_message"},
      {"[1,2]", nullptr, "invalid_message"},
      {"\"text\"", nullptr, "invalid_message"},
      {R"({"id":5})", 5, "invalid_message"},
      {R"({"id":"s","method":7})", "s", "invalid_message"},
      {R"({"id":6,"method":"echo","options":[1]})", 6, "invalid_message"},
      {R"({"id":7,"method":"echo","plugin":3})", 7, "invalid_message"},
      {R"({"id":8,"method":"missing"})", 8, "unknown_method"},
      {R"({"id":9,"method":"echo","plugin":"Nobody"})", 9, "unknown_plugin"},
      {R"({"id":10,"method":"throws"})", 10, "native_error"},
      {R"({"id":11,"method":"addListener"})", 11, "invalid_message"},
      {R"({"id":[1],"method":"load"})", Value::array({1}), "unknown_method"},
  };
  for (const auto& c : cases) {
    auto answer = send(c.line);
    EXPECT_FALSE(answer.resolved) << c.line;
    EXPECT_EQ(answer.callId, c.id) << c.line;
    EXPECT_EQ(answer.code, c.code) << c.line;
    EXPECT_FALSE(answer.message.empty()) << c.line;
  }
}

// `levels` nested arrays, "[[...]]".
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Nesting as docs/web-api.md gives it: the message object itself is the first level.
constexpr std::size_t kDepthLimit = 64;

// The name is what a failure prints, as a line here can run past 200,000 characters.
struct DeepLine {
  const char* name;
  std::string line;
  Value id;
};

// Refused while parsing, before anything copies or walks the tree (which would recurse once per
// level and overflow the stack); the id comes back when it was read before the fault.
TEST_F(BridgeFixture, TooDeepOrBrokenMessagesAreRefusedAndKeepTheirId) {
  const std::string deep = nested(100000);
  // oneLevelTooMany has the message object, the options object and 63 arrays, 65 levels against a
  // limit of 64. An id placed after the deep part is never reached, so its answer carries null. A
  // closed array or string id survives a later cut, but a second id that breaks off also discards
  // the first, and an id inside another object does not count.
  const DeepLine cases[] = {
      {"deepId", R"({"id":)" + deep + R"(,"method":"echo"})", nullptr},
      {"deepOptions", R"({"id":"o","method":"echo","options":{"a":)" + deep + "}}", "o"},
      {"deepUnknownKey", R"({"id":2,"method":"echo","x":)" + deep + "}", 2},
      {"idAfterTheDeepPart", R"({"method":"echo","options":{"a":)" + deep + R"(},"id":3})",
       nullptr},
      {"oneLevelTooMany",
       R"({"id":4,"method":"echo","options":{"a":)" + nested(kDepthLimit - 1) + "}}", 4},
      {"deepIdObject", R"({"id":{"k":)" + nested(kDepthLimit) + R"(},"method":"echo"})", nullptr},
      {"truncated", R"({"id":"t","method":"echo","options":{"a":)", "t"},
      {"truncatedAfterTheId", R"({"id":[1,{"x":"y"}],)", Value::array({1, {{"x", "y"}}})},
      {"truncatedAfterAStringId", R"({"id":"s")", "s"},
      {"truncatedInsideTheId", R"({"id":"unfinished)", nullptr},
      {"idNotFollowedByAnything", R"({"id":12)", nullptr},  // 12 may be the start of 123
      {"idRepeatedThenBroken", R"({"id":1,"id":"second)", nullptr},
      {"nestedIdOnly", R"({"x":{"id":5},"method":)", nullptr},
  };
  for (const auto& c : cases) {
    auto answer = send(c.line);
    EXPECT_FALSE(answer.resolved) << c.name;
    EXPECT_EQ(answer.code, "invalid_message") << c.name;
    EXPECT_EQ(answer.callId, c.id) << c.name;
    EXPECT_FALSE(answer.message.empty()) << c.name;
  }
  // The deepest message allowed arrives whole.
  auto atLimit =
      send(R"({"id":5,"method":"echo","options":{"a":)" + nested(kDepthLimit - 2) + "}}");
  ASSERT_TRUE(atLimit.resolved) << atLimit.message;
  // The allowed message holds 62 arrays, which with the message and options objects make 64
  // levels. This is the innermost one; the loop starts at 1 and wraps it 61 times.
  Value expected = Value::array();
  for (std::size_t i = 1; i < kDepthLimit - 2; ++i) expected = Value::array({expected});
  EXPECT_EQ(atLimit.data, (Value{{"a", expected}}));
}

// The window's batches: each text answers to the id it came with, whatever id the text names,
// in order; what it answered at once has left by the time the batch says it ran.
TEST_F(BridgeFixture, ABatchAnswersEachTextToItsOwnIdInOrderBeforeItSaysItRan) {
  std::size_t answeredWhenRan = 0;
  bridge.dispatchJsonBatch({{1, R"({"id":99,"plugin":"Echo","method":"echo","options":{"n":1}})"},
                            {2, "not json"},
                            {3, R"({"plugin":"Echo","method":"missing"})"},
                            {4, R"({"method":"echo"})"}},
                           [&] { answeredWhenRan = out.answers().size(); });
  ASSERT_TRUE(out.waitForAnswer(4).has_value());
  // The fourth answer is recorded before the batch's callback runs, so waiting for that answer
  // alone could read answeredWhenRan too early.
  bridge.callQueue().waitIdle();
  const auto answers = out.answers();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answeredWhenRan, 4u);
  // Tying each position to its id checks order and numbering at once; the first text's own id, 99,
  // must not show up.
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].callId, i + 1);
  EXPECT_EQ(answers[0].data, (Value{{"n", 1}}));
  EXPECT_EQ(answers[1].code, "invalid_message");
  EXPECT_EQ(answers[2].code, "unknown_method");
  EXPECT_EQ(answers[3].code, "unknown_plugin");  // no plugin named, none assumed
}

TEST(BatchLines, EachCallIsALineWithTheNumberBeforeItsFirstSpace) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  // Only the first space separates, so "7 a b" gives "7" and "a b". A number followed by nothing
  // is kept with empty text, as "3 " shows.
  const Case cases[] = {
      {"1 {}", {{"1", "{}"}}},
      {"1 {\"a\":\"x y\"}\n2 {}", {{"1", "{\"a\":\"x y\"}"}, {"2", "{}"}}},
      {"", {}},
      {"\n\n", {}},
      {" {}\nno-space\n3 ", {{"3", ""}}},  // a line without a number is left out
      {"7 a b\n", {{"7", "a b"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& line : shell::splitBatch(c.text)) got.emplace_back(line.seq, line.json);
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

TEST_F(BridgeFixture, OptionsReachTheMethodAndAbsentOptionsAreEmpty) {
  EXPECT_EQ(send(R"({"id":1,"method":"echo","options":{"a":[1,{"b":null}]}})").data,
            (Value{{"a", {1, {{"b", nullptr}}}}}));
  // Absent and null options both arrive as an empty object, so a method sees the same value for
  // either.
  EXPECT_EQ(send(R"({"id":2,"method":"echo"})").data, Value::object());
  EXPECT_EQ(send(R"({"id":3,"method":"echo","options":null})").data, Value::object());
}

TEST_F(BridgeFixture, EventsWithoutListenerAreDroppedAndNeverReplayed) {
  send(R"({"id":1,"method":"ping"})");
  EXPECT_TRUE(out.events().empty());

  auto added = send(R"({"id":2,"method":"addListener","options":{"eventName":"pinged"}})");
  ASSERT_TRUE(added.resolved);
  // Handed back as received when the listener is removed, so the test depends on no particular
  // form of id.
  const Value listenerId = added.data["listenerId"];
  EXPECT_TRUE(out.events().empty());  // the first ping is gone for good

  send(R"({"id":3,"method":"ping"})");
  ASSERT_EQ(out.events().size(), 1u);
  EXPECT_EQ(out.events()[0].plugin, "Echo");
  // n is 2 because the dropped ping was counted too; a replayed first event would show 1.
  EXPECT_EQ(out.events()[0].toJson(), (Value{{"event", "pinged"}, {"data", {{"n", 2}}}}));

  auto removed = send(Value{{"id", 4},
                            {"method", "removeListener"},
                            {"options", {{"eventName", "pinged"}, {"listenerId", listenerId}}}}
                          .dump());
  EXPECT_TRUE(removed.resolved);
  send(R"({"id":5,"method":"ping"})");
  EXPECT_EQ(out.events().size(), 1u);
}

// What a plugin kept for a listener to come (an opened URL) can go to it from the hook: the
// listener is in place by then.
class Keeping final : public shell::Plugin {
 public:
  const std::string& identifier() const override { return name_; }
  const std::string& jsName() const override { return name_; }
  const std::vector<shell::PluginMethod>& pluginMethods() const override { return methods_; }
  bool keptSent = false;
  bool droppedWithoutListener = false;

 private:
  // The result of notifyListeners tells whether a listener was there, so one run of the hook
  // checks both outcomes: "kept" is delivered, "unheard" is not.
  void listenerAdded(const std::string& eventName) override {
    if (eventName == "kept") keptSent = notifyListeners("kept", {{"n", 1}});
    droppedWithoutListener = !notifyListeners("unheard", Value::object());
  }
  std::string name_ = "Keeping";
  std::vector<shell::PluginMethod> methods_;
};

TEST(BridgeListeners, AnEventSentWhenItsListenerIsAddedReachesItFirst) {
  RecordingOutbound out;
  shell::Bridge bridge{out};
  auto keeping = std::make_shared<Keeping>();
  // The factory returns an instance the test already holds, so its flags can be read afterwards.
  bridge.registerPlugins({{"Keeping", [&] { return keeping; }}});
  bridge.dispatchJson(R"({"id":1,"method":"addListener","options":{"eventName":"kept"}})",
                      "Keeping");
  ASSERT_TRUE(out.waitForAnswer(1).has_value());
  EXPECT_TRUE(keeping->keptSent);
  EXPECT_TRUE(keeping->droppedWithoutListener);
  // Nothing waits between the answer and this count, so the hook's event must be out by the time
  // addListener is answered.
  ASSERT_EQ(out.events().size(), 1u);
  EXPECT_EQ(out.events()[0].toJson(), (Value{{"event", "kept"}, {"data", {{"n", 1}}}}));
}

TEST_F(BridgeFixture, CallsRunOffTheDispatchingThread) {
  std::thread::id ranOn;
  bridge.dispatch({1, "Echo", "echo", Value::object()});
  // Plugin methods run on this same queue, so the thread recorded here stands for theirs.
  bridge.callQueue().async([&] { ranOn = std::this_thread::get_id(); });
  bridge.callQueue().waitIdle();
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

}  // namespace

namespace {

// A plugin that keeps its call, as a permission prompt does.
class Keeper final : public shell::Plugin {
 public:
  Keeper() {
    methods_.push_back(
        {"keep", shell::ReturnType::Promise, [this](const shell::PluginCallPtr& c) { kept = c; }});
  }
  const std::string& identifier() const override { return name_; }
  const std::string& jsName() const override { return name_; }
  const std::vector<shell::PluginMethod>& pluginMethods() const override { return methods_; }
  // Keeps the call usable after its method has returned and, in the test below, after the bridge
  // is destroyed.
  shell::PluginCallPtr kept;

 private:
  std::string name_ = "Keeper";
  std::vector<shell::PluginMethod> methods_;
};

TEST(BridgeLifetime, ACallAnsweredAfterTheBridgeIsGoneGoesNowhere) {
  RecordingOutbound out;
  // Declared outside the block so that the plugin and the call it keeps outlive the bridge.
  std::shared_ptr<Keeper> keeper;
  {
    shell::Bridge bridge(out);
    bridge.registerPlugins({{"Keeper", [&] { return keeper = std::make_shared<Keeper>(); }}});
    bridge.dispatch({1, "Keeper", "keep", Value::object()});
    // The call must reach the plugin before the block ends, or kept would still be empty.
    bridge.callQueue().waitIdle();
  }
  ASSERT_TRUE(keeper->kept);
  // The outbound is still alive here, so an empty record shows that the late answer was dropped on
  // its way, not that it had nowhere to be stored.
  keeper->kept->resolve();
  EXPECT_TRUE(out.answers().empty());
}

}  // namespace
