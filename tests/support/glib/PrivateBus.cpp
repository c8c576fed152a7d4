/*
 * Runs a dbus-daemon on a socket in a temporary folder and points DBUS_SESSION_BUS_ADDRESS at it.
 * The constructor writes the configuration, starts the daemon, reads the address it prints and
 * then opens a control connection. That connection carries the later questions to the bus itself:
 * who owns a name, which process is behind it, reread the configuration, extend the activation
 * environment. Code under test gets separate connections from connect(). The destructor closes the
 * control connection, stops the daemon and puts the variable back.
 */
#include "tests/support/glib/PrivateBus.h"

#include <signal.h>

#include <fstream>
#include <stdexcept>

#include "tests/contract/ContractSupport.h"

namespace brevora::test {

namespace {

using base::glib::GObjectPtr;

// Takes ownership of the error, which may be null, and copies its text before freeing it.
[[noreturn]] void fail(const std::string& what, GError* error) {
  std::string message = what + (error != nullptr ? std::string(": ") + error->message : "");
  g_clear_error(&error);
  throw std::runtime_error(message);
}

// Paths go into XML, where a raw & or < would make the configuration unreadable. The GLib buffer
// is freed on return, after the returned string has been built from it.
std::string escaped(const std::string& text) {
  g_autofree char* out = g_markup_escape_text(text.c_str(), -1);
  return out;
}

}  // namespace

PrivateBus::PrivateBus(std::vector<std::filesystem::path> serviceFolders) {
  const auto config = dir_.path() / "bus.conf";
  {
    // The inner scope closes, and so flushes, the file before the daemon is started to read it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << escaped(dir_.path().string())
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n";
    for (const auto& folder : serviceFolders) {
      out << "  <servicedir>" << escaped(folder.string()) << "</servicedir>\n";
    }
    // A session bus's limits: the built-in default of 128 calls awaiting answers per connection
    // is far below what a burst of pushes held until handled reaches.
    out << "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  const std::string configArg = "--config-file=" + config.string();
  GError* error = nullptr;
  // Its notes (no raised descriptor limit and the like) are noise in a test log; with service
  // folders its standard error is the started programs' too, which a failing test wants to show.
  const auto flags = static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE |
      (serviceFolders.empty() ? G_SUBPROCESS_FLAGS_STDERR_SILENCE : 0));
  // --print-address=1 writes the address to standard output, hence the pipe. --nofork keeps the
  // daemon our direct child, so the destructor's SIGTERM and wait reach the daemon itself.
  daemon_.reset(g_subprocess_new(flags, &error, "dbus-daemon", configArg.c_str(), "--nofork",
                                 "--print-address=1", nullptr));
  if (!daemon_) fail("cannot start dbus-daemon", error);
  GObjectPtr<GDataInputStream> out(
      g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
  // Blocks until the daemon prints its address, so no retry loop is needed before connecting. A
  // daemon that exits first gives end of stream: a null line with no error set, which fail()
  // accepts.
  char* line = g_data_input_stream_read_line_utf8(out.get(), nullptr, nullptr, &error);
  if (line == nullptr) fail("dbus-daemon printed no address", error);
  address_ = line;
  g_free(line);

  // Copied before g_setenv, which may invalidate the pointer g_getenv returned. The optional stays
  // empty when the variable was unset, so the destructor can tell that from an empty value.
  if (const char* previous = g_getenv("DBUS_SESSION_BUS_ADDRESS")) previousAddress_ = previous;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
  control_ = connect();
}

PrivateBus::~PrivateBus() {
  if (control_) g_dbus_connection_close_sync(control_.get(), nullptr, nullptr);
  control_.reset();
  if (daemon_) {
    g_subprocess_send_signal(daemon_.get(), SIGTERM);
    // Waiting reaps the child, so the daemon is gone before dir_, declared first and so destroyed
    // last, is destroyed.
    g_subprocess_wait(daemon_.get(), nullptr, nullptr);
  }
  if (previousAddress_) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), TRUE);
  } else {
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// The connection is not GLib's shared one, so closing it affects no other user of the bus. The
// message-bus flag makes GDBus say Hello, which gets the connection its unique name.
GObjectPtr<GDBusConnection> PrivateBus::connect() const {
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection) fail("cannot connect to the private bus", error);
  // Stopping the daemon closes connections from the far end; with exit-on-close set, GDBus would
  // then end the test process.
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

void PrivateBus::setActivationEnvironment(const std::map<std::string, std::string>& variables) {
  GVariantBuilder builder;
  // Giving the type up front lets an empty map still build a valid a{ss}. g_variant_new below
  // consumes the builder, so it needs no clearing.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : variables) {
    g_variant_builder_add(&builder, "{ss}", name.c_str(), value.c_str());
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      control_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "UpdateActivationEnvironment", g_variant_new("(a{ss})", &builder), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) fail("cannot set the activation environment", error);
  g_variant_unref(reply);
}

// Returns after the bus has answered. A failure is dropped here, unlike in
// setActivationEnvironment, which throws.
void PrivateBus::reload() const {
  GVariant* reply = g_dbus_connection_call_sync(
      control_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReloadConfig", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

unsigned PrivateBus::processOf(const std::string& name) const {
  GVariant* reply = g_dbus_connection_call_sync(
      control_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

// Any failed call reads as no owner, not just an unowned name, so waitUntilFree also succeeds once
// the bus itself is unreachable.
std::string PrivateBus::ownerOf(const std::string& name) const {
  GVariant* reply = g_dbus_connection_call_sync(
      control_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return {};  // NameHasNoOwner
  const char* owner = nullptr;
  // "&s" borrows the text from the reply, so it is copied before the reply is released.
  g_variant_get(reply, "(&s)", &owner);
  std::string unique = owner;
  g_variant_unref(reply);
  return unique;
}

// Asks the bus again on each try, so a name that is taken and dropped between two tries can be
// missed.
bool PrivateBus::waitForOwner(const std::string& name) const {
  return brevora::contract::eventually([&] { return !ownerOf(name).empty(); });
}

bool PrivateBus::waitUntilFree(const std::string& name) const {
  return brevora::contract::eventually([&] { return ownerOf(name).empty(); });
}

}  // namespace brevora::test
