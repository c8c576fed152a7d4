#pragma once
// The room service's own client of one Janus server: a session with one AudioBridge handle over
// the HTTP API, for the synchronous requests that make rooms, admit and bar tokens and remove
// participants. Blocking; made, used and destroyed on one thread.
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace rooms {

struct JanusAccess {
  std::string url;          // http(s)://host:port/janus
  std::string apiSecret;    // the server's API secret, if it has one; never logged
  std::string tokenSecret;  // its token_auth_secret: the service signs its own tokens too
  std::string caFile;       // the only CAs https trusts; empty: the system's
};

class JanusAdmin {
 public:
  explicit JanusAdmin(JanusAccess access);
  ~JanusAdmin();  // destroys the session
  JanusAdmin(const JanusAdmin&) = delete;
  JanusAdmin& operator=(const JanusAdmin&) = delete;

  // Opens the session and its handle; why not when the server does not let it (no secret in it).
  std::optional<std::string> open();

  struct Answer {
    bool ok = false;        // the plugin answered (its own error codes included)
    nlohmann::json data;    // "plugindata.data" when ok
    std::string failure;    // why there is no answer, when not ok
    int errorCode() const;  // the plugin's "error_code", 0 when none
  };
  Answer audioBridge(nlohmann::json body);

 private:
  std::optional<nlohmann::json> post(const std::string& path, nlohmann::json body,
                                     std::string& why);
  JanusAccess access_;
  SoupSession* soup_;
  std::optional<std::string> unusable_;
  std::uint64_t session_ = 0;
  std::uint64_t handle_ = 0;
  std::uint64_t next_ = 1;
};

}  // namespace rooms
