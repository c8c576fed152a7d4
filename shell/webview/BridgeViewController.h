#pragma once
// The shell's view controller: a GTK widget owning the web view that shows the app's web content,
// the bridge with its plugins, and the delivery of answers and events back to the page.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "shell/Bridge.h"
#include "shell/webview/GLibPtr.h"
#include "shell/webview/ShellConfiguration.h"

namespace shell::webview {

// Sends answers and events to the page from any thread; they are carried to the main thread in
// batches at default priority and delivered there.
class MainThreadOutbound final : public Outbound {
 public:
  using Deliver = std::function<void(OutboundMessage&)>;
  explicit MainThreadOutbound(Deliver deliver);
  ~MainThreadOutbound() override;
  void send(OutboundMessage message) override;
  // After this nothing more is delivered; main thread.
  void close();

 private:
  struct Shared;
  static gboolean flush(gpointer data);
  std::shared_ptr<Shared> shared_;
};

class BridgeViewController {
 public:
  // Reads ShellConfiguration::shared(), creates the web view and the plugins and starts loading
  // the app's start page. Main thread.
  BridgeViewController();
  ~BridgeViewController();
  BridgeViewController(const BridgeViewController&) = delete;
  BridgeViewController& operator=(const BridgeViewController&) = delete;

  GtkWidget* widget() const;
  WebKitWebView* webView() const { return webView_; }
  Bridge& bridge() { return *bridge_; }
  const ShellConfiguration& configuration() const { return config_; }
  // True while the view shows a document of the app's own origin.
  bool showsAppOrigin() const;

 private:
  struct HeldReply;

  static gboolean onScriptMessage(WebKitUserContentManager* manager, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void onUriChanged(GObject* view, GParamSpec*, gpointer self);
  static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);

  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(OutboundMessage& message);
  void deliverAnswer(const Answer& answer);
  void deliverEvent(const Event& event);
  void openExternally(const std::string& uri);

  ShellConfiguration config_;
  GObjectPtr<GtkWidget> view_;  // the WebKitWebView, our own reference
  WebKitWebView* webView_ = nullptr;
  std::map<std::uint64_t, std::unique_ptr<HeldReply>> replies_;  // main thread only
  std::uint64_t nextCallId_ = 1;
  bool contentLoadedOnce_ = false;
  bool showsAppOrigin_ = false;
  std::unique_ptr<MainThreadOutbound> outbound_;
  std::unique_ptr<Bridge> bridge_;
};

// Registers the configuration's URI scheme on the default web context (once per process) and
// serves the app's web content from the application's resources through it.
void registerAppScheme(const ShellConfiguration& config);

}  // namespace shell::webview
