#include "engine/Rooms.h"

#include <algorithm>

#include "platform/Digest.h"

namespace engine {

namespace {

// Length-prefixed, so that no two (appId, channel) pairs give the same text.
std::string channelKey(const std::string& appId, const std::string& channel) {
  return std::to_string(appId.size()) + ":" + appId + channel;
}

std::uint64_t first64(const std::string& text) {
  const auto digest = platform::sha256(text);
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

std::uint64_t roomFor(const std::string& appId, const std::string& channel) {
  return platform::rooms::roomOf(appId, channel);
}

std::vector<std::size_t> serverRanking(const std::vector<std::string>& servers,
                                       const std::string& appId, const std::string& channel) {
  const std::string key = channelKey(appId, channel);
  std::vector<std::pair<std::uint64_t, std::size_t>> weights;
  weights.reserve(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    weights.emplace_back(first64(servers[i] + "\n" + key), i);
  }
  // Highest weight first; the list's order breaks a tie, so the ranking is total.
  std::sort(weights.begin(), weights.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::size_t> out;
  out.reserve(weights.size());
  for (const auto& [weight, index] : weights) out.push_back(index);
  return out;
}

}  // namespace engine
