#include "platform/linux/SessionBus.h"

#include <gio/gio.h>

#include "base/glib/GLibPtr.h"

namespace platform::linux_bus {

std::optional<std::string> sessionBusUnavailable() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    return std::string("no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
  }
  // Opening the socket is enough: the services on it may be started on demand later.
  GError* error = nullptr;
  base::glib::GObjectPtr<GIOStream> stream(
      g_dbus_address_get_stream_sync(address, nullptr, nullptr, &error));
  if (!stream) {
    std::string why = std::string("no session bus at ") + address + ": " + error->message;
    g_error_free(error);
    return why;
  }
  g_io_stream_close(stream.get(), nullptr, nullptr);
  return std::nullopt;
}

}  // namespace platform::linux_bus
