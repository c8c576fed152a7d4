#include "engine/EngineSettings.h"

namespace engine {

std::string TurnServer::uri() const {
  return {};
}

EngineSettings EngineSettings::fromEnvironment(std::vector<std::string>*) {
  return {};
}

std::optional<TurnServer> parseTurnUrl(const std::string&) {
  return std::nullopt;
}

}  // namespace engine
