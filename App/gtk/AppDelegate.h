#pragma once
// The application delegate and the scene delegate. The delegate reads no launch options and
// keeps no state; every connecting scene gets a fresh configuration.
#include <optional>
#include <string>

#include "shell/webview/DelegateProxies.h"

namespace brevora::app::gtk {

using shell::webview::Application;
using shell::webview::Window;

inline constexpr const char* kSceneRoleWindowApplication = "windowApplication";

struct SceneSession {
  std::string role;
};

struct SceneConfiguration {
  std::optional<std::string> name;
  std::string role;
  std::string delegateClass;
};

struct LaunchOptions;      // whatever the platform passes at launch; never read here
struct ConnectionOptions;  // likewise for a connecting scene

class AppDelegate {
 public:
  bool applicationDidFinishLaunchingWithOptions(const Application* application,
                                                const LaunchOptions* options);
  SceneConfiguration configurationForConnectingSceneSession(const Application* application,
                                                            const SceneSession& session,
                                                            const ConnectionOptions* options);
  unsigned supportedInterfaceOrientationsForWindow(const Application* application,
                                                   const Window* window);
};

// No state and no callbacks: the window's content is the shell's.
class SceneDelegate {};

}  // namespace brevora::app::gtk
