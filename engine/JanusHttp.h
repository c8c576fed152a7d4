#pragma once
// The Janus API over HTTP: requests in the order they are made, one at a time (trickled
// candidates must reach the server after the offer, in order), and the event long-poll beside
// them. Lives on one thread: it is made, used and destroyed where the thread-default main context
// of its creation is iterated.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace engine {

struct JanusAnswer {
  bool reached = false;  // false: no answer (socket, HTTP status or JSON failure)
  nlohmann::json body;   // the parsed answer when reached
  std::string failure;   // why not, when not reached (no secret in it)
};

class JanusHttp {
 public:
  using Done = std::function<void(JanusAnswer)>;

  // `baseUrl`: http(s)://host:port/janus. `apiSecret` goes into every request when non-empty.
  JanusHttp(std::string baseUrl, std::string apiSecret);
  ~JanusHttp();  // close()
  JanusHttp(const JanusHttp&) = delete;
  JanusHttp& operator=(const JanusHttp&) = delete;

  // POSTs `body` (with a fresh "transaction" and the secret) to baseUrl + path, after every
  // request posted before it has been answered.
  void post(const std::string& path, nlohmann::json body, Done done = {});
  // One long-poll of the session's events (up to 5 per answer; an array or one object).
  void poll(std::uint64_t session, Done done);

  // Requests posted but not yet answered (the poll not counted).
  bool idle() const;
  // Cancels everything; no callback runs afterwards. The operations in flight still need some
  // iterations of the context to let go of their sockets: see inFlight().
  void close();
  // Operations that have not yet let go (cancelled ones included).
  int inFlight() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace engine
