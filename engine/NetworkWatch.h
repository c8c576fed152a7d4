#pragma once
// What the engine needs to know of the machine's network, from GIO's network monitor and the
// kernel's link and address notices: whether a server can be reached (an interface that runs,
// and a route to it), and whether the usable local addresses changed (an interface came, went,
// started or stopped running, or got another address), which calls for gathering again: ICE
// gathers only on interfaces that are up and running, once. Lives on one thread: the
// one iterating the thread-default context it was made in, where it reports.
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace engine {

class NetworkWatch {
 public:
  // `changed(reachable, addressesChanged)` after every change the monitor tells of.
  using Changed = std::function<void(bool reachable, bool addressesChanged)>;
  explicit NetworkWatch(Changed changed);
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  // The server whose reachability counts (a Janus URL); checked at once and after each change.
  void watch(const std::string& url);
  // The last answer; true until one came (and where no monitor can tell).
  bool reachable() const { return reachable_; }

  // The machine's usable local addresses (interfaces up and running, loopback aside), as text.
  static std::set<std::string> localAddresses();

 private:
  struct Impl;
  void check(bool addressesChanged);
  std::shared_ptr<Impl> impl_;
  Changed changed_;
  bool reachable_ = true;
};

}  // namespace engine
