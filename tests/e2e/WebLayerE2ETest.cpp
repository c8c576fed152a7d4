// The bundled web layer in the real view: every control answers, the log shows every event and
// rejection without tokens, and a snapshot of the window is kept as a test artifact.
#include <gtest/gtest.h>

#include <filesystem>

#include "WebViewHarness.h"
#include "shell/webview/DelegateProxies.h"

namespace brevora::e2e {
namespace {

// Clicks through the page in one script, then judges the whole run by the log text alone. The
// checks look for substrings anywhere in that text, so they prove that a call was logged, not its
// order.
TEST(WebLayerE2E, EveryControlReachesItsMethodAndTheLogShowsIt) {
  WebViewHarness harness;
  ASSERT_TRUE(harness.waitForLoad());
  // A finished load does not mean the page's own script has finished. The flag is polled, and it
  // is compared with a string because dataset values are strings.
  ASSERT_TRUE(iterateUntil(
      [&] { return harness.js("return document.documentElement.dataset.ready;") == "true"; }));
  // A script's click() also works on hidden elements, so the clicks below would not notice a
  // hidden simulator panel.
  EXPECT_EQ(harness.js("return document.getElementById('simulator').hidden;"), false);

  // Fields are set before the click that needs them, and each click is followed by 60 ms for its
  // effects to arrive. Setting a value from script fires no event, so the volume field dispatches
  // its own "change". With 24 such pauses and the last 300 ms, the script takes at least 1.74 s.
  Value entries = harness.js(R"JS(
    const $ = (id) => document.getElementById(id);
    const pause = (ms = 60) => new Promise((r) => setTimeout(r, ms));
    const click = async (id) => { $(id).click(); await pause(); };
    const set = (id, value) => { $(id).value = value; };
    set("appId", "app-1"); set("channel", "room"); set("uid", "alice");
    set("token", "channel-secret-123");
    await click("join");
    await click("simJoined");
    set("simState", "3"); set("simReason", "1");
    await click("simConnection");
    set("newToken", "renewed-secret-456");
    await click("renewToken");
    await click("muted"); await click("speakerMuted"); await click("speakerphone");
    set("volume", "35"); $("volume").dispatchEvent(new Event("change")); await pause();
    await click("micPermission"); await click("simGrant");
    await click("ringStart"); set("simSeconds", "1.8"); await click("simAdvance");
    await click("ringStop");
    await click("monitorStart");
    set("simArgs", JSON.stringify({ token: "0aff" })); set("simCommand", "push.credentials");
    await click("simRun");
    await click("simPush"); await click("simAnswer"); await click("simAudioOn");
    await click("monitorState"); await click("consumeAction");
    set("endCallId", "call-1"); set("endReason", "declined");
    await click("reportEnded"); await click("monitorStop"); await click("leave");
    await click("simCalls");
    await pause(300);
    return window.brevoraApp.log.entries;
  )JS",
                             60);
  ASSERT_TRUE(entries.is_array()) << entries.dump();
  // The newline keeps the end of one entry and the start of the next from forming a false match.
  std::string all;
  for (const auto& e : entries) all += e["text"].get<std::string>() + "\n";
  for (const char* method :
       {"join", "leave", "renewToken", "setMuted", "setSpeakerMuted", "setSpeakerphoneOn",
        "setVolume", "requestMicrophonePermission", "startIncomingRingtone", "stopIncomingRingtone",
        "startCallMonitor", "stopCallMonitor", "getCallMonitorState", "consumeCallAction",
        "reportCallEnded"}) {
    // The trailing space makes the whole method name match, not just the start of a longer one. A
    // rejected call counts as well as a resolved one here; only time.advance below must have
    // resolved.
    EXPECT_NE(all.find(std::string("BrevoraRtc.") + method + " "), std::string::npos)
        << method << " never answered in the log:\n"
        << all;
  }
  EXPECT_NE(all.find("Simulator.time.advance resolved"), std::string::npos) << all;
  EXPECT_EQ(harness.js("return document.getElementById('volumeValue').textContent;"), "35");
  // Channel and push tokens never reach the log.
  EXPECT_EQ(all.find("channel-secret-123"), std::string::npos) << all;
  EXPECT_EQ(all.find("renewed-secret-456"), std::string::npos) << all;
  // This is the push token passed through simArgs. It is only four characters long, so no other
  // log text may happen to contain them.
  EXPECT_EQ(all.find("0aff"), std::string::npos) << all;

  const std::string path = harness.snapshot("web-layer");
  ASSERT_FALSE(path.empty());
  // The path is checked first because file_size throws for a file that does not exist. The size
  // only rules out an empty or stub image; the picture itself is not compared.
  EXPECT_GT(std::filesystem::file_size(path), 1000u);
}

// An event carrying 10 MB shows in the log as a short prefix at once, and the page stays
// responsive; the log keeps a bounded number of lines however many come.
TEST(WebLayerE2E, TheLogShowsABoundedPrefixOfBigValuesAndKeepsBoundedLines) {
  WebViewHarness harness;
  ASSERT_TRUE(harness.waitForLoad());
  ASSERT_TRUE(iterateUntil(
      [&] { return harness.js("return document.documentElement.dataset.ready;") == "true"; }));
  auto app = harness.controller().bridge().plugin("App");
  // With a listener in place the URL goes out as an event straight away, instead of being kept
  // until the page listens.
  ASSERT_TRUE(iterateUntil([&] { return app->hasListeners("appUrlOpen"); }));
  // 14 characters of prefix and 10,485,760 of filling, 10,485,774 in all.
  const std::string big = "brevora://big/" + std::string(10 * 1024 * 1024, 'x');
  shell::webview::SceneDelegateProxy::shared().openURL(big, nullptr);
  // Yields null until both the entry and its list item exist, so an object means that the line has
  // been drawn. Only the length of the shown text is returned.
  const std::string find = R"JS(
    const entries = window.brevoraApp.log.entries.filter((e) => e.text.includes("brevora://big/"));
    const item = [...document.querySelectorAll("#log li")].find((li) =>
        li.textContent.includes("brevora://big/"));
    return entries.length === 0 || !item ? null
        : { count: entries.length, text: entries[0].text, shown: item.textContent.length };)JS";
  ASSERT_TRUE(iterateUntil([&] { return harness.js(find, 60).is_object(); }, 60));
  Value v = harness.js(find);
  ASSERT_TRUE(v.is_object()) << v.dump();
  EXPECT_EQ(v["count"], 1);
  const std::string text = v["text"];
  // rfind with position 0 tests for a prefix without searching the rest of the text.
  EXPECT_EQ(text.rfind(R"(event App.appUrlOpen {"url":"brevora://big/xxxx)", 0), 0u)
      << text.substr(0, 80);
  EXPECT_LE(text.size(), 1000u);
  EXPECT_LE(v["shown"].get<int>(), 1100);  // the line as shown, its time included

  // The counts are read in the same script as the additions, so trimming must happen within add
  // itself. The first list item must be the newest, so lines go in at the top and the oldest are
  // dropped.
  Value lines = harness.js(R"JS(
    for (let i = 0; i < 1000; i++) window.brevoraApp.log.add("answer", "line " + i);
    return { entries: window.brevoraApp.log.entries.length,
             shown: document.querySelectorAll("#log li").length,
             newest: document.querySelector("#log li").textContent.endsWith("line 999") };)JS");
  EXPECT_LE(lines["entries"].get<int>(), 300) << lines.dump();
  EXPECT_EQ(lines["shown"], lines["entries"]) << lines.dump();
  EXPECT_EQ(lines["newest"], true) << lines.dump();
}

// The app scheme serves each file with its type and the policy header (a stylesheet without its
// type is dropped under nosniff), and nothing outside the web root.
TEST(WebLayerE2E, ServedFilesCarryTheirTypeAndPolicyAndStayInsideTheRoot) {
  WebViewHarness harness;
  ASSERT_TRUE(harness.waitForLoad());
  // fetch resolves for a 404 too, so the status can be read; it would reject if the scheme handler
  // failed the request instead of answering it.
  Value v = harness.js(R"JS(
    const head = async (path) => {
      const r = await fetch(path);
      return { status: r.status, type: r.headers.get("content-type"),
               csp: r.headers.get("content-security-policy") };
    };
    return {
      css: await head("styles.css"), js: await head("app.js"), html: await head("/"),
      missing: (await head("nope.html")).status,
      escaped: (await head("/%2e%2e/Splash.svg")).status,
      header: getComputedStyle(document.querySelector("header")).backgroundColor,
    };)JS");
  EXPECT_EQ(v["css"]["type"], "text/css") << v.dump();
  EXPECT_EQ(v["js"]["type"], "text/javascript") << v.dump();
  EXPECT_EQ(v["html"]["type"], "text/html") << v.dump();
  // Looks for one directive only, so the rest of the policy can change freely.
  EXPECT_NE(v["html"]["csp"].get<std::string>().find("frame-ancestors 'self'"), std::string::npos);
  EXPECT_EQ(v["missing"], 404);
  EXPECT_EQ(v["escaped"], 404);
  // Computed colours are reported in rgb() form; this one is #1f6feb, and it must change along
  // with the header's colour.
  EXPECT_EQ(v["header"], "rgb(31, 111, 235)");  // the stylesheet applies
}

}  // namespace
}  // namespace brevora::e2e
