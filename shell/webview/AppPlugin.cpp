#include "shell/webview/AppPlugin.h"

#include "shell/webview/DelegateProxies.h"

namespace shell::webview {

AppPlugin::AppPlugin() {
  methods_.push_back({"getLaunchUrl", ReturnType::Promise, [this](const PluginCallPtr& call) {
                        std::optional<std::string> url;
                        {
                          std::lock_guard lock(mutex_);
                          launchSettled_ = true;
                          url = launchUrl_;
                        }
                        if (url) {
                          call->resolve({{"url", *url}});
                        } else {
                          call->resolve();
                        }
                      }});
  // Last: the proxy hands over at once what it kept from before the view existed.
  observer_ = SceneDelegateProxy::shared().addObserver(
      [this](const std::string& url, const Scene*) { opened(url); });
}

AppPlugin::~AppPlugin() {
  SceneDelegateProxy::shared().removeObserver(observer_);
}

void AppPlugin::opened(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (!launchSettled_ && !launchUrl_) {
    launchUrl_ = url;
    return;
  }
  if (kept_.size() == kMaxKeptUrls) kept_.pop_front();
  kept_.push_back(url);
  sendKeptLocked();
}

void AppPlugin::listenerAdded(const std::string& eventName) {
  if (eventName != kUrlOpenEvent) return;
  std::lock_guard lock(mutex_);
  launchSettled_ = true;
  sendKeptLocked();
}

void AppPlugin::sendKeptLocked() {
  // In order; a URL stays until a listener took it.
  while (!kept_.empty() && notifyListeners(kUrlOpenEvent, {{"url", kept_.front()}})) {
    kept_.pop_front();
  }
}

}  // namespace shell::webview
