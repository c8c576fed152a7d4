// Only the app's own origin reaches plugins and hears events: foreign pages, cross-origin frames
// and frames posting to their parent get nothing, and external links open outside the view. What
// the app's own page script hands the relay cannot bring the window down.
#include <gtest/gtest.h>

#include "WebViewHarness.h"

namespace brevora::e2e {
namespace {

// What a foreign document tries: the handler, the runtime, the relay's message format on its own
// window and on its parent. It reports what it saw to the loopback server.
constexpr const char* kForeignScript = R"HTML(<!doctype html><title>foreign</title><script>
  const seen = [];
  window.addEventListener("shell-bridge:answer", (e) => seen.push("answer " + e.detail));
  window.addEventListener("shell-bridge:event", (e) => seen.push("event " + e.detail));
  window.__shellBridgeEvent = (text) => seen.push("evaluated " + text);
  const call = { shellBridgeCall: true, seq: 7, text: JSON.stringify({ plugin: "Probe", method: "touch" }) };
  const event = () => new CustomEvent("shell-bridge:call", { detail: "7 " + call.text });
  window.postMessage(call, "*");
  window.dispatchEvent(event());
  if (window.parent !== window) {
    window.parent.postMessage(call, "*");
    try { window.parent.dispatchEvent(event()); seen.push("dispatched on the parent"); } catch (e) {}
  }
  const handlers = window.webkit && window.webkit.messageHandlers;
  const direct = handlers && handlers.shellBridge;
  if (direct) direct.postMessage(call.text).then((r) => seen.push("direct " + r), () => {});
  setTimeout(() => {
    const report = { shell: typeof window.Shell, handler: Boolean(direct), seen };
    fetch("/report?" + encodeURIComponent(JSON.stringify(report)));
  }, 700);
</script>)HTML";

struct ForeignSite {
  LoopbackServer server;
  ForeignSite() {
    server.page("/foreign.html", kForeignScript);
    server.page("/frame.html", kForeignScript);
  }
  Value report(double seconds = 10) {
    Value out;
    iterateUntil([&] { return !server.reports().empty(); }, seconds);
    if (!server.reports().empty()) out = Value::parse(server.reports().front(), nullptr, false);
    return out;
  }
};

std::string uriOf(WebViewHarness& harness) {
  const char* uri = webkit_web_view_get_uri(harness.view());
  return uri != nullptr ? uri : "";
}

TEST(SecurityE2E, ForeignNavigationsAreBlockedFramesIncluded) {
  ForeignSite site;
  WebViewHarness harness({"/__e2e/bridge-test.html", "http://127.0.0.1:*"});
  ASSERT_TRUE(harness.waitForLoad());
  const std::string appUri = uriOf(harness);
  harness.js("const f = document.createElement('iframe'); f.src = '" +
             site.server.url("/frame.html") + "'; document.body.append(f); return true;");
  harness.js("location.href = '" + site.server.url("/foreign.html") + "'; return true;");
  iterateUntil([] { return false; }, 1.0);
  EXPECT_EQ(site.server.hits("/frame.html"), 0);
  EXPECT_EQ(site.server.hits("/foreign.html"), 0);
  EXPECT_EQ(uriOf(harness), appUri);
  EXPECT_TRUE(harness.externallyOpened.empty());  // not a link a user followed
}

// Behind the navigation policy: even a foreign document that got into the view cannot call.
TEST(SecurityE2E, ForeignTopLevelPageReachesNoPluginAndHearsNoEvent) {
  ForeignSite site;
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  harness.bypassNavigationPolicy();
  const int before = ProbePlugin::calls.load();
  webkit_web_view_load_uri(harness.view(), site.server.url("/foreign.html").c_str());
  ASSERT_TRUE(iterateUntil([&] { return site.server.hits("/foreign.html") > 0; }));
  ASSERT_TRUE(harness.waitForLoad());
  // A listener the native side believes in, so events are raised while the foreign page shows.
  ProbePlugin::last->addListener("ping", "native-test");
  ProbePlugin::last->notifyListeners("ping", {{"n", 1}});
  Value report = site.report();
  ASSERT_TRUE(report.is_object()) << "the foreign page never reported";
  EXPECT_EQ(report["shell"], "undefined");
  EXPECT_EQ(report["handler"], false);
  EXPECT_EQ(report["seen"], Value::array()) << report.dump();
  EXPECT_EQ(ProbePlugin::calls.load(), before);
}

TEST(SecurityE2E, CrossOriginFrameAndItsPostsToTheParentReachNoPlugin) {
  ForeignSite site;
  WebViewHarness harness({"/__e2e/bridge-test.html", "http://127.0.0.1:*"});
  ASSERT_TRUE(harness.waitForLoad());
  harness.bypassNavigationPolicy();
  // The app page listens, so events are sent while the frame is there.
  harness.js(R"JS(
    window.appPings = [];
    await Shell.plugins.Probe.addListener("ping", (d) => window.appPings.push(d.n));
    return true;)JS");
  const int before = ProbePlugin::calls.load();
  harness.js("const f = document.createElement('iframe'); f.src = '" +
             site.server.url("/frame.html") + "'; document.body.append(f); return true;");
  ASSERT_TRUE(iterateUntil([&] { return site.server.hits("/frame.html") > 0; }));
  iterateUntil([] { return false; }, 0.2);
  ProbePlugin::last->notifyListeners("ping", {{"n", 5}});
  Value report = site.report();
  ASSERT_TRUE(report.is_object()) << "the frame never reported";
  EXPECT_EQ(report["shell"], "undefined");
  EXPECT_EQ(report["handler"], false);
  EXPECT_EQ(report["seen"], Value::array()) << report.dump();
  EXPECT_EQ(ProbePlugin::calls.load(), before);
  // The app's own page still works next to the frame: the test is not passing vacuously.
  Value own = harness.js("await Shell.plugins.Probe.touch(); return window.appPings;");
  EXPECT_EQ(own, Value::array({5}));
  EXPECT_EQ(ProbePlugin::calls.load(), before + 1);
}

// Raw text on the relay's event, nested far deeper than the stack could copy: refused while
// parsing, answered like any malformed call, and the window goes on serving.
TEST(SecurityE2E, DeeplyNestedRawCallIsRefusedAndTheWindowLives) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  const int before = ProbePlugin::calls.load();
  Value v = harness.js(R"JS(
    const depth = 200000;
    const text = '{"plugin":"Probe","method":"touch","options":{"a":' +
                 "[".repeat(depth) + "]".repeat(depth) + "}}";
    const seq = 987654321;
    const answered = new Promise((resolve) => {
      const onAnswer = (event) => {
        if (typeof event.detail !== "string" || !event.detail.startsWith(seq + " ")) return;
        window.removeEventListener("shell-bridge:answer", onAnswer);
        resolve(JSON.parse(event.detail.slice(String(seq).length + 1)));
      };
      window.addEventListener("shell-bridge:answer", onAnswer);
    });
    window.dispatchEvent(new CustomEvent("shell-bridge:call", { detail: seq + " " + text }));
    const answer = await answered;
    const after = await Shell.plugins.Probe.touch();
    return { answer, after };)JS",
                       60);
  EXPECT_EQ(v["answer"]["rejected"]["code"], "invalid_message") << v.dump();
  EXPECT_TRUE(v["answer"]["rejected"]["message"].is_string()) << v.dump();
  EXPECT_EQ(v["after"], (Value{{"count", before + 1}})) << v.dump();
  EXPECT_EQ(ProbePlugin::calls.load(), before + 1);  // the deep call reached no plugin
}

TEST(SecurityE2E, ExternalLinksOpenOutsideTheView) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  const std::string appUri = uriOf(harness);
  harness.js("document.getElementById('external').click(); return true;");
  ASSERT_TRUE(iterateUntil([&] { return harness.externallyOpened.size() == 1; }));
  harness.js("document.getElementById('external-blank').click(); return true;");
  ASSERT_TRUE(iterateUntil([&] { return harness.externallyOpened.size() == 2; }));
  EXPECT_EQ(harness.externallyOpened[0], "https://example.invalid/docs?x=1");
  EXPECT_EQ(harness.externallyOpened[1], "https://example.invalid/new");
  EXPECT_EQ(uriOf(harness), appUri);
  // A link within the app stays inside.
  harness.js("document.getElementById('internal').click(); return true;");
  iterateUntil([] { return false; }, 0.3);
  EXPECT_EQ(uriOf(harness), appUri + "#again");
  EXPECT_EQ(harness.externallyOpened.size(), 2u);
}

}  // namespace
}  // namespace brevora::e2e
