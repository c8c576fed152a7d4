/*
 * Turns two kinds of notice, GIO's "network-changed" signal and messages on a netlink socket, into
 * reports of reachability and address changes. Both end in onChanged(), which reads the local
 * addresses afresh, compares them with the last set and calls check(). That one reports at once
 * when there is nothing to ask, and otherwise after an asynchronous route query. watch() sets the
 * host, port and loopback flag that check() goes by; until it has run, notices are reported with
 * the last known reachability.
 */
#include "engine/NetworkWatch.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/glib/GLibPtr.h"

namespace engine {

namespace {

// A monitor of our own, made on this thread: GIO's shared one reports on the context of whoever
// asked for it first, and an engine's thread ends with its call.
GNetworkMonitor* makeMonitor() {
  GIOExtensionPoint* point = g_io_extension_point_lookup(G_NETWORK_MONITOR_EXTENSION_POINT_NAME);
  if (point == nullptr) {
    // The extension points are registered with GIO's first default object.
    (void)g_network_monitor_get_default();
    point = g_io_extension_point_lookup(G_NETWORK_MONITOR_EXTENSION_POINT_NAME);
  }
  if (point == nullptr) return nullptr;
  // GIO lists the extensions by falling priority, so the first one that initialises is the best
  // that works here. A failed one only moves the search on.
  for (GList* l = g_io_extension_point_get_extensions(point); l != nullptr; l = l->next) {
    const GType type = g_io_extension_get_type(static_cast<GIOExtension*>(l->data));
    GError* error = nullptr;
    gpointer made = g_initable_new(type, nullptr, &error, nullptr);
    g_clear_error(&error);
    if (made != nullptr) return G_NETWORK_MONITOR(made);
  }
  return nullptr;
}

}  // namespace

// The kernel's word on links and addresses: GIO's monitor follows routes, and a link that starts
// (or stops) running keeps its routes, so it would never tell.
int openLinkSocket() {
  // Non-blocking is essential: onLinks() reads until recv() has nothing more, which on a blocking
  // socket would hang the thread.
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Held by a shared_ptr so that a route query still under way can keep a weak reference and find
// out that the watch is gone. `owner` is a plain pointer, to be used only while that watch lives.
struct NetworkWatch::Impl {
  NetworkWatch* owner = nullptr;
  int linkSocket = -1;
  GSource* linkSource = nullptr;
  base::glib::GObjectPtr<GNetworkMonitor> monitor;
  base::glib::GObjectPtr<GCancellable> checking;
  std::string host;
  guint16 port = 0;
  bool loopback = false;
  // Taken at construction, so the first notice counts as an address change only if something
  // differs from then.
  std::set<std::string> addresses = NetworkWatch::localAddresses();

  static gboolean onLinks(gint fd, GIOCondition, gpointer data) {
    char buffer[8192];
    // The messages' content is not used, since onChanged() reads the whole state again. They are
    // drained because the source would fire again for whatever is left unread, and a burst of them
    // thus costs one check.
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    onChanged(nullptr, TRUE, data);
    return G_SOURCE_CONTINUE;
  }

  static void onChanged(GNetworkMonitor*, gboolean, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto now = NetworkWatch::localAddresses();
    const bool changed = now != self->addresses;
    // Stored before check() runs, which decides by whether this set is empty.
    self->addresses = std::move(now);
    self->owner->check(changed);
  }
};

NetworkWatch::NetworkWatch(Changed changed)
    : impl_(std::make_shared<Impl>()), changed_(std::move(changed)) {
  impl_->owner = this;
  impl_->monitor.reset(makeMonitor());
  if (impl_->monitor) {
    g_signal_connect(impl_->monitor.get(), "network-changed", G_CALLBACK(&Impl::onChanged),
                     impl_.get());
  }
  impl_->linkSocket = openLinkSocket();
  if (impl_->linkSocket >= 0) {
    impl_->linkSource = g_unix_fd_source_new(impl_->linkSocket, G_IO_IN);
    // A unix fd source calls a GUnixFDSourceFunc through the GSourceFunc slot.
    g_source_set_callback(
        impl_->linkSource,
        reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&Impl::onLinks)), impl_.get(),
        nullptr);
    // A null thread-default context means the global default one, which g_source_attach() takes
    // null for as well.
    g_source_attach(impl_->linkSource, g_main_context_get_thread_default());
  }
}

NetworkWatch::~NetworkWatch() {
  if (impl_->linkSource != nullptr) {
    // The source goes before its descriptor is closed, so the context never polls a closed or
    // reused number.
    g_source_destroy(impl_->linkSource);
    g_source_unref(impl_->linkSource);
  }
  if (impl_->linkSocket >= 0) close(impl_->linkSocket);
  // The cancelled query's callback still runs in a later iteration; it ends there without touching
  // the destroyed watch.
  if (impl_->checking) g_cancellable_cancel(impl_->checking.get());
  if (impl_->monitor) g_signal_handlers_disconnect_by_data(impl_->monitor.get(), impl_.get());
}

// Sets the server and, where that takes no waiting, `reachable_`; it does not call `changed_`. A
// URL that cannot be parsed leaves the previous server in place.
void NetworkWatch::watch(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return;
  impl_->host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
  const int port = g_uri_get_port(uri);
  impl_->port = static_cast<guint16>(port > 0 ? port : 80);
  g_uri_unref(uri);
  // A server on this machine is reached whatever the network does.
  GInetAddress* local = g_inet_address_new_from_string(impl_->host.c_str());
  impl_->loopback =
      impl_->host == "localhost" || (local != nullptr && g_inet_address_get_is_loopback(local));
  if (local != nullptr) g_object_unref(local);
  if (impl_->loopback) {
    reachable_ = true;
    return;
  }
  if (!impl_->monitor || impl_->host.empty()) return;
  // The answer for this server at once, where the monitor knows it without asking anyone.
  GSocketConnectable* address = g_network_address_new(impl_->host.c_str(), impl_->port);
  GInetAddress* literal = g_inet_address_new_from_string(impl_->host.c_str());
  // Only a literal address is asked about here: a host name could need a DNS lookup, which would
  // block this thread. For a name, `reachable_` keeps its value until a check() answers.
  if (literal != nullptr) {
    // A route alone is not enough, as it can outlast a link that stopped running; some usable
    // address must exist too.
    reachable_ = g_network_monitor_can_reach(impl_->monitor.get(), address, nullptr, nullptr) &&
                 !impl_->addresses.empty();
    g_object_unref(literal);
  }
  g_object_unref(address);
}

void NetworkWatch::check(bool addressesChanged) {
  if (impl_->loopback || !impl_->monitor || impl_->host.empty()) {
    changed_(reachable_, addressesChanged);
    return;
  }
  // Nothing runs: no need to ask about a route.
  if (impl_->addresses.empty()) {
    reachable_ = false;
    changed_(false, addressesChanged);
    return;
  }
  // A newer check replaces the one under way, so an older answer cannot arrive late and overwrite
  // a newer one.
  if (impl_->checking) g_cancellable_cancel(impl_->checking.get());
  impl_->checking.reset(g_cancellable_new());
  struct Check {
    std::weak_ptr<Impl> impl;
    bool changed;
  };
  GSocketConnectable* address = g_network_address_new(impl_->host.c_str(), impl_->port);
  g_network_monitor_can_reach_async(
      impl_->monitor.get(), address, impl_->checking.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the Check allocated for this call; GIO runs the callback once, on
        // cancellation too, so it is freed on every path.
        std::unique_ptr<Check> check(static_cast<Check*>(data));
        GError* error = nullptr;
        const bool reachable =
            g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(source), result, &error);
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        auto impl = check->impl.lock();
        // Tested before `owner` is used: the lock fails once the watch is destroyed, and a
        // superseded query must not report.
        if (!impl || cancelled) return;
        // The addresses are those of now, not of when the query began, and may have all gone
        // meanwhile.
        impl->owner->reachable_ = reachable && !impl->addresses.empty();
        impl->owner->changed_(impl->owner->reachable_, check->changed);
      },
      new Check{impl_, addressesChanged});
  g_object_unref(address);
}

std::set<std::string> NetworkWatch::localAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address can be listed with a null ifa_addr, so this test comes
    // before sa_family is read.
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_RUNNING) == 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      // Other families, such as the link-layer entries Linux lists for each interface, are no
      // addresses a server is reached from.
      continue;
    }
    out.insert(std::string(a->ifa_name) + "/" + text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace engine
