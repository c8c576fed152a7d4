// Calls through the real web view: the page's Shell object, every BrevoraRtc method, answers,
// rejections and events, in simulated mode.
#include <gtest/gtest.h>

#include "WebViewHarness.h"

namespace brevora::e2e {
namespace {

TEST(BridgeE2E, AppPageReachesPlugins) {
  WebViewHarness harness;
  ASSERT_TRUE(harness.waitForLoad());
  Value v = harness.js(R"JS(
    return { origin: location.origin, shell: typeof window.Shell,
             volume: await Shell.plugins.BrevoraRtc.setVolume({ volume: 40 }) };
  )JS");
  EXPECT_EQ(v["origin"], "brevora-app://app") << v.dump();
  EXPECT_EQ(v["shell"], "object") << v.dump();
  EXPECT_EQ(v["volume"], Value::object()) << v.dump();
}

TEST(BridgeE2E, EveryMethodIsAnsweredAsItsContractSays) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  ASSERT_TRUE(iterateUntil(
      [&] { return harness.js("return typeof window.runBridgeChecks;") == "function"; }));
  Value results = harness.js("return await window.runBridgeChecks();", 60);
  if (!results.is_array()) ADD_FAILURE() << harness.js("return window.bridgeResults;").dump();
  ASSERT_TRUE(results.is_array()) << results.dump();
  EXPECT_GT(results.size(), 30u);
  for (const auto& r : results) {
    EXPECT_TRUE(r["ok"].get<bool>()) << r["name"] << ": " << r["detail"];
  }
}

TEST(BridgeE2E, ANewDocumentStartsWithoutTheOldOnesListeners) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  harness.js("await Shell.plugins.Probe.addListener('ping', () => {}); return true;");
  ASSERT_TRUE(ProbePlugin::last->hasListeners("ping"));
  webkit_web_view_reload(harness.view());
  ASSERT_TRUE(harness.waitForLoad());
  EXPECT_TRUE(iterateUntil([] { return !ProbePlugin::last->hasListeners("ping"); }));
}

// Two documents of the app, the page and a frame of it, share the native listener registry: the
// frame adding and removing its own first listener leaves the page's one alone.
TEST(BridgeE2E, ListenersOfTwoDocumentsStayApart) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  Value v = harness.js(R"JS(
    let heard;
    const pinged = new Promise((resolve) => { heard = resolve; });
    await Shell.plugins.Probe.addListener("ping", (d) => heard(d.n));
    const frame = document.createElement("iframe");
    frame.src = "bridge-test.html?frame";
    const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
    document.body.append(frame);
    await loaded;
    const inFrame = frame.contentWindow.Shell.plugins.Probe;
    const handle = await inFrame.addListener("ping", () => {});
    await handle.remove();
    await Shell.plugins.Probe.emit({ n: 7 });
    const unheard = new Promise((resolve) => setTimeout(() => resolve("not heard in 30 s"), 30000));
    return await Promise.race([pinged, unheard]);)JS",
                       60);
  EXPECT_EQ(v, 7) << v.dump();
  EXPECT_TRUE(ProbePlugin::last->hasListeners("ping"));
}

// Calls made in one turn travel together; each still gets its one answer, in the order made,
// and one the plugin keeps holds back none of the others. Kept calls whose document went away
// leave nothing behind.
TEST(BridgeE2E, CallsMadeTogetherAreAnsweredOnceEachAndAKeptOneHoldsBackNoOther) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  auto& controller = harness.controller();
  Value v = harness.js(R"JS(
    const { Probe } = Shell.plugins;
    window.settled = [];
    const note = (name) => (answer) => { window.settled.push(name); return answer; };
    window.kept = [Probe.hold().then(note("hold 1")), Probe.hold().then(note("hold 2"))];
    const touched = await Promise.all([Probe.touch().then(note("touch 1")),
                                       Probe.touch().then(note("touch 2"))]);
    return { settled: window.settled, counts: touched.map((t) => t.count) };)JS");
  ASSERT_TRUE(v.contains("settled")) << v.dump();
  EXPECT_EQ(v["settled"], Value::array({"touch 1", "touch 2"})) << v.dump();
  EXPECT_EQ(v["counts"][1].get<int>(), v["counts"][0].get<int>() + 1) << v.dump();
  ASSERT_TRUE(iterateUntil([] { return ProbePlugin::held() == 2; }));
  EXPECT_EQ(controller.pendingCalls(), 2u);

  ProbePlugin::answerHeld();
  Value kept = harness.js(R"JS(
    const answers = await Promise.all(window.kept);
    return { settled: window.settled, released: answers.map((a) => a.released) };)JS");
  EXPECT_EQ(kept["settled"], Value::array({"touch 1", "touch 2", "hold 1", "hold 2"}))
      << kept.dump();
  EXPECT_EQ(kept["released"], Value::array({true, true})) << kept.dump();
  EXPECT_TRUE(iterateUntil([&] { return controller.pendingCalls() == 0; }));

  // Kept when its document goes, answered after: nothing waits for it any more.
  harness.js("window.kept = [Shell.plugins.Probe.hold(), Shell.plugins.Probe.touch()]; return 1;");
  ASSERT_TRUE(iterateUntil([] { return ProbePlugin::held() == 1; }));
  const int loads = harness.loadsStarted();
  webkit_web_view_reload(harness.view());
  ASSERT_TRUE(iterateUntil([&] { return harness.loadsStarted() > loads; }));
  ASSERT_TRUE(harness.waitForLoad());
  ProbePlugin::answerHeld();
  EXPECT_TRUE(iterateUntil([&] { return controller.pendingCalls() == 0; }));
  EXPECT_EQ(harness.js("return (await Shell.plugins.Probe.touch()).count > 0;"), true);
}

// Answers and events reach the page's code in the order native code sent them: a call answered
// before an event is heard before it, also when the calls were made together, and a kept call
// answered before an event holds the event back until the page has its answer.
TEST(BridgeE2E, AnswersAndEventsReachThePageInTheOrderSent) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  Value v = harness.js(R"JS(
    const { Probe } = Shell.plugins;
    window.heard = [];
    await Probe.addListener("ping", (d) => window.heard.push("ping " + d.n));
    await Promise.all([Probe.touch().then(() => window.heard.push("touch")),
                       Probe.emit({ n: 1 }).then(() => window.heard.push("emit 1")),
                       Probe.touch().then(() => window.heard.push("touch")),
                       Probe.emit({ n: 2 }).then(() => window.heard.push("emit 2"))]);
    for (let i = 3; i < 6; ++i) {
      const emitted = Probe.emit({ n: i }).then(() => window.heard.push("emit " + i));
      await Probe.touch().then(() => window.heard.push("touch"));
      await emitted;
    }
    window.kept = Probe.hold().then(() => window.heard.push("hold"));
    return window.heard;)JS");
  EXPECT_EQ(
      v, Value::array({"touch", "ping 1", "emit 1", "touch", "ping 2", "emit 2", "ping 3", "emit 3",
                       "touch", "ping 4", "emit 4", "touch", "ping 5", "emit 5", "touch"}))
      << v.dump();
  ASSERT_TRUE(iterateUntil([] { return ProbePlugin::held() == 1; }));
  ProbePlugin::answerHeld();  // before the event
  Value after = harness.js(R"JS(
    await Shell.plugins.Probe.emit({ n: 6 });
    await window.kept;
    return window.heard.slice(-2);)JS");
  EXPECT_EQ(after, Value::array({"hold", "ping 6"})) << after.dump();
  EXPECT_EQ(harness.controller().pendingCalls(), 0u);
}

// Options JSON cannot carry are refused in the page: the call rejects "invalid_options", nothing
// reaches the native side, and the next call is answered as ever.
TEST(BridgeE2E, OptionsThatCannotBeSentRejectInvalidOptionsAndSendNothing) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  const int before = ProbePlugin::calls.load();
  Value v = harness.js(R"JS(
    const cyclic = {}; cyclic.self = cyclic;
    const cases = { bigint: { n: 10n }, cyclic, throwing: { toJSON() { throw new Error("no"); } } };
    const out = {};
    for (const [name, options] of Object.entries(cases)) {
      try {
        await Shell.plugins.Probe.touch(options);
        out[name] = "resolved";
      } catch (error) {
        out[name] = { isError: error instanceof Error, code: error.code,
                      message: typeof error.message === "string" && error.message !== "" };
      }
    }
    out.after = await Shell.plugins.Probe.touch();
    return out;)JS");
  const Value rejected = {{"isError", true}, {"code", "invalid_options"}, {"message", true}};
  for (const char* name : {"bigint", "cyclic", "throwing"}) {
    EXPECT_EQ(v[name], rejected) << name << ": " << v.dump();
  }
  EXPECT_EQ(v["after"], (Value{{"count", before + 1}})) << v.dump();
  EXPECT_EQ(harness.controller().pendingCalls(), 0u);
}

}  // namespace
}  // namespace brevora::e2e
