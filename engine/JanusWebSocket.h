#pragma once
// The Janus API over a WebSocket (subprotocol "janus-protocol"): each request a text message
// whose answer carries the same transaction, one request at a time as over HTTP, and the
// session's events pushed on the same socket. A socket that closes or fails, or a request left
// unanswered too long, ends every request waiting and is lost to the listener, as a failed long
// poll is.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/JanusTransport.h"

namespace engine {

class JanusWebSocket final : public JanusTransport {
 public:
  // `url`: ws(s)://host:port[/path]; the connection opens at once. `apiSecret` goes into every
  // request when non-empty. `caFile`: the only certificate authorities wss trusts (PEM); empty:
  // the system's.
  JanusWebSocket(std::string url, std::string apiSecret, const std::string& caFile = {});
  ~JanusWebSocket() override;  // close()
  JanusWebSocket(const JanusWebSocket&) = delete;
  JanusWebSocket& operator=(const JanusWebSocket&) = delete;

  void request(std::uint64_t session, std::uint64_t handle, nlohmann::json body, Done done = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(45)) override;
  void listen(std::uint64_t session, Event event, Lost lost) override;
  void stopListening() override;
  void close() override;
  int inFlight() const override;
  void setToken(std::string token) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace engine
