// The call screen and the developer console to a screen reader and to weak eyes, in the real view
// in simulated mode: every field is named by its label alone whatever it holds, the call's
// toggles say in the tree and in words whether they are pressed, and every text and every focus
// ring keeps its contrast (4.5:1 for text, 3:1 for large text and for the ring), computed from
// the colours the view really applies, in the light and the dark theme, at phone and desktop
// widths.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "WebViewHarness.h"

namespace brevora::e2e {
namespace {

// Prepended to every script run in the page.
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
  const type = (id, value) => {
    const e = $(id);
    e.value = value;
    e.dispatchEvent(new Event("input", { bubbles: true }));
    e.dispatchEvent(new Event("change", { bubbles: true }));
  };
  const shown = (id) => { const e = $(id); return !!e && e.getClientRects().length > 0; };
  const settled = () => until(() => app.screen.inFlight === 0 && !app.screen.draining, "calls to settle");
  const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
)JS";

// Each brings the page to one view, with a value in every field there, so that a name that took
// the value in would show.
struct View {
  // Besides labelling failures, the name selects checks: the first test compares it with "in a
  // call, muted" and the second with "idle, refused". Renaming one of these views here alone drops
  // its extra checks without an error.
  const char* name;
  // The tests wrap it in braces before adding code of their own, so its constants stay local. The
  // muted call's script and kContrast both declare `before`, which would be a syntax error in one
  // scope.
  const char* script;
};
// The scripts run from top to bottom in the same page, and the call joined in the second is not
// hung up by the later two. The first test pairs its field lists with this order by index, so
// adding or moving a view means changing both.
const std::vector<View> kViews = {
    {"idle, refused", R"JS(
      app.selectTab("call");
      type("settingAppId", ""); type("callName", "alice"); type("callChannel", "standup");
      type("callToken", "secret-1");
      $("callStart").click();  // refused: no app ID; the settings open to say where it goes
      await until(() => shown("callMessage") && $("callMessage").classList.contains("error"),
                  "the error");
      type("settingAppId", "app-1");)JS"},
    {"in a call, muted", R"JS(
      app.selectTab("call");
      type("settingAppId", "app-1"); type("callName", "alice"); type("callChannel", "standup");
      const joins = async () => (await sim("calls")).filter((o) => o.op === "joinChannelByToken").length;
      const before = await joins();
      $("callStart").click();
      await until(async () => (await joins()) > before, "the join");
      await sim("engine.didJoinChannel");
      await until(() => app.screen.call && app.screen.call.joined, "the joined call");
      await settled();
      $("callMute").click();
      await until(() => app.screen.audio.muted, "muted");
      await settled();)JS"},
    {"console", R"JS(
      app.selectTab("console");
      for (const [id, value] of [["appId", "app-1"], ["channel", "standup"], ["uid", "alice"],
                                 ["token", "secret-1"], ["newToken", "secret-2"],
                                 ["endCallId", "call-7"], ["simArgs", "{\"a\":1}"]]) {
        type(id, value);
      }
      await app.run("BrevoraRtc", "join", {});  // a rejection in the log
      app.log.event("BrevoraRtc", "rtcConnectionState", { state: "connecting" });
      await until(() => shown("simulator"), "the console");)JS"},
    {"incoming, asking what answering needs", R"JS(
      app.selectTab("call");
      type("callName", ""); type("settingAppId", "");
      if (!$("settingIncoming").checked) $("settingIncoming").click();
      await until(async () => (await Shell.plugins.BrevoraRtc.getCallMonitorState()).monitoring,
                  "the call monitor");
      await sim("push.incoming", { payload: { callId: "a11y-" + Date.now(), caller: "Alice" } });
      await until(() => shown("incomingName") && shown("incomingAppId"), "the fields asked for");
      type("incomingName", "carol"); type("incomingAppId", "app-2");)JS"},
};

// Returns true once the page itself reports the wanted size, and false if it does not within the
// limit. Width and height must match exactly, since the checks that follow depend on the layout at
// that width.
bool resize(WebViewHarness& harness, int width, int height) {
  gtk_window_set_default_size(harness.window(), width, height);
  // This is a request that takes effect while the main loop runs, hence the polling below.
  return iterateUntil(
      [&] {
        // A script that gives no array counts as not there yet, and its result is not indexed.
        Value v = harness.js("return [innerWidth, innerHeight];");
        return v.is_array() && v[0] == width && v[1] == height;
      },
      30);
}

// A loaded document is not enough: the app object is created by the page's scripts, and its screen
// may still be draining. The tests start driving it after both have passed.
bool pageReady(WebViewHarness& harness) {
  constexpr const char* kReady =
      "const a = window.brevoraApp; return Boolean(a && a.screen && !a.screen.draining);";
  return harness.waitForLoad(30) && iterateUntil([&] { return harness.js(kReady) == true; }, 30);
}

// Runs `body` with kHelpers in front of it, so it can use their names and must not declare them
// again at its top level. The body may await and hands its result back with `return`. It gets a
// longer limit than the short polls because one script may wait for several steps in turn.
Value page(WebViewHarness& harness, const std::string& body) {
  return harness.js(std::string(kHelpers) + body, 90);
}

// Switches the theme the view follows and waits until the page sees it.
bool useDarkTheme(WebViewHarness& harness, bool dark) {
  // The setting belongs to GTK's default settings, not to the harness, so it outlasts the window
  // unless it is set back.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  return iterateUntil(
      [&] {
        // The media query is what the page's styles follow, so waiting for it keeps later colour
        // readings from using the previous theme.
        return harness.js("return matchMedia('(prefers-color-scheme: dark)').matches;") == dark;
      },
      30);
}

// The tree of the view's page as a screen reader gets it (tests/e2e/accessible-tree.py): the
// objects that carry a DOM id, by id.
std::map<std::string, Value> accessibleTree() {
  // Starts the script as a child process, keeps the main loop turning until its output is
  // complete, then indexes the objects. A failed start, a timeout or output without a page root
  // records a test failure and gives an empty map, so callers must look ids up before using them.
  // The result is a snapshot and does not follow later changes in the page.
  GError* error = nullptr;
  // Standard output alone is piped, since it carries the JSON; what the script writes to standard
  // error appears with the test's own.
  auto process = base::glib::adopt(
      g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE), &error,
                       "/usr/bin/python3", BREVORA_ACCESSIBLE_TREE_SCRIPT, nullptr));
  if (process == nullptr) {
    ADD_FAILURE() << error->message;
    g_clear_error(&error);
    return {};
  }
  // The callback below gets a pointer to this local, so it has to outlive the asynchronous call.
  struct Result {
    bool done = false;
    std::string out;
  } result;
  // The view's own loop runs meanwhile: the script's questions go to the web process.
  g_subprocess_communicate_utf8_async(
      process.get(), nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto& r = *static_cast<Result*>(data);
        char* out = nullptr;
        // If reading fails, `out` stays empty and the parse below reports it.
        if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), res, &out, nullptr,
                                                 nullptr) &&
            out != nullptr) {
          r.out = out;
        }
        g_free(out);
        // Set on failure as well, or the wait below would run to its limit.
        r.done = true;
      },
      &result);
  // A blocking wait here would stop the main loop, and with it the completion callback.
  if (!iterateUntil([&] { return result.done; }, 60)) {
    g_subprocess_force_exit(process.get());
    // Ending the child lets the pending read complete; the loop has to turn again for the callback
    // to run while `result` still exists.
    iterateUntil([&] { return result.done; }, 10);
    ADD_FAILURE() << "the tree was not read in time";
    return {};
  }
  // The exit status may be asked for only after a normal exit, so the order of the two conditions
  // matters. A bad status records a failure but the output is still parsed, which can add a more
  // telling message.
  EXPECT_TRUE(g_subprocess_get_if_exited(process.get()) &&
              g_subprocess_get_exit_status(process.get()) == 0)
      << result.out;
  // Exceptions are switched off, so malformed output yields a discarded value. That is no object,
  // and the first condition then keeps value() from being called on it, which would throw.
  Value tree = Value::parse(result.out, nullptr, false);
  if (!tree.is_object() || tree.value("roots", 0) < 1) {
    ADD_FAILURE() << "no page tree on the bus: " << result.out;
    return {};
  }
  std::map<std::string, Value> byId;
  // If two objects carry the same id, the later one replaces the earlier.
  for (const auto& object : tree["objects"]) byId[object["id"].get<std::string>()] = object;
  return byId;
}

// Compares whole state names, so "pressed" does not match a longer name containing it. The object
// must have a "states" list; an empty one gives false.
bool has(const Value& object, const char* state) {
  for (const auto& s : object["states"]) {
    if (s == state) return true;
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so each gets its own harness and page. Views
// within one test share that page.
class AccessibilityE2E : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test drives a page that is not ready.
  void SetUp() override { ASSERT_TRUE(pageReady(harness)); }
  // The second test ends in the dark theme; without this the setting would carry over to whatever
  // runs next in the process.
  void TearDown() override { useDarkTheme(harness, false); }
  WebViewHarness harness;
};

// ---- names and states ----

struct Field {
  const char* id;
  const char* name;
  // Left empty, it demands that the control has no description, because the comparison is exact.
  const char* description = "";
};

// Brings up each view in turn, reads the tree once and compares names and descriptions. For the
// muted call it then switches the loudspeaker off and reads the tree again, to show that the state
// changes while the name does not.
TEST_F(AccessibilityE2E, FieldsAreNamedByTheirLabelAloneAndTogglesSayWhetherTheyArePressed) {
  ASSERT_TRUE(resize(harness, 360, 740));
  // One list per view, in the order of kViews. An id may be absent from the other views' trees, so
  // a field belongs in the list of the view that shows it.
  const std::vector<std::vector<Field>> fields = {
      {{"callChannel", "Channel"},
       {"callName", "Your name"},
       {"callToken", "Token", "if the channel needs one"},
       {"settingAppId", "App ID"},
       {"settingIncoming", "Receive incoming calls"},
       {"callStart", "Call"}},
      {{"callMute", "Mute"},
       {"callSilence", "Silence"},
       {"callLoud", "Speaker"},
       {"callVolume", "Volume"},
       {"callHangUp", "Hang up"}},
      {{"appId", "App ID"},
       {"channel", "Channel"},
       {"uid", "User account"},
       {"token", "Token"},
       {"newToken", "New token"},
       {"muted", "Microphone muted"},
       {"speakerphone", "Loudspeaker"},
       {"volume", "Volume"},
       {"endCallId", "Call ID"},
       {"endReason", "Reason"},
       {"simCallId", "Call ID"},
       {"simCaller", "Caller"},
       {"simState", "State"},
       {"simReason", "Reason"},
       {"simErrorCode", "Error"},
       {"simSeconds", "Seconds"},
       {"simCommand", "Command"},
       {"simArgs", "Arguments"}},
      {{"incomingName", "Your name"},
       {"incomingAppId", "App ID"},
       {"incomingDecline", "Decline"},
       {"incomingAnswer", "Answer"}},
  };
  // Guards the indexing by `i` below when a view is added without its list.
  ASSERT_EQ(fields.size(), kViews.size());
  for (std::size_t i = 0; i < kViews.size(); ++i) {
    SCOPED_TRACE(kViews[i].name);
    // The two animation frames give the page time to render the last change before the tree is
    // read. `return true` comes last, so a script that throws on the way cannot produce it, and
    // the message shows what came back instead.
    Value reached =
        page(harness, "{" + std::string(kViews[i].script) + "}\nawait frames(); return true;");
    ASSERT_EQ(reached, true) << reached.dump();
    const auto tree = accessibleTree();
    for (const auto& field : fields[i]) {
      auto found = tree.find(field.id);
      // Fatal, because the next lines dereference `found`.
      ASSERT_NE(found, tree.end()) << field.id << " is not in the tree";
      // The match is exact: callName holds "alice" here, and a name of "Your name alice" would
      // fail against "Your name".
      EXPECT_EQ(found->second.value("name", ""), field.name) << field.id;
      EXPECT_EQ(found->second.value("description", ""), field.description) << field.id;
    }
    // The remaining checks need the toggles of a running call.
    if (std::string(kViews[i].name) != "in a call, muted") continue;
    // Muted, the speaker not silenced, the loudspeaker on: in the tree, and in words on screen.
    EXPECT_TRUE(has(tree.at("callMute"), "pressed")) << tree.at("callMute").dump();
    EXPECT_FALSE(has(tree.at("callSilence"), "pressed")) << tree.at("callSilence").dump();
    EXPECT_TRUE(has(tree.at("callLoud"), "pressed")) << tree.at("callLoud").dump();
    // Reads the words, clicks the loudspeaker and reads them again. The click takes effect
    // asynchronously, so the script waits for the app's state, then for outstanding calls, then
    // for rendering; reading sooner could return the old words.
    Value words = page(harness, R"JS(
      const words = () => ["callMute", "callSilence", "callLoud"].map((id) => $(id).textContent);
      const before = words();
      $("callLoud").click();
      await until(() => !app.screen.audio.speakerOn, "the loudspeaker off");
      await settled();
      await frames();
      return { before, after: words(), pressed: $("callLoud").getAttribute("aria-pressed") };)JS");
    // The visible words carry the state, "Speaker on" turning into "Speaker off", while the two
    // toggles that were not clicked keep theirs.
    EXPECT_EQ(words["before"], Value::array({"Muted", "Silence", "Speaker on"})) << words.dump();
    EXPECT_EQ(words["after"], Value::array({"Muted", "Silence", "Speaker off"})) << words.dump();
    EXPECT_EQ(words["pressed"], "false");
    // The earlier map still shows the state before the click, so the tree is read afresh.
    const auto after = accessibleTree();
    EXPECT_FALSE(has(after.at("callLoud"), "pressed")) << after.at("callLoud").dump();
    // The name must stay the same in both states: a screen reader announces the state separately,
    // and "Speaker off, not pressed" would say it twice.
    EXPECT_EQ(after.at("callLoud").value("name", ""), "Speaker");
  }
}

// ---- contrast ----

// Every text on screen against what lies behind it, and every control's focus ring against what
// it is drawn on, from the computed styles: colours composited over the page's canvas, through
// the backgrounds of every ancestor and the opacity of the element and its ancestors.
constexpr const char* kContrast = R"JS(
  const parse = (c) => {
    let m = /^rgba?\(([^)]*)\)$/.exec(c);
    if (m) {
      const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
      return [p[0] / 255, p[1] / 255, p[2] / 255, p.length > 3 ? p[3] : 1];
    }
    m = /^color\(srgb ([^)]*)\)$/.exec(c);
    if (m) {
      const p = m[1].split(/[\s\/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    }
    throw new Error("a colour this test does not read: " + c);
  };
  const over = (top, below) => {
    const a = top[3] + below[3] * (1 - top[3]);
    if (a === 0) return [0, 0, 0, 0];
    return [0, 1, 2].map((i) => (top[i] * top[3] + below[i] * below[3] * (1 - top[3])) / a)
        .concat([a]);
  };
  const luminance = ([r, g, b]) => {
    const f = (v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const probe = document.createElement("div");
  probe.style.background = "Canvas";
  document.body.append(probe);
  const canvas = parse(getComputedStyle(probe).backgroundColor);
  probe.remove();
  const chain = (e) => { const out = []; for (; e; e = e.parentElement) out.unshift(e); return out; };
  const behind = (e) => chain(e).reduce((bg, a) => over(parse(getComputedStyle(a).backgroundColor), bg), canvas);
  const opacity = (e) => chain(e).reduce((o, a) => o * Number(getComputedStyle(a).opacity), 1);
  const name = (e) => (e.id ? "#" + e.id : e.tagName.toLowerCase() + "." + e.className) +
                      ' "' + (e.textContent || e.value || "").trim().slice(0, 30) + '"';
  const failures = [];
  let texts = 0, rings = 0, error = false;

  // Texts: elements with text of their own, and fields with a value. Inactive controls (disabled)
  // need no contrast.
  for (const e of document.querySelectorAll("body *")) {
    if (!e.getClientRects().length || e.closest(":disabled")) continue;
    const ownText = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    const value = (e.matches("input:not([type=checkbox]):not([type=range]), select") && e.value);
    if (!ownText && !value) continue;
    const style = getComputedStyle(e);
    const back = behind(e);
    const fore = parse(style.color);
    const text = over([fore[0], fore[1], fore[2], fore[3] * opacity(e)], back);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const need = large ? 3 : 4.5;
    const r = ratio(text, back);
    ++texts;
    if (e.id === "callMessage" && e.classList.contains("error")) error = true;
    if (r < need) failures.push(`text ${name(e)} ${r.toFixed(2)} < ${need}`);
  }

  // Focus rings: each control focused as a keyboard would; the ring lies on its parent.
  const before = document.activeElement;
  for (const e of document.querySelectorAll("button, input, select, summary, a[href], [tabindex]")) {
    if (!e.getClientRects().length || e.disabled || e.tabIndex < 0) continue;
    e.focus({ preventScroll: true });
    if (!e.matches(":focus-visible")) { failures.push(`ring ${name(e)} not shown`); continue; }
    const style = getComputedStyle(e);
    const width = parseFloat(style.outlineWidth);
    if (style.outlineStyle === "none" || !(width >= 2)) {
      failures.push(`ring ${name(e)} ${style.outlineStyle} ${style.outlineWidth}`);
      continue;
    }
    const back = behind(e.parentElement);
    const ring = over(parse(style.outlineColor), back);
    const r = ratio(ring, back);
    ++rings;
    if (r < 3) failures.push(`ring ${name(e)} ${r.toFixed(2)} < 3`);
  }
  if (before && before.focus) before.focus({ preventScroll: true }); else document.activeElement.blur();
  return { failures, texts, rings, error };
)JS";

// Goes through 2 themes, 3 sizes and 4 views, 24 measurements in one page. The traces name the
// theme, width and view of a failure, and the script's own messages name the element.
TEST_F(AccessibilityE2E, TextAndFocusRingsKeepTheirContrastInBothThemesAtPhoneAndDesktopWidths) {
  struct Size {
    int width;
    int height;
  };
  // The narrow sizes stand for phones and the wide one for a desktop; layout and visible controls
  // may differ between them, so each is measured anew.
  const std::vector<Size> sizes = {{320, 568}, {360, 740}, {1280, 800}};
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // Fatal, since measuring on in the wrong theme would check the same colours twice.
    ASSERT_TRUE(useDarkTheme(harness, dark));
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::to_string(size.width) + " px");
      ASSERT_TRUE(resize(harness, size.width, size.height));
      for (const auto& view : kViews) {
        SCOPED_TRACE(view.name);
        // The block sets up the view, then kContrast measures in the same script and returns the
        // result, so nothing else is run in the page between the two.
        Value v = page(harness, "{" + std::string(view.script) + "}\nawait frames();" + kContrast);
        // A script that threw returns no such key; stopping here keeps the lines below from
        // reading missing entries.
        ASSERT_TRUE(v.contains("failures")) << v.dump();
        // Holds one message per text or ring that falls short. For example, black text at opacity
        // 0.5 on white blends to mid grey at about 3.98:1: listed at normal size, where 4.5 is
        // needed, but not as large text, where 3 is enough.
        EXPECT_TRUE(v["failures"].empty()) << v["failures"].dump(1);
        // An empty page would have no failures either, so the counts show that there was something
        // to measure.
        EXPECT_GT(v["texts"].get<int>(), 5);
        // Counts the rings that were shown, wide enough and measured; those rejected earlier are
        // in `failures` instead.
        EXPECT_GT(v["rings"].get<int>(), 2);
        // This view exists to show the refusal, and the flag is set only when that message was
        // among the texts measured. Otherwise its colours could go unchecked while the rest
        // passes.
        if (std::string(view.name) == "idle, refused") {
          EXPECT_EQ(v["error"], true) << "the error text was not on screen";
        }
      }
      // Each width starts from the start view again.
      page(harness,
           "app.selectTab('call'); if (app.screen.call) await app.screen.hangUp();"
           "while (app.screen.shownIncoming()) app.screen.declineShown();"
           "await settled(); return 1;");
    }
  }
}

}  // namespace
}  // namespace brevora::e2e
