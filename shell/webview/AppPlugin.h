#pragma once
// The shell's own "App" plugin: URLs opened in the application reach the web layer as
// "appUrlOpen" {"url"}; getLaunchUrl answers the URL that started the application.
//
// Every URL reaches the page exactly once. One that arrives before the page listens is kept: the
// first as the launch URL (while the page has neither listened nor asked for it), the rest until
// a listener is there, then sent in arrival order.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "shell/Plugin.h"

namespace shell::webview {

class AppPlugin final : public Plugin {
 public:
  static constexpr const char* kUrlOpenEvent = "appUrlOpen";
  // URLs kept for a page that does not listen; the oldest go first beyond this.
  static constexpr std::size_t kMaxKeptUrls = 100;

  AppPlugin();  // on the main thread: it observes the scene-delegate proxy
  ~AppPlugin() override;

  const std::string& identifier() const override { return identifier_; }
  const std::string& jsName() const override { return jsName_; }
  const std::vector<PluginMethod>& pluginMethods() const override { return methods_; }
  std::vector<std::string> eventNames() const override { return {kUrlOpenEvent}; }

 private:
  void listenerAdded(const std::string& eventName) override;
  void opened(const std::string& url);
  void sendKeptLocked();

  const std::string identifier_ = "App";
  const std::string jsName_ = "App";
  std::vector<PluginMethod> methods_;
  std::uint64_t observer_ = 0;

  // URLs come on the main thread, listeners and getLaunchUrl on the call queue.
  std::mutex mutex_;
  std::optional<std::string> launchUrl_;
  bool launchSettled_ = false;  // the page listened or asked: later URLs are events
  std::deque<std::string> kept_;
};

}  // namespace shell::webview
