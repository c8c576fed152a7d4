#include "shell/webview/BridgeViewController.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shell/MessageParser.h"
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

}  // namespace

BridgeViewController::BridgeViewController() : config_(ShellConfiguration::shared()) {
  registerAppScheme(std::make_shared<AppSchemeServer>(config_.appScheme()));
  outbound_ = std::make_unique<MainThreadOutbound>([this](PageMessage& m) { deliver(m); });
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
  calls_.clear();
  batches_.clear();
  held_.clear();
  listen_.reset();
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
  HeldReply held;
  held.reply.reset(webkit_script_message_reply_ref(reply));
  held.context = retain(jsc_value_get_context(value));
  const std::string_view message(text);
  if (message.rfind(kWaitPrefix, 0) == 0) {
    waitFor(message.substr(kWaitPrefix.size()), std::move(held));
  } else if (message == kListen) {
    listen(std::move(held));
  } else {
    takeBatch(message, std::move(held));
  }
}

void BridgeViewController::takeBatch(std::string_view message, HeldReply reply) {
  const std::uint64_t batchId = nextId_++;
  Batch& batch = batches_[batchId];
  batch.reply = std::move(reply);
  std::vector<TextMessage> texts;
  for (const auto& line : splitBatch(message)) {
    const std::uint64_t id = nextId_++;
    PendingCall& call = calls_[id];
    call.seq = line.seq;
    call.batch = batchId;
    call.generation = generation_;
    batch.calls.push_back(id);
    texts.push_back({id, std::string(line.json)});
  }
  // Read on the call queue: this thread carries the page's calls and every answer back.
  bridge_->dispatchJsonBatch(std::move(texts),
                             [out = outbound_.get(), batchId] { out->batchRan(batchId); });
}

void BridgeViewController::waitFor(std::string_view callId, HeldReply reply) {
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(callId.data(), callId.data() + callId.size(), id);
  auto it =
      error == std::errc() && end == callId.data() + callId.size() ? calls_.find(id) : calls_.end();
  if (it == calls_.end() || it->second.batch != 0 || it->second.wait) {
    webkit_script_message_reply_return_error_message(reply.reply.get(), "no such call waits");
    return;
  }
  PendingCall& call = it->second;
  if (call.answer) {
    answerPage(reply, call.seq + ' ' + *call.answer);
    calls_.erase(it);
    if (--answersToFetch_ == 0) deliverHeld();
    return;
  }
  call.wait = std::move(reply);
}

void BridgeViewController::listen(HeldReply reply) {
  // One document at a time listens: one listening still is one that went.
  if (listen_) {
    webkit_script_message_reply_return_error_message(listen_->reply.get(), "another listens");
  }
  listen_ = std::move(reply);
  deliverHeld();
}

void BridgeViewController::answerPage(const HeldReply& reply, const std::string& text) {
  auto value = adopt(jsc_value_new_string(reply.context.get(), text.c_str()));
  webkit_script_message_reply_return_value(reply.reply.get(), value.get());
}

// Answers and events reach the page in the order they were sent. Answers leave as the replies of
// the calls' messages, events as the reply of the top document's "listen", and the view hands the
// page its replies in the order they were given: an event goes once every answer sent before it
// has gone, and what is sent after an event that could not go yet waits behind it.
void BridgeViewController::deliver(PageMessage& message) {
  if (!held_.empty()) {
    if (message.kind == PageMessage::Kind::Event && heldEvents_ >= kMaxHeldEvents) return;
    heldEvents_ += message.kind == PageMessage::Kind::Event ? 1 : 0;
    held_.push_back(std::move(message));
    return;
  }
  deliverInOrder(message);
}

void BridgeViewController::deliverInOrder(PageMessage& message) {
  switch (message.kind) {
    case PageMessage::Kind::Answer:
      deliverAnswer(message);
      break;
    case PageMessage::Kind::BatchRan:
      answerBatch(message.id);
      break;
    case PageMessage::Kind::Event:
      deliverEvent(message);
      break;
  }
}

// What waits behind an event goes as far as it can.
void BridgeViewController::deliverHeld() {
  while (!held_.empty()) {
    if (held_.front().kind == PageMessage::Kind::Event) {
      if (!mayDeliverEvents()) return;
      std::string text;
      while (!held_.empty() && held_.front().kind == PageMessage::Kind::Event) {
        if (!text.empty()) text += '\n';
        text += held_.front().text;
        held_.pop_front();
        --heldEvents_;
      }
      answerPage(*listen_, text);
      listen_.reset();
      continue;
    }
    PageMessage message = std::move(held_.front());
    held_.pop_front();
    deliverInOrder(message);
  }
}

bool BridgeViewController::mayDeliverEvents() const {
  return listen_.has_value() && answersToFetch_ == 0;
}

void BridgeViewController::deliverAnswer(PageMessage& answer) {
  auto it = calls_.find(answer.id);
  if (it == calls_.end()) return;
  PendingCall& call = it->second;
  if (call.batch != 0) {
    call.answer = std::move(answer.text);  // its batch's answer takes it along
    if (auto batch = batches_.find(call.batch); batch != batches_.end()) {
      batch->second.answered = true;
    }
  } else if (call.wait) {
    answerPage(*call.wait, call.seq + ' ' + answer.text);
    calls_.erase(it);
  } else if (call.generation != generation_) {
    calls_.erase(it);  // its document is gone: no wait for it is coming
  } else {
    call.answer = std::move(answer.text);  // the relay's wait for it is on its way
    ++answersToFetch_;
  }
}

void BridgeViewController::deliverEvent(PageMessage& event) {
  // Events go to the app's own documents only, and only to the top document's relay.
  if (!showsAppOrigin()) return;
  // The answers sent before it go first: the batches holding some are answered now, their calls
  // still running fetched one by one.
  std::vector<std::uint64_t> answered;
  for (const auto& [id, batch] : batches_) {
    if (batch.answered) answered.push_back(id);
  }
  for (const std::uint64_t id : answered) answerBatch(id);
  if (mayDeliverEvents()) {
    answerPage(*listen_, event.text);
    listen_.reset();
    return;
  }
  ++heldEvents_;
  held_.push_back(std::move(event));
}

void BridgeViewController::answerBatch(std::uint64_t batchId) {
  auto found = batches_.find(batchId);
  if (found == batches_.end()) return;
  Batch batch = std::move(found->second);
  batches_.erase(found);
  // A line for each call, in the batch's order: "<seq> <answer>", or "<seq> #<id>" for a call
  // still unanswered, which the relay then waits for on its own.
  std::string text;
  for (const std::uint64_t id : batch.calls) {
    auto it = calls_.find(id);
    if (it == calls_.end()) continue;
    PendingCall& call = it->second;
    if (!text.empty()) text += '\n';
    text += call.seq;
    if (call.answer) {
      text += ' ';
      text += *call.answer;
      calls_.erase(it);
      continue;
    }
    text += " #";
    text += std::to_string(id);
    call.batch = 0;
    // A batch of a document that is gone: no wait for it is coming.
    if (call.generation != generation_) calls_.erase(it);
  }
  answerPage(batch.reply, text);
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
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<BridgeViewController*>(data);
  // A new document has none of the old one's listeners, and the old one's relay waits for
  // nothing any more.
  ++self->generation_;
  self->forgetDocument();
  self->dropListeners();
}

void BridgeViewController::forgetDocument() {
  std::erase_if(calls_,
                [](const auto& entry) { return entry.second.batch == 0 && !entry.second.wait; });
  answersToFetch_ = 0;
  // A listen still waiting stays until the new document's own replaces it: the events it may yet
  // take are the old document's, and the new one listens before it can hear anything.
  // The old document's events go with it; what waited behind them goes to whom it was for.
  auto held = std::exchange(held_, {});
  heldEvents_ = 0;
  for (auto& message : held) {
    if (message.kind != PageMessage::Kind::Event) deliverInOrder(message);
  }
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
  constexpr const char* kEnded = "the page's web process ended";
  for (auto& [id, batch] : std::exchange(self->batches_, {})) {
    webkit_script_message_reply_return_error_message(batch.reply.reply.get(), kEnded);
  }
  for (auto& [id, call] : std::exchange(self->calls_, {})) {
    if (call.wait) webkit_script_message_reply_return_error_message(call.wait->reply.get(), kEnded);
  }
  if (self->listen_) {
    webkit_script_message_reply_return_error_message(self->listen_->reply.get(), kEnded);
  }
  self->listen_.reset();
  self->held_.clear();
  self->heldEvents_ = 0;
  self->answersToFetch_ = 0;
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
