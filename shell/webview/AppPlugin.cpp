#include "shell/webview/AppPlugin.h"

#include <mutex>
#include <optional>

#include "shell/webview/DelegateProxies.h"

namespace shell::webview {

namespace {
// The proxy lives on the main thread; getLaunchUrl runs on the call queue, so it reads a copy.
std::mutex launchMutex;
std::optional<std::string> launchCopy;
}  // namespace

AppPlugin::AppPlugin() {
  auto& proxy = SceneDelegateProxy::shared();
  {
    std::lock_guard lock(launchMutex);
    launchCopy = proxy.launchUrl();
  }
  observer_ = proxy.addObserver([this](const std::string& url, const Scene*) {
    {
      std::lock_guard lock(launchMutex);
      launchCopy = SceneDelegateProxy::shared().launchUrl();
    }
    notifyListeners("appUrlOpen", {{"url", url}});
  });
  methods_.push_back({"getLaunchUrl", ReturnType::Promise, [](const PluginCallPtr& call) {
                        std::optional<std::string> url;
                        {
                          std::lock_guard lock(launchMutex);
                          url = launchCopy;
                        }
                        if (url) {
                          call->resolve({{"url", *url}});
                        } else {
                          call->resolve();
                        }
                      }});
}

AppPlugin::~AppPlugin() {
  SceneDelegateProxy::shared().removeObserver(observer_);
}

}  // namespace shell::webview
