#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/PluginCall.h"
#include "shell/Value.h"

namespace shell {

// How a method answers. Every method of a plugin here settles exactly once.
enum class ReturnType { Promise };

struct PluginMethod {
  std::string name;
  ReturnType returnType = ReturnType::Promise;
  std::function<void(const PluginCallPtr&)> invoke;
};

// What a plugin needs from the bridge that hosts it. Shared: a plugin's event may be on its way
// from another thread while the bridge goes away, and the host must still be there to drop it.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // From any thread.
  virtual void sendEvent(Event event) = 0;
};

// Base of every native plugin: registration contract, the load hook and event listeners.
class Plugin : public std::enable_shared_from_this<Plugin> {
 public:
  virtual ~Plugin() = default;

  virtual const std::string& identifier() const = 0;
  virtual const std::string& jsName() const = 0;
  virtual const std::vector<PluginMethod>& pluginMethods() const = 0;
  // Event names the plugin raises; lets a host that listens to everything (the headless driver)
  // register for each.
  virtual std::vector<std::string> eventNames() const { return {}; }

  // Called once by the bridge, after attach and before any method call.
  virtual void load() {}

  // Null detaches: events are dropped from then on.
  void attach(std::shared_ptr<PluginHost> host);

  // Calls listenerAdded once the listener is in place.
  void addListener(const std::string& eventName, const std::string& listenerId);
  void removeListener(const std::string& eventName, const std::string& listenerId);
  void removeAllListeners();
  bool hasListeners(const std::string& eventName) const;

  // Non-retaining: with no listener for the name the event is dropped, never replayed later.
  // False when it was dropped so.
  bool notifyListeners(const std::string& eventName, Value data);

 protected:
  // After a listener for `eventName` was added, on the thread that added it; an event sent from
  // here reaches it.
  virtual void listenerAdded(const std::string& eventName) { (void)eventName; }

 private:
  mutable std::mutex listenersMutex_;
  std::map<std::string, std::set<std::string>, std::less<>> listeners_;
  std::shared_ptr<PluginHost> host_;
};

}  // namespace shell
