// The page's runtime: window.Shell with one object per plugin, in the page's own world.
// Evaluated as an expression; the shell calls it with { origin, plugins: [{ jsName, methods }] }.
((config) => {
  "use strict";
  const ORIGIN = config.origin;
  const PLUGINS = config.plugins;
  if (window.Shell || location.origin !== ORIGIN) return;
  let nextSeq = 1;
  let nextListener = 1;
  // The native registry keys listeners by id across every document of the app (frames, the
  // documents after a reload): a random part of this document's own keeps its ids apart.
  const documentTag = Array.from(crypto.getRandomValues(new Uint32Array(3)),
                                 (n) => n.toString(36)).join("");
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
  const call = (plugin, method, options) => {
    let text;
    try {
      text = JSON.stringify({ plugin: String(plugin), method: String(method),
                              options: options === undefined ? {} : options });
    } catch (e) {
      // A BigInt, a cycle, a throwing toJSON: nothing is sent and nothing waits for an answer.
      return Promise.reject(toError({ message: "the options cannot be sent: " + String(e && e.message),
                                      code: "invalid_options" }));
    }
    return new Promise((resolve, reject) => {
      const seq = nextSeq++;
      pending.set(seq, { resolve, reject });
      if (callEvent.eventPhase !== Event.NONE) callEvent = new CustomEvent("shell-bridge:call");
      callEvent.initCustomEvent("shell-bridge:call", false, false, seq + " " + text);
      window.dispatchEvent(callEvent);
    });
  };

  const makePlugin = (name, methods) => {
    const plugin = {};
    for (const method of methods) plugin[method] = (options) => call(name, method, options);
    plugin.addListener = (eventName, fn) => {
      if (typeof fn !== "function") throw new TypeError("addListener needs a function");
      const key = name + "\n" + eventName;
      const listenerId = "js-" + documentTag + "-" + nextListener++;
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
})
