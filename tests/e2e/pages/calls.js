// A web layer that does nothing on its own: it listens to the call monitor's events only when
// told, and collects call actions only when told, so a test decides when the web layer is there.
const { BrevoraRtc } = Shell.plugins;
const EVENTS = ["callAction", "callKitAudioActivated", "callKitAudioDeactivated"];
const heard = [];

window.callsPage = Object.freeze({
  heard,
  async listen() {
    for (const name of EVENTS) await BrevoraRtc.addListener(name, (data) => heard.push({ event: name, data }));
    return true;
  },
  // Every queued call action, oldest first, until the queue answers empty.
  async consumeAll() {
    const taken = [];
    for (let i = 0; i < 25; i++) {
      const next = await BrevoraRtc.consumeCallAction();
      if (Object.keys(next).length === 0) break;
      taken.push(next);
    }
    return taken;
  },
});
