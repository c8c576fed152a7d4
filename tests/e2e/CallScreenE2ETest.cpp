// The call screen in the real view, in simulated mode: every view fits phone and desktop widths
// with every control reachable and the call's controls in thumb reach on phones, calls made and
// answered from push to hang-up (ringing in the page, a second call during one, what answering
// still needs, missed calls), each call starting unmuted, failures said in words with the badge
// following the real state, and what a person should not retype kept.
// Each view's snapshot is kept under the build's e2e-artifacts/ as call-screen-VIEW-WIDTH.png.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "WebViewHarness.h"

namespace brevora::e2e {
namespace {

// Prepended to every script run in the call screen.
constexpr const char* kHelpers = R"JS(
  const $ = (id) => document.getElementById(id);
  const app = window.brevoraApp;
  const sim = async (name, args = {}) => (await Shell.plugins.Simulator[name](args)).result;
  const pause = () => new Promise((resolve) => setTimeout(resolve, 25));
  const until = async (what, label, ms = 40000) => {
    const end = Date.now() + ms;
    for (;;) {
      const value = await what();
      if (value) return value;
      if (Date.now() > end) throw new Error("timed out waiting for " + label);
      await pause();
    }
  };
  // Every operation the doubles recorded since the document started, oldest first.
  const ops = async () => {
    window.testOps = (window.testOps || []).concat(await sim("calls"));
    return window.testOps;
  };
  const recorded = async (service, op) =>
    (await ops()).filter((o) => o.service === service && o.op === op).map((o) => o.args);
  const shown = (id) => { const e = $(id); return !!e && e.getClientRects().length > 0; };
  const press = (id) => {
    if (!shown(id)) throw new Error(id + " is not on screen");
    $(id).click();
  };
  const type = (id, value) => {
    const e = $(id);
    e.value = value;
    e.dispatchEvent(new Event("input", { bubbles: true }));
    e.dispatchEvent(new Event("change", { bubbles: true }));
  };
  const text = (id) => $(id).textContent.trim();
  const view = () => ["viewIdle", "viewIncoming", "viewCall", "console"].find(shown) || "none";
  const settled = () => until(() => app.screen.inFlight === 0 && !app.screen.draining, "calls to settle");
  const fillSettings = () => {
    type("settingAppId", "app-1"); type("callName", "alice");
  };
  // The engine confirms the n-th join once the plugin has asked for it.
  const engineJoins = async (n) => {
    await until(async () => (await recorded("engine", "joinChannelByToken")).length >= n, "join " + n);
    await sim("engine.didJoinChannel");
    await until(() => app.screen.call && app.screen.call.joined, "the join's answer");
  };
  // A push for `callId`, answered on the system's call screen; the page then shows `shows`:
  // the call it joined ("viewCall"), or, without a name or app ID to join with, the call waiting
  // for them ("viewIncoming").
  const answeredOnCallScreen = async (callId, shows) => {
    if (!$("settingIncoming").checked) $("settingIncoming").click();
    await until(async () => (await Shell.plugins.BrevoraRtc.getCallMonitorState()).monitoring,
                "the call monitor");
    const before = (await recorded("engine", "joinChannelByToken")).length;
    const pushed = await sim("push.incoming", { payload: { callId, caller: "Alice", callee: "me" } });
    if (!pushed.uuid) throw new Error("push not reported: " + JSON.stringify(pushed));
    await sim("provider.answer", { uuid: pushed.uuid });
    if (shows === "viewCall") {
      await until(async () => app.screen.call && app.screen.call.callId === callId &&
                              (await recorded("engine", "joinChannelByToken")).length > before,
                  "the answered call joined");
    }
    await until(() => view() === shows, shows);
    return pushed.uuid;
  };
  const ringing = (callId) => answeredOnCallScreen(callId, "viewIncoming");
  // A call to room-1 made on the start form, joined.
  const inARoom = async () => {
    fillSettings();
    type("callChannel", "room-1");
    press("callStart");
    await engineJoins(1);
  };
  // A push for `callId` that rings on the system's call screen and in the page; its UUID.
  const pushed = async (callId, caller = "Alice") => {
    if (!$("settingIncoming").checked) $("settingIncoming").click();
    await until(async () => (await Shell.plugins.BrevoraRtc.getCallMonitorState()).monitoring,
                "the call monitor");
    const result = await sim("push.incoming", { payload: { callId, caller } });
    if (!result.uuid) throw new Error("push not reported: " + JSON.stringify(result));
    await until(() => app.screen.ringing.some((c) => c.callId === callId), "the call ringing");
    return result.uuid;
  };
)JS";

// Resizes the window until the page's viewport is `width` x `height`.
bool resize(WebViewHarness& harness, int width, int height) {
  // This only asks for the size. The page learns its new viewport later, so the caller may not
  // measure anything before the page itself reports the wanted numbers.
  gtk_window_set_default_size(harness.window(), width, height);
  return iterateUntil(
      [&] {
        // Compares the viewport in CSS pixels, which is what the layout depends on, not the
        // window's own size. An answer that is not an array, such as an exception object, counts
        // as not there yet, and the poll goes on.
        Value v = harness.js("return [innerWidth, innerHeight];");
        return v.is_array() && v[0] == width && v[1] == height;
      },
      30);
}

// Runs without the helpers and tests each object before using it, so a document whose call screen
// does not exist yet answers false instead of throwing. While `draining` is set the screen is
// still working through waiting actions, and a test starting then would see its view change under
// it.
constexpr const char* kReady =
    "const a = window.brevoraApp; return Boolean(a && a.screen && !a.screen.draining);";

// For the first document of a window: the load and the call screen each get their own limit of 30.
// The comparison with true is strict, so an error object from the script is not taken for
// readiness. A document loaded later goes through navigate() instead.
bool pageReady(WebViewHarness& harness) {
  return harness.waitForLoad(30) && iterateUntil([&] { return harness.js(kReady) == true; }, 30);
}

// Runs `body` with the helpers above; a thrown error comes back as {"exception": ...}.
Value page(WebViewHarness& harness, const std::string& body, double seconds = 90) {
  // The helpers and `body` become one function, so they share a scope: a body that declares its
  // own `text`, `view`, `pushed` or `ops` with const is a syntax error. A wait in `until` gives up
  // after 40 seconds by default, well inside the 90 given here, so a single stuck wait comes back
  // with its label rather than as a script that never answered.
  return harness.js(std::string(kHelpers) + body, seconds);
}

// Each test gets its own window, as gtest builds a new fixture for every test. What the page
// stores can outlast a window, though, so a test that depends on a setting types it or clears it
// first instead of counting on an empty form.
class CallScreenE2E : public ::testing::Test {
 protected:
  // The default setup opens the harness's usual page. A derived fixture passes its own to begin
  // somewhere else, and then has to replace SetUp() too, which expects a call screen.
  explicit CallScreenE2E(WebViewHarness::Setup setup = {}) : harness(std::move(setup)) {}

  // A fatal failure here makes gtest skip the test's body, so no test runs its script against a
  // page that did not come up.
  void SetUp() override { ASSERT_TRUE(pageReady(harness)); }

  // Loads `uri` (or reloads) and waits until the new document's call screen is ready. Nothing
  // runs in the page meanwhile: a script caught by the navigation is never answered.
  bool navigate(const char* uri = nullptr) {
    // Written by the signal handler through a pointer to this local, so the handler must be gone
    // before the function returns.
    int finished = 0;
    // Connected before the load is asked for, so that its finish cannot slip by unseen.
    const gulong id =
        g_signal_connect(harness.view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                           if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(count);
                         }),
                         &finished);
    if (uri != nullptr) {
      webkit_web_view_load_uri(harness.view(), uri);
    } else {
      webkit_web_view_reload(harness.view());
    }
    // The finish has to come first and kReady second. Until the navigation takes effect the old
    // document is still there and would answer kReady with true at once, and the test would go on
    // in a page about to vanish.
    const bool loaded = iterateUntil([&] { return finished > 0; }, 30);
    // Reached on a timeout as well, since the result is only looked at afterwards. A handler left
    // connected would write to `finished` after it had gone out of scope.
    g_signal_handler_disconnect(harness.view(), id);
    return loaded && iterateUntil([&] { return harness.js(kReady) == true; }, 30);
  }

  // Has the same name as the free function and hides it inside the class, hence the e2e:: in the
  // call. The settings test at the end of its section uses the free one, because it has two
  // windows and no fixture.
  Value page(const std::string& body, double seconds = 90) {
    return e2e::page(harness, body, seconds);
  }

  WebViewHarness harness;
};

// ---- layout ----

// In the tab on screen: how far the document scrolls sideways, every element that reaches past
// either edge, and every control that cannot be scrolled to, is covered where it sits, or
// whose own content spills out of it.
constexpr const char* kLayoutCheck = R"JS(
  const width = document.documentElement.clientWidth;
  const name = (e) => e.id ? "#" + e.id : e.tagName.toLowerCase() + "." + e.className;
  const outside = [];
  for (const e of document.querySelectorAll("body *")) {
    if (!e.getClientRects().length) continue;
    const r = e.getBoundingClientRect();
    if (r.left < -0.5 || r.right > width + 0.5) outside.push(`${name(e)} ${r.left}..${r.right}`);
  }
  const unreachable = [];
  let controls = 0;
  for (const e of document.querySelectorAll("button, input, select, summary, a[href]")) {
    if (!e.getClientRects().length) continue;
    ++controls;
    e.scrollIntoView({ block: "center", inline: "nearest" });
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const spills = e.tagName === "BUTTON" && e.scrollWidth > e.clientWidth + 1;
    if (!hit || !(hit === e || e.contains(hit)) || r.width < 16 || r.height < 16 || spills) {
      unreachable.push(`${name(e)} hit ${hit ? name(hit) : "nothing"} size ${r.width}x${r.height}` +
                       (spills ? " spills" : ""));
    }
  }
  window.scrollTo(0, 0);
  return { sideways: document.documentElement.scrollWidth - width, outside, unreachable, controls };
)JS";

// Eight steps at three widths give 24 layouts and as many snapshots, all in one document without a
// reload. The steps therefore lean on each other: "ended" must leave the start view behind, or
// "idle" at the next width finds a call still open.
TEST_F(CallScreenE2E, EveryViewFitsAndEveryControlIsReachableAtPhoneAndDesktopWidths) {
  struct Size {
    int width;
    int height;
  };
  // The widths must differ, as the steps build call ids from innerWidth ("ring-320", "call-320",
  // "second-320") and the snapshots are named by width alone. A second size 320 wide would reuse
  // the ids and overwrite the pictures.
  const std::vector<Size> sizes = {{320, 568}, {360, 740}, {1280, 800}};
  // Each step brings the page to one view; run in order at every width.
  struct Step {
    // Names the step in failure traces and in the snapshot's file name. It is not compared with
    // what the page shows; the wait inside the script does that.
    const char* view;
    // Ends with a wait for its view and returns nothing itself, because the loop below appends the
    // return statement.
    const char* script;
  };
  // Recorded operations add up for as long as the document lives, so "in-call" counts its joins in
  // window.joinsSoFar. At the second width it waits for join 2; waiting for join 1 again would be
  // satisfied by the call from the first width, before the new one had been asked for. "idle"
  // opens the settings so that the fields inside them are measured too.
  const std::vector<Step> steps = {
      {"idle", R"JS(
        app.selectTab("call");
        $("settings").open = true;
        await until(() => view() === "viewIdle", "the start view");)JS"},
      {"ringing", R"JS(
        fillSettings();
        await pushed("ring-" + innerWidth);
        await until(() => view() === "viewIncoming", "the ringing call");)JS"},
      {"incoming", R"JS(
        press("incomingDecline");
        await until(() => view() === "viewIdle", "the start view");
        type("callName", "");  // so the answered call waits here for it, saying so
        await ringing("call-" + innerWidth);
        await until(() => shown("incomingName"), "the name asked for");)JS"},
      {"in-call", R"JS(
        type("incomingName", "alice");
        press("incomingAnswer");
        window.joinsSoFar = (window.joinsSoFar || 0) + 1;
        await engineJoins(window.joinsSoFar);
        await until(() => text("connection") === "Connected", "connected");)JS"},
      {"second-call", R"JS(
        await pushed("second-" + innerWidth, "Bob");
        await until(() => view() === "viewIncoming" && shown("incomingNote"), "the second call");)JS"},
      {"back-in-call", R"JS(
        press("incomingDecline");
        await until(() => view() === "viewCall", "the call again");)JS"},
      {"console", R"JS(
        app.selectTab("console");
        // A long unbroken line in the log must wrap, not widen the page.
        app.log.add("answer", "x".repeat(400));
        await until(() => view() === "console" && shown("simulator"), "the console");)JS"},
      {"ended", R"JS(
        app.selectTab("call");
        press("callHangUp");
        await settled();
        await until(() => view() === "viewIdle", "the start view again");)JS"},
  };

  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " px");
    // Fatal, because every measurement and file name below would otherwise be filed under a width
    // the page does not have.
    ASSERT_TRUE(resize(harness, size.width, size.height));
    for (const auto& step : steps) {
      SCOPED_TRACE(step.view);
      // A step that worked answers with the view's name, a string; one that threw or timed out
      // answers with an object. Going on after a failed step would only measure the wrong view, so
      // this ends the test.
      Value reached = page(std::string(step.script) + "return view();");
      ASSERT_TRUE(reached.is_string()) << reached.dump();
      // Elements without a box are hidden and are passed over. Edges get half a pixel of slack for
      // fractional layout: at 320 px an element ending at 320.4 passes and one ending at 320.6 is
      // listed. Each control is scrolled to the centre, must be at least 16 px both ways, and must
      // be what a click at its middle would hit, itself or something inside it.
      Value layout = page(kLayoutCheck);
      // The key is there only when the check ran to its end. Without this test a failed script
      // would have no lists to look at.
      ASSERT_TRUE(layout.contains("sideways")) << layout.dump();
      // The difference of scrollWidth and clientWidth, so 0 when nothing sticks out. It catches
      // overflow that the list of elements can miss, such as text running out of a box that itself
      // fits.
      EXPECT_LE(layout["sideways"].get<double>(), 0) << layout.dump();
      EXPECT_TRUE(layout["outside"].empty()) << layout["outside"].dump();
      EXPECT_TRUE(layout["unreachable"].empty()) << layout["unreachable"].dump();
      // Empty lists prove nothing on a page that drew nothing, so at least two controls must have
      // been examined.
      EXPECT_GT(layout["controls"].get<int>(), 1);
      // Taken after the check, which scrolls back to the top when it is done, so the picture shows
      // the view from its start. The step "in-call" at 320 is saved as call-screen-in-call-320.
      const std::string shot = harness.snapshot(std::string("call-screen-") + step.view + "-" +
                                                std::to_string(size.width));
      ASSERT_FALSE(shot.empty());
      // Only a floor that tells a picture from an empty file. What the picture shows is not
      // compared with anything.
      EXPECT_GT(std::filesystem::file_size(shot), 1000u);
    }
  }
}

// ---- calls ----

TEST_F(CallScreenE2E, ACallFromChannelToHangUpShowsItsStateAndDrivesTheAudio) {
  // The doubles do nothing by themselves, so the script plays the engine's part. "Calling…" can be
  // read without a race because no join is confirmed before engineJoins(1). `before` marks the
  // place in the recorded operations where the button presses begin, which keeps the join out of
  // the audio list.
  Value v = page(R"JS(
    fillSettings();
    type("callChannel", "room-7");
    type("callToken", "channel-secret-1");
    press("callStart");
    await until(() => view() === "viewCall", "the call view");
    const calling = { badge: text("connection"), status: text("callStatus"), who: text("callWho") };
    // The microphone question comes up while the call connects; a refusal is said in the call.
    await until(async () => (await sim("audio.answerPermission", { granted: false })).answered,
                "the microphone question");
    await until(() => shown("callNote"), "the microphone note");
    await engineJoins(1);
    const join = (await recorded("engine", "joinChannelByToken"))[0];
    const connected = { badge: text("connection"), status: text("callStatus") };
    await sim("engine.connectionChanged", { state: 4, reason: 2 });
    await until(() => text("connection") === "Reconnecting…", "reconnecting");
    const reconnecting = text("callStatus");
    await sim("engine.connectionChanged", { state: 3, reason: 1 });
    await until(() => text("connection") === "Connected", "connected again");
    await until(() => text("callElapsed") !== "0:00", "the elapsed time to run");
    const elapsed = text("callElapsed");

    const before = (await ops()).length;
    press("callMute"); press("callSilence"); press("callLoud");
    $("callVolume").value = "40";
    $("callVolume").dispatchEvent(new Event("change"));
    await until(() => app.screen.audio.volume === 40, "the volume");
    press("callSilence");
    await until(() => !app.screen.audio.speakerMuted, "the speaker back");
    const audio = (await ops()).slice(before).filter((o) => o.service === "engine")
        .map((o) => o.op + " " + JSON.stringify(o.args));
    const pressed = ["callMute", "callSilence", "callLoud"].map((id) => $(id).getAttribute("aria-pressed"));

    return { calling, join, connected, reconnecting, elapsed, audio, pressed };
  )JS");
  // A script that threw has none of the keys read below. Stopping here shows its message, with the
  // label of the wait that failed, instead of a row of mismatches.
  ASSERT_FALSE(v.contains("exception")) << v.dump();
  EXPECT_EQ(v["calling"]["badge"], "Calling…");
  EXPECT_EQ(v["calling"]["status"], "Connecting…");
  // An outgoing call has no caller's name to show, so it goes by the channel typed.
  EXPECT_EQ(v["calling"]["who"], "room-7");
  // The order is token, channel, name. Other tests rely on it when they pick out j[1] as the
  // channel.
  EXPECT_EQ(v["join"], Value::array({"channel-secret-1", "room-7", "alice"}));
  EXPECT_EQ(v["connected"]["badge"], "Connected");
  EXPECT_EQ(v["connected"]["status"], "Connected");
  // This is the status line, which adds the reason in brackets; the badge awaited just before it
  // in the script says only "Reconnecting…".
  EXPECT_EQ(v["reconnecting"], "Reconnecting… (connection interrupted)");
  // Read as soon as the clock leaves 0:00, so 0:01 is expected and anything up to 0:09 passes.
  // From 0:10 on the text no longer contains "0:0".
  EXPECT_NE(v["elapsed"].get<std::string>().find("0:0"), std::string::npos) << v["elapsed"];
  // Follows the presses in order. Mute gives [true]; Silence sets the volume to 0; Loud turns the
  // speakerphone off, so it was on before. Moving the slider to 40 while silenced sends 0 again,
  // since the new volume is only remembered. The second press on Silence then sends the 40.
  EXPECT_EQ(v["audio"],
            Value::array({"muteLocalAudioStream [true]", "adjustPlaybackSignalVolume [0]",
                          "setEnableSpeakerphone [false]", "adjustPlaybackSignalVolume [0]",
                          "adjustPlaybackSignalVolume [40]"}))
      << v["audio"].dump();
  // Mute was pressed once and stays on. Silence was pressed twice and is off again, and Loud went
  // from on to off.
  EXPECT_EQ(v["pressed"], Value::array({"true", "false", "false"}));

  // A reloaded page still knows the call, so it can still be hung up.
  ASSERT_TRUE(navigate());
  // The helpers' list of operations lived in the old document and starts empty in this one, so the
  // single leaveChannel counted here comes from this hang-up. No join is typed or confirmed after
  // the reload: the page has to find the call by itself.
  Value after = page(R"JS(
    await until(() => view() === "viewCall", "the call after the reload");
    const restored = { who: text("callWho"), badge: text("connection") };
    press("callHangUp");
    await settled();
    await until(() => view() === "viewIdle", "the start view");
    return { restored, leaves: (await recorded("engine", "leaveChannel")).length,
             badge: text("connection"), message: text("callMessage") };
  )JS");
  ASSERT_FALSE(after.contains("exception")) << after.dump();
  EXPECT_EQ(after["restored"]["who"], "room-7");
  EXPECT_EQ(after["leaves"], 1);
  EXPECT_EQ(after["badge"], "Not in a call");
  // rfind with position 0 can match only at the very start, so this reads "begins with". The
  // seconds that follow vary from run to run.
  EXPECT_EQ(after["message"].get<std::string>().rfind("Call ended after 0:", 0), 0u)
      << after["message"];
}

// From the push to the end of the call, for each way an incoming call can go. Answered on the
// system's call screen, a call is joined at once where the page knows the name to join with, and
// waits for it otherwise. The provider's end reports are what the system's call screen was told:
// 2 remote ended, 5 declined.
TEST_F(CallScreenE2E, IncomingCallsGoFromPushToHangUp) {
  // One way for a call to go after it was answered on the system's call screen. The loop supplies
  // what all the cases share: the push, the answer, the wait for the start view and the collecting
  // of results.
  struct Case {
    const char* name;
    bool named;          // the page knows the name to join with when the call comes
    const char* script;  // starts with the call `callId` joined or waiting, `uuid` its UUID
    // True means exactly one join of the engine and one leave, false means no join at all.
    bool joins;
    // The reasons reported for this call's UUID, in order. Empty where the call screen ended the
    // call itself and so has nothing to be told.
    std::vector<int> endReports;
    // The beginning of the message on the start view, as the length of the call is not fixed.
    const char* message;
  };
  // The cases that are joined at once still need engineJoins(1): the page has by then only asked
  // to join, and the call does not count as joined until the engine confirms it.
  const std::vector<Case> cases = {
      {"joined at once, hung up here",
       true,
       R"JS(
        await engineJoins(1);
        press("callHangUp");)JS",
       true,
       {2},
       "Call ended after 0:"},
      {"waiting for the name, then answered here",
       false,
       R"JS(
        type("callName", "alice");
        press("incomingAnswer");
        await engineJoins(1);
        press("callHangUp");)JS",
       true,
       {2},
       "Call ended after 0:"},
      {"waiting for the name, declined here",
       false,
       R"JS(
        press("incomingDecline");)JS",
       false,
       {5},
       ""},
      {"waiting for the name, ended on the call screen",
       false,
       R"JS(
        await sim("provider.end", { uuid });)JS",
       false,
       {},
       "The call was ended on the call screen."},
      {"joined at once, ended on the call screen",
       true,
       R"JS(
        await engineJoins(1);
        await sim("provider.end", { uuid });)JS",
       true,
       {},
       "Call ended after 0:"},
  };
  // Numbers the call ids c-1, c-2 and so on. The plugin lives through the reloads, so an id used
  // twice would meet what it still knows of the earlier call.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must end with no call open, because a call in progress is taken up again by the
    // next document, and the following case would then begin in the call view.
    ASSERT_TRUE(navigate());  // each case in a fresh document, same plugin
    const std::string callId = "c-" + std::to_string(++n);
    // The C++ values go in as JavaScript source, so an id must not hold a quote. `who` keeps the
    // first name that the call view ever shows: in the waiting cases that is empty at first, and
    // by the time the results are collected the call is over. The observer catches the name in
    // between without each case having to read it.
    Value v = page("const callId = '" + callId +
                   "'; const named = " + (c.named ? "true" : "false") + R"JS(;
      fillSettings();
      if (!named) type("callName", "");
      app.selectTab("console");  // an answered call brings the call screen forward
      const uuid = await answeredOnCallScreen(callId, named ? "viewCall" : "viewIncoming");
      const caller = text(named ? "callWho" : "incomingCaller");
      let who = text("callWho");
      new MutationObserver(() => { who = who || text("callWho"); })
          .observe($("callWho"), { childList: true, characterData: true, subtree: true });
      )JS" + c.script +
                   R"JS(
      await until(() => view() === "viewIdle", "the start view");
      await settled();
      const ends = await recorded("provider", "reportCallEnded");
      return { caller, who, badge: text("connection"),
               message: shown("callMessage") ? text("callMessage") : "",
               joins: await recorded("engine", "joinChannelByToken"),
               ends: ends.filter((e) => e[0] === uuid).map((e) => e[1]),
               leaves: (await recorded("engine", "leaveChannel")).length };)JS");
    ASSERT_FALSE(v.contains("exception")) << v.dump();
    // The name the push carried, as the system's call screen shows it.
    EXPECT_EQ(v["caller"], "Alice");
    // Fatal because the lines below index the first join. The count also rules out a second join
    // for the same call, for instance one from the answer and another from the button.
    ASSERT_EQ(v["joins"].size(), c.joins ? 1u : 0u) << v.dump();
    if (c.joins) {
      // An incoming call's id is the channel it is joined on.
      EXPECT_EQ(v["joins"][0][1], callId) << v.dump();
      // The name to join with is the user's own, "alice" from the settings. The name on screen,
      // checked next, is the caller's "Alice" from the push. Only the capital tells the two apart.
      EXPECT_EQ(v["joins"][0][2], "alice") << v.dump();
      EXPECT_EQ(v["who"], "Alice") << v.dump();
      // Exactly one, whether the call was ended in the page or on the call screen.
      EXPECT_EQ(v["leaves"], 1) << v.dump();
    }
    // Built as JSON so that the whole list is compared at once. A report made twice, {2, 2} in
    // place of {2}, fails just as a missing one does.
    Value ends = Value::array();
    for (int reason : c.endReports) ends.push_back(reason);
    EXPECT_EQ(v["ends"], ends) << v.dump();
    EXPECT_EQ(v["badge"], "Not in a call");
    EXPECT_EQ(v["message"].get<std::string>().rfind(c.message, 0), 0u) << v["message"];
  }
}

// A second call answered on the system's call screen while in one ends the first, there too.
TEST_F(CallScreenE2E, AnsweringASecondCallEndsTheFirst) {
  // The second answeredOnCallScreen() notes how many joins there were and waits for one more, so
  // the first call's join cannot satisfy it. settled() comes before the reports are read, since
  // ending the first call may still be under way when the second is connected.
  Value v = page(R"JS(
    fillSettings();
    const first = await answeredOnCallScreen("c-first", "viewCall");
    await engineJoins(1);
    const second = await answeredOnCallScreen("c-second", "viewCall");
    await engineJoins(2);
    await settled();
    const ends = await recorded("provider", "reportCallEnded");
    return { who: text("callWho"), badge: text("connection"),
             channels: (await recorded("engine", "joinChannelByToken")).map((j) => j[1]),
             firstEnded: ends.filter((e) => e[0] === first).map((e) => e[1]),
             secondEnded: ends.filter((e) => e[0] === second).length };)JS");
  ASSERT_FALSE(v.contains("exception")) << v.dump();
  // Both calls reached the engine, in the order in which they were answered.
  EXPECT_EQ(v["channels"], Value::array({"c-first", "c-second"}));
  // The first call is reported ended once, with the same reason as a call hung up in the page.
  EXPECT_EQ(v["firstEnded"], Value::array({2}));
  // The second is still going on, so the system's call screen must not have been told of an end.
  EXPECT_EQ(v["secondEnded"], 0);
  EXPECT_EQ(v["who"], "Alice");
  EXPECT_EQ(v["badge"], "Connected");
}

// Starts on a setup page where the plugins can be called but no call screen is listening. That
// makes it possible to queue something before the application's own page loads in the same window.
class CallScreenStartE2E : public CallScreenE2E {
 protected:
  CallScreenStartE2E() : CallScreenE2E({"/__e2e/call-setup.html", ""}) {}
  void SetUp() override { ASSERT_TRUE(harness.waitForLoad(30)); }  // no call screen yet
};

// The app started by answering a call: the action waits in the monitor's queue until the call
// screen loads, rings there once, and not again after a reload.
TEST_F(CallScreenStartE2E, ACallAnsweredBeforeThePageListensRingsOnceItLoads) {
  // Asks the plugins directly, without the helpers, so each simulator answer has to be unwrapped
  // from its `result` by hand. The monitor is started before the push, as it is the monitor's
  // queue that has to hold the answer until the page comes.
  Value queued = harness.js(R"JS(
    const { BrevoraRtc, Simulator } = Shell.plugins;
    await BrevoraRtc.startCallMonitor();
    const { result } = await Simulator["push.incoming"]({ payload: { callId: "c-early" } });
    await Simulator["provider.answer"]({ uuid: result.uuid });
    return result.uuid;)JS");
  ASSERT_TRUE(queued.is_string()) << queued.dump();
  // The same window and plugin with a new document, so the queued answer is still there to be
  // collected.
  ASSERT_TRUE(navigate("brevora-app://app/index.html"));
  Value v = page(R"JS(
    await until(() => view() === "viewIncoming", "the waiting call");
    return { caller: text("incomingCaller"), badge: text("connection"),
             monitoring: $("settingIncoming").checked };)JS");
  EXPECT_EQ(v["caller"], "Brevora") << v.dump();  // a push without a caller's name
  EXPECT_EQ(v["badge"], "Incoming call");
  // Nothing clicked the checkbox in this document. It shows that the page took over the state of
  // the monitor started on the setup page.
  EXPECT_EQ(v["monitoring"], true);

  ASSERT_TRUE(navigate());
  // The wait comes first, so that an action delivered a second time would have been handled, and
  // would show as "viewIncoming", before the view is read.
  EXPECT_EQ(page("await settled(); return view();"), "viewIdle");
}

// ---- failures and the badge ----

TEST_F(CallScreenE2E, AFailedCallSaysWhyAndTheBadgeFollowsTheRealState) {
  // The call has been started on the form, and the script then makes the engine fail it or, in the
  // last case, hangs it up.
  struct Case {
    const char* name;
    const char* script;  // a call to room-9 has been asked for
    // The beginning of the message. The full stop in "Connection lost." matters, as it keeps that
    // text from matching "Connection lost: removed by the server."
    const char* message;
  };
  // The same events can mean different things. State 4 and then state 5 with reason 4 say
  // "Connection lost." once the call was joined, but "Could not reach the server." when no join
  // had been confirmed. In the first case state 3 arrives without a confirmed join, so the error
  // that follows must still count as a failure to connect, not as a lost call.
  const std::vector<Case> cases = {
      {"refused after the engine said connected", R"JS(
        await until(async () => (await recorded("engine", "joinChannelByToken")).length, "join");
        await sim("engine.connectionChanged", { state: 3, reason: 1 });
        await sim("engine.didOccurError", { code: 110 });)JS",
       "Could not connect: invalid token"},
      {"refused by the engine at once", "", "Could not connect: the server refused the call"},
      {"token expired", R"JS(
        await until(async () => (await recorded("engine", "joinChannelByToken")).length, "join");
        await sim("engine.didOccurError", { code: 109 });)JS",
       "Could not connect: token expired"},
      {"removed during the call", R"JS(
        await engineJoins(1);
        await sim("engine.connectionChanged", { state: 5, reason: 3 });)JS",
       "Connection lost: removed by the server."},
      {"lost during the call", R"JS(
        await engineJoins(1);
        await sim("engine.connectionChanged", { state: 4, reason: 2 });
        await sim("engine.connectionChanged", { state: 5, reason: 4 });)JS",
       "Connection lost."},
      {"a server that cannot be reached", R"JS(
        await until(async () => (await recorded("engine", "joinChannelByToken")).length, "join");
        await sim("engine.connectionChanged", { state: 4, reason: 2 });
        await until(() => text("callStatus") === "Reaching the server…", "reaching the server");
        if (text("connection") !== "Calling…") throw new Error("badge " + text("connection"));
        await sim("engine.connectionChanged", { state: 5, reason: 4 });)JS",
       "Could not reach the server."},
      {"a join that timed out", R"JS(
        await until(async () => (await recorded("engine", "joinChannelByToken")).length, "join");
        await sim("engine.didOccurError", { code: 10 });)JS",
       "Could not reach the server."},
      {"hung up", R"JS(
        await engineJoins(1);
        press("callHangUp");)JS",
       "Call ended after 0:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(navigate());
    // The empty script marks the one case that needs its preparation before the call instead of
    // events after it.
    const bool refusedAtOnce = std::string(c.script).empty();
    // The refusal has to be in place before the button is pressed, since it is the answer to the
    // join request itself. Nothing can be sent in between.
    Value v =
        page(std::string(refusedAtOnce ? "await sim('engine.joinResult', { value: -17 });" : "") +
             R"JS(
      fillSettings();
      type("callChannel", "room-9");
      press("callStart");
      )JS" + c.script +
             R"JS(
      await until(() => view() === "viewIdle", "the start view");
      await settled();
      return { message: text("callMessage"), error: $("callMessage").classList.contains("error"),
               badge: text("connection"),
               leaves: (await recorded("engine", "leaveChannel")).length };)JS");
    ASSERT_FALSE(v.contains("exception")) << v.dump();
    EXPECT_EQ(v["message"].get<std::string>().rfind(c.message, 0), 0u) << v.dump();
    // A call that was hung up ends normally; every other case must be marked as an error. The
    // expected value is derived from the text, so a new case whose message starts with "Call
    // ended" is taken for a normal end.
    EXPECT_EQ(v["error"], std::string(c.message).rfind("Call ended", 0) != 0) << v.dump();
    EXPECT_EQ(v["badge"], "Not in a call") << v.dump();
    // Holds for calls that never got in as well as for those that did, and it must not happen
    // twice when several failure events follow one another.
    EXPECT_EQ(v["leaves"], 1) << "the engine is released: " << v.dump();
  }
}

TEST_F(CallScreenE2E, CallingWithoutTheSettingsSaysWhatIsMissing) {
  // Each message is read straight after the press, with no wait between them, so the page has to
  // check its settings within the click. The second press follows after only the name was filled
  // in and shows that the message is worked out anew.
  Value v = page(R"JS(
    type("settingAppId", ""); type("callName", "");  // whatever an earlier window kept
    type("callChannel", "room-1");
    press("callStart");
    const first = text("callMessage");
    type("callName", "bob");
    press("callStart");
    const second = text("callMessage");
    return { first, second, settingsOpen: $("settings").open, view: view(),
             joins: (await recorded("engine", "joinChannelByToken")).length };)JS");
  EXPECT_EQ(v["first"], "To call, enter your name and the app ID.") << v.dump();
  EXPECT_EQ(v["second"], "To call, enter the app ID.") << v.dump();
  // The app ID is entered in the settings, so they must be open for the message to be of use.
  EXPECT_EQ(v["settingsOpen"], true);
  EXPECT_EQ(v["view"], "viewIdle");
  // The missing settings stop the call in the page, before the engine is asked for anything.
  EXPECT_EQ(v["joins"], 0);
}

// The next window (the same data folder) finds what was typed, except the token.
TEST(CallScreenSettingsE2E, AreRememberedByTheNextWindowAndTheTokenIsNot) {
  {
    // The inner block closes this window before the next one opens, so the second can know the
    // values only from what was stored. A plain TEST is used because the fixture would hold a
    // window open for the whole test.
    WebViewHarness first;
    ASSERT_TRUE(pageReady(first));
    // type() sends the input and change events a person's typing would, and the page stores its
    // settings on those. The item is read back at once, so saving must not be put off.
    Value saved = page(first, R"JS(
      fillSettings();
      type("callChannel", "room-3");
      type("callToken", "never-kept-42");
      return localStorage.getItem("brevora.settings");)JS");
    ASSERT_TRUE(saved.is_string()) << saved.dump();
    // Searches the stored text as a whole, so the token is found under whatever key it might be
    // kept.
    EXPECT_EQ(saved.get<std::string>().find("never-kept-42"), std::string::npos) << saved;
  }
  WebViewHarness second;
  ASSERT_TRUE(pageReady(second));
  // Types nothing and only reads the form as the new window filled it in.
  Value v = page(second, R"JS(
    return { appId: $("settingAppId").value, name: $("callName").value,
             channel: $("callChannel").value, token: $("callToken").value,
             settingsOpen: $("settings").open };)JS");
  EXPECT_EQ(v["appId"], "app-1");
  EXPECT_EQ(v["name"], "alice");
  EXPECT_EQ(v["channel"], "room-3");
  EXPECT_EQ(v["token"], "");
  EXPECT_EQ(v["settingsOpen"], false);  // nothing left to set up
}

// ---- incoming calls in the page ----

// A call that rings shows in the page with the name the push carried, and goes each way from
// there: answered here (through the system's call screen, then joined), declined here, taken
// elsewhere, missed.
TEST_F(CallScreenE2E, ARingingCallShowsInThePageAndGoesEachWayFromThere) {
  // One way out of ringing. Unlike the cases above, nobody has answered on the system's call
  // screen when the script begins.
  struct Case {
    const char* name;
    const char* script;  // `callId` rings, `uuid` its UUID
    // Goes into the script as the view to wait for, so a wrong view shows up as a timeout with a
    // label.
    const char* view;
    // The beginning of the message, or empty when no message may be on screen.
    const char* message;
  };
  // The end of a call that rings elsewhere or is given up arrives as a second push with the same
  // call id and an `ended` reason. These cases send it with sim() because pushed() would wait for
  // a call to ring. "rung out" moves the simulated clock on by 45 seconds, so the test does not
  // spend that time.
  const std::vector<Case> cases = {
      {"answered here", R"JS(
        press("incomingAnswer");
        await engineJoins(1);
        window.whoInCall = text("callWho");
        press("callHangUp");)JS",
       "viewIdle", "Call ended after 0:"},
      {"declined here", R"JS(
        press("incomingDecline");)JS",
       "viewIdle", ""},
      {"answered elsewhere", R"JS(
        await sim("push.incoming", { payload: { callId, ended: "answeredElsewhere" } });)JS",
       "viewIdle", ""},
      {"given up by its caller", R"JS(
        await sim("push.incoming", { payload: { callId, ended: "remote" } });)JS",
       "viewIdle", "Missed call from Alice."},
      {"rung out", R"JS(
        await sim("time.advance", { seconds: 45 });)JS",
       "viewIdle", "Missed call from Alice."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(navigate());
    const std::string callId = "r-" + std::to_string(++n);
    // whoInCall is kept on window because only one case sets it: the shared ending can then read
    // it in all of them and falls back to an empty string, where an undeclared constant would
    // throw.
    Value v = page("const callId = '" + callId + R"JS(';
      fillSettings();
      app.selectTab("console");  // a call that rings brings the call screen forward
      const uuid = await pushed(callId);
      await until(() => view() === "viewIncoming", "the ringing call");
      const rang = { caller: text("incomingCaller"), kicker: text("incomingKicker"),
                        badge: text("connection"), needs: shown("incomingNeeds"),
                        note: shown("incomingNote") };
      )JS" + c.script +
                   R"JS(
      await until(() => view() === ")JS" +
                   c.view + R"JS(", "the view after");
      await settled();
      const ends = await recorded("provider", "reportCallEnded");
      return { rang, who: window.whoInCall || "",
               message: shown("callMessage") ? text("callMessage") : "",
               answered: (await recorded("provider", "answerCall")).map((a) => a[0]),
               ends: ends.filter((e) => e[0] === uuid).map((e) => e[1]),
               joins: (await recorded("engine", "joinChannelByToken")).map((j) => j[1]) };)JS");
    ASSERT_FALSE(v.contains("exception")) << v.dump();
    // `needs` is false because fillSettings() supplied both the name and the app ID, and `note` is
    // false because there is no current call that answering would end.
    EXPECT_EQ(v["rang"], (Value{{"caller", "Alice"},
                                {"kicker", "Incoming call"},
                                {"badge", "Incoming call"},
                                {"needs", false},
                                {"note", false}}));
    // Every text begins with the empty string, so a prefix test would accept any message here.
    // Cases that must stay silent are compared whole.
    if (*c.message == '\0') {
      EXPECT_EQ(v["message"], "");
    } else {
      EXPECT_EQ(v["message"].get<std::string>().rfind(c.message, 0), 0u) << v["message"];
    }
    // The expectations are chosen by the case's name, here and for the declined call below, so
    // renaming a case means changing these strings as well.
    const bool answered = std::string(c.name) == "answered here";
    EXPECT_EQ(v["joins"], answered ? Value::array({callId}) : Value::array()) << v.dump();
    // Answering in the page must go through the provider, exactly once. A join without it would
    // leave the system's call screen ringing.
    EXPECT_EQ(v["answered"].size(), answered ? 1U : 0U) << v.dump();
    if (answered) {
      EXPECT_EQ(v["who"], "Alice");
    }
    if (std::string(c.name) == "declined here") {
      // Declined is reason 5, reported once.
      EXPECT_EQ(v["ends"], Value::array({5}));
    }
  }
}

// Answering without the name or the app ID is no dead end: the incoming view says what is
// missing and takes it there, and keeps it for the next call.
TEST_F(CallScreenE2E, TheIncomingViewAsksForWhatAnsweringNeeds) {
  // Only the name is missing, which shows that the view asks for just what it lacks. The first
  // press on the answer button must move the focus to that field; the second, with the name typed,
  // must answer the same call, which has been ringing all along.
  Value v = page(R"JS(
    type("settingAppId", "app-1"); type("callName", "");
    await pushed("n-1");
    await until(() => view() === "viewIncoming", "the ringing call");
    const asked = { text: text("incomingNeedsText"), name: shown("incomingName"),
                    appId: shown("incomingAppId") };
    press("incomingAnswer");
    await until(() => document.activeElement === $("incomingName"), "the name field focused");
    const pressed = { text: text("incomingNeedsText"),
                      error: $("incomingNeedsText").classList.contains("error"),
                      answered: (await recorded("provider", "answerCall")).length };
    type("incomingName", "carol");
    press("incomingAnswer");
    await engineJoins(1);
    const join = (await recorded("engine", "joinChannelByToken"))[0];
    return { asked, pressed, join, kept: $("callName").value };)JS");
  ASSERT_FALSE(v.contains("exception")) << v.dump();
  EXPECT_EQ(v["asked"],
            (Value{{"text", "To answer, enter your name."}, {"name", true}, {"appId", false}}));
  // The request turns into an error only after the press. Before it, the same text is just a hint.
  EXPECT_EQ(v["pressed"]["error"], true);
  EXPECT_EQ(v["pressed"]["answered"], 0) << "nothing answered without a name";
  // The push carried no token, so the first place is empty. The channel is the call's id, and the
  // name is the one typed a moment ago.
  EXPECT_EQ(v["join"], Value::array({"", "n-1", "carol"}));
  // The name typed in the incoming view has also reached the start form's own field.
  EXPECT_EQ(v["kept"], "carol");
}

// A call that rings during a call says answering ends the current one, and does.
TEST_F(CallScreenE2E, ASecondCallRingingDuringACallSaysAnsweringEndsIt) {
  // The first call was made from the form and the second comes by push, so the two have different
  // kinds of names: the channel "room-1" and the caller "Bob".
  Value v = page(R"JS(
    await inARoom();
    await pushed("second", "Bob");
    await until(() => view() === "viewIncoming", "the second call");
    const rang = { caller: text("incomingCaller"),
                   note: shown("incomingNote") ? text("incomingNote") : "" };
    press("incomingAnswer");
    await engineJoins(2);
    await settled();
    return { rang, who: text("callWho"),
             channels: (await recorded("engine", "joinChannelByToken")).map((j) => j[1]),
             leaves: (await recorded("engine", "leaveChannel")).length };)JS");
  ASSERT_FALSE(v.contains("exception")) << v.dump();
  // The note stands there while the call rings, before anything is pressed, so the person knows
  // the cost of answering.
  EXPECT_EQ(v["rang"], (Value{{"caller", "Bob"}, {"note", "Answering ends the current call."}}));
  EXPECT_EQ(v["channels"], Value::array({"room-1", "second"}));
  // One leave for two joins: the first room was left, and the second call is still open.
  EXPECT_EQ(v["leaves"], 1);
  EXPECT_EQ(v["who"], "Bob");
}

// Mute and Silence belong to one call: the next starts with the microphone open and the sound on.
TEST_F(CallScreenE2E, EachCallStartsWithMuteAndSilenceOff) {
  // `before` is taken once the hang-up has settled, so nothing the first call sent falls into the
  // second list. The form keeps its channel, which lets callStart be pressed again without typing.
  // The join is filtered out to leave just the engine's settings for the new call.
  Value v = page(R"JS(
    await inARoom();
    press("callMute"); press("callSilence");
    await until(() => app.screen.audio.muted && app.screen.audio.speakerMuted, "muted and silenced");
    press("callHangUp");
    await settled();
    const before = (await ops()).length;
    press("callStart");
    await engineJoins(2);
    await settled();
    const second = (await ops()).slice(before)
        .filter((o) => o.service === "engine" && o.op !== "joinChannelByToken")
        .map((o) => o.op + " " + JSON.stringify(o.args));
    return { second, pressed: ["callMute", "callSilence"].map((id) => $(id).getAttribute("aria-pressed")),
             audio: app.screen.audio };)JS");
  ASSERT_FALSE(v.contains("exception")) << v.dump();
  // The buttons and the state behind them are checked separately, since either could be reset
  // without the other.
  EXPECT_EQ(v["pressed"], Value::array({"false", "false"}));
  EXPECT_EQ(v["audio"]["muted"], false);
  EXPECT_EQ(v["audio"]["speakerMuted"], false);
  // The second engine was given the full volume, not the first call's silence.
  bool silent = false;
  // The silence pressed in the first call was sent as volume 0. Finding that anywhere in the
  // second call's operations means it was carried over, even if the buttons look right.
  for (const auto& op : v["second"]) silent = silent || op == "adjustPlaybackSignalVolume [0]";
  EXPECT_FALSE(silent) << v["second"].dump();
}

// Who else is in the call, from the engine's participant events.
TEST_F(CallScreenE2E, TheOtherSideJoiningAndLeavingIsShown) {
  // Calling a simulator method that does not exist would throw and look like a failure of the
  // page, so it is looked up first. The skip also returns from the test. An error object is not
  // equal to true and leads to the skip as well.
  if (page("return typeof Shell.plugins.Simulator['engine.userJoined'] === 'function';") != true) {
    GTEST_SKIP() << "this build's simulated engine has no participant events";
  }
  // The departure changes a line that is already on screen, so the script waits for its text to
  // differ from the one it noted, not for the line to appear.
  Value v = page(R"JS(
    await inARoom();
    await sim("engine.userJoined", { uid: "bob" });
    await until(() => shown("callPeers"), "bob in the call");
    const joined = text("callPeers");
    await sim("engine.userOffline", { uid: "bob", reason: 0 });
    await until(() => text("callPeers") !== joined, "bob gone");
    return { joined, left: text("callPeers"), view: view() };)JS");
  ASSERT_FALSE(v.contains("exception")) << v.dump();
  EXPECT_EQ(v["joined"], "With bob");
  EXPECT_EQ(v["left"], "bob left the call.");
  // The other side leaving does not end the call. The person stays in the room until hanging up.
  EXPECT_EQ(v["view"], "viewCall");
}

// On a phone the call's controls sit in the lower part of the screen, where the thumb is.
TEST_F(CallScreenE2E, OnPhonesTheCallControlsAreWithinThumbReach) {
  // The new size is set before the reload, so the document is laid out for it from the start. The
  // fresh document also starts the count of joins again, which is why the script can wait for join
  // 1 at both sizes.
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{320, 568}, {360, 740}}) {
    SCOPED_TRACE(std::to_string(width) + " px");
    ASSERT_TRUE(resize(harness, width, height));
    ASSERT_TRUE(navigate());
    // `low` is the top edge of a control as a share of the viewport's height. The positions are
    // taken without scrolling, so they are where a person finds the controls when the view
    // appears.
    Value v = page(R"JS(
      fillSettings();
      await pushed("thumb-" + innerWidth);
      await until(() => view() === "viewIncoming", "the ringing call");
      const low = (id) => $(id).getBoundingClientRect().top / innerHeight;
      const incoming = { answer: low("incomingAnswer"), decline: low("incomingDecline") };
      press("incomingAnswer");
      await engineJoins(1);
      const call = { hangUp: low("callHangUp"), mute: low("callMute") };
      press("callHangUp");
      await settled();
      return { incoming, call, scrolls: document.documentElement.scrollHeight > innerHeight };)JS");
    ASSERT_FALSE(v.contains("exception")) << v.dump();
    // 0.6 of the height is about 341 px on the 568 px screen and 444 px on the 740 px one. The top
    // edge is measured, so the whole button lies below that line.
    EXPECT_GT(v["incoming"]["answer"].get<double>(), 0.6) << v.dump();
    EXPECT_GT(v["incoming"]["decline"].get<double>(), 0.6) << v.dump();
    EXPECT_GT(v["call"]["hangUp"].get<double>(), 0.6) << v.dump();
    // Mute sits above the hang-up button and gets more room: the lower half is enough, from 284 px
    // and 370 px on.
    EXPECT_GT(v["call"]["mute"].get<double>(), 0.5) << v.dump();
  }
}

}  // namespace
}  // namespace brevora::e2e
