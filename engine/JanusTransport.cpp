/*
 * Picks a transport by the URL's scheme and makes the transaction ids by which an answer is
 * matched to its request.
 */
#include "engine/JanusTransport.h"

#include <glib.h>

#include <atomic>
#include <random>

#include "engine/JanusHttp.h"
#include "engine/JanusWebSocket.h"

namespace engine {

std::optional<JanusScheme> janusSchemeOf(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (scheme == "http" || scheme == "https") return JanusScheme::Http;
  if (scheme == "ws" || scheme == "wss") return JanusScheme::WebSocket;
  return std::nullopt;
}

std::unique_ptr<JanusTransport> makeJanusTransport(const std::string& url,
                                                   const std::string& apiSecret,
                                                   const std::string& caFile) {
  const auto scheme = janusSchemeOf(url);
  if (!scheme) return nullptr;
  if (*scheme == JanusScheme::Http) return std::make_unique<JanusHttp>(url, apiSecret, caFile);
  return std::make_unique<JanusWebSocket>(url, apiSecret, caFile);
}

namespace transport_detail {

std::string freshTransaction() {
  // The salt is drawn once per process and the counter's first id ends in 1, as in "52417-1", then
  // "52417-2". The atomic keeps ids distinct when several threads ask at once.
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = std::random_device{}();
  return std::to_string(salt % 1000000007) + "-" + std::to_string(++counter);
}

}  // namespace transport_detail

}  // namespace engine
