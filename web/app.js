// The call screen: every BrevoraRtc method behind a control, every event in the live log.
import { Log } from "./log.js";
import { setUpSimulator } from "./simulator.js";

const shell = window.Shell;
const $ = (id) => document.getElementById(id);
const log = new Log($("log"));
const { BrevoraRtc, App } = shell.plugins;

const RTC_EVENTS = ["rtcConnectionState", "callAction", "pushKitToken", "pushKitTokenInvalidated",
                    "callKitAudioActivated", "callKitAudioDeactivated"];

// Calls a plugin method, logs the outcome and hands back the answer (undefined on rejection).
async function run(pluginName, method, options) {
  try {
    const answer = await shell.plugins[pluginName][method](options);
    log.answer(pluginName, method, answer);
    return answer;
  } catch (error) {
    log.rejection(pluginName, method, error);
    return undefined;
  }
}
const rtc = (method, options) => run("BrevoraRtc", method, options);

function showMonitorState(state) {
  if (!state) return;
  $("monitorSupported").textContent = String(state.supported);
  $("monitorMonitoring").textContent = String(state.monitoring);
  const token = state.pushKitToken;
  $("monitorToken").textContent = token ? `received (${token.length} characters)` : "none";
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

// Calls.
$("join-form").addEventListener("submit", (event) => {
  event.preventDefault();
  rtc("join", { appId: $("appId").value, channel: $("channel").value, uid: $("uid").value,
                token: $("token").value });
});
$("leave").addEventListener("click", () => rtc("leave"));
$("renewToken").addEventListener("click", () => rtc("renewToken", { token: $("newToken").value }));

// Audio.
$("muted").addEventListener("change", (e) => rtc("setMuted", { muted: e.target.checked }));
$("speakerMuted").addEventListener("change",
                                   (e) => rtc("setSpeakerMuted", { muted: e.target.checked }));
$("speakerphone").addEventListener("change",
                                   (e) => rtc("setSpeakerphoneOn", { on: e.target.checked }));
const showVolume = () => { $("volumeValue").textContent = $("volume").value; };
$("volume").addEventListener("input", showVolume);
$("volume").addEventListener("change", (e) => {
  showVolume();  // a value set without dragging (keys, scripts) fires no input event
  rtc("setVolume", { volume: Number(e.target.value) });
});
$("micPermission").addEventListener("click", async () => {
  const answer = await rtc("requestMicrophonePermission");
  if (answer) $("micPermissionResult").textContent = answer.granted ? "granted" : "denied";
});

// Ringtone and call monitor.
$("ringStart").addEventListener("click", () => rtc("startIncomingRingtone"));
$("ringStop").addEventListener("click", () => rtc("stopIncomingRingtone"));
$("monitorStart").addEventListener("click", async () => showMonitorState(await rtc("startCallMonitor")));
$("monitorStop").addEventListener("click", async () => {
  await rtc("stopCallMonitor");
  showMonitorState(await rtc("getCallMonitorState"));
});
$("monitorState").addEventListener("click", async () => showMonitorState(await rtc("getCallMonitorState")));
$("consumeAction").addEventListener("click", async () => showAction(await rtc("consumeCallAction")));
$("reportEnded").addEventListener("click",
                                  () => rtc("reportCallEnded", { callId: $("endCallId").value,
                                                                 reason: $("endReason").value }));
$("clearLog").addEventListener("click", () => log.clear());

// Events.
for (const name of RTC_EVENTS) {
  BrevoraRtc.addListener(name, (data) => {
    log.event("BrevoraRtc", name, data);
    if (name === "rtcConnectionState") {
      const badge = $("connection");
      badge.textContent = `${data.state} (${data.reason})`;
      badge.classList.toggle("connected", data.state === "connected");
    } else if (name === "callAction") {
      $("actionResult").textContent = `pending: ${data.action} ${data.callId}`;
    }
  });
}
App.addListener("appUrlOpen", (data) => log.event("App", "appUrlOpen", data));
App.getLaunchUrl().then((answer) => { if (answer.url) log.add("answer", `launched with ${answer.url}`); });

if (shell.isPluginAvailable("Simulator")) setUpSimulator(shell.plugins.Simulator, log, $);

// For tests and for developers poking at the page from the inspector.
window.brevoraApp = Object.freeze({ log, run });
document.documentElement.dataset.ready = "true";
