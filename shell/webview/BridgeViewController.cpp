#include "shell/webview/BridgeViewController.h"

#include <string>
#include <vector>

#include "shell/webview/AppPlugin.h"
#include "shell/webview/AppScheme.h"
#include "shell/webview/BridgeScripts.h"
#include "shell/webview/DelegateProxies.h"
#include "shell/webview/NavigationPolicy.h"

namespace shell::webview {

using base::glib::adopt;
using base::glib::retain;

namespace {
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

  view_ = retain(GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(), nullptr)));
  webView_ = WEBKIT_WEB_VIEW(view_.get());
  gtk_widget_set_hexpand(view_.get(), TRUE);
  gtk_widget_set_vexpand(view_.get(), TRUE);
  WebKitSettings* settings = webkit_web_view_get_settings(webView_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(webView_, "create", G_CALLBACK(onCreate), this);
  // Checked on every call and event; the URI changes far less often.
  g_signal_connect(webView_, "notify::uri", G_CALLBACK(onUriChanged), this);
  webkit_web_view_load_uri(webView_, config_.startUrl().c_str());
}

BridgeViewController::~BridgeViewController() {
  outbound_->close();
  g_signal_handlers_disconnect_by_data(webView_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(webView_), this);
  bridge_.reset();  // waits for the call queue; its answers now go nowhere
  replies_.clear();
}

GtkWidget* BridgeViewController::widget() const {
  return view_.get();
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
  request.linkClicked =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  switch (decideNavigation(request, self->config_.origin())) {
    case NavigationVerdict::Allow:
      // The app has one window: a new-window request for its own pages is not honoured.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) break;
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::OpenExternally:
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
  auto* self = static_cast<BridgeViewController*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document has none of the old one's listeners. Through the queue, so calls of the
    // old document that are still queued run first.
    Bridge* bridge = self->bridge_.get();
    bridge->callQueue().async([bridge] {
      for (const auto& plugin : bridge->plugins()) plugin->removeAllListeners();
    });
  } else if (event == WEBKIT_LOAD_FINISHED && !self->contentLoadedOnce_) {
    self->contentLoadedOnce_ = true;
    SceneDelegateProxy::shared().contentLoaded();
  }
}

void BridgeViewController::openExternally(const std::string& uri) {
  if (config_.openExternally) {
    config_.openExternally(uri);
    return;
  }
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell::webview
