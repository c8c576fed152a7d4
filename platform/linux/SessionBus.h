#pragma once
// Whether this process has a session bus to talk to, for the services that live on it.
#include <optional>
#include <string>

namespace platform::linux_bus {

// None when DBUS_SESSION_BUS_ADDRESS names a bus whose socket opens now; otherwise why not. Only
// the variable counts: GLib would otherwise look for a bus elsewhere and might spawn one.
std::optional<std::string> sessionBusUnavailable();

}  // namespace platform::linux_bus
