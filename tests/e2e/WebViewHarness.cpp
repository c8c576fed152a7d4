/*
 * Runs a real web view, or the whole application, inside the test process and serves foreign pages
 * to it over loopback. GTK, WebKit and libsoup deliver their callbacks from the main context, so
 * waiting means turning that loop through iterateUntil rather than sleeping. JavaScript calls and
 * snapshots start an asynchronous operation, then iterate until its callback sets a flag. The
 * loopback server answers from the same loop, so it responds only while a test iterates.
 */
#include "WebViewHarness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "shell/webview/DelegateProxies.h"

namespace brevora::e2e {

using base::glib::GObjectPtr;

// The condition is tested once before the loop, so one that already holds returns without
// dispatching anything, and a timeout of 0 still gets that one test.
bool iterateUntil(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // A ticking source so a blocking iteration wakes up to re-check the condition.
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    // TRUE blocks until some source is ready. The 5 ms tick bounds that wait, so the deadline is
    // noticed even when nothing else happens.
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

bool clickWidget(GtkWidget* widget) {
  if (widget == nullptr) return false;
  // A widget that is not laid out has width 0, which would put the computed middle on its edge.
  if (!iterateUntil(
          [&] { return gtk_widget_get_mapped(widget) && gtk_widget_get_width(widget) > 0; }, 30)) {
    return false;
  }
  // A 200 by 40 widget is pressed at (100, 20).
  return pressAt(widget, gtk_widget_get_width(widget) / 2.0, gtk_widget_get_height(widget) / 2.0);
}

// Works in two passes: first it records every process's parent and name, then it climbs from each
// web process towards the root. Only those that reach this process are killed, so web processes of
// other programs or parallel tests survive.
int killWebProcesses() {
  // Parent of every process, to find our own descendants (the web process runs in a sandbox
  // under helpers of its own).
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pidText = entry.path().filename();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may exit between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may contain some itself, hence the last ')' and the first
    // '('. "42 (a) b) S 7" gives the name "a) b", state S and parent 7.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    const pid_t pid = std::stoi(pidText);
    parent[pid] = ppid;
    name[pid] = line.substr(open + 1, close - open - 1);
  }
  int killed = 0;
  for (const auto& [pid, comm] : name) {
    // Linux keeps 15 characters of a process name, so the final "s" of WebKitWebProcess is cut
    // off.
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    // A parent missing from the map reads as 0, which ends the climb just as pid 1 does.
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == getpid()) {
        if (kill(pid, SIGKILL) == 0) ++killed;
        break;
      }
    }
  }
  return killed;
}

std::atomic<int> ProbePlugin::calls{0};
std::shared_ptr<ProbePlugin> ProbePlugin::last;
// Guards held_, which is static so that held calls can be counted and answered without a
// particular probe instance.
std::mutex ProbePlugin::heldMutex_;
std::vector<shell::PluginCallPtr> ProbePlugin::held_;

std::size_t ProbePlugin::held() {
  std::lock_guard lock(heldMutex_);
  return held_.size();
}

// The calls are swapped out under the lock and resolved after it is released, so a resolve that
// leads to another "hold" cannot deadlock on the mutex. A call held after the swap waits for the
// next answerHeld().
void ProbePlugin::answerHeld() {
  std::vector<shell::PluginCallPtr> calls;
  {
    std::lock_guard lock(heldMutex_);
    calls.swap(held_);
  }
  for (const auto& call : calls) call->resolve({{"released", true}});
}

ProbePlugin::ProbePlugin() {
  // Storing the call without resolving it leaves the page's promise pending.
  methods_.push_back({"hold", shell::ReturnType::Promise, [](const shell::PluginCallPtr& call) {
                        std::lock_guard lock(heldMutex_);
                        held_.push_back(call);
                      }});
  methods_.push_back({"touch", shell::ReturnType::Promise, [](const shell::PluginCallPtr& call) {
                        // The answer carries the total including this call, and "emit" calls count
                        // towards it too.
                        call->resolve({{"count", ++calls}});
                      }});
  // The event is raised before the call is resolved. A missing "n" is sent as 0.
  methods_.push_back({"emit", shell::ReturnType::Promise, [this](const shell::PluginCallPtr& call) {
                        ++calls;
                        notifyListeners("ping", {{"n", call->getInt("n").value_or(0)}});
                        call->resolve();
                      }});
}

WebViewHarness::WebViewHarness(Setup setup) {
  static bool initialised = false;
  if (!initialised) {
    gtk_init();
    initialised = true;
  }
  shell::webview::SceneDelegateProxy::shared().reset();
  runtime_ = std::make_unique<app::gtk::AppRuntime>(/*simulated=*/true);
  auto config = runtime_->shellConfiguration();
  config.startPath = setup.startPath;
  // Keeps the newest instance reachable, so a test can inspect the probe created through this
  // factory.
  config.pluginClasses.push_back({"ProbePlugin", [] {
                                    ProbePlugin::last = std::make_shared<ProbePlugin>();
                                    return ProbePlugin::last;
                                  }});
  config.openExternally = [this](const std::string& uri) { externallyOpened.push_back(uri); };
  // This replaces the runtime's whole policy, so the 'self' rules are spelled out again. With no
  // extra sources the runtime's own policy stays.
  if (!setup.extraFrameSources.empty()) {
    config.contentSecurityPolicy =
        "default-src 'self'; script-src 'self'; style-src 'self'; "
        "frame-src 'self' " +
        setup.extraFrameSources;
  }
  // The controller takes no argument, so the configuration has to be in the shared object before
  // the controller is built.
  shell::webview::ShellConfiguration::shared() = config;

  window_ = GTK_WINDOW(gtk_window_new());
  gtk_window_set_default_size(window_, 440, 900);
  controller_ = std::make_unique<shell::webview::BridgeViewController>();
  g_signal_connect(controller_->webView(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     // WebKit also reports FINISHED after a failed load, so loaded_ means the load
                     // ended, not that it succeeded.
                     if (event == WEBKIT_LOAD_FINISHED)
                       static_cast<WebViewHarness*>(self)->loaded_ = true;
                     if (event == WEBKIT_LOAD_STARTED) {
                       static_cast<WebViewHarness*>(self)->loaded_ = false;
                       ++static_cast<WebViewHarness*>(self)->loadsStarted_;
                     }
                   }),
                   this);
  gtk_window_set_child(window_, controller_->widget());
  gtk_window_present(window_);
}

// The load handlers go first, while the view still exists, because they hold a pointer to this
// harness. Held calls are answered only after the controller and window are gone.
WebViewHarness::~WebViewHarness() {
  g_signal_handlers_disconnect_by_data(controller_->webView(), this);
  controller_.reset();
  gtk_window_destroy(window_);
  ProbePlugin::answerHeld();
  ProbePlugin::last.reset();
  // The condition never holds, so the loop turns for the full 50 ms and dispatches work left by
  // the teardown before runtime_ is destroyed.
  iterateUntil([] { return false; }, 0.05);
}

// loaded_ keeps its value until the next load's STARTED event arrives. After triggering a
// navigation, wait for loadsStarted() to grow first, or the previous document satisfies this at
// once.
bool WebViewHarness::waitForLoad(double seconds) {
  return iterateUntil([this] { return loaded_; }, seconds);
}

Value runJs(WebKitWebView* view, const std::string& body, double seconds) {
  struct State {
    bool done = false;
    Value result;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& s = *static_cast<State*>(data);
        GError* error = nullptr;
        g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        // A null value means the script threw or could not run; the message becomes the
        // "exception" entry.
        if (value == nullptr) {
          s.result = {{"exception", error != nullptr ? error->message : "unknown"}};
          g_clear_error(&error);
        } else {
          g_autofree char* json = jsc_value_to_json(value, 0);
          // A result with no JSON form, such as undefined, becomes null. Parsing with exceptions
          // off keeps a C++ exception from passing through the C callback.
          s.result = json != nullptr ? Value::parse(json, nullptr, false) : Value(nullptr);
        }
        s.done = true;
      },
      &state);
  if (!iterateUntil([&] { return state.done; }, seconds)) {
    // The callback still holds &state; keep iterating until it ran so it never dangles.
    iterateUntil([&] { return state.done; }, 60);
    // A result that arrives during the extra wait is dropped, so a call with the default 15 s can
    // take about 75 s and still report a timeout.
    return {{"exception", "timed out"}};
  }
  return state.result;
}

Value WebViewHarness::js(const std::string& body, double seconds) {
  return runJs(view(), body, seconds);
}

bool WebViewHarness::click(const std::string& selector, int button) {
  // dump() turns the selector into a quoted, escaped JavaScript string, so [name="q"] arrives
  // intact. The box is measured after scrolling, since its coordinates are relative to the
  // viewport.
  Value box = js("const e = document.querySelector(" + Value(selector).dump() + R"JS();
    if (!e) return null;
    e.scrollIntoView({ block: "center", inline: "center" });
    const r = e.getBoundingClientRect();
    return [r.x + r.width / 2, r.y + r.height / 2];)JS");
  // Neither null (no such element) nor an exception object (a malformed selector, say) is an
  // array, so both end here.
  if (!box.is_array()) return false;
  return pressAt(GTK_WIDGET(view()), box[0].get<double>(), box[1].get<double>(), button);
}

// Captures the visible part of the page. An empty string means that no picture was taken or the
// file could not be written.
std::string WebViewHarness::snapshot(const std::string& name) {
  struct State {
    bool done = false;
    GdkTexture* texture = nullptr;
  } state;
  webkit_web_view_get_snapshot(
      view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& s = *static_cast<State*>(data);
        s.texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s.done = true;
      },
      &state);
  iterateUntil([&] { return state.done; }, 30);
  if (state.texture == nullptr) return {};
  // The finish call hands over a reference, which adopt() takes charge of.
  auto texture = base::glib::adopt(state.texture);
  std::filesystem::create_directories(BREVORA_E2E_ARTIFACT_DIR);
  std::string path = std::string(BREVORA_E2E_ARTIFACT_DIR) + "/" + name + ".png";
  if (!gdk_texture_save_to_png(texture.get(), path.c_str())) return {};
  return path;
}

// Blocks the "decide-policy" handlers whose user data is the controller; other handlers keep
// running. With no handler deciding, WebKit's default is to let the navigation proceed. Nothing
// here unblocks them again.
void WebViewHarness::bypassNavigationPolicy() {
  guint id = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  g_signal_handlers_block_matched(
      view(), static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA), id, 0,
      nullptr, nullptr, controller_.get());
}

LoopbackServer::LoopbackServer() {
  server_ = base::glib::adopt(soup_server_new(nullptr, nullptr));
  soup_server_add_handler(server_.get(), nullptr, &LoopbackServer::handle, this, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system choose a free port, so servers running side by side do not collide.
  if (!soup_server_listen_local(server_.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string message = error != nullptr ? error->message : "listen failed";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  // The chosen port is known only now, and url() builds on it.
  GSList* uris = soup_server_get_uris(server_.get());
  if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

LoopbackServer::~LoopbackServer() {
  // Stops the server from calling handle() with a pointer to a destroyed object.
  soup_server_disconnect(server_.get());
}

void LoopbackServer::page(const std::string& path, const std::string& html) {
  pages_[path] = html;
}

// `path` needs its leading slash, as it follows the port directly and must match the key given to
// page().
std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int LoopbackServer::hits(const std::string& path) const {
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void LoopbackServer::handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                            gpointer data) {
  auto* self = static_cast<LoopbackServer*>(data);
  // Counted before any lookup, so /report and paths answered with 404 have hits too. The query is
  // not part of the path.
  ++self->hits_[path];
  if (std::string(path) == "/report") {
    const char* query = g_uri_get_query(soup_server_message_get_uri(message));
    g_autofree char* decoded = query != nullptr ? g_uri_unescape_string(query, nullptr) : nullptr;
    // A missing or undecodable query is stored as an empty string, keeping one entry per request;
    // "a%20b" is stored as "a b".
    self->reports_.push_back(decoded != nullptr ? decoded : "");
    soup_server_message_set_status(message, 204, nullptr);
    return;
  }
  auto it = self->pages_.find(path);
  if (it == self->pages_.end()) {
    soup_server_message_set_status(message, 404, nullptr);
    return;
  }
  soup_server_message_set_status(message, 200, nullptr);
  // The body is copied, so page() may replace the stored text while a response is still being
  // sent.
  soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, it->second.data(),
                                   it->second.size());
}

}  // namespace brevora::e2e

namespace brevora::e2e {

RegisteredApp::RegisteredApp(const char* id, bool simulated, std::optional<std::string> storePath)
    : app(id) {
  static bool initialised = false;
  if (!initialised) gtk_init();
  initialised = true;
  shell::webview::SceneDelegateProxy::shared().reset();
  // Registration emits the application's startup signal, so both settings are made before it.
  app.setSimulated(simulated);
  if (storePath) app.setStorePath(*storePath);
  GError* error = nullptr;
  EXPECT_TRUE(g_application_register(G_APPLICATION(app.application()), nullptr, &error))
      << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  // A remote instance would mean that another process already owns this ID on the bus and would
  // receive the activation in place of this one.
  EXPECT_FALSE(g_application_get_is_remote(G_APPLICATION(app.application())));
}

// The controller is null until a window exists. Finished loading is not enough on its own: the
// page must also be of the app's origin.
bool RegisteredApp::waitForPage() {
  return iterateUntil([&] {
    auto* controller = app.viewController();
    return controller != nullptr && !webkit_web_view_is_loading(controller->webView()) &&
           controller->showsAppOrigin();
  });
}

// Needs an existing view controller, so call waitForPage() first.
Value RegisteredApp::js(const std::string& body, double seconds) {
  return runJs(app.viewController()->webView(), body, seconds);
}

}  // namespace brevora::e2e
