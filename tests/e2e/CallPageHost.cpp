// The window as `brevora` runs it (ShellApp, real services), showing a test page that does
// nothing until told (pages/calls.html), with one more object on the application's bus
// connection through which a test runs script in that page. A test's service file names this
// program in place of the installed one, so that D-Bus activation starts the application for a
// push and the test can still see what reaches its web layer.
//
// org.brevora.Test.Page at /org/brevora/Test/Page: Run(s body) -> (s json) runs `body` as an
// async function in the page and answers its result as JSON, {"exception": message} when it
// threw, {"error": "no window"} before the window exists.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit/webkit.h>

#include <string>

#include "App/gtk/ShellApp.h"
#include "shell/webview/ShellConfiguration.h"

namespace {

using brevora::app::gtk::ShellApp;

constexpr const char* kPath = "/org/brevora/Test/Page";
constexpr const char* kXml = R"XML(
<node>
  <interface name="org.brevora.Test.Page">
    <method name="Run">
      <arg type="s" name="body" direction="in"/>
      <arg type="s" name="result" direction="out"/>
    </method>
  </interface>
</node>)XML";

void answer(GDBusMethodInvocation* invocation, const std::string& json) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", json.c_str()));
}

std::string exception(const std::string& message) {
  JSCContext* context = jsc_context_new();
  JSCValue* text = jsc_value_new_string(context, message.c_str());
  g_autofree char* quoted = jsc_value_to_json(text, 0);
  g_object_unref(text);
  g_object_unref(context);
  return std::string("{\"exception\":") + quoted + "}";
}

void onRun(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  auto* controller = app->viewController();
  if (controller == nullptr) {
    answer(invocation, R"({"error":"no window"})");
    return;
  }
  const char* body = nullptr;
  g_variant_get(parameters, "(&s)", &body);
  webkit_web_view_call_async_javascript_function(
      controller->webView(), body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* invocation = static_cast<GDBusMethodInvocation*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value == nullptr) {
          answer(invocation, exception(error != nullptr ? error->message : "no result"));
          g_clear_error(&error);
          return;
        }
        g_autofree char* json = jsc_value_to_json(value, 0);
        answer(invocation, json != nullptr ? json : "null");
        g_object_unref(value);
      },
      invocation);
}

void onStartup(GApplication* application, gpointer data) {
  shell::webview::ShellConfiguration::shared().startPath = "/__e2e/calls.html";
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  if (bus == nullptr) return;
  static const GDBusInterfaceVTable vtable = {&onRun, nullptr, nullptr, {nullptr}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, data, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
}

}  // namespace

int main(int argc, char** argv) {
  ShellApp app;
  // After the application's own start-up, which sets the shell's configuration.
  g_signal_connect_after(app.application(), "startup", G_CALLBACK(onStartup), &app);
  return app.run(argc, argv);
}
