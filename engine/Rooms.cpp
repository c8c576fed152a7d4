#include "engine/Rooms.h"

namespace engine {

std::uint64_t roomFor(const std::string&, const std::string&) {
  return 1;
}

std::vector<std::size_t> serverRanking(const std::vector<std::string>& servers, const std::string&,
                                       const std::string&) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < servers.size(); ++i) out.push_back(i);
  return out;
}

}  // namespace engine
