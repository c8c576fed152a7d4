#include "shell/webview/BridgeScripts.h"

#include "shell/Value.h"

namespace shell::webview {

namespace {
std::string literal(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

void replaceAll(std::string& text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

// Page <-> relay: synchronous events on the page's own window. Only script with same-origin
// access to that window can dispatch or hear them: a cross-origin frame gets a SecurityError, a
// foreign page has no relay at all. Synchronous dispatch also saves the task hop that a
// window.postMessage costs on every call.
constexpr const char* kRelay = R"JS((() => {
  "use strict";
  const ORIGIN = @ORIGIN@;
  if (location.origin !== ORIGIN) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[@HANDLER@];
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
})();
)JS";

constexpr const char* kPageRuntime = R"JS((() => {
  "use strict";
  const ORIGIN = @ORIGIN@;
  if (window.Shell || location.origin !== ORIGIN) return;
  const PLUGINS = @PLUGINS@;
  let nextSeq = 1;
  let nextListener = 1;
  const pending = new Map();
  const listeners = new Map();  // "plugin\n event" -> Map(listenerId -> fn)

  const toError = (rejected) => {
    const error = new Error(String(rejected.message));
    error.code = rejected.code;
    if (rejected.data !== undefined) error.data = rejected.data;
    return error;
  };

  // "<seq> <answer json>".
  window.addEventListener("shell-bridge:answer", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const space = detail.indexOf(" ");
    const seq = Number(detail.slice(0, space));
    const waiter = pending.get(seq);
    if (!waiter) return;
    pending.delete(seq);
    const answer = JSON.parse(detail.slice(space + 1));
    if (answer && answer.resolved !== undefined) waiter.resolve(answer.resolved);
    else waiter.reject(toError((answer && answer.rejected) || { message: "no answer", code: "bridge_error" }));
  });

  window.addEventListener("shell-bridge:event", (event) => {
    if (typeof event.detail !== "string") return;
    const { plugin, event: name, data } = JSON.parse(event.detail);
    const fns = listeners.get(plugin + "\n" + name);
    if (!fns) return;
    for (const fn of [...fns.values()]) {
      try { fn(data); } catch (e) { setTimeout(() => { throw e; }); }
    }
  });

  // Re-initialised for every call, as the relay does for answers.
  let callEvent = new CustomEvent("shell-bridge:call");
  const call = (plugin, method, options) => new Promise((resolve, reject) => {
    const seq = nextSeq++;
    pending.set(seq, { resolve, reject });
    const text = JSON.stringify({ plugin: String(plugin), method: String(method),
                                  options: options === undefined ? {} : options });
    if (callEvent.eventPhase !== Event.NONE) callEvent = new CustomEvent("shell-bridge:call");
    callEvent.initCustomEvent("shell-bridge:call", false, false, seq + " " + text);
    window.dispatchEvent(callEvent);
  });

  const makePlugin = (name, methods) => {
    const plugin = {};
    for (const method of methods) plugin[method] = (options) => call(name, method, options);
    plugin.addListener = (eventName, fn) => {
      if (typeof fn !== "function") throw new TypeError("addListener needs a function");
      const key = name + "\n" + eventName;
      const listenerId = "js-" + nextListener++;
      if (!listeners.has(key)) listeners.set(key, new Map());
      listeners.get(key).set(listenerId, fn);
      const handle = {
        remove: () => {
          const fns = listeners.get(key);
          if (fns) { fns.delete(listenerId); if (fns.size === 0) listeners.delete(key); }
          return call(name, "removeListener", { eventName, listenerId }).then(() => undefined);
        },
      };
      const registered = call(name, "addListener", { eventName, listenerId }).then(() => handle);
      registered.remove = handle.remove;
      return registered;
    };
    plugin.removeAllListeners = () => {
      for (const key of [...listeners.keys()]) if (key.startsWith(name + "\n")) listeners.delete(key);
      return call(name, "removeAllListeners", {}).then(() => undefined);
    };
    return Object.freeze(plugin);
  };

  const plugins = {};
  for (const { jsName, methods } of PLUGINS) plugins[jsName] = makePlugin(jsName, methods);
  Object.defineProperty(window, "Shell", {
    value: Object.freeze({
      origin: ORIGIN,
      plugins: Object.freeze(plugins),
      isPluginAvailable: (name) => Object.prototype.hasOwnProperty.call(plugins, name),
      call,
    }),
  });
})();
)JS";
}  // namespace

std::string relayScript(const std::string& origin) {
  std::string text = kRelay;
  replaceAll(text, "@ORIGIN@", literal(origin));
  replaceAll(text, "@HANDLER@", literal(kBridgeHandler));
  return text;
}

std::string pageRuntimeScript(const std::string& origin,
                              const std::vector<PluginDescription>& plugins) {
  Value list = Value::array();
  for (const auto& p : plugins) list.push_back({{"jsName", p.jsName}, {"methods", p.methods}});
  std::string text = kPageRuntime;
  replaceAll(text, "@ORIGIN@", literal(origin));
  replaceAll(text, "@PLUGINS@", literal(list));
  return text;
}

}  // namespace shell::webview
