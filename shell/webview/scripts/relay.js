// The bridge's relay. Runs in the bridge's own script world, in documents of the app's origin
// only: the one holder of the message handler. It forwards the page's calls and hands answers and
// events back to the page. Evaluated as an expression; the shell calls it with
// { origin, handler }.
//
// Page <-> relay: synchronous events on the page's own window. Only script with same-origin
// access to that window can dispatch or hear them: a cross-origin frame gets a SecurityError, a
// foreign page has no relay at all. Synchronous dispatch also saves the task hop that a
// window.postMessage costs on every call.
((config) => {
  "use strict";
  const ORIGIN = config.origin;
  const HANDLER = config.handler;
  if (location.origin !== ORIGIN) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[HANDLER];
  if (!handler) return;
  const toPage = (type, detail) => window.dispatchEvent(new CustomEvent(type, { detail }));
  // One event object carries every answer, re-initialised once its last dispatch has finished:
  // it saves an event and its wrappers per call. A dispatch still running gets a fresh one.
  let answerEvent = new CustomEvent("shell-bridge:answer");
  const answer = (seq, text) => {
    if (answerEvent.eventPhase !== Event.NONE) answerEvent = new CustomEvent("shell-bridge:answer");
    answerEvent.initCustomEvent("shell-bridge:answer", false, false, seq + " " + text);
    window.dispatchEvent(answerEvent);
  };
  const failed = (seq, message) =>
    answer(seq, JSON.stringify({ rejected: { message, code: "bridge_error" } }));
  // The native side answers with JSON text; anything else means the view dropped the call.
  const forward = (seq, text) => handler.postMessage(text).then(
    (reply) => typeof reply === "string" ? answer(seq, reply) : failed(seq, "the call was dropped"),
    (error) => failed(seq, String((error && error.message) || error)));
  // Dispatched synchronously by the page's runtime: "<seq> <json>".
  window.addEventListener("shell-bridge:call", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    const seq = Number(detail.slice(0, space));
    if (space < 1 || !Number.isSafeInteger(seq)) return;
    forward(seq, detail.slice(space + 1));
  });
  globalThis.__shellBridgeEvent = (text) => {
    if (location.origin === ORIGIN) toPage("shell-bridge:event", text);
  };
})
