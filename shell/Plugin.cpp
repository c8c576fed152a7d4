/*
 * Keeps a plugin's listener ids by event name, and the host its events go to, under one mutex. The
 * host and listenerAdded are called with that mutex released, so both may call back into the
 * listener methods without deadlock.
 */
#include "shell/Plugin.h"

#include <utility>

namespace shell {

void Plugin::attach(std::shared_ptr<PluginHost> host) {
  std::shared_ptr<PluginHost> previous;  // released outside the lock
  std::lock_guard lock(listenersMutex_);
  previous = std::exchange(host_, std::move(host));
}

void Plugin::addListener(const std::string& eventName, const std::string& listenerId) {
  {
    std::lock_guard lock(listenersMutex_);
    listeners_[eventName].insert(listenerId);
  }
  listenerAdded(eventName);
}

void Plugin::removeListener(const std::string& eventName, const std::string& listenerId) {
  std::lock_guard lock(listenersMutex_);
  auto it = listeners_.find(eventName);
  if (it == listeners_.end()) return;
  it->second.erase(listenerId);
  // An emptied set must go too: hasListeners and notifyListeners test only whether the name is
  // present.
  if (it->second.empty()) listeners_.erase(it);
}

void Plugin::removeAllListeners() {
  std::lock_guard lock(listenersMutex_);
  listeners_.clear();
}

bool Plugin::hasListeners(const std::string& eventName) const {
  std::lock_guard lock(listenersMutex_);
  return listeners_.contains(eventName);
}

bool Plugin::notifyListeners(const std::string& eventName, Value data) {
  std::shared_ptr<PluginHost> host;
  {
    std::lock_guard lock(listenersMutex_);
    if (!listeners_.contains(eventName)) return false;
    // This copy keeps the host alive through sendEvent, even if attach replaces it meanwhile.
    host = host_;
  }
  if (host == nullptr) return false;
  host->sendEvent(Event{jsName(), eventName, data.is_object() ? std::move(data) : emptyObject()});
  return true;
}

}  // namespace shell
