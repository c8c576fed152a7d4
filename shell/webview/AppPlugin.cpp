#include "shell/webview/AppPlugin.h"

#include "shell/webview/DelegateProxies.h"

namespace shell::webview {

AppPlugin::AppPlugin() {
  methods_.push_back({"getLaunchUrl", ReturnType::Promise,
                      [this](const PluginCallPtr& call) { getLaunchUrl(call); }});
  // Last: the proxy hands over at once what it kept from before the view existed.
  observer_ = SceneDelegateProxy::shared().addObserver(
      [this](const std::string& url, const Scene*) { opened(url); });
}

AppPlugin::~AppPlugin() {
  SceneDelegateProxy::shared().removeObserver(observer_);
}

void AppPlugin::getLaunchUrl(const PluginCallPtr& call) {
  std::optional<std::string> url;
  {
    std::lock_guard lock(mutex_);
    if (launch_ == Launch::Open) launch_ = Launch::Answered;
    if (launch_ == Launch::Answered) url = launchUrl_;
  }
  if (url) {
    call->resolve({{"url", *url}});
  } else {
    call->resolve();
  }
}

void AppPlugin::opened(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (launch_ == Launch::Open && !launchUrl_) {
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
  if (launch_ == Launch::Open) {
    launch_ = Launch::Sent;
    // Ahead of everything opened after it.
    if (launchUrl_) kept_.push_front(*launchUrl_);
  }
  sendKeptLocked();
}

void AppPlugin::sendKeptLocked() {
  // In order; a URL stays until a listener took it.
  while (!kept_.empty() && notifyListeners(kUrlOpenEvent, {{"url", kept_.front()}})) {
    kept_.pop_front();
  }
}

}  // namespace shell::webview
