#pragma once
// A session bus of the test's own: a dbus-daemon on a socket in a private folder, with no
// service folders unless the test names some (so nothing real is ever started on demand; a test
// of D-Bus activation names the one folder holding the service file it wrote).
// DBUS_SESSION_BUS_ADDRESS names it while the object lives and is put back afterwards. Stopped
// last: a process still holding GLib's shared session connection then is ended by GLib, so a
// test that outlives it left nothing connected.
#include <gio/gio.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/glib/GLibPtr.h"
#include "tests/support/TempDir.h"

namespace brevora::test {

class PrivateBus {
 public:
  // `serviceFolders`: folders of .service files the bus may start programs from (D-Bus
  // activation); none by default.
  explicit PrivateBus(std::vector<std::filesystem::path> serviceFolders = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // A new connection of its own to the bus; closing it never ends the process.
  base::glib::GObjectPtr<GDBusConnection> connect() const;

  // Adds to the environment that programs started by the bus get.
  void setActivationEnvironment(const std::map<std::string, std::string>& variables);
  // Rereads the service folders, after a test wrote a service file there.
  void reload() const;

  // The unique name that owns `name` now; empty when none.
  std::string ownerOf(const std::string& name) const;
  // Waits (up to the tests' deadline) until `name` is owned, or free; false when it never was.
  bool waitForOwner(const std::string& name) const;
  bool waitUntilFree(const std::string& name) const;
  bool nameHasOwner(const std::string& name) const { return !ownerOf(name).empty(); }
  // The process id behind a bus name; 0 when unowned.
  unsigned processOf(const std::string& name) const;

 private:
  TempDir dir_{"brevora-bus"};
  std::optional<std::string> previousAddress_;
  base::glib::GObjectPtr<GSubprocess> daemon_;
  std::string address_;
  base::glib::GObjectPtr<GDBusConnection> control_;
};

}  // namespace brevora::test
