/*
 * Hands all callers one mutable configuration.
 */
#include "shell/webview/ShellConfiguration.h"

namespace shell::webview {

ShellConfiguration& ShellConfiguration::shared() {
  // Built on the first call, once even across threads.
  static ShellConfiguration configuration;
  return configuration;
}

}  // namespace shell::webview
