// The page: the call screen first, and one tab away the developer console, where every
// BrevoraRtc method has a control and every event shows in the live log.
import { Log } from "./log.js";
import { CallScreen } from "./call.js";
import { DEFAULT_TOKEN_SERVER } from "./tokens.js";

const shell = window.Shell;
const $ = (id) => document.getElementById(id);
const log = new Log($("log"));
const { BrevoraRtc, App } = shell.plugins;

const RTC_EVENTS = ["rtcConnectionState", "callAction", "pushKitToken", "pushKitTokenInvalidated",
                    "callKitAudioActivated", "callKitAudioDeactivated", "incomingCalls",
                    "rtcUserJoined", "rtcUserOffline", "rtcAudioDeviceState",
                    "rtcTokenWillExpire"];

// Calls a plugin method and logs the outcome: {answer} or {error}.
async function attempt(pluginName, method, options) {
  try {
    const answer = await shell.plugins[pluginName][method](options);
    log.answer(pluginName, method, answer);
    return { answer };
  } catch (error) {
    log.rejection(pluginName, method, error);
    return { error };
  }
}
// The same, answering undefined on rejection.
const run = async (pluginName, method, options) => (await attempt(pluginName, method, options)).answer;
const rtc = (method, options) => run("BrevoraRtc", method, options);

// ---- tabs ----

const TABS = { call: ["tabCall", "screen"], console: ["tabConsole", "console"] };
function selectTab(name, focus = false) {
  for (const [key, [tab, panel]] of Object.entries(TABS)) {
    const on = key === name;
    $(tab).setAttribute("aria-selected", String(on));
    $(tab).tabIndex = on ? 0 : -1;
    $(panel).hidden = !on;
    if (on && focus) $(tab).focus();
  }
}
$("tabCall").addEventListener("click", () => selectTab("call"));
$("tabConsole").addEventListener("click", () => selectTab("console"));
document.querySelector(".tabs").addEventListener("keydown", (event) => {
  if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
  selectTab($("tabCall").getAttribute("aria-selected") === "true" ? "console" : "call", true);
});

// ---- the console's views of shared state ----

function showMonitorState(state) {
  if (!state) return;
  $("monitorSupported").textContent = String(state.supported);
  $("monitorMonitoring").textContent = String(state.monitoring);
  const token = state.pushKitToken;
  $("monitorToken").textContent = token ? `received (${token.length} characters)` : "none";
}

function showAudio(audio) {
  $("muted").checked = audio.muted;
  $("speakerMuted").checked = audio.speakerMuted;
  $("speakerphone").checked = audio.speakerOn;
  $("volume").value = String(audio.volume);
  $("volumeValue").textContent = String(audio.volume);
}

function showAction(action) {
  if (!action) return;
  if (!action.callId) {
    $("actionResult").textContent = "no pending action";
    return;
  }
  $("actionResult").textContent = `${action.action} ${action.callId} ${action.caller || ""}`.trim();
  $("endCallId").value = action.callId;
}

const screen = new CallScreen({
  $,
  attempt: (method, options) => attempt("BrevoraRtc", method, options),
  onMonitorState: showMonitorState,
  onAudio: showAudio,
  onReveal: () => selectTab("call"),
  // The recording engine takes any token: simulated calls need no token server.
  tokenServer: shell.isPluginAvailable("Simulator") ? "" : DEFAULT_TOKEN_SERVER,
});

// ---- console: calls ----

$("join-form").addEventListener("submit", (event) => {
  event.preventDefault();
  screen.join({ appId: $("appId").value, channel: $("channel").value, uid: $("uid").value,
                token: $("token").value }, { fromConsole: true });
});
$("leave").addEventListener("click", () => (screen.call ? screen.hangUp({ report: false })
                                                          : screen.leave()));
$("renewToken").addEventListener("click", () => rtc("renewToken", { token: $("newToken").value }));

// ---- console: audio ----

$("muted").addEventListener("change", (e) => screen.setAudio("muted", e.target.checked));
$("speakerMuted").addEventListener("change", (e) => screen.setAudio("speakerMuted", e.target.checked));
$("speakerphone").addEventListener("change", (e) => screen.setAudio("speakerOn", e.target.checked));
$("volume").addEventListener("input", () => { $("volumeValue").textContent = $("volume").value; });
// A value set without dragging (keys, scripts) fires no input event.
$("volume").addEventListener("change", (e) => screen.setAudio("volume", Number(e.target.value)));
$("micPermission").addEventListener("click", async () => {
  const answer = await rtc("requestMicrophonePermission");
  if (answer) $("micPermissionResult").textContent = answer.granted ? "granted" : "denied";
});

// ---- console: ringtone and call monitor ----

$("ringStart").addEventListener("click", () => rtc("startIncomingRingtone"));
$("ringStop").addEventListener("click", () => rtc("stopIncomingRingtone"));
$("monitorStart").addEventListener("click", async () => {
  const state = await rtc("startCallMonitor");
  if (state) screen.showMonitor(state);
});
$("monitorStop").addEventListener("click", async () => {
  await rtc("stopCallMonitor");
  await screen.refreshMonitor();
});
$("monitorState").addEventListener("click", () => screen.refreshMonitor());
$("consumeAction").addEventListener("click", async () => {
  const action = await rtc("consumeCallAction");
  showAction(action);
  if (action && action.callId) screen.takeAction(action);
});
$("reportEnded").addEventListener("click",
                                  () => rtc("reportCallEnded", { callId: $("endCallId").value,
                                                                 reason: $("endReason").value }));
$("clearLog").addEventListener("click", () => log.clear());

// ---- events: registered before anything whose events they are ----

for (const name of RTC_EVENTS) {
  BrevoraRtc.addListener(name, (data) => {
    log.event("BrevoraRtc", name, data);
    if (name === "rtcConnectionState") {
      screen.connectionChanged(data);
    } else if (name === "rtcTokenWillExpire") {
      screen.tokenWillExpire(data);
    } else if (name === "callAction") {
      $("actionResult").textContent = `pending: ${data.action} ${data.callId}`;
      screen.drainActions();
    } else if (name === "incomingCalls") {
      screen.callsChanged(data.calls);
    } else if (name === "rtcUserJoined") {
      screen.userJoined(data);
    } else if (name === "rtcUserOffline") {
      screen.userOffline(data);
    }
  });
}
App.addListener("appUrlOpen", (data) => log.event("App", "appUrlOpen", data));
App.getLaunchUrl().then((answer) => { if (answer.url) log.add("answer", `launched with ${answer.url}`); });

// An action queued before this page listened (the app was started by answering a call).
screen.drainActions();
screen.refreshMonitor();

// Only simulated mode has a simulator to show; a real start does not fetch its panel's code.
if (shell.isPluginAvailable("Simulator")) {
  const { setUpSimulator } = await import("./simulator.js");
  setUpSimulator(shell.plugins.Simulator, log, $);
}

// For tests and for developers poking at the page from the inspector.
window.brevoraApp = Object.freeze({ log, run, screen, selectTab });
document.documentElement.dataset.ready = "true";
