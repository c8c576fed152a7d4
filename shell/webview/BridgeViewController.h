#pragma once
// The shell's view controller: a GTK widget owning the web view that shows the app's web content,
// the bridge with its plugins, and the delivery of answers and events back to the page.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

  // The web view with room for the shell's notices over it.
  GtkWidget* widget() const;
  WebKitWebView* webView() const { return webView_; }
  Bridge& bridge() { return *bridge_; }
  const ShellConfiguration& configuration() const { return config_; }
  // True while the view shows a document of the app's own origin.
  bool showsAppOrigin() const;
  // Calls of the page still waiting for their answer.
  std::size_t pendingCalls() const { return replies_.size(); }
  // The notice over the page after its web process ended; empty while none shows.
  std::string notice() const;
  // Shown in the notice when the page was not reloaded by itself.
  GtkWidget* noticeReloadButton() const { return noticeReload_; }

 private:
  struct HeldReply;
  enum class Notice { Reloaded, NotReloaded };

  static gboolean onScriptMessage(WebKitUserContentManager* manager, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void onUriChanged(GObject* view, GParamSpec*, gpointer self);
  static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean onContextMenu(WebKitWebView* view, WebKitContextMenu* menu,
                                WebKitHitTestResult* hit, gpointer self);
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  static gboolean onInput(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer self);

  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void deliver(OutboundMessage& message);
  void deliverAnswer(const Answer& answer);
  void deliverEvent(const Event& event);
  void openExternally(const std::string& uri);
  void dropListeners();
  void recoverFromEndedWebProcess();
  void showNotice(Notice notice);
  void hideNotice();
  void buildNotice();

  ShellConfiguration config_;
  base::glib::GObjectPtr<GtkWidget> overlay_;  // the widget: the view and the notice over it
  base::glib::GObjectPtr<GtkWidget> view_;     // the WebKitWebView, our own reference
  WebKitWebView* webView_ = nullptr;
  GtkWidget* notice_ = nullptr;  // owned by the overlay, like the two below
  GtkWidget* noticeLabel_ = nullptr;
  GtkWidget* noticeReload_ = nullptr;
  GtkWidget* noticeDismiss_ = nullptr;
  guint noticeTimeout_ = 0;
  GtkEventController* input_ = nullptr;  // owned by the view
  // The person's presses of keys, buttons and touches in the view, counted. An outside link
  // opens for a press that has opened none yet; a crashed page reloads by itself again only
  // after the person used it since the last such reload.
  std::uint64_t inputs_ = 0;
  std::uint64_t inputsAtLastOutsideOpen_ = 0;
  bool mayReloadAfterCrash_ = true;
  std::map<std::uint64_t, std::unique_ptr<HeldReply>> replies_;  // main thread only
  std::uint64_t nextCallId_ = 1;
  bool showsAppOrigin_ = false;
  std::unique_ptr<MainThreadOutbound> outbound_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace shell::webview
