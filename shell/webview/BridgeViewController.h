#pragma once
// The shell's view controller: a GTK widget owning the web view that shows the app's web content,
// the bridge with its plugins, and the delivery of answers and events back to the page.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  std::size_t pendingCalls() const { return calls_.size(); }
  // The notice over the page after its web process ended; empty while none shows.
  std::string notice() const;
  // Shown in the notice when the page was not reloaded by itself.
  GtkWidget* noticeReloadButton() const { return noticeReload_; }

 private:
  // A call's way back to the page, until its answer comes.
  struct HeldReply {
    struct Unref {
      void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
    };
    std::unique_ptr<WebKitScriptMessageReply, Unref> reply;
    base::glib::GObjectPtr<JSCContext> context;
  };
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

  // The relay's message that waits for the answer of a call its batch went without.
  static constexpr std::string_view kWaitPrefix = "wait ";
  // The top document's relay's message that waits for the next events.
  static constexpr std::string_view kListen = "listen";
  // Events held while the page has no listen waiting, beyond which new ones are dropped.
  static constexpr std::size_t kMaxHeldEvents = 1024;
  // A call of the page until its answer reached the page.
  struct PendingCall {
    std::string seq;                    // the page's own number for it
    std::uint64_t batch = 0;            // the batch it came in, until that batch was answered
    std::uint64_t generation = 0;       // the main frame's document it came from
    std::optional<std::string> answer;  // its answer's text, until the page has it
    std::optional<HeldReply> wait;      // the relay's wait for it
  };
  // A message of the relay: the calls its page made in one turn, answered together once they
  // have run, or before an event sent after some of their answers.
  struct Batch {
    HeldReply reply;
    std::vector<std::uint64_t> calls;
    bool answered = false;  // one of its calls at least
  };

  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void takeBatch(std::string_view message, HeldReply reply);
  void waitFor(std::string_view callId, HeldReply reply);
  void answerBatch(std::uint64_t batchId);
  void answerPage(const HeldReply& reply, const std::string& text);
  void listen(HeldReply reply);
  void deliver(PageMessage& message);
  void deliverInOrder(PageMessage& message);
  void deliverHeld();
  void deliverAnswer(PageMessage& answer);
  void deliverEvent(PageMessage& event);
  bool mayDeliverEvents() const;
  void forgetDocument();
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
  // Main thread only. Calls and batches share one count of ids.
  std::unordered_map<std::uint64_t, PendingCall> calls_;
  std::map<std::uint64_t, Batch> batches_;  // in the order they came
  // What waits behind an event the page could not be given yet, in the order sent.
  std::deque<PageMessage> held_;
  std::size_t heldEvents_ = 0;
  std::optional<HeldReply> listen_;  // the top document's wait for events
  // Answers the page is still to fetch with a wait of its own: an event sent after them waits.
  std::size_t answersToFetch_ = 0;
  std::uint64_t nextId_ = 1;
  std::uint64_t generation_ = 0;  // documents the main frame committed
  bool showsAppOrigin_ = false;
  std::unique_ptr<MainThreadOutbound> outbound_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace shell::webview
