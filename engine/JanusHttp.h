#pragma once
// The Janus API over HTTP: each request a POST, one at a time, and the session's events from a
// long poll beside them.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/JanusTransport.h"

namespace engine {

class JanusHttp final : public JanusTransport {
 public:
  // `baseUrl`: http(s)://host:port/janus. `apiSecret` goes into every request when non-empty.
  // `caFile`: the only certificate authorities https trusts (PEM); empty: the system's.
  JanusHttp(std::string baseUrl, std::string apiSecret, const std::string& caFile = {});
  ~JanusHttp() override;  // close()
  JanusHttp(const JanusHttp&) = delete;
  JanusHttp& operator=(const JanusHttp&) = delete;

  void request(std::uint64_t session, std::uint64_t handle, nlohmann::json body, Done done = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(45)) override;
  // Long polls of the session's events (up to 5 per answer), one after the other.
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
