// The application itself: one instance per session, whose URLs reach the web layer as
// "appUrlOpen" exactly once; the launch URL is kept for getLaunchUrl.
#include <gtest/gtest.h>

#include "App/gtk/ShellApp.h"
#include "WebViewHarness.h"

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
  GSubprocess* child = g_subprocess_new(
      G_SUBPROCESS_FLAGS_NONE, &error, BREVORA_APP_PATH, "brevora://call/42",
      "https://brevora.org/join/7", "http://plain.example/", "mailto:someone@example.org", nullptr);
  ASSERT_NE(child, nullptr) << (error != nullptr ? error->message : "");
  auto owned = base::glib::adopt(child);
  bool exited = false;
  g_subprocess_wait_async(
      child, nullptr,
      [](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &exited);
  ASSERT_TRUE(iterateUntil([&] { return exited; }, 20));
  EXPECT_TRUE(g_subprocess_get_if_exited(child));
  EXPECT_EQ(g_subprocess_get_exit_status(child), 0);
  ASSERT_TRUE(iterateUntil([&] { return primary.js("return window.opened.length;") == 2; }));
  iterateUntil([] { return false; }, 0.3);
  EXPECT_EQ(primary.js("return window.opened;"),
            Value::array({"brevora://call/42", "https://brevora.org/join/7"}));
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
