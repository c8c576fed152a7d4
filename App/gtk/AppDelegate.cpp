/*
 * Answers launch with plain success, builds each scene's configuration from the session, and
 * passes orientation questions to the shell's shared application proxy.
 */
#include "App/gtk/AppDelegate.h"

namespace brevora::app::gtk {

bool AppDelegate::applicationDidFinishLaunchingWithOptions(const Application*,
                                                           const LaunchOptions*) {
  return true;
}

SceneConfiguration AppDelegate::configurationForConnectingSceneSession(const Application*,
                                                                       const SceneSession& session,
                                                                       const ConnectionOptions*) {
  // The role is echoed from the session, while the class name must match the string
  // makeSceneDelegate compares with; another spelling would leave the scene's delegate null.
  return SceneConfiguration{std::nullopt, session.role, "SceneDelegate"};
}

unsigned AppDelegate::supportedInterfaceOrientationsForWindow(const Application* application,
                                                              const Window* window) {
  return shell::webview::ApplicationDelegateProxy::shared().supportedInterfaceOrientations(
      application, window);
}

}  // namespace brevora::app::gtk
