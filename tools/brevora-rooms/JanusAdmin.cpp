/*
 * Sends requests to the AudioBridge plugin of a Janus server over its HTTP API. Each call to
 * audioBridge first makes sure, through open, that there is a session and a plugin handle, then
 * posts the message to their path; both ids are kept for later calls until the destructor ends the
 * session. Every request goes through post, which adds the credentials and blocks until the answer
 * is in. Failures come back as text, not as exceptions.
 */
#include "tools/brevora-rooms/JanusAdmin.h"

#include <glib.h>

#include "platform/RoomAccess.h"
#include "platform/linux/SignallingTls.h"

namespace rooms {

namespace {

constexpr guint kTimeoutSeconds = 10;
// The service's own tokens: long enough for one batch of requests, no longer.
constexpr std::int64_t kOwnTokenSeconds = 120;

// Puts an error of the Janus core into words, as opposed to one of the plugin, which
// Answer::errorCode reads. Missing fields give code 0 and an empty reason.
std::string coreFailure(const nlohmann::json& answer) {
  const auto error = answer.value("error", nlohmann::json::object());
  const int code = error.value("code", 0);
  // 403: neither our token nor the API secret is the server's.
  if (code == 403) return "the server refused the service (its token secret or API secret)";
  return "Janus error " + std::to_string(code) + ": " + error.value("reason", std::string());
}

}  // namespace

// 0 stands for no plugin error, but also for a request that failed before reaching the plugin, so
// check `ok` as well.
int JanusAdmin::Answer::errorCode() const {
  return ok && data.is_object() && data.contains("error_code") && data["error_code"].is_number()
             ? data["error_code"].get<int>()
             : 0;
}

JanusAdmin::JanusAdmin(JanusAccess access)
    : access_(std::move(access)),
      soup_(soup_session_new_with_options("timeout", kTimeoutSeconds, "user-agent", "brevora-rooms",
                                          nullptr)) {
  while (!access_.url.empty() && access_.url.back() == '/') access_.url.pop_back();
  // A CA file that cannot be used does not stop construction; the reason is kept, and post returns
  // it for every request.
  unusable_ = platform::tls::trustCaFile(soup_, access_.caFile);
}

JanusAdmin::~JanusAdmin() {
  // Ends the session on the server; the result does not matter any more.
  if (session_ != 0) {
    std::string ignored;
    post("/" + std::to_string(session_), {{"janus", "destroy"}}, ignored);
  }
  g_object_unref(soup_);
}

std::optional<nlohmann::json> JanusAdmin::post(const std::string& path, nlohmann::json body,
                                               std::string& why) {
  if (unusable_) {
    why = *unusable_;
    return std::nullopt;
  }
  body["transaction"] = "rooms-" + std::to_string(next_++);
  if (!access_.apiSecret.empty()) body["apisecret"] = access_.apiSecret;
  if (!access_.tokenSecret.empty()) {
    // Signed anew for each request, so a long-lived object never sends an expired token. The clock
    // is in microseconds and is brought to seconds before the 120 are added.
    body["token"] = platform::rooms::signToken(
        access_.tokenSecret, g_get_real_time() / G_USEC_PER_SEC + kOwnTokenSeconds,
        {std::string(platform::rooms::kAudioBridgeDescriptor)});
  }
  SoupMessage* message = soup_message_new(SOUP_METHOD_POST, (access_.url + path).c_str());
  if (message == nullptr) {
    why = "not a usable URL";
    return std::nullopt;
  }
  const std::string text = body.dump();
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  soup_message_set_request_body_from_bytes(message, "application/json", bytes);
  g_bytes_unref(bytes);
  GError* error = nullptr;
  GBytes* answer = soup_session_send_and_read(soup_, message, nullptr, &error);
  std::optional<nlohmann::json> result;
  if (answer == nullptr) {
    why = error != nullptr ? error->message : "no answer";
  } else if (soup_message_get_status(message) != SOUP_STATUS_OK) {
    why = "HTTP status " + std::to_string(soup_message_get_status(message));
  } else {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
    // Parsed without exceptions: broken text gives a value that is not an object and is reported
    // below.
    auto parsed = nlohmann::json::parse(data, data + size, nullptr, false);
    if (parsed.is_object()) {
      result = std::move(parsed);
    } else {
      why = "not a JSON answer";
    }
  }
  if (answer != nullptr) g_bytes_unref(answer);
  g_clear_error(&error);
  g_object_unref(message);
  return result;
}

std::optional<std::string> JanusAdmin::open() {
  // Each id is kept as soon as it is known, so if attaching fails, the next call reuses the
  // session and only attaches again.
  if (handle_ != 0) return std::nullopt;
  std::string why;
  if (session_ == 0) {
    const auto created = post("", {{"janus", "create"}}, why);
    if (!created) return why;
    if (created->value("janus", "") != "success") return coreFailure(*created);
    session_ = created->value("data", nlohmann::json::object()).value("id", std::uint64_t{0});
    if (session_ == 0) return "no session id in the answer";
  }
  const auto attached = post("/" + std::to_string(session_),
                             {{"janus", "attach"}, {"plugin", "janus.plugin.audiobridge"}}, why);
  if (!attached) return why;
  if (attached->value("janus", "") != "success") return coreFailure(*attached);
  handle_ = attached->value("data", nlohmann::json::object()).value("id", std::uint64_t{0});
  if (handle_ == 0) return "no handle id in the answer";
  return std::nullopt;
}

JanusAdmin::Answer JanusAdmin::audioBridge(nlohmann::json body) {
  Answer out;
  if (auto why = open()) {
    out.failure = *why;
    return out;
  }
  const auto answer = post("/" + std::to_string(session_) + "/" + std::to_string(handle_),
                           {{"janus", "message"}, {"body", std::move(body)}}, out.failure);
  if (!answer) return out;
  if (answer->value("janus", "") != "success") {
    out.failure = coreFailure(*answer);
    return out;
  }
  // `ok` means that the plugin answered, not that it agreed: its refusal arrives in this data as
  // an error_code.
  out.data =
      answer->value("plugindata", nlohmann::json::object()).value("data", nlohmann::json::object());
  out.ok = true;
  return out;
}

}  // namespace rooms
