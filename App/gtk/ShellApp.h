#pragma once
// The application: a single-instance, D-Bus activatable GtkApplication with one window whose
// content is ShellView. Opened brevora: URLs and https links (web-browsing activities) go to the
// shell's scene-delegate proxy; nothing else is forwarded. One instance per profile (--profile
// NAME or BREVORA_PROFILE): each profile is an application id of its own, so a second profile's
// window runs beside the first instead of handing over to it.
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "App/Profile.h"
#include "App/gtk/AppDelegate.h"
#include "App/gtk/MicrophonePrompt.h"
#include "base/glib/GLibPtr.h"
#include "platform/linux/UnifiedPush.h"
#include "shell/webview/BridgeViewController.h"
#include "shell/webview/DelegateProxies.h"

namespace brevora::app::gtk {

using app::kApplicationId;
inline constexpr const char* kUrlScheme = "brevora";

class AppRuntime;

class ShellApp {
 public:
  explicit ShellApp(const char* applicationId = kApplicationId);
  ~ShellApp();
  ShellApp(const ShellApp&) = delete;
  ShellApp& operator=(const ShellApp&) = delete;

  // The process entry's one call.
  static int main(int argc, char** argv);
  int run(int argc, char** argv);
  // As --simulated does, for a caller that registers the application itself (tests).
  void setSimulated(bool simulated) { simulated_ = simulated; }
  // The store's file instead of the profile's; before the application starts (tests).
  void setStorePath(std::string path) { storePath_ = std::move(path); }
  // The profile --profile or BREVORA_PROFILE chose (the default one until run() reads them).
  const Profile& profile() const { return profile_; }

  GtkApplication* application() const { return application_.get(); }
  AppDelegate& appDelegate() { return *appDelegate_; }
  // The window's bridge view controller, once the window exists.
  shell::webview::BridgeViewController* viewController() const;

  // The window content's handlers.
  static void onOpenURL(const std::string& url);
  static void onContinueUserActivity(const shell::webview::UserActivity& activity);
  // Where a URI handed to the application goes, normalised: brevora: to onOpenURL, https: as a
  // web-browsing activity, anything else nowhere.
  static void routeOpenedUri(const std::string& uri);

 private:
  static void onStartup(GApplication* application, gpointer self);
  static void onActivate(GApplication* application, gpointer self);
  static void onOpen(GApplication* application, GFile** files, gint count, const gchar* hint,
                     gpointer self);
  static void onShutdown(GApplication* application, gpointer self);
  static gint onLocalOptions(GApplication* application, GVariantDict* options, gpointer self);

  void presentWindow();

  base::glib::GObjectPtr<GtkApplication> application_;
  // The delegate adaptor: made at launch, kept for the life of the process.
  std::unique_ptr<AppDelegate> appDelegate_;
  bool simulated_ = false;
  Profile profile_;
  std::optional<std::string> storePath_;
  // Asks over window_; outlives the runtime whose microphone permission uses it.
  MicrophonePrompt microphonePrompt_;
  // Exported before the application owns its bus name (real mode): a push that starts the
  // application is delivered to it.
  std::shared_ptr<platform::linux_push::UnifiedPushConnector> pushConnector_;
  std::unique_ptr<AppRuntime> runtime_;
  GtkWindow* window_ = nullptr;  // owned by the application
};

}  // namespace brevora::app::gtk
