// The start-up benchmark's anchor: a bare WebKitGTK window of the given size showing a page of
// the call screen's size (it fills the window: what WebKit paints and keeps grows with the page's
// height, a third of a second and 10 MiB between a one-line page and a full one) whose top bar
// has the call screen's colour, so that the same watcher sees both first frames.
// Nothing else: no application object, no bus name, no URI scheme, no scripts, no plugins.
// With a URI it shows that page instead (the call screen's own files, to tell the page's share).
// Usage: bare_webkit_window WIDTH HEIGHT [URI]
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdlib>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Bare</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
  body { margin: 0; min-height: 100vh; font: 15px/1.4 system-ui, sans-serif; }
  header { padding: 10px 12px; background: #1f6feb; color: white; font: 600 18px system-ui; }
  p { padding: 0 12px; }
</style></head>
<body><header>Bare</header><p>A bare WebKitGTK window.</p></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
  const int width = argc > 1 ? std::atoi(argv[1]) : 440;
  const int height = argc > 2 ? std::atoi(argv[2]) : 820;
  gtk_init();
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window, "Bare");
  gtk_window_set_default_size(window, width, height);
  GtkWidget* view = webkit_web_view_new();
  gtk_window_set_child(window, view);
  if (argc > 3) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[3]);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  }
  gtk_window_present(window);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
