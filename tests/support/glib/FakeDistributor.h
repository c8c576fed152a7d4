#pragma once
// A distributor that the test plays, on a private bus: it owns a name under
// org.unifiedpush.Distributor. on its own connection and thread, and sends only what the test asks
// for, to the registration it holds.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/glib/GLibPtr.h"
#include "tests/support/glib/PrivateBus.h"

namespace brevora::test {

// A thread iterating a GLib context of its own; GDBus calls made from its tasks answer there.
class GLibThread {
 public:
  GLibThread();
  ~GLibThread();
  GLibThread(const GLibThread&) = delete;
  GLibThread& operator=(const GLibThread&) = delete;

  GMainContext* context() const { return context_.get(); }
  // Runs `task` on the thread and returns once it has.
  void run(const std::function<void()>& task);
  void post(std::function<void()> task);

 private:
  base::glib::GMainContextPtr context_;
  GMainLoop* loop_;
  std::thread thread_;
};

class FakeDistributor {
 public:
  struct Registration {
    int version = 0;  // the interface it came through: 1 or 2
    std::string service;
    std::string token;
    std::string description;
    std::string sender;  // the unique name that registered
  };

  // Offers Distributor2 too unless `versionOneOnly`.
  FakeDistributor(const PrivateBus& bus, bool versionOneOnly = false,
                  std::string name = "org.unifiedpush.Distributor.fake");
  ~FakeDistributor();

  const std::string& name() const { return name_; }
  std::string uniqueName() const;
  std::optional<Registration> registration() const;
  // Every Register and Unregister as "register SERVICE" / "unregister", in order.
  std::vector<std::string> calls() const;
  // A registration it kept from an earlier run.
  void adopt(Registration registration);
  // The next Register is answered REGISTRATION_FAILED with this reason.
  void failNextRegister(std::string reason);

  // Each goes to the registration held, through the interface it came by; false without one.
  bool sendEndpoint(const std::string& endpoint);
  bool sendUnregistered();
  // `answered` gets whether the connector answered the Message without an error.
  bool sendMessage(const std::vector<std::uint8_t>& bytes,
                   std::function<void(bool answered)> answered = {});
  // A Message for the registration held, sent from another connection (someone else on the bus
  // who learnt the token): answers the error name it got back, or "" when it was taken.
  std::string sendForgedMessage(const std::vector<std::uint8_t>& bytes);
  // Returns once everything sent so far has been taken or refused by the connector: a Message
  // with a token nobody holds is answered only after them.
  void fence();

 private:
  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*,
                           const gchar* interface, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  void callConnector(const char* method, GVariant* v1, GVariant* v2,
                     std::function<void(bool)> answered);

  const PrivateBus& bus_;
  const std::string name_;
  GLibThread thread_;
  base::glib::GObjectPtr<GDBusConnection> connection_;
  std::vector<guint> objects_;
  mutable std::mutex mutex_;
  std::optional<Registration> registration_;
  std::vector<std::string> calls_;
  std::optional<std::string> failNext_;
};

}  // namespace brevora::test
