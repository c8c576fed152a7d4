// The call screen: one call at a time, started from a channel typed in or from an incoming call
// that the system's call screen handed over, and the badge that says where the call stands.
//
// What the screen shows comes from what happened to the calls it made (join answered or refused,
// leave answered) and from "rtcConnectionState", never from events alone: the engine says nothing
// when a channel is left, and a refused join may follow a "connected".
//
// Incoming calls: the system's call screen shows and rings them; the page shows the ones that
// ring ("incomingCalls") with Answer (answered there, through answerCall) and Decline, and the
// ones answered there that it cannot join yet, with what it still needs.

import { issueToken, renewToken } from "./tokens.js";

const STATE_WORDS = {
  disconnected: "Disconnected",
  connecting: "Connecting…",
  connected: "Connected",
  reconnecting: "Reconnecting…",
  failed: "Connection failed",
};

// The engine's connection-change reasons that tell a person something.
const REASON_WORDS = {
  2: "connection interrupted",
  3: "removed by the server",
  4: "could not join",
  6: "invalid app ID",
  7: "invalid channel name",
  8: "invalid token",
  9: "token expired",
  10: "refused by the server",
  14: "the server stopped answering",
  16: "connection lost",
  19: "signed in elsewhere",
};

// The engine's error numbers (join rejects "agora_<n>"; the engine's own refusals are negative).
const ERROR_WORDS = {
  2: "invalid argument",
  7: "the voice engine is not ready",
  10: "could not reach the server",
  17: "the server refused the call",
  101: "invalid app ID",
  102: "invalid channel name",
  109: "token expired",
  110: "invalid token",
};

// What each of the call's toggles shows, [not pressed, pressed].
const TOGGLE_WORDS = {
  callMute: ["Mute", "Muted"],
  callSilence: ["Silence", "Silenced"],
  callLoud: ["Speaker off", "Speaker on"],
};

export function describeJoinError(error) {
  const code = String(error && error.code);
  if (code === "agora_unavailable") return "no voice service on this device";
  if (code === "invalid_options") return "the app ID, the channel and your name are needed";
  if (code === "bridge_error") return "the application did not answer";
  const engine = /^agora_(-?\d+)$/.exec(code);
  if (engine) {
    const n = Math.abs(Number(engine[1]));
    return ERROR_WORDS[n] || `voice engine error ${engine[1]}`;
  }
  return (error && error.message) || "unknown error";
}

// Reasons a joined call's loss is worth naming; the others are the network's, said as lost.
const LOSS_WORDS = { 3: REASON_WORDS[3], 8: REASON_WORDS[8], 9: REASON_WORDS[9],
                     10: REASON_WORDS[10], 19: REASON_WORDS[19] };
// A call that never got through: the server said why, or it could not be reached at all.
const REFUSAL_REASONS = [6, 7, 8, 9, 10, 19];

export function describeLoss(reason) {
  const why = LOSS_WORDS[reason];
  return why ? `Connection lost: ${why}.` : "Connection lost.";
}

export function describeConnection(state, reason) {
  const words = STATE_WORDS[state] || STATE_WORDS.disconnected;
  const why = REASON_WORDS[reason];
  return why ? `${words} (${why})` : words;
}

export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const s = String(total % 60).padStart(2, "0");
  const m = Math.floor(total / 60) % 60;
  const h = Math.floor(total / 3600);
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// localStorage and sessionStorage may be unavailable; the screen then just forgets.
function storage(kind) {
  try {
    const s = window[kind];
    s.getItem("brevora");
    return s;
  } catch {
    return null;
  }
}

const SETTINGS_KEY = "brevora.settings";
const CALL_KEY = "brevora.call";  // the call in progress, so a reloaded page can still hang up

function readJson(store, key) {
  try {
    const value = store && JSON.parse(store.getItem(key) || "null");
    return value && typeof value === "object" ? value : null;
  } catch {
    return null;
  }
}

function writeJson(store, key, value) {
  try {
    if (!store) return;
    if (value === null) store.removeItem(key);
    else store.setItem(key, JSON.stringify(value));
  } catch {
    // A full or refused store only costs the convenience.
  }
}

export class CallScreen {
  // `attempt(method, options)` calls BrevoraRtc and resolves {answer} or {error}.
  // `onReveal` brings the call screen to the front (an incoming call while the console shows).
  // `tokenServer`: where tokens come from when none is typed, until the person sets another.
  constructor({ $, attempt, onMonitorState = () => {}, onAudio = () => {}, onReveal = () => {},
                tokenServer = "" }) {
    this.$ = $;
    this.defaultTokenServer = tokenServer;
    this.rtc = attempt;
    this.inFlight = 0;     // calls not yet answered, the microphone question aside
    this.onMonitorState = onMonitorState;
    this.onAudio = onAudio;
    this.onReveal = onReveal;
    this.local = storage("localStorage");
    this.session = storage("sessionStorage");
    this.call = null;      // {channel, callId, caller, joined, startedAt, state, reason, others}
    this.incoming = [];    // answered on the system's call screen, waiting: {callId, caller}
    this.ringing = [];     // ringing on the system's call screen: {callId, caller}, oldest first
    this.leaving = 0;      // leave calls not yet answered
    this.message = null;   // {text, error}
    this.audio = { muted: false, speakerMuted: false, speakerOn: true, volume: 100 };
    this.draining = null;  // the running drain of the action queue
    this.drainAgain = false;
    this.timer = null;
    this.microphoneDenied = false;
    this.needs = null;     // what answering still needs, once Answer was pressed without it
    this.bind();
    this.restoreSettings();
    this.restoreCall();
    this.render();
  }

  async attempt(method, options) {
    const counted = method !== "requestMicrophonePermission";  // may wait for a person
    if (counted) this.inFlight += 1;
    try {
      return await this.rtc(method, options);
    } finally {
      if (counted) this.inFlight -= 1;
    }
  }

  bind() {
    const $ = this.$;
    $("callForm").addEventListener("submit", (event) => {
      event.preventDefault();
      this.callChannel();
    });
    for (const id of ["callChannel", "callName", "settingAppId", "settingTokenServer"]) {
      $(id).addEventListener("change", () => this.saveSettings());
    }
    $("settingIncoming").addEventListener("change", (e) => this.setMonitoring(e.target.checked));
    $("incomingAnswer").addEventListener("click", () => this.answerShown());
    $("incomingDecline").addEventListener("click", () => this.declineShown());
    $("callHangUp").addEventListener("click", () => this.hangUp());
    $("callMute").addEventListener("click", () => this.setAudio("muted", !this.audio.muted));
    $("callSilence").addEventListener("click",
                                      () => this.setAudio("speakerMuted", !this.audio.speakerMuted));
    $("callLoud").addEventListener("click", () => this.setAudio("speakerOn", !this.audio.speakerOn));
    $("callVolume").addEventListener("input", (e) => {
      $("callVolumeValue").textContent = e.target.value;
    });
    $("callVolume").addEventListener("change", (e) => this.setAudio("volume", Number(e.target.value)));
  }

  // ---- settings ----

  restoreSettings() {
    const saved = readJson(this.local, SETTINGS_KEY) || {};
    const $ = this.$;
    if (typeof saved.channel === "string") $("callChannel").value = saved.channel;
    if (typeof saved.name === "string") $("callName").value = saved.name;
    if (typeof saved.appId === "string") $("settingAppId").value = saved.appId;
    $("settingTokenServer").value =
      typeof saved.tokenServer === "string" ? saved.tokenServer : this.defaultTokenServer;
    if (!saved.appId) $("settings").open = true;  // the first run has to say where to call
  }

  saveSettings() {
    const $ = this.$;
    const settings = {
      appId: $("settingAppId").value.trim(),
      name: $("callName").value.trim(),
      channel: $("callChannel").value.trim(),
    };
    // Kept only when the person chose it: the default differs between real and simulated runs.
    const tokenServer = $("settingTokenServer").value.trim();
    if (tokenServer !== this.defaultTokenServer) settings.tokenServer = tokenServer;
    writeJson(this.local, SETTINGS_KEY, settings);
  }

  // ---- starting, answering and ending calls ----

  callChannel() {
    const $ = this.$;
    const channel = $("callChannel").value.trim();
    const name = $("callName").value.trim();
    const appId = $("settingAppId").value.trim();
    this.saveSettings();
    const missing = [!channel && "a channel", !name && "your name", !appId && "the app ID"]
      .filter(Boolean);
    if (missing.length) {
      if (!appId) $("settings").open = true;
      this.show(`To call, enter ${missing.join(" and ")}.`, true);
      ($(!channel ? "callChannel" : !name ? "callName" : "settingAppId")).focus();
      return;
    }
    this.join({ appId, channel, uid: name, token: $("callToken").value });
  }

  // Joins a channel. The developer console's Join comes here too, so that the screen knows of
  // its call, but goes to the plugin as typed: no hang-up first, no microphone question.
  async join(options, { callId = "", caller = "", fromConsole = false } = {}) {
    if (this.call && !fromConsole) await this.hangUp({ quiet: true });
    const call = { channel: String(options.channel || ""), callId, caller, joined: false,
                   startedAt: 0, state: "connecting", reason: 0, others: [] };
    this.call = call;
    this.message = null;
    // Every call starts with the microphone open and the sound on: the plugin keeps Silence
    // across calls, so it is switched off before the join that would inherit it.
    this.audio.muted = false;
    if (!fromConsole && this.audio.speakerMuted) {
      const { error } = await this.attempt("setSpeakerMuted", { muted: false });
      if (!error) this.audio.speakerMuted = false;
      if (this.call !== call) return;
    }
    this.onAudio(this.audio);
    this.microphoneDenied = false;
    this.render();
    this.focus("callHangUp");
    if (!fromConsole) {
      // The prompt, where there is one, comes up while the call connects; a refusal only means
      // the others cannot hear us.
      this.attempt("requestMicrophonePermission").then(({ answer }) => {
        if (this.call === call && answer && answer.granted === false) {
          this.microphoneDenied = true;
          this.render();
        }
      });
    }
    // No token typed: the token server's, as an app's own server would give it.
    const fetched = fromConsole || options.token ? {} : await this.fetchToken(options);
    if (this.call !== call) return;
    if (fetched.token) {
      options = { ...options, token: fetched.token };
      call.token = fetched.token;  // in memory only, for its renewal
      call.tokenServer = fetched.server;
    }
    const { error } = fetched.failure ? {} : await this.attempt("join", options);
    if (this.call !== call) return;  // hung up or replaced meanwhile
    if (fetched.failure || error) {
      if (error && error.code === "join_cancelled") return;
      const unreachable = error && error.code === "agora_10";
      await this.failJoin(call, fetched.failure ? `Could not connect: ${fetched.failure}`
                                : unreachable ? "Could not reach the server."
                                              : `Could not connect: ${describeJoinError(error)}`);
      return;
    }
    call.joined = true;
    call.startedAt = Date.now();
    if (call.state !== "reconnecting" && call.state !== "failed") call.state = "connected";
    this.rememberCall();
    this.render();
  }

  // A call that never got through goes back to the start form, saying why.
  async failJoin(call, text) {
    if (this.call !== call) return;
    this.call = null;
    this.forgetCall();
    this.show(text, true);
    // The engine stays up after refusing; leaving releases it and the audio.
    await this.leave();
    if (call.callId) this.attempt("reportCallEnded", { callId: call.callId, reason: "failed" });
  }

  // {} without a token server, {token, server} from it, {failure} in words when it gave none.
  async fetchToken({ appId, channel, uid }) {
    const server = this.$("settingTokenServer").value.trim();
    if (!server) return {};
    try {
      const { token } = await issueToken(server, { appId, channel, user: uid });
      return { token, server };
    } catch (error) {
      return { failure: `no token from ${server} (${error.message})` };
    }
  }

  // "rtcTokenWillExpire": a token from the token server is renewed there and handed to the call.
  async tokenWillExpire() {
    const call = this.call;
    if (!call || !call.token || !call.tokenServer) return;
    try {
      const { token } = await renewToken(call.tokenServer, call.token);
      if (this.call !== call) return;
      call.token = token;
      await this.attempt("renewToken", { token });
    } catch (error) {
      if (this.call === call) this.show(`Could not renew the call's token: ${error.message}.`, true);
    }
  }

  async hangUp({ quiet = false, reason = "remoteEnded", report = true } = {}) {
    const call = this.call;
    if (!call) return;
    this.call = null;
    this.forgetCall();
    if (!quiet) {
      this.show(call.joined ? `Call ended after ${formatElapsed(Date.now() - call.startedAt)}.`
                            : "Call cancelled.", false);
    }
    await this.leave();
    if (call.callId && report) await this.attempt("reportCallEnded", { callId: call.callId, reason });
  }

  async leave() {
    this.leaving += 1;
    this.render();
    await this.attempt("leave");
    this.leaving -= 1;
    this.render();
  }

  // What answering still needs: the name and the app ID, from the start form's fields or the
  // incoming view's own. Copies what was typed here into the start form's fields and keeps it.
  missingToAnswer() {
    const $ = this.$;
    for (const [own, there] of [["incomingName", "callName"], ["incomingAppId", "settingAppId"]]) {
      const typed = $(own).value.trim();
      if (typed && !$(there).value.trim()) $(there).value = typed;
    }
    this.saveSettings();
    return [!$("callName").value.trim() && "your name", !$("settingAppId").value.trim() && "the app ID"]
      .filter(Boolean);
  }

  // The call the incoming view shows: one answered on the system's call screen that waits here,
  // else the oldest that rings.
  shownIncoming() {
    if (this.incoming.length) return { ...this.incoming[0], answered: true };
    if (this.ringing.length) return { ...this.ringing[0], answered: false };
    return null;
  }

  answerShown() {
    const shown = this.shownIncoming();
    if (!shown) return;
    const missing = this.missingToAnswer();
    if (missing.length) {
      this.needs = `${shown.answered ? "To join the call" : "To answer"}, enter ${missing.join(" and ")}.`;
      this.render(true);
      this.focus(missing[0] === "your name" ? "incomingName" : "incomingAppId");
      return;
    }
    this.needs = null;
    if (shown.answered) {
      this.answerIncoming(0);
    } else {
      // Answered as on the system's call screen; its "answer" action brings the join.
      this.attempt("answerCall", { callId: shown.callId });
    }
  }

  declineShown() {
    const shown = this.shownIncoming();
    if (!shown) return;
    this.needs = null;
    if (shown.answered) {
      this.declineIncoming();
      return;
    }
    this.ringing = this.ringing.filter((c) => c.callId !== shown.callId);
    this.render();
    this.attempt("reportCallEnded", { callId: shown.callId, reason: "declined" });
  }

  // Joins the answered call at `index` (the oldest by default), once nothing is missing.
  answerIncoming(index = 0) {
    const [next] = this.incoming.splice(index, 1);
    if (!next) return;
    const $ = this.$;
    if (this.missingToAnswer().length) {
      this.incoming.splice(index, 0, next);
      this.render(true);
      return;
    }
    this.needs = null;
    this.join({ appId: $("settingAppId").value.trim(), channel: next.callId,
                uid: $("callName").value.trim(), token: $("callToken").value },
              { callId: next.callId, caller: next.caller });
  }

  declineIncoming() {
    const next = this.incoming.shift();
    if (!next) return;
    this.render();
    this.attempt("reportCallEnded", { callId: next.callId, reason: "declined" });
  }

  // ---- what the platform says ----

  connectionChanged({ state, reason }) {
    const call = this.call;
    if (!call) {
      // A live engine the screen did not start (another page's call): show it and offer the
      // hang-up, unless it is the tail of a call being left.
      if (this.leaving === 0 && ["connecting", "connected", "reconnecting"].includes(state)) {
        this.call = { channel: "", callId: "", caller: "", joined: state === "connected",
                      startedAt: Date.now(), state, reason, others: [] };
        this.rememberCall();
        this.render();
      }
      return;
    }
    call.state = state;
    call.reason = reason;
    if (state === "connected" && !call.joined) {
      // Still joining: the join's answer decides.
    } else if (state === "failed" && call.joined) {
      this.hangUp({ quiet: true, reason: "failed" });
      this.show(describeLoss(reason), true);
      return;
    } else if (state === "failed") {
      // Never got through: not "dropped", and not left up saying "Reconnecting".
      const why = REFUSAL_REASONS.includes(reason) ? `Could not connect: ${REASON_WORDS[reason]}`
                                                   : "Could not reach the server.";
      this.failJoin(call, why);
      return;
    }
    this.render();
  }

  // Who else is in the call, from the engine's participant events.
  userJoined({ uid }) {
    const call = this.call;
    if (!call || !uid) return;
    if (!call.others.includes(uid)) call.others.push(uid);
    call.left = null;
    this.render();
  }

  userOffline({ uid, reason }) {
    const call = this.call;
    if (!call || !call.others.includes(uid)) return;
    call.others = call.others.filter((u) => u !== uid);
    call.left = `${uid} ${reason === 1 ? "dropped out of" : "left"} the call.`;
    this.render();
  }

  // The calls ringing on the system's call screen, as the monitor lists them.
  callsChanged(calls) {
    const list = Array.isArray(calls) ? calls : [];
    const before = new Set(this.ringing.map((c) => c.callId));
    this.ringing = list
      .filter((c) => c && c.state === "ringing" && c.callId)
      .filter((c) => !this.incoming.some((i) => i.callId === c.callId))
      .map((c) => ({ callId: String(c.callId), caller: String(c.callerName || "") }));
    const arrived = this.ringing.some((c) => !before.has(c.callId));
    if (!this.ringing.length && !this.incoming.length) this.needs = null;
    this.render(arrived);
  }

  // Every callAction event, and the start of the page, empty the monitor's queue: the queue is
  // where actions wait while nobody listens, and each one is taken exactly once.
  drainActions() {
    if (this.draining) {
      this.drainAgain = true;
      return this.draining;
    }
    this.draining = (async () => {
      do {
        this.drainAgain = false;
        for (;;) {
          const { answer } = await this.attempt("consumeCallAction");
          if (!answer || typeof answer.action !== "string") break;
          this.takeAction(answer);
        }
      } while (this.drainAgain);
      this.draining = null;
    })();
    return this.draining;
  }

  takeAction({ callId, action, callerName }) {
    if (!callId) return;  // a call the monitor cannot name cannot be joined either
    const known = this.incoming.findIndex((c) => c.callId === callId);
    this.ringing = this.ringing.filter((c) => c.callId !== callId);
    if (action === "missed") {
      if (known >= 0) this.incoming.splice(known, 1);
      if (!this.call) this.show(`Missed call from ${callerName || callId}.`, false);
      this.render();
      return;
    }
    if (action === "answer") {
      if ((this.call && this.call.callId === callId) || known >= 0) return;
      this.incoming.push({ callId, caller: callerName || "" });
      this.message = null;
      // Answered on the system's call screen, which now shows the call as going on: joined at
      // once (ending one in progress, as answering there does). Only without the name or the app
      // ID to join with does it wait here, with Answer and Decline, until they are given.
      const $ = this.$;
      if ($("callName").value.trim() && $("settingAppId").value.trim()) {
        this.onReveal();
        this.answerIncoming(this.incoming.length - 1);
        return;
      }
      this.render(true);
      this.focus("incomingAnswer");
    } else if (action === "decline") {
      // Ended on the system's call screen, ringing here or already in progress.
      if (known >= 0) {
        this.incoming.splice(known, 1);
        this.show("The call was ended on the call screen.", false);
      } else if (this.call && this.call.callId === callId) {
        this.hangUp({ report: false });
      }
      this.render();
    }
  }

  async refreshMonitor() {
    const { answer } = await this.attempt("getCallMonitorState");
    if (answer) {
      this.showMonitor(answer);
      this.callsChanged(answer.calls);
    }
  }

  async setMonitoring(on) {
    const { answer } = await this.attempt(on ? "startCallMonitor" : "stopCallMonitor");
    if (on && answer) this.showMonitor(answer);
    else await this.refreshMonitor();
  }

  showMonitor(state) {
    this.$("settingIncoming").checked = Boolean(state.monitoring);
    this.onMonitorState(state);
  }

  // ---- audio ----

  async setAudio(key, value) {
    const call = {
      muted: ["setMuted", { muted: value }],
      speakerMuted: ["setSpeakerMuted", { muted: value }],
      speakerOn: ["setSpeakerphoneOn", { on: value }],
      volume: ["setVolume", { volume: value }],
    }[key];
    const { error } = await this.attempt(...call);
    if (!error) this.audio[key] = value;
    this.render();
    this.onAudio(this.audio);
  }

  // ---- the call across reloads ----

  rememberCall() {
    const c = this.call;
    if (c) writeJson(this.session, CALL_KEY, { channel: c.channel, callId: c.callId,
                                               caller: c.caller, startedAt: c.startedAt });
  }

  forgetCall() {
    writeJson(this.session, CALL_KEY, null);
  }

  restoreCall() {
    const saved = readJson(this.session, CALL_KEY);
    if (!saved || typeof saved.startedAt !== "number") return;
    this.call = { channel: String(saved.channel || ""), callId: String(saved.callId || ""),
                  caller: String(saved.caller || ""), joined: true, startedAt: saved.startedAt,
                  state: "connected", reason: 0 };
  }

  // ---- showing it ----

  show(text, error) {
    this.message = { text, error };
    this.render();
  }

  focus(id) {
    requestAnimationFrame(() => {
      const element = this.$(id);
      if (element && !element.closest("[hidden]")) element.focus({ preventScroll: true });
    });
  }

  // Which view is up: a ringing call wins over the call in progress, which wins over idle.
  view() {
    if (this.incoming.length || this.ringing.length) return "incoming";
    if (this.call) return "call";
    return "idle";
  }

  badge() {
    const call = this.call;
    if ((this.incoming.length || this.ringing.length) && !call) return ["Incoming call", "warn"];
    if (call) {
      // Until the join is answered it is a call being made, whatever the engine tries meanwhile.
      if (!call.joined && call.state !== "failed") return ["Calling…", "warn"];
      const kind = { connected: "ok", failed: "bad", disconnected: "bad" }[call.state] || "warn";
      return [STATE_WORDS[call.state] || STATE_WORDS.disconnected, kind];
    }
    if (this.leaving) return ["Hanging up…", "warn"];
    return ["Not in a call", ""];
  }

  render(revealIncoming = false) {
    const $ = this.$;
    const view = this.view();
    $("viewIdle").hidden = view !== "idle";
    $("viewIncoming").hidden = view !== "incoming";
    $("viewCall").hidden = view !== "call";
    if (revealIncoming && view === "incoming") this.onReveal();

    const [text, kind] = this.badge();
    const badge = $("connection");
    badge.textContent = text;
    badge.className = kind ? `badge ${kind}` : "badge";

    const message = $("callMessage");
    message.hidden = !this.message;
    if (this.message) {
      message.textContent = this.message.text;
      message.classList.toggle("error", this.message.error);
    }

    const incoming = this.shownIncoming();
    if (incoming) {
      // The name the push carried, as the system's call screen shows it; the call id without one.
      $("incomingCaller").textContent = incoming.caller || incoming.callId;
      $("incomingKicker").textContent = incoming.answered ? "Answered call" : "Incoming call";
      $("incomingNote").hidden = !this.call;
      const $needs = $("incomingNeeds");
      const noName = !$("callName").value.trim();
      const noAppId = !$("settingAppId").value.trim();
      // Said as soon as something is missing: answering must not be a dead end.
      $needs.hidden = !(noName || noAppId);
      $("incomingNameField").hidden = !noName;
      $("incomingAppIdField").hidden = !noAppId;
      const missing = [noName && "your name", noAppId && "the app ID"].filter(Boolean).join(" and ");
      $("incomingNeedsText").textContent =
        this.needs || `${incoming.answered ? "To join the call" : "To answer"}, enter ${missing}.`;
      $("incomingNeedsText").classList.toggle("error", Boolean(this.needs));
    }

    const call = this.call;
    if (call) {
      $("callWho").textContent = call.caller || call.channel || "Call in progress";
      $("callStatus").textContent = !call.joined && call.state === "reconnecting"
        ? "Reaching the server…"
        : call.joined || call.state !== "connected"
          ? describeConnection(call.state, call.reason) : STATE_WORDS.connecting;
      $("callNote").hidden = !this.microphoneDenied;
      $("callNote").textContent = "Microphone blocked: the others cannot hear you.";
      const others = call.others || [];
      const peers = others.length ? `With ${others.join(", ")}` : call.left || "";
      $("callPeers").hidden = !peers;
      $("callPeers").textContent = peers;
    }
    this.tick();
    for (const [id, pressed] of [["callMute", this.audio.muted],
                                 ["callSilence", this.audio.speakerMuted],
                                 ["callLoud", this.audio.speakerOn]]) {
      // The state in words as well as in colour; the name a screen reader says stays.
      $(id).setAttribute("aria-pressed", String(pressed));
      $(id).textContent = TOGGLE_WORDS[id][pressed ? 1 : 0];
    }
    $("callVolume").value = String(this.audio.volume);
    $("callVolumeValue").textContent = String(this.audio.volume);
  }

  // The elapsed time runs while a joined call is on screen.
  tick() {
    const call = this.call;
    const running = Boolean(call && call.joined);
    this.$("callElapsed").textContent = running ? formatElapsed(Date.now() - call.startedAt)
                                                : "0:00";
    if (running && !this.timer) this.timer = setInterval(() => this.tick(), 1000);
    if (!running && this.timer) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }
}
