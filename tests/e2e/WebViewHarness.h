#pragma once
// The real web view in a GTK window, on the simulated services, driven from a test: JavaScript
// evaluated in the page, the main loop iterated until a condition holds, external links recorded.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "App/gtk/AppRuntime.h"
#include "App/gtk/ShellApp.h"
#include "shell/Plugin.h"
#include "shell/webview/BridgeViewController.h"

namespace brevora::e2e {

using shell::Value;

// Iterates the default main context until `done` holds; false on timeout.
bool iterateUntil(const std::function<bool()>& done, double seconds = 10);

// Runs `body` as an async function in the view's page; its result as JSON, or
// {"exception": message} when it threw or did not settle within `seconds`.
Value runJs(WebKitWebView* view, const std::string& body, double seconds = 15);

// A person's click of mouse `button` at (x, y) of `widget`, through the X server, so that the
// widget sees real input (and WebKit a gesture of the person's own). False when the widget is
// not on an X server's screen. In PersonInput.cpp, apart from the X headers' macros.
bool pressAt(GtkWidget* widget, double x, double y, int button = 1);
// The person clicks `widget` in its middle once it is on screen; false when it never showed.
bool clickWidget(GtkWidget* widget);

// Kills every web process of this test (SIGKILL, as a crash would end one); how many it killed.
int killWebProcesses();

// A plugin of the tests only: counts the calls that reach it and raises "ping" on request;
// "hold" keeps its call unanswered until answerHeld().
class ProbePlugin final : public shell::Plugin {
 public:
  ProbePlugin();
  const std::string& identifier() const override { return name_; }
  const std::vector<shell::PluginMethod>& pluginMethods() const override { return methods_; }
  const std::string& jsName() const override { return name_; }
  static std::atomic<int> calls;  // every call of every Probe since the process started
  static std::shared_ptr<ProbePlugin> last;
  static std::size_t held();
  static void answerHeld();

 private:
  const std::string name_ = "Probe";
  std::vector<shell::PluginMethod> methods_;
  static std::mutex heldMutex_;
  static std::vector<shell::PluginCallPtr> held_;
};

class WebViewHarness {
 public:
  struct Setup {
    std::string startPath = "/index.html";
    // Extra sources the documents may frame (the loopback server of a test).
    std::string extraFrameSources;
  };
  explicit WebViewHarness(Setup setup);
  WebViewHarness() : WebViewHarness(Setup{}) {}
  ~WebViewHarness();

  shell::webview::BridgeViewController& controller() { return *controller_; }
  WebKitWebView* view() { return controller_->webView(); }
  GtkWindow* window() { return window_; }
  app::gtk::AppRuntime& runtime() { return *runtime_; }

  // Waits until the current document finished loading.
  bool waitForLoad(double seconds = 15);
  // Loads started since the view was made, the first one included.
  int loadsStarted() const { return loadsStarted_; }
  // The person clicks the middle of the page element `selector` (scrolled into view first);
  // false when there is no such element.
  bool click(const std::string& selector, int button = 1);
  // Runs `body` as an async function in the page's world; its result as JSON. A thrown error
  // comes back as {"exception": message}.
  Value js(const std::string& body, double seconds = 15);
  // Saves a PNG of the window under the build's e2e artifact folder; returns the path.
  std::string snapshot(const std::string& name);
  // Lets navigations through without the shell's policy, to test the layers behind it.
  void bypassNavigationPolicy();

  std::vector<std::string> externallyOpened;  // main thread

 private:
  std::unique_ptr<app::gtk::AppRuntime> runtime_;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<shell::webview::BridgeViewController> controller_;
  bool loaded_ = false;
  int loadsStarted_ = 0;
};

// The application itself, registered on the test's own session bus and driven in-process.
struct RegisteredApp {
  explicit RegisteredApp(const char* id = app::gtk::kApplicationId, bool simulated = true,
                         std::optional<std::string> storePath = std::nullopt);
  // Waits until the window shows the bundled web layer.
  bool waitForPage();
  Value js(const std::string& body, double seconds = 60);

  app::gtk::ShellApp app;
};

// A loopback HTTP server for foreign pages; counts the requests per path.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  void page(const std::string& path, const std::string& html);
  std::string url(const std::string& path) const;
  int hits(const std::string& path) const;
  // Decoded query strings of every /report request, in arrival order.
  const std::vector<std::string>& reports() const { return reports_; }

 private:
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                     gpointer self);
  base::glib::GObjectPtr<SoupServer> server_;
  int port_ = 0;
  std::map<std::string, std::string> pages_;
  std::map<std::string, int> hits_;
  std::vector<std::string> reports_;
};

}  // namespace brevora::e2e
