#include "App/gtk/ShellApp.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "App/gtk/AppRuntime.h"
#include "App/gtk/ShellView.h"

namespace brevora::app::gtk {

namespace {
// What one window holds: its scene's configuration and delegate and the hosted controller.
struct WindowScene {
  SceneConfiguration configuration;
  std::unique_ptr<SceneDelegate> delegate;
  ShellView view;
  std::unique_ptr<shell::webview::BridgeViewController> controller;
};

constexpr const char* kSceneKey = "brevora-window-scene";

std::unique_ptr<SceneDelegate> makeSceneDelegate(const std::string& delegateClass) {
  if (delegateClass == "SceneDelegate") return std::make_unique<SceneDelegate>();
  return nullptr;
}

// The state of this action on the running instance tells a later launch how that one runs.
constexpr const char* kServicesAction = "services";
constexpr const char* kSimulatedServices = "simulated";

// Who asks without fitting through: the window's default size and the room it leaves on the
// screen for panels and a title bar.
constexpr int kDefaultWidth = 440;
constexpr int kDefaultHeight = 820;
constexpr int kScreenShare = 90;  // per cent of the monitor's height at most

// A URI as the platform parsed it, in normal form: escaped where it must be (a space becomes
// %20, other characters their UTF-8 escapes), scheme and host in lower case, an http(s) default
// port and empty path normalised. Nothing when it is not an absolute URI.
std::optional<std::string> normalisedUri(const std::string& uri) {
  const auto flags = static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED |
                                            G_URI_FLAGS_SCHEME_NORMALIZE);
  g_autoptr(GUri) parsed = g_uri_parse(uri.c_str(), flags, nullptr);
  if (parsed == nullptr) return std::nullopt;
  g_autofree char* host =
      g_uri_get_host(parsed) != nullptr ? g_ascii_strdown(g_uri_get_host(parsed), -1) : nullptr;
  g_autoptr(GUri) normal = g_uri_build(flags, g_uri_get_scheme(parsed), g_uri_get_userinfo(parsed),
                                       host, g_uri_get_port(parsed), g_uri_get_path(parsed),
                                       g_uri_get_query(parsed), g_uri_get_fragment(parsed));
  g_autofree char* text = g_uri_to_string(normal);
  return std::string(text);
}

// At realize the window knows its screen, and its first size is not chosen yet.
void fitDefaultSizeToMonitor(GtkWidget* widget, gpointer) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_surface(display, gtk_native_get_surface(GTK_NATIVE(widget)));
  g_autoptr(GdkMonitor) first = nullptr;
  if (monitor == nullptr) {
    first = static_cast<GdkMonitor*>(g_list_model_get_item(gdk_display_get_monitors(display), 0));
    monitor = first;
  }
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return;
  gtk_window_set_default_size(GTK_WINDOW(widget), std::min(kDefaultWidth, area.width),
                              std::min(kDefaultHeight, area.height * kScreenShare / 100));
}

// A launch with --simulated that only hands over to an instance running the real services
// changes nothing there: say so, rather than show the real window as if it were simulated.
// `application` is registered.
void warnWhenTheRunningInstanceIsReal(GApplication* application) {
  if (!g_application_get_is_remote(application)) return;
  g_autoptr(GVariant) state =
      g_action_group_get_action_state(G_ACTION_GROUP(application), kServicesAction);
  if (state != nullptr && g_variant_is_of_type(state, G_VARIANT_TYPE_STRING) &&
      std::string_view(g_variant_get_string(state, nullptr)) == kSimulatedServices) {
    return;
  }
  g_printerr(
      "brevora: already running with the real services; --simulated is ignored, the running "
      "window is shown as it is\n");
}
}  // namespace

ShellApp::ShellApp(const char* applicationId)
    : application_(
          base::glib::adopt(gtk_application_new(applicationId, G_APPLICATION_HANDLES_OPEN))),
      microphonePrompt_([this] { return window_; }) {
  GApplication* app = G_APPLICATION(application_.get());
  g_application_add_main_option(app, "simulated", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                "Run every platform service on its recording double", nullptr);
  g_application_add_main_option(
      app, "profile", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING,
      "Run as profile NAME: a window of its own beside the others, with its own store "
      "(default: $BREVORA_PROFILE, else the default profile)",
      "NAME");
  g_signal_connect(app, "handle-local-options", G_CALLBACK(onLocalOptions), this);
  g_signal_connect(app, "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(app, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(app, "open", G_CALLBACK(onOpen), this);
  g_signal_connect(app, "shutdown", G_CALLBACK(onShutdown), this);
}

ShellApp::~ShellApp() {
  g_signal_handlers_disconnect_by_data(application_.get(), this);
  microphonePrompt_.closeAll();
  if (window_ != nullptr) gtk_window_destroy(window_);
}

int ShellApp::main(int argc, char** argv) {
  ShellApp app;
  return app.run(argc, argv);
}

int ShellApp::run(int argc, char** argv) {
  return g_application_run(G_APPLICATION(application_.get()), argc, argv);
}

gint ShellApp::onLocalOptions(GApplication* application, GVariantDict* options, gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  self->simulated_ = g_variant_dict_contains(options, "simulated");
  const char* name = nullptr;
  g_variant_dict_lookup(options, "profile", "&s", &name);
  std::string why;
  auto profile = chooseProfile(name, &why);
  if (!profile) {
    std::fprintf(stderr, "brevora: %s\n", why.c_str());
    return 2;
  }
  self->profile_ = *profile;
  // Before registering: the id is the instance a launch reaches.
  if (!profile->isDefault()) {
    g_application_set_application_id(application, profile->applicationId().c_str());
  }
  // Registration comes next, and with it the bus name: a push sent to a Brevora that was not
  // running (D-Bus activation) is waiting there, and must find the connector.
  if (!self->simulated_ && !self->pushConnector_) {
    self->pushConnector_ = platform::linux_push::UnifiedPushConnector::open(
        "", g_application_get_application_id(application));
  }
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    std::fprintf(stderr, "brevora: cannot register %s: %s\n",
                 g_application_get_application_id(application),
                 error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return 1;
  }
  if (g_application_get_is_remote(application)) {
    // Someone expecting a second window learns why there is none, and how to get one.
    std::fprintf(stderr,
                 "%s: handed over to the window of this profile that already runs (%s); "
                 "--profile NAME opens a window of another profile\n",
                 profile->logName().c_str(), g_application_get_application_id(application));
  }
  if (self->simulated_) warnWhenTheRunningInstanceIsReal(application);
  return -1;  // carry on: activate or open here or in the running instance
}

void ShellApp::onStartup(GApplication* application, gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  // A state to read, nothing to activate.
  g_autoptr(GSimpleAction) services = g_simple_action_new_stateful(
      kServicesAction, nullptr,
      g_variant_new_string(self->simulated_ ? kSimulatedServices : "real"));
  g_simple_action_set_enabled(services, FALSE);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(services));
  self->appDelegate_ = std::make_unique<AppDelegate>();
  self->appDelegate_->applicationDidFinishLaunchingWithOptions(nullptr, nullptr);
  Options options;
  options.simulated = self->simulated_;
  options.profile = self->profile_;
  options.storePath = self->storePath_;
  options.microphonePrompt = self->microphonePrompt_.prompt();
  options.pushConnector = self->pushConnector_;
  // A push that came before the window: the window's plugin starts the call monitor, which
  // takes the push and shows the call before the web content loads.
  options.pushWaiting = [self] {
    base::glib::postTask(nullptr, [self] {
      if (self->runtime_ && self->window_ == nullptr) self->presentWindow();
    });
  };
  options.raiseWindow = [self](const std::string& activationToken) {
    // The token lets the compositor give focus to a window raised from someone else's click.
    if (self->window_ != nullptr && !activationToken.empty()) {
      gtk_window_set_startup_id(self->window_, activationToken.c_str());
    }
    self->presentWindow();
  };
  self->runtime_ = std::make_unique<AppRuntime>(options);
  shell::webview::ShellConfiguration::shared() = self->runtime_->shellConfiguration();
  std::printf("%s: %s\n", self->profile_.logName().c_str(), self->runtime_->servicesLine().c_str());
  std::fflush(stdout);
  gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                   "/org/brevora/Brevora/icons");
  gtk_window_set_default_icon_name(kApplicationId);
}

void ShellApp::onActivate(GApplication*, gpointer self) {
  static_cast<ShellApp*>(self)->presentWindow();
}

void ShellApp::onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  self->presentWindow();
  for (gint i = 0; i < count; ++i) {
    g_autofree char* uri = g_file_get_uri(files[i]);
    if (uri != nullptr) routeOpenedUri(uri);
  }
}

void ShellApp::onShutdown(GApplication*, gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  // A question still open is answered while the bridge can still carry the answer.
  self->microphonePrompt_.closeAll();
  if (self->window_ != nullptr) gtk_window_destroy(self->window_);
  self->runtime_.reset();
}

void ShellApp::routeOpenedUri(const std::string& uri) {
  const auto normal = normalisedUri(uri);
  if (!normal) return;
  const char* peeked = g_uri_peek_scheme(normal->c_str());
  const std::string_view scheme = peeked != nullptr ? peeked : "";
  if (scheme == kUrlScheme) {
    onOpenURL(*normal);
  } else if (scheme == "https") {
    onContinueUserActivity({shell::webview::kActivityTypeBrowsingWeb, *normal});
  }
}

void ShellApp::onOpenURL(const std::string& url) {
  shell::webview::SceneDelegateProxy::shared().openURL(url, nullptr);
}

void ShellApp::onContinueUserActivity(const shell::webview::UserActivity& activity) {
  if (activity.activityType != shell::webview::kActivityTypeBrowsingWeb) return;
  shell::webview::SceneDelegateProxy::shared().continueUserActivity(activity, nullptr);
}

shell::webview::BridgeViewController* ShellApp::viewController() const {
  if (window_ == nullptr) return nullptr;
  auto* scene = static_cast<WindowScene*>(g_object_get_data(G_OBJECT(window_), kSceneKey));
  return scene != nullptr ? scene->controller.get() : nullptr;
}

void ShellApp::presentWindow() {
  if (window_ != nullptr) {
    gtk_window_present(window_);
    return;
  }
  auto scene = std::make_unique<WindowScene>();
  scene->configuration = appDelegate_->configurationForConnectingSceneSession(
      nullptr, SceneSession{kSceneRoleWindowApplication}, nullptr);
  scene->delegate = makeSceneDelegate(scene->configuration.delegateClass);
  scene->controller = scene->view.makeViewController();

  GtkWidget* window = gtk_application_window_new(application_.get());
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, profile_.windowTitle().c_str());
  gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);
  g_signal_connect(window, "realize", G_CALLBACK(fitDefaultSizeToMonitor), nullptr);
  // The hosted view covers the whole window: no margins, no insets.
  GtkWidget* content = scene->controller->widget();
  gtk_widget_set_margin_top(content, 0);
  gtk_widget_set_margin_bottom(content, 0);
  gtk_widget_set_margin_start(content, 0);
  gtk_widget_set_margin_end(content, 0);
  gtk_window_set_child(window_, content);
  g_object_set_data_full(G_OBJECT(window), kSceneKey, base::glib::handOver(std::move(scene)),
                         base::glib::takeBack<WindowScene>);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](gpointer self) {
                             auto* app = static_cast<ShellApp*>(self);
                             // The scene goes with the window, on the main thread.
                             g_object_set_data(G_OBJECT(app->window_), kSceneKey, nullptr);
                             app->window_ = nullptr;
                           }),
                           this);
  // On the next turn of the main loop, behind what the plugins queued as they loaded: a push
  // that started the application is reported before the window's first frame, whose renderer
  // can take a long while to start (hundreds of milliseconds with software GL), and the call
  // screen does not wait for the window.
  struct WeakWindow {
    explicit WeakWindow(GtkWindow* window) { g_weak_ref_init(&ref, window); }
    ~WeakWindow() { g_weak_ref_clear(&ref); }
    GWeakRef ref;
  };
  base::glib::postTask(nullptr, [weak = std::make_shared<WeakWindow>(window_)] {
    base::glib::GObjectPtr<GtkWindow> shown(static_cast<GtkWindow*>(g_weak_ref_get(&weak->ref)));
    // Still this application's window: not destroyed meanwhile.
    if (shown && g_object_get_data(G_OBJECT(shown.get()), kSceneKey) != nullptr) {
      gtk_window_present(shown.get());
    }
  });
}

}  // namespace brevora::app::gtk
