#pragma once
// Owning handles for GLib objects and boxed types, and ownership hand-over to GLib callbacks.
#include <glib-object.h>

#include <memory>

namespace shell::webview {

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

// A C++ object handed to GLib as user data and destroyed by the matching destroy notify.
template <class T>
gpointer handOver(std::unique_ptr<T> owned) {
  return owned.release();
}
template <class T>
void takeBack(gpointer data) {
  std::unique_ptr<T>(static_cast<T*>(data)).reset();
}

}  // namespace shell::webview
