#pragma once
// Owning handles for GLib objects, and ownership hand-over of C++ objects to GLib callbacks.
#include <glib-object.h>

#include <functional>
#include <memory>

namespace base::glib {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

// Owns one reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes an extra reference (for borrowed pointers); sinks floating ones.
template <class T>
GObjectPtr<T> retain(T* object) {
  return GObjectPtr<T>(object != nullptr ? static_cast<T*>(g_object_ref_sink(object)) : nullptr);
}

// Adopts a reference the caller already owns (a "transfer full" result).
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

struct GSourceUnref {
  void operator()(GSource* source) const {
    if (source != nullptr) g_source_unref(source);
  }
};
// Owns one reference to a main-loop source; destroying the source is the owner's own decision.
using GSourcePtr = std::unique_ptr<GSource, GSourceUnref>;

struct GMainContextUnref {
  void operator()(GMainContext* context) const {
    if (context != nullptr) g_main_context_unref(context);
  }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

// A C++ object handed to GLib as user data and destroyed by the matching destroy notify.
template <class T>
gpointer handOver(std::unique_ptr<T> owned) {
  return owned.release();
}
template <class T>
void takeBack(gpointer data) {
  std::unique_ptr<T>(static_cast<T*>(data)).reset();
}

// Runs `task` on the thread that iterates `context` (null: the default context), always in a
// later iteration, never inline: a caller on that thread may be inside a handler of its own.
// Callable from any thread; at `priority`, never idle, since idle sources starve behind redraws
// and input under load.
void postTask(GMainContext* context, std::function<void()> task, int priority = G_PRIORITY_DEFAULT);

}  // namespace base::glib
