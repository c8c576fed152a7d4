// brevora_window_driver: the application's window exactly as `brevora` runs it (the same ShellApp,
// its options and services), with a way for a test in another process to act in its page. Each
// line on standard input is a JSON object {"id": ANY, "js": BODY}: once the window shows the
// bundled web layer, BODY runs as an async function in the page and is answered on standard
// output as {"id": ANY, "result": VALUE}, or {"id": ANY, "result": {"exception": MESSAGE}} when
// it threw. Lines are run one at a time, in order. The end of input quits the application.
#include <gio/gunixinputstream.h>

#include <cstdio>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "App/gtk/ShellApp.h"

namespace {

using Json = nlohmann::json;
using brevora::app::gtk::ShellApp;

class Driver {
 public:
  explicit Driver(ShellApp& app) : app_(app) {
    auto* raw = g_unix_input_stream_new(0, FALSE);
    input_ = g_data_input_stream_new(raw);
    g_object_unref(raw);
    readNext();
  }
  ~Driver() {
    if (retry_ != 0) g_source_remove(retry_);
    g_object_unref(input_);
  }

 private:
  void readNext() {
    g_data_input_stream_read_line_async(input_, G_PRIORITY_DEFAULT, nullptr, &Driver::onLine, this);
  }

  static void onLine(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Driver*>(data);
    gsize length = 0;
    char* line = g_data_input_stream_read_line_finish(self->input_, result, &length, nullptr);
    if (line == nullptr) {  // end of input (or a broken pipe): the test is done with us
      g_application_quit(G_APPLICATION(self->app_.application()));
      return;
    }
    Json request = Json::parse(std::string(line, length), nullptr, false);
    g_free(line);
    if (request.is_object()) self->queue_.push_back(std::move(request));
    self->pump();
    self->readNext();
  }

  bool pageReady() const {
    auto* controller = app_.viewController();
    return controller != nullptr && !webkit_web_view_is_loading(controller->webView()) &&
           controller->showsAppOrigin();
  }

  void pump() {
    if (running_ || queue_.empty()) return;
    if (!pageReady()) {
      if (retry_ == 0) {
        retry_ = g_timeout_add(
            20,
            [](gpointer data) -> gboolean {
              auto* self = static_cast<Driver*>(data);
              self->retry_ = 0;
              self->pump();
              return G_SOURCE_REMOVE;
            },
            this);
      }
      return;
    }
    running_ = true;
    const std::string body = queue_.front().value("js", "return null;");
    webkit_web_view_call_async_javascript_function(app_.viewController()->webView(), body.c_str(),
                                                   -1, nullptr, nullptr, nullptr, nullptr,
                                                   &Driver::onResult, this);
  }

  static void onResult(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Driver*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    Json answer = {{"id", self->queue_.front().value("id", Json())}};
    if (value == nullptr) {
      answer["result"] = {{"exception", error != nullptr ? error->message : "unknown"}};
      g_clear_error(&error);
    } else {
      char* json = jsc_value_to_json(value, 0);
      answer["result"] = json != nullptr ? Json::parse(json, nullptr, false) : Json();
      g_free(json);
      g_object_unref(value);
    }
    const std::string line = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    self->queue_.pop_front();
    self->running_ = false;
    self->pump();
  }

  ShellApp& app_;
  GDataInputStream* input_ = nullptr;
  std::deque<Json> queue_;
  bool running_ = false;
  guint retry_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ShellApp app;
  Driver driver(app);
  return app.run(argc, argv);
}
