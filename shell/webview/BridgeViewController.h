#pragma once
// The shell's view controller: a GTK widget owning the web view that shows the app's web content,
// the bridge with its plugins, and the delivery of answers and events back to the page.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/glib/GLibPtr.h"
#include "shell/Bridge.h"
#include "shell/webview/MainThreadOutbound.h"
#include "shell/webview/ShellConfiguration.h"

namespace shell::webview {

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
  base::glib::GObjectPtr<GtkWidget> view_;  // the WebKitWebView, our own reference
  WebKitWebView* webView_ = nullptr;
  std::map<std::uint64_t, std::unique_ptr<HeldReply>> replies_;  // main thread only
  std::uint64_t nextCallId_ = 1;
  bool contentLoadedOnce_ = false;
  bool showsAppOrigin_ = false;
  std::unique_ptr<MainThreadOutbound> outbound_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace shell::webview
