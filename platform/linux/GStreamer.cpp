/*
 * Initialises GStreamer behind a once flag and looks up element factories by name, each lookup
 * starting GStreamer first because the registry needs it.
 */
#include "platform/linux/GStreamer.h"

#include <gst/gst.h>

#include <mutex>

namespace platform::linux_audio {

std::optional<std::string> startGStreamer() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  // Concurrent first callers wait here until the lambda ends, so `failure` is written before it is
  // read and needs no lock.
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = std::string("GStreamer cannot start: ") +
                (error != nullptr ? error->message : "unknown reason");
      g_clear_error(&error);
    }
  });
  return failure;
}

std::optional<std::string> missingGStreamerElements(std::initializer_list<const char*> names) {
  if (auto failure = startGStreamer()) return failure;
  std::string missing;
  for (const char* name : names) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) {
      missing += (missing.empty() ? "" : ", ") + std::string(name);
    } else {
      // The find handed us a reference; only the factory's existence matters, so it is dropped at
      // once.
      gst_object_unref(factory);
    }
  }
  if (missing.empty()) return std::nullopt;
  return "missing GStreamer elements: " + missing;
}

}  // namespace platform::linux_audio
