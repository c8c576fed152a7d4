/*
 * Carries web-layer messages to plugin methods and the answers back. A message is parsed into a
 * CallMessage or, when refused, straight into an Answer; both pass through callQueue_, where run()
 * finds the plugin and its method or serves the listener methods itself. Answers and plugin events
 * leave through the shared Relay, which the bridge closes on its way out. A plugin must be
 * registered before a call naming it runs, since such a call is rejected rather than held.
 */
#include "shell/Bridge.h"

#include <algorithm>

#include "shell/MessageParser.h"

namespace shell {

void Bridge::Relay::send(OutboundMessage message) {
  std::lock_guard lock(mutex_);
  // Sends with the mutex held, so the outbound's send must not lead back into this relay on the
  // same thread.
  if (outbound_ != nullptr) outbound_->send(std::move(message));
}

void Bridge::Relay::close() {
  std::lock_guard lock(mutex_);  // waits for a message on its way
  outbound_ = nullptr;
}

Bridge::Bridge(Outbound& outbound) : relay_(std::make_shared<Relay>(outbound)) {}

Bridge::~Bridge() {
  // Queued calls finish while the relay is still open, so what they answer at once still goes out;
  // closing first would drop it. Only then are the plugins detached, as others may hold them
  // beyond the bridge.
  callQueue_.waitIdle();
  relay_->close();
  std::lock_guard lock(pluginsMutex_);
  for (auto& p : plugins_) p->attach(nullptr);
}

void Bridge::registerPlugins(const std::vector<PluginClass>& classes) {
  for (const auto& cls : classes) {
    std::shared_ptr<Plugin> created;
    {
      // Creation runs under the lock, so `create` must not call plugin() or plugins() on this
      // bridge. attach() and load() run after it is released, and may.
      std::lock_guard lock(pluginsMutex_);
      if (std::find(classNames_.begin(), classNames_.end(), cls.className) != classNames_.end()) {
        continue;
      }
      created = cls.create ? cls.create() : nullptr;
      // A class that yields no plugin is not noted by name, so a later registration can try it
      // again.
      if (!created) continue;
      classNames_.push_back(cls.className);
      plugins_.push_back(created);
    }
    created->attach(relay_);
    created->load();
  }
}

std::shared_ptr<Plugin> Bridge::plugin(std::string_view jsName) const {
  std::lock_guard lock(pluginsMutex_);
  for (const auto& p : plugins_) {
    // Registration is unique by className, not by jsName: where two plugins share a jsName, the
    // one registered first answers.
    if (p->jsName() == jsName) return p;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Plugin>> Bridge::plugins() const {
  std::lock_guard lock(pluginsMutex_);
  return plugins_;
}

std::variant<CallMessage, Answer> Bridge::parse(std::string_view text,
                                                std::string_view defaultPlugin) {
  auto parsed = parseMessage(text);
  // Moves the id out of `parsed`, so it can serve only once; each use returns straight away.
  auto invalid = [&parsed](std::string message) {
    Answer a;
    a.callId = std::move(parsed.id);
    a.resolved = false;
    a.message = std::move(message);
    a.code = kInvalidMessage;
    return a;
  };
  if (!parsed.json) return invalid(std::move(parsed.error));
  Value& json = *parsed.json;
  if (!json.is_object()) return invalid("message must be a JSON object");
  auto method = json.find("method");
  if (method == json.end() || !method->is_string()) {
    return invalid("message needs a string \"method\"");
  }
  CallMessage message;
  message.method = std::move(method->get_ref<std::string&>());
  // Only an absent "plugin" falls back to the default; an explicit null is refused as not a
  // string. "options" is more lenient: null counts as absent and leaves the empty object. With
  // default "App", {"id":7,"method":"ping"} becomes a call to App.ping with id 7 and empty
  // options.
  if (auto plugin = json.find("plugin"); plugin != json.end()) {
    if (!plugin->is_string()) return invalid("\"plugin\" must be a string");
    message.plugin = std::move(plugin->get_ref<std::string&>());
  } else {
    message.plugin = std::string(defaultPlugin);
  }
  if (auto options = json.find("options"); options != json.end() && !options->is_null()) {
    if (!options->is_object()) return invalid("\"options\" must be an object");
    message.options = std::move(*options);
  }
  message.id = std::move(parsed.id);
  return message;
}

void Bridge::dispatchJson(std::string_view text, std::string_view defaultPlugin) {
  auto parsed = parse(text, defaultPlugin);
  if (auto* message = std::get_if<CallMessage>(&parsed)) {
    dispatch(std::move(*message));
    return;
  }
  // Through the queue, so answers keep the order in which the messages arrived.
  callQueue_.async([this, answer = std::get<Answer>(std::move(parsed))]() mutable {
    relay_->send(std::move(answer));
  });
}

void Bridge::dispatchJsonBatch(std::vector<TextMessage> batch, std::function<void()> ran) {
  callQueue_.async([this, batch = std::move(batch), ran = std::move(ran)]() mutable {
    for (auto& [id, text] : batch) {
      // There is no default plugin here, so a text without "plugin" reaches run() with an empty
      // name.
      auto parsed = parse(text, {});
      if (auto* message = std::get_if<CallMessage>(&parsed)) {
        message->id = std::move(id);
        // Runs the call directly, as this is already the queue. Going through dispatch() would put
        // it behind `ran` and behind messages that arrived later.
        run(makeCall(std::move(*message)));
        continue;
      }
      auto& refused = std::get<Answer>(parsed);
      refused.callId = std::move(id);
      relay_->send(std::move(refused));
    }
    if (ran) ran();
  });
}

void Bridge::dispatch(CallMessage message) {
  callQueue_.async([this, call = makeCall(std::move(message))] { run(call); });
}

PluginCallPtr Bridge::makeCall(CallMessage message) {
  // Weak, so a call that a plugin holds on to does not keep the relay alive; an answer that comes
  // too late is dropped.
  std::weak_ptr<Relay> relay = relay_;
  // The call owns the message's parts from here on; nothing is copied on the way to the queue.
  return std::make_shared<PluginCall>(std::move(message.id), std::move(message.plugin),
                                      std::move(message.method), std::move(message.options),
                                      [relay](Answer a) {
                                        if (auto live = relay.lock()) live->send(std::move(a));
                                      });
}

void Bridge::run(const PluginCallPtr& call) {
  const std::string& pluginName = call->pluginName();
  const std::string& method = call->methodName();
  // The shared pointer keeps the plugin alive while its method runs.
  auto target = plugin(pluginName);
  if (!target) {
    call->reject("Plugin \"" + pluginName + "\" is not registered", kUnknownPlugin);
    return;
  }
  // Checked before the plugin's own table, so a plugin method with one of these names would never
  // be reached.
  if (method == "addListener" || method == "removeListener" || method == "removeAllListeners") {
    runListenerMethod(*target, call);
    return;
  }
  const auto& methods = target->pluginMethods();
  auto entry = std::find_if(methods.begin(), methods.end(),
                            [&](const PluginMethod& m) { return m.name == method; });
  // An entry without a function to invoke is treated as unknown, too.
  if (entry == methods.end() || !entry->invoke) {
    call->reject("Method \"" + method + "\" is not offered by plugin \"" + pluginName + "\"",
                 kUnknownMethod);
    return;
  }
  try {
    entry->invoke(call);
  } catch (const std::exception& e) {
    // A plugin must not throw; if it does, the call still gets its one answer.
    call->reject(std::string("Native error: ") + e.what(), "native_error");
  }
}

void Bridge::runListenerMethod(Plugin& plugin, const PluginCallPtr& call) {
  const std::string& method = call->methodName();
  // Comes first because it is the one listener method that needs no eventName.
  if (method == "removeAllListeners") {
    plugin.removeAllListeners();
    call->resolve();
    return;
  }
  auto eventName = call->getString("eventName");
  if (!eventName || eventName->empty()) {
    call->reject("eventName is required", kInvalidMessage);
    return;
  }
  if (method == "addListener") {
    std::string id = call->getString("listenerId").value_or("");
    // A missing or empty listenerId gets "listener-1", then "listener-2" and so on, counted across
    // the bridge's plugins. The answer returns the id because removeListener requires it.
    if (id.empty()) id = "listener-" + std::to_string(nextListenerId_++);
    plugin.addListener(*eventName, id);
    call->resolve({{"listenerId", id}});
    return;
  }
  auto id = call->getString("listenerId");
  if (!id) {
    call->reject("listenerId is required", kInvalidMessage);
    return;
  }
  // The call resolves whether or not such a listener existed.
  plugin.removeListener(*eventName, *id);
  call->resolve();
}

}  // namespace shell
