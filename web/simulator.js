// The simulator panel: drives the recording doubles through the "Simulator" plugin.
import { redact } from "./log.js";

export function setUpSimulator(simulator, log, $) {
  $("simulator").hidden = false;
  const output = $("simOutput");
  let lastUuid = null;

  async function sim(name, args = {}) {
    if (typeof simulator[name] !== "function") {
      log.add("rejection", `Simulator.${name} is not available in this build`);
      return undefined;
    }
    try {
      const answer = await simulator[name](args);
      log.answer("Simulator", name, answer);
      output.textContent = JSON.stringify(redact(answer.result), null, 2);
      return answer.result;
    } catch (error) {
      log.rejection("Simulator", name, error);
      return undefined;
    }
  }

  const commands = Object.keys(simulator).filter(
    (k) => !["addListener", "removeAllListeners"].includes(k)).sort();
  $("simCommand").replaceChildren(...commands.map((name) => new Option(name, name)));

  $("simPush").addEventListener("click", async () => {
    const result = await sim("push.incoming", {
      payload: { callId: $("simCallId").value, caller: $("simCaller").value, callee: "me" },
    });
    if (result && result.uuid) lastUuid = result.uuid;
  });
  $("simAnswer").addEventListener("click", () => sim("provider.answer", { uuid: lastUuid || "" }));
  $("simEnd").addEventListener("click", () => sim("provider.end", { uuid: lastUuid || "" }));
  $("simAudioOn").addEventListener("click", () => sim("provider.activateAudio"));
  $("simAudioOff").addEventListener("click", () => sim("provider.deactivateAudio"));
  $("simGrant").addEventListener("click", () => sim("audio.answerPermission", { granted: true }));
  $("simDeny").addEventListener("click", () => sim("audio.answerPermission", { granted: false }));
  $("simJoined").addEventListener("click", () => sim("engine.didJoinChannel"));
  $("simConnection").addEventListener("click", () => sim("engine.connectionChanged", {
    state: Number($("simState").value), reason: Number($("simReason").value) }));
  $("simError").addEventListener("click",
                                 () => sim("engine.didOccurError", { code: Number($("simErrorCode").value) }));
  $("simAdvance").addEventListener("click",
                                   () => sim("time.advance", { seconds: Number($("simSeconds").value) }));
  $("simCalls").addEventListener("click", () => sim("calls"));
  $("simRun").addEventListener("click", () => {
    let args;
    try {
      args = JSON.parse($("simArgs").value || "{}");
    } catch (error) {
      log.add("rejection", `Simulator arguments are not JSON: ${error.message}`);
      return;
    }
    sim($("simCommand").value, args);
  });
}
