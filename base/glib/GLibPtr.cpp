#include "base/glib/GLibPtr.h"

namespace base::glib {

namespace {
gboolean runOnce(gpointer data) {
  auto& task = *static_cast<std::function<void()>*>(data);
  if (task) task();
  return G_SOURCE_REMOVE;
}
}  // namespace

void postTask(GMainContext* context, std::function<void()> task, int priority) {
  // Not g_main_context_invoke: that runs the task at once when called on the owning thread.
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), priority);
  g_source_set_callback(source.get(), runOnce,
                        handOver(std::make_unique<std::function<void()>>(std::move(task))),
                        takeBack<std::function<void()>>);
  g_source_attach(source.get(), context);
}

}  // namespace base::glib
