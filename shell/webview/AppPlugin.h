#pragma once
// The shell's own "App" plugin: URLs opened in the application reach the web layer as
// "appUrlOpen" {"url"}; getLaunchUrl answers the URL that started the application.
#include <cstdint>

#include "shell/Plugin.h"

namespace shell::webview {

class AppPlugin final : public Plugin {
 public:
  AppPlugin();  // on the main thread: it observes the scene-delegate proxy
  ~AppPlugin() override;

  const std::string& identifier() const override { return identifier_; }
  const std::string& jsName() const override { return jsName_; }
  const std::vector<PluginMethod>& pluginMethods() const override { return methods_; }
  std::vector<std::string> eventNames() const override { return {"appUrlOpen"}; }

 private:
  const std::string identifier_ = "App";
  const std::string jsName_ = "App";
  std::vector<PluginMethod> methods_;
  std::uint64_t observer_ = 0;
};

}  // namespace shell::webview
