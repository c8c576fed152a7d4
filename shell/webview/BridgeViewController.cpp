#include "shell/webview/BridgeViewController.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shell/webview/AppPlugin.h"
#include "shell/webview/AppScheme.h"
#include "shell/webview/BridgeScripts.h"
#include "shell/webview/NavigationPolicy.h"

namespace shell::webview {

using base::glib::adopt;
using base::glib::retain;

namespace {
// One network session per pair of folders for the life of the process: two sessions on one
// folder would each take it for their own. Null for WebKit's default session. Main thread.
WebKitNetworkSession* networkSessionFor(const ShellConfiguration& config) {
  if (config.webDataDirectory.empty() && config.webCacheDirectory.empty()) return nullptr;
  static auto* sessions = new std::map<std::pair<std::string, std::string>,
                                       base::glib::GObjectPtr<WebKitNetworkSession>>;
  auto& session = (*sessions)[{config.webDataDirectory, config.webCacheDirectory}];
  if (!session) {
    // The page's data is its user's business only.
    for (const auto& folder : {config.webDataDirectory, config.webCacheDirectory}) {
      if (!folder.empty()) g_mkdir_with_parents(folder.c_str(), 0700);
    }
    session = adopt(webkit_network_session_new(config.webDataDirectory.c_str(),
                                               config.webCacheDirectory.c_str()));
  }
  return session.get();
}

std::string dumpJson(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// The page's answer: {"resolved": {...}} or {"rejected": {"message", "code", "data"?}}.
std::string pageAnswer(const Answer& answer) {
  if (answer.resolved) {
    // The common case, on every call: no copy of the data into a new document.
    return answer.data.is_object() ? "{\"resolved\":" + dumpJson(answer.data) + "}"
                                   : std::string("{\"resolved\":{}}");
  }
  Value rejected = {{"message", answer.message}, {"code", answer.code}};
  if (answer.error) {
    rejected["data"] = {{"domain", answer.error->domain},
                        {"code", answer.error->code},
                        {"localizedDescription", answer.error->localizedDescription}};
  }
  return dumpJson({{"rejected", std::move(rejected)}});
}
}  // namespace

struct BridgeViewController::HeldReply {
  struct Unref {
    void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
  };
  std::unique_ptr<WebKitScriptMessageReply, Unref> reply;
  base::glib::GObjectPtr<JSCContext> context;
};

BridgeViewController::BridgeViewController() : config_(ShellConfiguration::shared()) {
  registerAppScheme(std::make_shared<AppSchemeServer>(config_.appScheme()));
  outbound_ = std::make_unique<MainThreadOutbound>([this](OutboundMessage& m) { deliver(m); });
  bridge_ = std::make_unique<Bridge>(*outbound_);

  std::vector<PluginClass> classes = {{"AppPlugin", [] { return std::make_shared<AppPlugin>(); }}};
  classes.insert(classes.end(), config_.pluginClasses.begin(), config_.pluginClasses.end());
  bridge_->registerPlugins(classes);
  std::vector<PluginDescription> described;
  for (const auto& plugin : bridge_->plugins()) {
    PluginDescription d{plugin->jsName(), {}};
    for (const auto& m : plugin->pluginMethods()) d.methods.push_back(m.name);
    described.push_back(std::move(d));
  }

  auto content = adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content.get(), kBridgeHandler, kBridgeWorld);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(onScriptMessage), this);

  const std::string pattern = config_.origin() + "/*";
  const char* const allow[] = {pattern.c_str(), nullptr};
  const std::string relay = relayScript(config_.origin());
  g_autoptr(WebKitUserScript) relayScriptObject = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content.get(), relayScriptObject);
  const std::string runtime = pageRuntimeScript(config_.origin(), described);
  g_autoptr(WebKitUserScript) runtimeObject =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content.get(), runtimeObject);

  WebKitNetworkSession* session = networkSessionFor(config_);
  view_ = retain(GTK_WIDGET(
      session != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(),
                         "network-session", session, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(), nullptr)));
  webView_ = WEBKIT_WEB_VIEW(view_.get());
  gtk_widget_set_hexpand(view_.get(), TRUE);
  gtk_widget_set_vexpand(view_.get(), TRUE);
  WebKitSettings* settings = webkit_web_view_get_settings(webView_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(webView_, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(webView_, "context-menu", G_CALLBACK(onContextMenu), this);
  g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  // Checked on every call and event; the URI changes far less often.
  g_signal_connect(webView_, "notify::uri", G_CALLBACK(onUriChanged), this);
  // Seen before the view hands the event to its page.
  input_ = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(input_, GTK_PHASE_CAPTURE);
  g_signal_connect(input_, "event", G_CALLBACK(onInput), this);
  gtk_widget_add_controller(view_.get(), input_);

  overlay_ = retain(gtk_overlay_new());
  gtk_overlay_set_child(GTK_OVERLAY(overlay_.get()), view_.get());
  buildNotice();
  webkit_web_view_load_uri(webView_, config_.startUrl().c_str());
}

BridgeViewController::~BridgeViewController() {
  outbound_->close();
  if (noticeTimeout_ != 0) g_source_remove(noticeTimeout_);
  g_signal_handlers_disconnect_by_data(webView_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(webView_), this);
  g_signal_handlers_disconnect_by_data(input_, this);
  g_signal_handlers_disconnect_by_data(noticeReload_, this);
  g_signal_handlers_disconnect_by_data(noticeDismiss_, this);
  bridge_.reset();  // waits for the call queue; its answers now go nowhere
  replies_.clear();
}

GtkWidget* BridgeViewController::widget() const {
  return overlay_.get();
}

void BridgeViewController::buildNotice() {
  notice_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_add_css_class(notice_, "app-notification");
  gtk_widget_add_css_class(notice_, "osd");
  gtk_widget_set_halign(notice_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(notice_, GTK_ALIGN_START);
  gtk_widget_set_margin_top(notice_, 8);
  gtk_widget_set_margin_start(notice_, 8);
  gtk_widget_set_margin_end(notice_, 8);
  noticeLabel_ = gtk_label_new(nullptr);
  gtk_label_set_wrap(GTK_LABEL(noticeLabel_), TRUE);
  gtk_box_append(GTK_BOX(notice_), noticeLabel_);
  noticeReload_ = gtk_button_new_with_label("Reload");
  g_signal_connect_swapped(noticeReload_, "clicked", G_CALLBACK(+[](gpointer data) {
                             auto* self = static_cast<BridgeViewController*>(data);
                             self->hideNotice();
                             webkit_web_view_reload(self->webView_);
                           }),
                           this);
  gtk_box_append(GTK_BOX(notice_), noticeReload_);
  noticeDismiss_ = gtk_button_new_from_icon_name("window-close-symbolic");
  gtk_widget_set_tooltip_text(noticeDismiss_, "Dismiss");
  gtk_button_set_has_frame(GTK_BUTTON(noticeDismiss_), FALSE);
  g_signal_connect_swapped(noticeDismiss_, "clicked", G_CALLBACK(+[](gpointer data) {
                             static_cast<BridgeViewController*>(data)->hideNotice();
                           }),
                           this);
  gtk_box_append(GTK_BOX(notice_), noticeDismiss_);
  gtk_widget_set_visible(notice_, FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_.get()), notice_);
}

void BridgeViewController::showNotice(Notice notice) {
  if (noticeTimeout_ != 0) g_source_remove(std::exchange(noticeTimeout_, 0));
  const bool reloaded = notice == Notice::Reloaded;
  gtk_label_set_text(GTK_LABEL(noticeLabel_),
                     reloaded ? "The page stopped unexpectedly and was reloaded."
                              : "The page stopped unexpectedly again.");
  gtk_widget_set_visible(noticeReload_, !reloaded);
  gtk_widget_set_visible(notice_, TRUE);
  // A page that came back needs no lasting word; one that did not keeps its notice.
  if (reloaded) {
    noticeTimeout_ = g_timeout_add_seconds(
        10,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<BridgeViewController*>(data);
          self->noticeTimeout_ = 0;
          self->hideNotice();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

void BridgeViewController::hideNotice() {
  if (noticeTimeout_ != 0) g_source_remove(std::exchange(noticeTimeout_, 0));
  gtk_widget_set_visible(notice_, FALSE);
}

std::string BridgeViewController::notice() const {
  if (!gtk_widget_get_visible(notice_)) return {};
  return gtk_label_get_text(GTK_LABEL(noticeLabel_));
}

bool BridgeViewController::showsAppOrigin() const {
  return showsAppOrigin_;
}

void BridgeViewController::onUriChanged(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<BridgeViewController*>(data);
  const char* uri = webkit_web_view_get_uri(self->webView_);
  self->showsAppOrigin_ = uri != nullptr && isAppOrigin(uri, self->config_.origin());
}

gboolean BridgeViewController::onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                               WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<BridgeViewController*>(self)->receive(value, reply);
  return TRUE;
}

void BridgeViewController::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the relay holds the handler and it lives in app documents only; a view that shows
  // anything else has no business calling plugins.
  if (!showsAppOrigin()) {
    webkit_script_message_reply_return_error_message(reply, "not allowed from this origin");
    return;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "bridge messages are JSON text");
    return;
  }
  g_autofree char* text = jsc_value_to_string(value);
  auto parsed = Bridge::parse(text, "");
  auto held = std::make_unique<HeldReply>();
  held->reply.reset(webkit_script_message_reply_ref(reply));
  held->context = retain(jsc_value_get_context(value));
  if (auto* invalid = std::get_if<Answer>(&parsed)) {
    auto answer = adopt(jsc_value_new_string(held->context.get(), pageAnswer(*invalid).c_str()));
    webkit_script_message_reply_return_value(reply, answer.get());
    return;
  }
  auto& message = std::get<CallMessage>(parsed);
  const std::uint64_t id = nextCallId_++;
  message.id = id;
  replies_[id] = std::move(held);
  bridge_->dispatch(std::move(message));
}

void BridgeViewController::deliver(OutboundMessage& message) {
  if (auto* answer = std::get_if<Answer>(&message)) {
    deliverAnswer(*answer);
  } else {
    deliverEvent(std::get<Event>(message));
  }
}

void BridgeViewController::deliverAnswer(const Answer& answer) {
  if (!answer.callId.is_number_unsigned()) return;
  auto it = replies_.find(answer.callId.get<std::uint64_t>());
  if (it == replies_.end()) return;
  auto held = std::move(it->second);
  replies_.erase(it);
  auto value = adopt(jsc_value_new_string(held->context.get(), pageAnswer(answer).c_str()));
  webkit_script_message_reply_return_value(held->reply.get(), value.get());
}

void BridgeViewController::deliverEvent(const Event& event) {
  // Events go to the app's own documents only, and only to the main frame's relay.
  if (!showsAppOrigin()) return;
  const std::string payload =
      dumpJson({{"plugin", event.plugin}, {"event", event.name}, {"data", event.data}});
  const std::string script = "__shellBridgeEvent(" + dumpJson(Value(payload)) + ")";
  webkit_web_view_evaluate_javascript(webView_, script.c_str(), -1, kBridgeWorld, nullptr, nullptr,
                                      nullptr, nullptr);
}

gboolean BridgeViewController::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<BridgeViewController*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationRequest request;
  request.uri = uri != nullptr ? uri : "";
  const bool linkOrWindow =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // WebKit counts script the shell evaluates (every event) as a gesture too: a press of the
  // person's own must stand behind it, and it opens one link at most.
  request.userGesture = linkOrWindow && webkit_navigation_action_is_user_gesture(action) &&
                        self->inputs_ != self->inputsAtLastOutsideOpen_;
  switch (decideNavigation(request, self->config_.origin())) {
    case NavigationVerdict::Allow:
      // The app has one window: a new-window request for its own pages is not honoured.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) break;
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::OpenExternally:
      self->inputsAtLastOutsideOpen_ = self->inputs_;
      self->openExternally(request.uri);
      break;
    case NavigationVerdict::Block:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* BridgeViewController::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void BridgeViewController::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<BridgeViewController*>(data)->dropListeners();
}

void BridgeViewController::dropListeners() {
  // Through the queue, so calls of the old document that are still queued run first.
  Bridge* bridge = bridge_.get();
  bridge->callQueue().async([bridge] {
    for (const auto& plugin : bridge->plugins()) plugin->removeAllListeners();
  });
}

gboolean BridgeViewController::onInput(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<BridgeViewController*>(data);
  // A touch counts once, not again as the press emulated for it.
  if (gdk_event_get_pointer_emulated(event)) return FALSE;
  switch (gdk_event_get_event_type(event)) {
    case GDK_BUTTON_PRESS:
    case GDK_KEY_PRESS:
    case GDK_TOUCH_BEGIN:
      ++self->inputs_;
      self->mayReloadAfterCrash_ = true;
      break;
    default:
      break;
  }
  return FALSE;  // the page still gets every event
}

void BridgeViewController::onWebProcessTerminated(WebKitWebView*,
                                                  WebKitWebProcessTerminationReason reason,
                                                  gpointer data) {
  auto* self = static_cast<BridgeViewController*>(data);
  // The document went with its process: each of its calls gets its one answer now, and its
  // listeners go, so that nothing is sent for it any more.
  for (auto& [id, held] : std::exchange(self->replies_, {})) {
    webkit_script_message_reply_return_error_message(held->reply.get(),
                                                     "the page's web process ended");
  }
  self->dropListeners();
  // Ended on purpose by whoever holds the view: what follows is theirs to decide.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  self->recoverFromEndedWebProcess();
}

void BridgeViewController::recoverFromEndedWebProcess() {
  // Once by itself; again only after the person used the page, so a page that keeps crashing
  // is not reloaded in a loop.
  if (!mayReloadAfterCrash_) {
    showNotice(Notice::NotReloaded);
    return;
  }
  mayReloadAfterCrash_ = false;
  showNotice(Notice::Reloaded);
  webkit_web_view_reload(webView_);
}

gboolean BridgeViewController::onContextMenu(WebKitWebView*, WebKitContextMenu* menu,
                                             WebKitHitTestResult* hit, gpointer) {
  // The app is not a browser: no Back, Reload (which drops every listener) or link entries;
  // text fields and selected text keep their editing entries.
  const guint context = webkit_hit_test_result_get_context(hit);
  if ((context &
       (WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE | WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION)) == 0) {
    return TRUE;
  }
  std::vector<WebKitContextMenuItem*> items;
  for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next) {
    items.push_back(static_cast<WebKitContextMenuItem*>(i->data));
  }
  for (auto* item : items) {
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        break;
      default:
        webkit_context_menu_remove(menu, item);
        break;
    }
  }
  return webkit_context_menu_get_n_items(menu) == 0;
}

void BridgeViewController::openExternally(const std::string& uri) {
  if (config_.openExternally) {
    config_.openExternally(uri);
    return;
  }
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell::webview
