// The application itself: one instance per session, whose URLs reach the web layer exactly once
// and in order, the launch URL first (getLaunchUrl's answer, or the first "appUrlOpen").
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "App/gtk/ShellApp.h"
#include "WebViewHarness.h"
#include "shell/webview/DelegateProxies.h"

namespace brevora::e2e {
namespace {

using app::gtk::ShellApp;

TEST(ShellAppE2E, SecondInstanceHandsItsUrlsToTheFirstExactlyOnce) {
  RegisteredApp primary;
  g_application_activate(G_APPLICATION(primary.app.application()));
  ASSERT_TRUE(primary.waitForPage());
  primary.js(R"JS(
    window.opened = [];
    await Shell.plugins.App.addListener("appUrlOpen", (d) => window.opened.push(d.url));
    return true;)JS");

  GError* error = nullptr;
  GSubprocess* child =
      g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, BREVORA_APP_PATH, "brevora://call/42",
                       "https://brevora.org/join/7", "http://plain.example/",
                       "mailto:someone@example.org", "brevora://call/a b", nullptr);
  ASSERT_NE(child, nullptr) << (error != nullptr ? error->message : "");
  auto owned = base::glib::adopt(child);
  bool exited = false;
  g_subprocess_wait_async(
      child, nullptr,
      [](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &exited);
  ASSERT_TRUE(iterateUntil([&] { return exited; }, 20));
  EXPECT_TRUE(g_subprocess_get_if_exited(child));
  EXPECT_EQ(g_subprocess_get_exit_status(child), 0);
  ASSERT_TRUE(iterateUntil([&] { return primary.js("return window.opened.length;") == 3; }));
  iterateUntil([] { return false; }, 0.3);
  // Each as the platform parsed it, normalised: the space escaped.
  EXPECT_EQ(
      primary.js("return window.opened;"),
      Value::array({"brevora://call/42", "https://brevora.org/join/7", "brevora://call/a%20b"}));
  // Opened after the content loaded: not a launch URL.
  EXPECT_EQ(primary.js("return await Shell.plugins.App.getLaunchUrl();"), Value::object());
}

TEST(ShellAppE2E, TheUrlThatStartedTheAppIsTheLaunchUrl) {
  RegisteredApp primary("org.brevora.Brevora.LaunchTest");
  auto file = base::glib::adopt(g_file_new_for_uri("brevora://invite/abc"));
  GFile* files[] = {file.get()};
  g_application_open(G_APPLICATION(primary.app.application()), files, 1, "");
  ASSERT_TRUE(primary.waitForPage());
  EXPECT_EQ(primary.js("return await Shell.plugins.App.getLaunchUrl();"),
            Value({{"url", "brevora://invite/abc"}}));
}

// `brevora URL...` run as a second instance, to its end; the main loop turns meanwhile, so the
// running window takes the URLs.
bool handOver(const std::vector<const char*>& urls) {
  std::vector<const char*> argv{BREVORA_APP_PATH};
  argv.insert(argv.end(), urls.begin(), urls.end());
  argv.push_back(nullptr);
  GError* error = nullptr;
  auto child = base::glib::adopt(g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, &error));
  EXPECT_TRUE(child) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  if (!child) return false;
  bool exited = false;
  g_subprocess_wait_async(
      child.get(), nullptr,
      [](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &exited);
  if (!iterateUntil([&] { return exited; }, 30)) return false;
  return g_subprocess_get_if_exited(child.get()) && g_subprocess_get_exit_status(child.get()) == 0;
}

// The page's two ways to take its URLs, each recording them in the order it handles them.
struct PageOrder {
  const char* name;
  const char* js;
};
void PrintTo(const PageOrder& order, std::ostream* out) {
  *out << order.name;
}

class LaunchUrlsInOrder : public testing::TestWithParam<PageOrder> {};

// `brevora URL1 URL2` starts the application, `brevora URL3` hands over before the page takes any,
// `brevora URL4` after: the page handles URL1 (the launch URL) first, then the others in order,
// each once, whether it listens first (as web/app.js and the web API's example do: the launch URL
// then comes as the first event) or asks first (as getLaunchUrl's answer). The window shows a
// page that listens only when told, so nothing is heard before the test asks.
TEST_P(LaunchUrlsInOrder, EveryUrlOnceInTheOrderOpenedTheLaunchUrlFirst) {
  RegisteredApp primary;
  shell::webview::ShellConfiguration::shared().startPath = "/__e2e/bridge-test.html";
  std::vector<base::glib::GObjectPtr<GFile>> files;
  for (const char* uri : {"brevora://call/1", "brevora://call/2"}) {
    files.push_back(base::glib::adopt(g_file_new_for_uri(uri)));
  }
  GFile* list[] = {files[0].get(), files[1].get()};
  g_application_open(G_APPLICATION(primary.app.application()), list, 2, "");
  ASSERT_TRUE(primary.waitForPage());
  // The window's App plugin took the first two; this one sees what comes next as it does.
  std::vector<std::string> arrived;
  auto& proxy = shell::webview::SceneDelegateProxy::shared();
  const auto observer =
      proxy.addObserver([&](const std::string& url, const auto*) { arrived.push_back(url); });
  ASSERT_TRUE(handOver({"https://brevora.org/join/3"}));
  ASSERT_TRUE(iterateUntil([&] { return arrived.size() == 1; }));

  ASSERT_EQ(primary.js(GetParam().js), true);
  ASSERT_TRUE(handOver({"brevora://call/4"}));
  ASSERT_TRUE(iterateUntil([&] { return primary.js("return window.seen.length;") == 4; }));
  iterateUntil([] { return false; }, 0.3);  // a repeat would have come by now
  proxy.removeObserver(observer);
  EXPECT_EQ(primary.js("return window.seen;"),
            Value::array({"brevora://call/1", "brevora://call/2", "https://brevora.org/join/3",
                          "brevora://call/4"}));
}

INSTANTIATE_TEST_SUITE_P(PageOrders, LaunchUrlsInOrder,
                         testing::Values(PageOrder{"ListensFirst", R"JS(
      const { App } = Shell.plugins;
      window.seen = [];
      App.addListener("appUrlOpen", ({ url }) => window.seen.push(url));
      const { url } = await App.getLaunchUrl();
      if (url) window.seen.push(url);
      return true;)JS"},
                                         PageOrder{"AsksFirst", R"JS(
      const { App } = Shell.plugins;
      window.seen = [];
      const { url } = await App.getLaunchUrl();
      if (url) window.seen.push(url);
      await App.addListener("appUrlOpen", ({ url }) => window.seen.push(url));
      return true;)JS"}),
                         [](const auto& info) { return std::string(info.param.name); });

// URLs that arrive after the page loaded but before it listens, from the moment it finished
// loading on, are kept for it: the first becomes the launch URL, and all come as events in order
// once it listens, later ones straight away, none twice.
TEST(ShellAppE2E, UrlsArrivingBeforeThePageListensAreKeptForIt) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  auto& proxy = shell::webview::SceneDelegateProxy::shared();
  g_signal_connect(harness.view(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       shell::webview::SceneDelegateProxy::shared().openURL("brevora://at/0",
                                                                            nullptr);
                     }
                   }),
                   nullptr);
  ASSERT_TRUE(harness.waitForLoad());
  proxy.openURL("brevora://after/1", nullptr);
  iterateUntil([] { return false; }, 0.1);
  proxy.continueUserActivity({shell::webview::kActivityTypeBrowsingWeb, "https://brevora.org/2"},
                             nullptr);
  Value first = harness.js(R"JS(
    window.opened = [];
    await Shell.plugins.App.addListener("appUrlOpen", (d) => window.opened.push(d.url));
    return { launch: await Shell.plugins.App.getLaunchUrl(), opened: window.opened };)JS");
  // It listened first: the launch URL came as the first event, so the answer holds none.
  EXPECT_EQ(first["launch"], Value::object()) << first.dump();
  proxy.openURL("brevora://listening/3", nullptr);
  ASSERT_TRUE(iterateUntil([&] { return harness.js("return window.opened.length;") == 4; }));
  iterateUntil([] { return false; }, 0.3);
  EXPECT_EQ(harness.js("return window.opened;"),
            Value::array({"brevora://at/0", "brevora://after/1", "https://brevora.org/2",
                          "brevora://listening/3"}));
  EXPECT_EQ(harness.js("return await Shell.plugins.App.getLaunchUrl();"), Value::object());
}

// A launch with --simulated that finds the window already running hands over to it; when that
// window runs the real services, the launch says so instead of passing silently.
struct SimulatedLaunchCase {
  const char* name;
  bool runningSimulated;
  bool warns;
};

std::ostream& operator<<(std::ostream& out, const SimulatedLaunchCase& c) {
  return out << c.name;
}

class SimulatedLaunchBesideARunningWindow : public testing::TestWithParam<SimulatedLaunchCase> {};

TEST_P(SimulatedLaunchBesideARunningWindow, SaysOnStandardErrorWhenItChangesNothing) {
  const auto& c = GetParam();
  RegisteredApp primary(app::gtk::kApplicationId, c.runningSimulated);
  g_application_activate(G_APPLICATION(primary.app.application()));
  ASSERT_TRUE(primary.waitForPage());
  GError* error = nullptr;
  auto child = base::glib::adopt(
      g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                     G_SUBPROCESS_FLAGS_STDERR_PIPE),
                       &error, BREVORA_APP_PATH, "--simulated", nullptr));
  ASSERT_NE(child, nullptr) << (error != nullptr ? error->message : "");
  struct Result {
    bool done = false;
    std::string err;
  } result;
  g_subprocess_communicate_utf8_async(
      child.get(), nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto& r = *static_cast<Result*>(data);
        g_autofree char* out = nullptr;
        g_autofree char* err = nullptr;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), res, &out, &err, nullptr);
        r.err = err != nullptr ? err : "";
        r.done = true;
      },
      &result);
  ASSERT_TRUE(iterateUntil([&] { return result.done; }, 30));
  ASSERT_TRUE(iterateUntil([&] { return g_subprocess_get_if_exited(child.get()); }, 30));
  EXPECT_EQ(g_subprocess_get_exit_status(child.get()), 0);
  EXPECT_EQ(result.err.find("--simulated is ignored") != std::string::npos, c.warns) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, SimulatedLaunchBesideARunningWindow,
                         testing::Values(SimulatedLaunchCase{"Real", false, true},
                                         SimulatedLaunchCase{"Simulated", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a screen lower than the window's default height, the window asks for a size that fits it:
// X11 clamps what does not fit, but a Wayland compositor that sets no bounds gives a window the
// size it asks for. Read when the window's first size is worked out, before any clamping. The
// test runs on a 1280x720 screen of its own (see CMakeLists.txt).
TEST(ShellAppE2E, SmallScreenTheWindowFitsTheScreenItOpensOn) {
  struct Asked {
    bool seen = false;
    int width = 0;
    int height = 0;
  } asked;
  RegisteredApp primary("org.brevora.Brevora.SmallScreenTest");  // GDK is set up from here
  gpointer toplevel = g_type_default_interface_ref(GDK_TYPE_TOPLEVEL);
  const guint signal = g_signal_lookup("compute-size", GDK_TYPE_TOPLEVEL);
  ASSERT_NE(signal, 0u);
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
        auto& a = *static_cast<Asked*>(data);
        GtkNative* native = gtk_native_get_for_surface(GDK_SURFACE(g_value_get_object(&values[0])));
        if (!a.seen && native != nullptr && GTK_IS_WINDOW(native)) {
          gtk_window_get_default_size(GTK_WINDOW(native), &a.width, &a.height);
          a.seen = true;
        }
        return TRUE;
      },
      &asked, nullptr);
  g_application_activate(G_APPLICATION(primary.app.application()));
  ASSERT_TRUE(primary.waitForPage());
  g_signal_remove_emission_hook(signal, hook);
  g_type_default_interface_unref(toplevel);
  GtkWidget* window = GTK_WIDGET(gtk_widget_get_root(primary.app.viewController()->widget()));
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(gtk_widget_get_display(window), surface);
  ASSERT_NE(monitor, nullptr);
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  ASSERT_LT(area.height, 820) << "the screen must be lower than the window's default height";
  ASSERT_TRUE(asked.seen);
  EXPECT_LE(asked.height, area.height);
  EXPECT_GT(asked.height, area.height / 2);
  EXPECT_LE(asked.width, area.width);
  EXPECT_LE(gdk_surface_get_height(surface), area.height);
}

// Activating again (a second launch without URLs) re-presents the window: the same bridge view
// controller, the same document, nothing re-created.
TEST(ShellAppE2E, ActivatingAgainLeavesTheControllerAndItsDocumentUntouched) {
  RegisteredApp primary("org.brevora.Brevora.ActivateTest");
  g_application_activate(G_APPLICATION(primary.app.application()));
  ASSERT_TRUE(primary.waitForPage());
  auto* controller = primary.app.viewController();
  primary.js("window.marker = 42; return true;");
  g_application_activate(G_APPLICATION(primary.app.application()));
  iterateUntil([] { return false; }, 0.3);
  EXPECT_EQ(primary.app.viewController(), controller);
  EXPECT_EQ(primary.js("return window.marker;"), 42);
}

}  // namespace
}  // namespace brevora::e2e
