#pragma once
// Registration for VoIP pushes: the push token and the pushes themselves.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/MainLoop.h"

namespace platform {

inline constexpr const char* kPushTypeVoIP = "voip";

class PushRegistry;

// Callbacks arrive on the thread of the queue the registry was made for.
class PushRegistryDelegate {
 public:
  virtual ~PushRegistryDelegate() = default;
  virtual void didUpdatePushCredentials(PushRegistry& registry,
                                        const std::vector<std::uint8_t>& token,
                                        const std::string& type) = 0;
  virtual void didInvalidatePushTokenForType(PushRegistry& registry, const std::string& type) = 0;
  // `payload` is the push's dictionary; `completion` must be run exactly once, from any thread,
  // once the push has been handled.
  virtual void didReceiveIncomingPush(PushRegistry& registry, const nlohmann::json& payload,
                                      const std::string& type,
                                      std::function<void()> completion) = 0;
};

class PushRegistry {
 public:
  virtual ~PushRegistry() = default;
  // Held weakly, as a delegate is.
  virtual void setDelegate(std::weak_ptr<PushRegistryDelegate> delegate) = 0;
  // Credentials and pushes of these types are delivered from then on; the empty set ends them.
  virtual void setDesiredPushTypes(const std::set<std::string>& types) = 0;
};

class PushRegistryFactory {
 public:
  virtual ~PushRegistryFactory() = default;
  // Releasing the registry ends its deliveries.
  virtual std::shared_ptr<PushRegistry> initWithQueue(MainLoop& queue) = 0;
};

}  // namespace platform
