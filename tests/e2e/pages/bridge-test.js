// Calls every BrevoraRtc method through the bridge and checks the answers, rejections and events.
// Methods whose native side may still be a stub are allowed to answer "unavailable".
const { BrevoraRtc, App, Simulator, Probe } = Shell.plugins;
const results = [];
window.bridgeResults = results;
const check = (name, ok, detail) => results.push({ name, ok: Boolean(ok), detail: detail ?? null });

const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
const within = (ms, promise) => Promise.race([
  promise, new Promise((resolve) => setTimeout(() => resolve({ timeout: true }), ms))]);
const isEmpty = (v) => v !== null && typeof v === "object" && Object.keys(v).length === 0;
const code = (o) => o.error && o.error.code;
const describe = (o) => JSON.stringify(o.error ? { message: o.error.message, code: o.error.code } : o);

// One listener that collects, and a way to wait for the next matching event.
function collector(plugin, name) {
  const seen = [];
  let read = 0;
  let wake = null;
  const handle = plugin.addListener(name, (data) => {
    seen.push(data);
    if (wake) wake();
  });
  // The oldest event not yet taken, waiting for one if need be.
  const next = async (ms = 3000) => {
    if (read === seen.length) {
      await within(ms, new Promise((resolve) => { wake = resolve; }));
      wake = null;
    }
    return read < seen.length ? seen[read++] : { timeout: true };
  };
  return { seen, handle, next };
}

async function simulator(name, args) {
  if (!Simulator || typeof Simulator[name] !== "function") return { missing: true };
  return settle(Simulator[name](args));
}

// The one answer of a method that may still be a stub: its real answer or "unavailable".
async function stubOr(name, method, options, accept) {
  const o = await within(5000, settle(BrevoraRtc[method](options)));
  if (o.timeout) return check(name, false, "no answer");
  if (code(o) === "unavailable") return check(name, true, "stub");
  check(name, accept(o), describe(o));
  return o;
}

window.runBridgeChecks = async () => {
  // Shape of the runtime.
  const methods = ["requestMicrophonePermission", "join", "leave", "setMuted", "setSpeakerMuted",
                   "setSpeakerphoneOn", "setVolume", "renewToken", "startIncomingRingtone",
                   "stopIncomingRingtone", "startCallMonitor", "stopCallMonitor",
                   "getCallMonitorState", "consumeCallAction", "reportCallEnded"];
  check("every BrevoraRtc method is a function",
        methods.every((m) => typeof BrevoraRtc[m] === "function"));
  check("App and Simulator plugins exist", Shell.isPluginAvailable("App") && Boolean(Simulator));
  check("plugins object is frozen", Object.isFrozen(Shell.plugins) && Object.isFrozen(BrevoraRtc));

  // Methods with fixed behaviour.
  for (const [method, options] of [["setVolume", { volume: 40 }], ["setVolume", {}],
                                   ["setVolume", { volume: 30.5 }], ["setMuted", { muted: true }],
                                   ["setMuted", { muted: "yes" }], ["setSpeakerMuted", {}],
                                   ["setSpeakerphoneOn", { on: false }], ["setSpeakerphoneOn", undefined]]) {
    const o = await settle(BrevoraRtc[method](options));
    check(`${method}(${JSON.stringify(options)}) resolves {}`, isEmpty(o.value), describe(o));
  }
  // Undetermined at first: the answer waits for the (simulated) prompt.
  const asking = within(5000, settle(BrevoraRtc.requestMicrophonePermission()));
  await new Promise((r) => setTimeout(r, 50));
  const prompt = await simulator("audio.answerPermission", { granted: true });
  const mic = await asking;
  check("requestMicrophonePermission resolves {granted} after the prompt",
        mic.value && mic.value.granted === (prompt.missing ? mic.value.granted : true), describe(mic));
  await simulator("audio.recordPermission", { value: "denied" });
  const denied = await within(5000, settle(BrevoraRtc.requestMicrophonePermission()));
  check("requestMicrophonePermission resolves {granted: false} when denied",
        denied.value && denied.value.granted === false, describe(denied));

  // Rejections carry message and code on an Error.
  const unknown = await settle(Shell.call("BrevoraRtc", "noSuchMethod", {}));
  check("unknown method rejects unknown_method",
        unknown.error instanceof Error && code(unknown) === "unknown_method" &&
        typeof unknown.error.message === "string", describe(unknown));
  const noPlugin = await settle(Shell.call("NoSuchPlugin", "x", {}));
  check("unknown plugin rejects unknown_plugin", code(noPlugin) === "unknown_plugin", describe(noPlugin));
  const badOptions = await settle(Shell.call("BrevoraRtc", "setVolume", 5));
  check("non-object options reject invalid_message", code(badOptions) === "invalid_message",
        describe(badOptions));

  // join: missing arguments, a numeric uid, then a join the engine confirms.
  const invalid = (o) => code(o) === "invalid_options" &&
                         o.error.message === "appId, channel and uid are required";
  await stubOr("join() rejects invalid_options", "join", undefined, invalid);
  await stubOr("join with a numeric uid rejects invalid_options", "join",
               { appId: "a", channel: "c", uid: 7 }, invalid);
  await stubOr("join with an empty channel rejects invalid_options", "join",
               { appId: "a", channel: "", uid: "u" }, invalid);
  const connection = collector(BrevoraRtc, "rtcConnectionState");
  await connection.handle;
  const joining = settle(BrevoraRtc.join({ appId: "app", channel: "room", uid: "alice", token: "t0k" }));
  const joined = await simulator("engine.didJoinChannel", {});
  const join = await within(5000, joining);
  if (code(join) === "unavailable") {
    check("join resolves once the engine joined", true, "stub");
  } else {
    check("join resolves once the engine joined",
          joined.value && joined.value.result.fired === true && isEmpty(join.value), describe(join));
    const fired = await simulator("engine.connectionChanged", { state: 3, reason: 1 });
    const event = await connection.next();
    check("rtcConnectionState reaches the listener",
          fired.value && fired.value.result.fired === true && event && !event.timeout &&
          typeof event.state === "string" && event.reason === 1, JSON.stringify(event));
  }
  await stubOr("renewToken resolves {}", "renewToken", { token: "n3w" }, (o) => isEmpty(o.value));
  await stubOr("leave resolves {}", "leave", undefined, (o) => isEmpty(o.value));

  // Ringtone.
  await stubOr("startIncomingRingtone resolves {}", "startIncomingRingtone", undefined,
               (o) => isEmpty(o.value) || code(o) === "ringtone_start_failed");
  await stubOr("stopIncomingRingtone resolves {}", "stopIncomingRingtone", undefined,
               (o) => isEmpty(o.value));

  // Call monitor, and an incoming call answered on the simulated call screen.
  const isState = (o) => o.value && typeof o.value.supported === "boolean" &&
                         typeof o.value.monitoring === "boolean" &&
                         typeof o.value.pushKitToken === "string";
  const tokens = collector(BrevoraRtc, "pushKitToken");
  const actions = collector(BrevoraRtc, "callAction");
  await Promise.all([tokens.handle, actions.handle]);
  const started = await stubOr("startCallMonitor resolves the state", "startCallMonitor",
                               undefined, isState);
  await stubOr("getCallMonitorState resolves the state", "getCallMonitorState", undefined, isState);
  if (started && started.value) {
    await simulator("push.credentials", { token: "0aff" });
    const token = await tokens.next();
    check("pushKitToken event carries the token", token && token.token === "0aff" &&
          token.type === "voip", JSON.stringify(token));
    const pushed = await simulator("push.incoming",
                                   { payload: { callId: "call-9", caller: "Bob", callee: "me" } });
    const uuid = pushed.value && pushed.value.result && pushed.value.result.uuid;
    await simulator("provider.answer", { uuid });
    const action = await actions.next();
    check("callAction event after an answer", action && action.callId === "call-9" &&
          action.action === "answer", JSON.stringify(action));
  }
  await stubOr("consumeCallAction resolves an action or {}", "consumeCallAction", undefined,
               (o) => o.value && (isEmpty(o.value) || typeof o.value.callId === "string"));
  await stubOr("reportCallEnded resolves {}", "reportCallEnded",
               { callId: "call-9", reason: "declined" }, (o) => isEmpty(o.value));
  await stubOr("stopCallMonitor resolves {}", "stopCallMonitor", undefined, (o) => isEmpty(o.value));

  // Listener contract, on the test plugin: no replay, delivery, removal.
  await Probe.emit({ n: 1 });  // nobody listens yet: dropped for good
  const pings = collector(Probe, "ping");
  const handle = await pings.handle;
  await Probe.emit({ n: 2 });
  const got = await pings.next();
  check("an event reaches its listener, an earlier one is not replayed",
        got && got.n === 2 && pings.seen.length === 1, JSON.stringify(pings.seen));
  await handle.remove();
  await Probe.emit({ n: 3 });
  await new Promise((r) => setTimeout(r, 100));
  check("a removed listener hears nothing", pings.seen.length === 1, JSON.stringify(pings.seen));

  // Many calls at once: each answered once, with its own answer.
  const many = await Promise.all(Array.from({ length: 200 }, () => Probe.touch()));
  const counts = new Set(many.map((a) => a.count));
  check("200 parallel calls each get their own answer", counts.size === 200);

  // A call started while another call's message is still being dispatched, and a call started
  // from an answer's own handling, both get their own answers.
  let nested = null;
  const startNested = () => {
    window.removeEventListener("shell-bridge:call", startNested);
    nested = Probe.touch();
  };
  window.addEventListener("shell-bridge:call", startNested);
  const outer = await Probe.touch();
  const inner = await within(3000, settle(nested));
  check("a call started during another call's dispatch is answered",
        inner.value && inner.value.count === outer.count + 1, describe(inner));
  const chained = await within(3000, settle(Probe.touch().then(() => Probe.touch())));
  check("a call started from an answer is answered", chained.value && chained.value.count > 0,
        describe(chained));

  const launch = await settle(App.getLaunchUrl());
  check("getLaunchUrl resolves an object", launch.value && typeof launch.value === "object",
        describe(launch));
  return results;
};
