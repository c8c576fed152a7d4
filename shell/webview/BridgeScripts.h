#pragma once
// The JavaScript side of the bridge, made for one origin and one set of plugins.
#include <string>
#include <vector>

namespace shell::webview {

inline constexpr const char* kBridgeWorld = "shell-bridge";
inline constexpr const char* kBridgeHandler = "shellBridge";

struct PluginDescription {
  std::string jsName;
  std::vector<std::string> methods;
};

// Runs in the bridge's own script world, in documents of `origin` only: the one holder of the
// message handler. It forwards the page's calls and hands answers and events back to the page.
std::string relayScript(const std::string& origin);
// Runs in the page's world: window.Shell with one object per plugin.
std::string pageRuntimeScript(const std::string& origin,
                              const std::vector<PluginDescription>& plugins);

}  // namespace shell::webview
