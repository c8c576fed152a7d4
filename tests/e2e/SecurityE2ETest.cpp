// Only the app's own origin reaches plugins and hears events: foreign pages, cross-origin frames
// and frames posting to their parent get nothing, and external links open outside the view. What
// the app's own page script hands the relay cannot bring the window down.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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
  ASSERT_TRUE(harness.click("#external"));
  ASSERT_TRUE(iterateUntil([&] { return harness.externallyOpened.size() == 1; }));
  ASSERT_TRUE(harness.click("#external-blank"));
  ASSERT_TRUE(iterateUntil([&] { return harness.externallyOpened.size() == 2; }));
  EXPECT_EQ(harness.externallyOpened[0], "https://example.invalid/docs?x=1");
  EXPECT_EQ(harness.externallyOpened[1], "https://example.invalid/new");
  EXPECT_EQ(uriOf(harness), appUri);
  // A link within the app stays inside.
  ASSERT_TRUE(harness.click("#internal"));
  EXPECT_TRUE(iterateUntil([&] { return uriOf(harness) == appUri + "#again"; }));
  EXPECT_EQ(harness.externallyOpened.size(), 2u);
}

// Only the person's own click opens a link outside, one per click, never one with credentials:
// not the page's script on its own, not script run for a native event (which WebKit counts as a
// gesture), not the links a click handler clicks besides the one clicked.
TEST(SecurityE2E, LinksOpenOutsideOnlyFromThePersonsClickOnePerClickWithoutCredentials) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  const std::string appUri = uriOf(harness);
  Value made = harness.js(R"JS(
    const link = (id, href) => {
      const a = document.createElement("a");
      a.id = id; a.href = href; a.textContent = id;
      a.style.display = "block";
      document.body.append(a);
      return a;
    };
    const many = Array.from({ length: 25 }, (_, i) =>
        link("many-" + i, i === 7 ? "https://user:pw@example.invalid/secret"
                                  : "https://example.invalid/many/" + i));
    const clickAll = () => { for (const a of many) a.click(); };
    link("credentials", "https://user:pw@example.invalid/login");
    link("burst", "https://example.invalid/burst").addEventListener("click", clickAll);
    // On its own: from a timer too long for WebKit to carry a gesture over to it.
    window.scripted = new Promise((resolve) => setTimeout(() => { clickAll(); resolve(true); }, 1500));
    // For a native event: the shell evaluates its delivery, which WebKit counts as a gesture.
    window.onEvent = new Promise((resolve) => {
      Shell.plugins.Probe.addListener("ping", () => { clickAll(); resolve(true); });
    });
    await Shell.plugins.Probe.touch();
    return true;)JS");
  ASSERT_EQ(made, true) << made.dump();
  ASSERT_TRUE(iterateUntil([] { return ProbePlugin::last->hasListeners("ping"); }));
  ProbePlugin::last->notifyListeners("ping", {{"n", 1}});
  ASSERT_EQ(harness.js("return await window.onEvent;"), true);
  ASSERT_EQ(harness.js("return await window.scripted;"), true);

  // The person's click: its link opens, and it comes after every scripted one, so nothing of
  // theirs can still be on its way.
  ASSERT_TRUE(harness.click("#external"));
  ASSERT_TRUE(iterateUntil([&] { return !harness.externallyOpened.empty(); }, 30));
  EXPECT_EQ(harness.externallyOpened, std::vector<std::string>{"https://example.invalid/docs?x=1"});

  // A click whose handler clicks 25 more links: one opens.
  ASSERT_TRUE(harness.click("#burst"));
  ASSERT_TRUE(iterateUntil([&] { return harness.externallyOpened.size() >= 2; }, 30));
  // Credentials never leave; the next click still opens its link, after everything above.
  ASSERT_TRUE(harness.click("#credentials"));
  ASSERT_TRUE(harness.click("#external-blank"));
  ASSERT_TRUE(iterateUntil([&] { return harness.externallyOpened.size() >= 3; }, 30));
  ASSERT_EQ(harness.externallyOpened.size(), 3u);
  EXPECT_EQ(harness.externallyOpened[1].rfind("https://example.invalid/", 0), 0u);
  EXPECT_EQ(harness.externallyOpened[2], "https://example.invalid/new");
  for (const auto& uri : harness.externallyOpened) {
    EXPECT_EQ(uri.find('@'), std::string::npos) << uri;
  }
  EXPECT_EQ(uriOf(harness), appUri);
}

// The web view's own menu is a browser's (Back, Forward, Reload, which drops every listener):
// the page shows none, and a text field only its editing entries.
TEST(SecurityE2E, TheContextMenuOffersNoBrowserEntriesAndOnlyEditingOnInputs) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  harness.js(R"JS(
    const input = document.createElement("input");
    input.id = "field"; input.value = "some text";
    const text = document.createElement("p");
    text.id = "text"; text.textContent = "Plain text of the page, nothing to edit.";
    document.body.prepend(text, input);
    return true;)JS");
  // Emissions are counted before any handler runs; the menu as it would show is read after the
  // shell's handler, and never shown, so the next click finds the page as it was.
  struct Seen {
    int emitted = 0;
    std::vector<std::vector<WebKitContextMenuAction>> shown;
  } seen;
  const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
        ++static_cast<Seen*>(data)->emitted;
        return TRUE;
      },
      &seen, nullptr);
  g_signal_connect(harness.view(), "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*,
                                  gpointer data) -> gboolean {
                     std::vector<WebKitContextMenuAction> actions;
                     for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
                       actions.push_back(webkit_context_menu_item_get_stock_action(
                           static_cast<WebKitContextMenuItem*>(i->data)));
                     }
                     if (!actions.empty()) static_cast<Seen*>(data)->shown.push_back(actions);
                     return TRUE;
                   }),
                   &seen);

  ASSERT_TRUE(harness.click("#text", 3));
  ASSERT_TRUE(iterateUntil([&] { return seen.emitted == 1; }, 30));
  EXPECT_TRUE(seen.shown.empty()) << "a menu on plain text, " << seen.shown[0].size() << " entries";

  ASSERT_TRUE(harness.click("#field", 3));
  ASSERT_TRUE(iterateUntil([&] { return seen.emitted == 2; }, 30));
  ASSERT_EQ(seen.shown.size(), 1u);
  const std::set<WebKitContextMenuAction> editing = {WEBKIT_CONTEXT_MENU_ACTION_CUT,
                                                     WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                                     WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                                     WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
                                                     WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                                                     WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                                                     WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
                                                     WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
                                                     WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
                                                     WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
                                                     WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING};
  bool paste = false;
  for (auto action : seen.shown[0]) {
    EXPECT_TRUE(editing.contains(action)) << "entry with action " << action;
    paste = paste || action == WEBKIT_CONTEXT_MENU_ACTION_PASTE;
  }
  EXPECT_TRUE(paste);
  g_signal_remove_emission_hook(signal, hook);
}

// Hosts compare without regard to case in the web engine's origins: the navigation policy lets
// the app's origin in any case, and the scheme serves it alike, with the bridge there.
TEST(SecurityE2E, TheAppsOriginInAnotherCaseIsServedAsTheAppsOwn) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  harness.js("location.href = 'brevora-app://APP/__e2e/bridge-test.html?upper'; return true;");
  ASSERT_TRUE(iterateUntil([&] { return uriOf(harness).find("?upper") != std::string::npos; }, 30));
  ASSERT_TRUE(harness.waitForLoad(30));
  Value v = harness.js(R"JS(
    return { title: document.title, origin: location.origin,
             touched: (await Shell.plugins.Probe.touch()).count > 0 };)JS");
  EXPECT_EQ(v["title"], "bridge test") << v.dump();
  EXPECT_EQ(v["origin"], "brevora-app://app") << v.dump();
  EXPECT_EQ(v["touched"], true) << v.dump();
}

}  // namespace
}  // namespace brevora::e2e
