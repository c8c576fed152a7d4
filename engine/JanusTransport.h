#pragma once
// How the engine speaks to one Janus server: requests answered in the order they are made, one
// at a time (trickled candidates must reach the server after the offer, in order), and the
// session's events beside them. Over HTTP the events come from a long poll, over a WebSocket they
// are pushed on the socket; the engine's logic is the same for both. A transport lives on one
// thread: it is made, used and destroyed where the thread-default main context of its creation
// is iterated.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace engine {

struct JanusAnswer {
  bool reached = false;  // false: no answer (socket, HTTP status, JSON failure, no answer in time)
  nlohmann::json body;   // the parsed answer when reached
  std::string failure;   // why not, when not reached (no secret in it)
};

class JanusTransport {
 public:
  using Done = std::function<void(JanusAnswer)>;
  using Event = std::function<void(const nlohmann::json& event)>;
  using Lost = std::function<void(const std::string& why)>;

  virtual ~JanusTransport() = default;

  // Sends `body` (with a fresh "transaction" and the API secret) to `session` and `handle` (0:
  // none), after every request made before it has been answered. `done` gets the request's own
  // answer ("success", "ack" or "error"), never a later event it causes. An answer that cannot
  // come (a broken transport) is a failure, handed over after this call returns. An answer that
  // has not come within `timeout` of the request being sent is a failure too (over a WebSocket,
  // one that breaks the socket); every body taken in is parsed within janus::kLargestBody and
  // janus::kDeepestNesting.
  virtual void request(std::uint64_t session, std::uint64_t handle, nlohmann::json body,
                       Done done = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(45)) = 0;
  // From now on hands each event of `session` to `event`, until `lost` tells, once, that no more
  // can arrive (the poll or the socket failed).
  virtual void listen(std::uint64_t session, Event event, Lost lost) = 0;
  // Neither events nor `lost` any more; requests still go on.
  virtual void stopListening() = 0;
  // Cancels everything; no callback runs afterwards. Sockets still need some iterations of the
  // context to let go: see inFlight().
  virtual void close() = 0;
  // Operations and sockets that have not yet let go (cancelled and closing ones included).
  virtual int inFlight() const = 0;
  // From now on every request (and the HTTP long poll) carries `token` as Janus's core token,
  // which a Janus with token_auth wants on each one; empty: none.
  virtual void setToken(std::string token) { (void)token; }
};

enum class JanusScheme { Http, WebSocket };
// Which transport a server URL takes (http, https, ws, wss, in any case); none for the others.
std::optional<JanusScheme> janusSchemeOf(const std::string& url);
// The transport for `url`; null when janusSchemeOf() has none. `caFile`: the only certificate
// authorities https and wss trust (PEM); empty: the system's.
std::unique_ptr<JanusTransport> makeJanusTransport(const std::string& url,
                                                   const std::string& apiSecret,
                                                   const std::string& caFile = {});

namespace transport_detail {
// Unique enough across processes: two clients of one server never share one.
std::string freshTransaction();
// Long enough for a long poll (Janus answers one within 30 s), short enough that a server gone
// silent is noticed.
inline constexpr std::chrono::seconds kRequestTimeout{45};
}  // namespace transport_detail

}  // namespace engine
