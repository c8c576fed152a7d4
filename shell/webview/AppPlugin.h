#pragma once
// The shell's own "App" plugin: URLs opened in the application reach the web layer as
// "appUrlOpen" {"url"}; getLaunchUrl answers the URL that started the application.
//
// Every URL reaches the page exactly once, in the order opened, the launch URL first, whichever
// the page does first. The launch URL is the first one opened before the page listens or asks.
// A page that asks first gets it as getLaunchUrl's answer, and the later URLs as events once it
// listens. A page that listens first (the usual way: listen, then ask) gets it as the first
// event, the later URLs behind it, and getLaunchUrl answers no URL: an answer and an event sent
// one after the other can reach the page's code in either order, two events cannot. URLs that
// come while nobody listens are kept until a listener is there.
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
  // Where the launch URL is in its one way to the page.
  enum class Launch {
    Open,      // the page has neither listened nor asked: the next URL opened is the launch URL
    Answered,  // the page asked first: getLaunchUrl answers it (none when there was none)
    Sent,      // the page listened first: it went out as the first event (if there was one)
  };

  void getLaunchUrl(const PluginCallPtr& call);
  void listenerAdded(const std::string& eventName) override;
  void opened(const std::string& url);
  void sendKeptLocked();

  const std::string identifier_ = "App";
  const std::string jsName_ = "App";
  std::vector<PluginMethod> methods_;
  std::uint64_t observer_ = 0;

  // URLs come on the main thread, listeners and getLaunchUrl on the call queue.
  std::mutex mutex_;
  Launch launch_ = Launch::Open;
  std::optional<std::string> launchUrl_;
  std::deque<std::string> kept_;
};

}  // namespace shell::webview
