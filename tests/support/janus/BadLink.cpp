/*
 * Makes the link between two test network namespaces lossy or slow by running system tools.
 * LinkLoss adds nft rules in the client's namespace that drop a share of its UDP packets.
 * LinkDelay puts a third namespace into the path, where wirefilter holds the frames back. Setup
 * steps go through must(), which throws with the command and its output; cleanup calls runCommand
 * directly and ignores failures. Both destructors undo the change.
 */
#include "tests/support/janus/BadLink.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace brevora::test {

namespace {

constexpr const char* kTable = "brevora_bad_link";
constexpr auto kDeadline = std::chrono::seconds(60);

void must(const std::vector<std::string>& args) {
  std::string output;
  if (runCommand(args, &output) != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error(line + "failed: " + output);
  }
}

std::vector<std::string> in(const std::string& ns, std::vector<std::string> args) {
  std::vector<std::string> out = {"ip", "netns", "exec", ns};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The condition is tested before the clock, so one that already holds returns without sleeping,
// and `done` runs at least once.
void waitUntil(const std::function<bool()>& done, const std::string& what) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Looks at the operational state, not just whether the link was set up: a tap shows "state UP"
// only once a program has opened it. A failing command, as for a link that does not exist, counts
// as not running.
bool linkRunning(const std::string& ns, const std::string& link) {
  std::string shown;
  return runCommand({"ip", "-n", ns, "-o", "link", "show", "dev", link}, &shown) == 0 &&
         shown.find("state UP") != std::string::npos;
}

}  // namespace

LinkLoss::LinkLoss(const NetnsNames& net, int inbound, int outbound) : net_(net) {
  const auto nft = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    must(in(net_.client, args));
  };
  // Clears a table of the same name if one is there. Usually there is none and the command fails,
  // so its result is ignored.
  runCommand(in(net_.client, {"nft", "delete", "table", "inet", kTable}));
  nft({"add", "table", "inet", kTable});
  // The input hook sees what arrives at the client and the output hook what it sends, so the two
  // directions can lose different shares. With no policy given, a chain accepts whatever its rules
  // do not drop.
  nft({"add", "chain", "inet", kTable, "i", "{ type filter hook input priority 0; }"});
  nft({"add", "chain", "inet", kTable, "o", "{ type filter hook output priority 0; }"});
  set(inbound, outbound);
}

void LinkLoss::set(int inbound, int outbound) {
  for (const auto& [chain, direction, percent] :
       {std::tuple{"i", "iifname", inbound}, std::tuple{"o", "oifname", outbound}}) {
    // Flushing first lets set() be called again with new shares, replacing the old rule instead of
    // adding to it. A share of 0 leaves the chain empty, so nothing is dropped.
    must(in(net_.client, {"nft", "flush", "chain", "inet", kTable, chain}));
    if (percent <= 0) continue;
    // numgen gives a random number from 0 to 99 per packet, so a share of 30 drops those with 0 to
    // 29, about 30 in 100, and a share of 100 drops them all. TCP is not matched and keeps
    // working.
    must(in(net_.client, {"nft", "add", "rule", "inet", kTable, chain, direction, net_.clientLink,
                          "meta", "l4proto", "udp", "numgen", "random", "mod", "100", "<",
                          std::to_string(percent), "drop"}));
  }
}

LinkLoss::~LinkLoss() {
  runCommand(in(net_.client, {"nft", "delete", "table", "inet", kTable}));
}

// The client's end of the link moves into a wire namespace between the hosts, bridged to a tap
// that a vde hub holds; wirefilter joins that hub to a second tap, bridged to a new link to the
// client host, which takes the old name and address:
//   server s0 = old c0 [wire: bridge + tap A = hub = wirefilter = tap B + bridge] w1 = c0 client
LinkDelay::LinkDelay(const NetnsNames& net, int delayMs, int jitterMs, int probePort) : net_(net) {
  // Replaces the last character of the server's name: "t1s" gives "t1w".
  wire_ = net_.server.substr(0, net_.server.size() - 1) + "w";
  deleteNamespace(wire_);
  const std::string& c = net_.clientLink;
  // A constructor that throws gets no destructor call, so the catch block has to restore the link
  // itself.
  try {
    must({"ip", "netns", "add", wire_});
    // Without IPv6 the links in the wire namespace send no neighbour or router discovery of their
    // own.
    must(in(wire_, {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                    "net.ipv6.conf.default.disable_ipv6=1"}));
    // The link is taken down for the rename. The rename frees the name for the new link's client
    // end, created below straight in the client's namespace.
    must({"ip", "-n", net_.client, "link", "set", c, "down"});
    must({"ip", "-n", net_.client, "link", "set", c, "name", "wire0"});
    must({"ip", "-n", net_.client, "link", "set", "wire0", "netns", wire_});
    must({"ip", "-n", wire_, "link", "add", "wire1", "type", "veth", "peer", "name", c, "netns",
          net_.client});
    for (const char* tap : {"tapa", "tapb"}) {
      must({"ip", "-n", wire_, "tuntap", "add", tap, "mode", "tap"});
    }
    for (const auto& [bridge, a, b] :
         {std::tuple{"bra", "wire0", "tapa"}, std::tuple{"brb", "wire1", "tapb"}}) {
      must({"ip", "-n", wire_, "link", "add", bridge, "type", "bridge"});
      for (const char* port : {a, b}) {
        must({"ip", "-n", wire_, "link", "set", port, "master", bridge});
        must({"ip", "-n", wire_, "link", "set", port, "up"});
      }
      must({"ip", "-n", wire_, "link", "set", bridge, "up"});
    }
    must({"ip", "-n", wire_, "link", "set", "lo", "up"});
    // Addresses do not follow a link into another namespace, so the new link is given the old
    // one's address.
    must({"ip", "-n", net_.client, "addr", "add", net_.clientAddress + "/24", "dev", c});
    must({"ip", "-n", net_.client, "link", "set", c, "up"});
    const std::string hub = (dir_.path() / "hub").string();
    const std::string logs = dir_.path().string();
    // The hub comes first because wirefilter connects to its socket. --daemon puts it in the
    // background, so the command returns.
    must(in(wire_, {"sh", "-c",
                    "vde_switch --daemon --hub --tap tapa --sock " + hub + " </dev/null >" + logs +
                        "/hub.log 2>&1"}));
    // wirefilter ends when its standard input does; it never gets any. Never through dpipe,
    // which damages packets.
    // Every stream of the shell away from ours, or reading our output would never end.
    must(in(
        wire_,
        {"setsid", "-f", "sh", "-c",
         "exec </dev/null >" + logs + "/wirefilter.log 2>&1; sleep infinity | wirefilter -v " +
             hub + ":tap://tapb -d " + std::to_string(delayMs) + "+" + std::to_string(jitterMs)}));
    // tapa runs once the hub has opened it, and tapb once wirefilter has. Checking them separately
    // makes the exception name the part that did not start.
    for (const auto& hop : {std::pair{wire_, std::string("tapa")},
                            std::pair{wire_, std::string("tapb")}, std::pair{net_.client, c}}) {
      waitUntil([&] { return linkRunning(hop.first, hop.second); },
                hop.second + " never came up: " + log());
    }
    // A TCP connection needs frames to pass both ways, so success proves the whole path. Something
    // must be listening on probePort at the server's address.
    waitUntil([&] { return tcpConnects(net_.serverAddress, probePort); },
              "nothing passes the wire: " + log());
  } catch (...) {
    restore();
    throw;
  }
}

LinkDelay::~LinkDelay() {
  restore();
}

// The order matters: the new link is deleted first to free its name and address. wire0 leaves the
// wire namespace before that is deleted, since deleting a namespace destroys the veth links still
// in it. Its address was lost in the move and is added again.
void LinkDelay::restore() {
  const std::string& c = net_.clientLink;
  // The new link goes with its peer; the old one comes back under its name.
  runCommand({"ip", "-n", net_.client, "link", "del", c});
  runCommand({"ip", "-n", wire_, "link", "set", "wire0", "nomaster"});
  runCommand({"ip", "-n", wire_, "link", "set", "wire0", "netns", net_.client});
  deleteNamespace(wire_);
  runCommand({"ip", "-n", net_.client, "link", "set", "wire0", "name", c});
  runCommand({"ip", "-n", net_.client, "addr", "add", net_.clientAddress + "/24", "dev", c});
  runCommand({"ip", "-n", net_.client, "link", "set", c, "up"});
  // Waits for the old link to run again, but gives up quietly at the deadline: this runs in the
  // destructor and in the constructor's catch block, where throwing would end the process or hide
  // the first error.
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!linkRunning(net_.client, c) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A log that does not exist yet gives an empty entry, so this can be called at any stage of the
// setup.
std::string LinkDelay::log() const {
  std::string out;
  for (const char* name : {"hub.log", "wirefilter.log"}) {
    std::ifstream file(dir_.path() / name);
    std::stringstream text;
    text << file.rdbuf();
    out += std::string(name) + ": " + text.str() + "\n";
  }
  return out;
}

}  // namespace brevora::test
