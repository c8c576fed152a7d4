#pragma once
// Bad networks between the two hosts of a private network (JanusNet.h), as people's links are:
// random loss (nftables on the client host's link, UDP only, so that the Janus API over TCP stays
// whole), and delay with jitter (a vde hub and wirefilter spliced into the link; this kernel has
// no netem). Each holds while it lives.
#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/support/janus/JanusNet.h"

namespace brevora::test {

class LinkLoss {
 public:
  // `inbound`: percent of UDP packets to the client host dropped; `outbound`: from it.
  LinkLoss(const NetnsNames& net, int inbound, int outbound);  // throws when nft refuses
  ~LinkLoss();
  LinkLoss(const LinkLoss&) = delete;
  LinkLoss& operator=(const LinkLoss&) = delete;
  void set(int inbound, int outbound);

 private:
  NetnsNames net_;
};

class LinkDelay {
 public:
  // Each packet, both ways, waits `delayMs` plus or minus up to `jitterMs` (uniformly). Returns
  // once TCP port `probePort` of the server host (a running Janus's API) answers through the
  // splice; throws when it cannot be made. Call from the client host.
  LinkDelay(const NetnsNames& net, int delayMs, int jitterMs, int probePort = 8088);
  // The link is as it was.
  ~LinkDelay();
  LinkDelay(const LinkDelay&) = delete;
  LinkDelay& operator=(const LinkDelay&) = delete;
  std::string log() const;

 private:
  void restore();
  NetnsNames net_;
  std::string wire_;  // the namespace between the hosts
  TempDir dir_{"brevora-wire"};
};

}  // namespace brevora::test
