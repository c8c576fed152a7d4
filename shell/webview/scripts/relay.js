// The bridge's relay. Runs in the bridge's own script world, in documents of the app's origin
// only: the one holder of the message handler. It forwards the page's calls and hands answers and
// events back to the page. Evaluated as an expression; the shell calls it with
// { origin, handler }.
//
// Page <-> relay: synchronous events on the page's own window. Only script with same-origin
// access to that window can dispatch or hear them: a cross-origin frame gets a SecurityError, a
// foreign page has no relay at all. Synchronous dispatch also saves the task hop that a
// window.postMessage costs on every call.
//
// Relay <-> native: the calls the page makes in one turn go as one message, a "<seq> <json>" line
// each, once the turn's microtasks are through (a page resolving many answers at once makes its
// next calls together). Its reply has a line for each: "<seq> <answer json>", handed to the page
// as it is, or "<seq> #<id>" for a call that was still unanswered when the batch had run, whose
// answer the relay then waits for with a message "wait <id>" of its own. Events come as the reply
// to the top document's message "listen", one JSON text a line, sent again at once. The view hands
// over replies in the order it gave them, and it gives an event only once every answer sent
// before it has gone; the relay hands the page the events after the page's own reactions to
// those answers.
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
  // `line`: "<seq> <answer json>".
  const answer = (line) => {
    if (answerEvent.eventPhase !== Event.NONE) answerEvent = new CustomEvent("shell-bridge:answer");
    answerEvent.initCustomEvent("shell-bridge:answer", false, false, line);
    window.dispatchEvent(answerEvent);
  };
  const failed = (seq, message) =>
    answer(seq + " " + JSON.stringify({ rejected: { message, code: "bridge_error" } }));
  const reason = (error) => String((error && error.message) || error);
  const seqOf = (line) => line.slice(0, line.indexOf(" "));
  // The native side answers with text; anything else means the view dropped the call.
  const wait = (seq, id) => handler.postMessage("wait " + id).then(
    (reply) => typeof reply === "string" ? answer(reply) : failed(seq, "the call was dropped"),
    (error) => failed(seq, reason(error)));
  const answerAll = (batch, reply) => {
    const lines = reply === "" ? [] : reply.split("\n");
    for (const line of lines) {
      const space = line.indexOf(" ");
      if (line.charCodeAt(space + 1) === 35 /* # */) wait(line.slice(0, space), line.slice(space + 2));
      else answer(line);
    }
    if (lines.length === batch.length) return;
    // Every call gets its one answer, also one the native side found no line for.
    const answered = new Set(lines.map(seqOf));
    for (const call of batch) if (!answered.has(seqOf(call))) failed(seqOf(call), "no answer");
  };
  let outgoing = [];  // this turn's calls, "<seq> <json>" each, oldest first
  const send = () => {
    const batch = outgoing;
    outgoing = [];
    const failAll = (message) => { for (const call of batch) failed(seqOf(call), message); };
    handler.postMessage(batch.join("\n")).then(
      (reply) => typeof reply === "string" ? answerAll(batch, reply) : failAll("the call was dropped"),
      (error) => failAll(reason(error)));
  };
  // Dispatched synchronously by the page's runtime: "<seq> <json>", the JSON on one line.
  window.addEventListener("shell-bridge:call", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    const seq = Number(detail.slice(0, space));
    if (space < 1 || !Number.isSafeInteger(seq) || detail.includes("\n")) return;
    if (outgoing.push(detail) === 1) queueMicrotask(send);
  });
  const listen = () => handler.postMessage("listen").then((reply) => {
    if (typeof reply !== "string") return;
    listen();
    // Behind the reactions of the page to the answers that came before: theirs were queued first.
    queueMicrotask(() => {
      for (const line of reply.split("\n")) toPage("shell-bridge:event", line);
    });
  }, () => {});  // another document listens, or the view is done with this one
  if (window.top === window) listen();
})
