/*
 * Builds the two scripts injected into the app's documents. Each is a function expression from the
 * resources, followed by a call that passes its configuration as a JSON literal, so values are
 * never spliced into the script's own text.
 */
#include "shell/webview/BridgeScripts.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "shell/Value.h"

// Generated from scripts/*.js (see CMakeLists.txt); registered on first use.
extern "C" void shell_webview_register_resource(void);

namespace shell::webview {

namespace {
std::string literal(const Value& v) {
  // Invalid UTF-8 becomes the replacement character; the default handler would throw.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// A script of the shell's own resources: a function expression, called here with `config`.
std::string scriptCalledWith(const char* name, const Value& config) {
  static std::once_flag registered;
  std::call_once(registered, [] { shell_webview_register_resource(); });
  const std::string path = std::string("/shell/webview/scripts/") + name;
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(
      g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr), g_bytes_unref);
  if (!bytes) throw std::logic_error("shell script missing from the resources: " + path);
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  // For a file holding function(c){} and a config of {"a":1} this gives (function(c){})({"a":1});
  // and a newline. A trailing semicolon in the file would break the parentheses.
  return "(" + std::string(text, size) + ")(" + literal(config) + ");\n";
}
}  // namespace

std::string relayScript(const std::string& origin) {
  return scriptCalledWith("relay.js", {{"origin", origin}, {"handler", kBridgeHandler}});
}

std::string pageRuntimeScript(const std::string& origin,
                              const std::vector<PluginDescription>& plugins) {
  Value list = Value::array();
  for (const auto& p : plugins) list.push_back({{"jsName", p.jsName}, {"methods", p.methods}});
  return scriptCalledWith("page-runtime.js", {{"origin", origin}, {"plugins", std::move(list)}});
}

}  // namespace shell::webview
