/*
 * Registers the "push." and "provider." commands, which play the system's side of an incoming
 * call. Tokens and pushes go to the simulated push registries; answers, endings, audio changes and
 * resets go to the simulated call providers. "push.incoming" needs both: it delivers a push, waits
 * for its completion handler, then asks the providers which call was reported meanwhile. The
 * handlers hold references into the SimPlatform, which must outlive the command table.
 */
#include <chrono>
#include <future>

#include "App/sim/SimCommands.h"
#include "platform/Uuid.h"
#include "platform/sim/SimPlatform.h"

namespace brevora::app {

namespace {

// Joins each pair of digits into one byte, high digit first, in either letter case: "1aF0" gives
// 0x1A, 0xF0. An empty string gives an empty token, not an error.
std::vector<std::uint8_t> hexBytes(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked before the loop, which reads two digits at a time and relies on hex[i + 1] being part
  // of the input.
  if (hex.size() % 2 != 0) throw SimCommandError("\"token\" must have an even number of digits");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = nibble(hex[i]);
    int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) throw SimCommandError("\"token\" must be hexadecimal");
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

platform::Uuid requireUuid(const shell::Value& command) {
  auto uuid = platform::Uuid::parse(requireString(command, "uuid"));
  if (!uuid) throw SimCommandError("\"uuid\" must be a UUID in its 36-character form");
  return *uuid;
}

// Only a missing "type" falls back to VoIP; one that is present but not a string is refused.
std::string pushType(const shell::Value& command) {
  return command.contains("type") ? requireString(command, "type")
                                  : std::string(platform::kPushTypeVoIP);
}

shell::Value delivery(bool delivered) {
  return shell::Value{{"delivered", delivered}};
}

}  // namespace

void addMonitorSimCommands(SimCommands& commands, platform::sim::SimPlatform& sim) {
  auto& registries = sim.pushRegistries;
  auto& providers = sim.callProviders;

  commands.add("push.credentials", [&registries](const shell::Value& c) {
    auto token = hexBytes(requireString(c, "token"));
    return delivery(registries.deliverCredentials(token, pushType(c)));
  });
  commands.add("push.invalidate", [&registries](const shell::Value& c) {
    return delivery(registries.deliverInvalidation(pushType(c)));
  });
  commands.add("push.incoming", [&registries, &providers](const shell::Value& c) {
    // Without "payload" the push carries an empty object, not null.
    shell::Value payload = shell::Value::object();
    if (c.contains("payload")) {
      if (!c["payload"].is_object()) throw SimCommandError("\"payload\" must be an object");
      payload = c["payload"];
    }
    // Taken before the delivery so that a report made by this push can be told from an older one;
    // lastReported() alone could name the call of an earlier push.
    auto reportsBefore = providers.reportsMade();
    // Shared with the completion closure, so the promise still exists if the handler runs after
    // the wait below has given up. The handler may run only once: a second set_value throws.
    auto handled = std::make_shared<std::promise<void>>();
    auto done = handled->get_future();
    bool delivered =
        registries.deliverIncomingPush(payload, pushType(c), [handled] { handled->set_value(); });
    // Only a delivered push is waited for; otherwise the answer goes out at once.
    if (delivered) {
      // The handler may run on the provider's completion thread, which never needs this one,
      // so waiting here holds nothing up.
      if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Has its own code, so a script can tell a handler that never ran from bad arguments,
        // which carry "invalid_sim".
        throw SimCommandError("the push's completion handler did not run", "sim_timeout");
      }
    }
    // Stays null when the report count has not moved or the providers name no last call.
    shell::Value uuid = nullptr;
    if (providers.reportsMade() != reportsBefore) {
      if (auto reported = providers.lastReported()) uuid = reported->uuidString();
    }
    return shell::Value{{"uuid", uuid}, {"delivered", delivered}};
  });

  commands.add("provider.failNextReport", [&providers](const shell::Value& c) {
    providers.failNextReport(requireString(c, "message"));
    return shell::Value(true);
  });
  commands.add("provider.answer", [&providers](const shell::Value& c) {
    auto result = providers.answer(requireUuid(c));
    return shell::Value{{"delivered", result.delivered}, {"fulfilled", result.fulfilled}};
  });
  commands.add("provider.end", [&providers](const shell::Value& c) {
    auto result = providers.end(requireUuid(c));
    return shell::Value{{"delivered", result.delivered}, {"fulfilled", result.fulfilled}};
  });
  commands.add("provider.activateAudio",
               [&providers](const shell::Value&) { return delivery(providers.activateAudio()); });
  commands.add("provider.deactivateAudio",
               [&providers](const shell::Value&) { return delivery(providers.deactivateAudio()); });
  commands.add("provider.reset",
               [&providers](const shell::Value&) { return delivery(providers.reset()); });
}

}  // namespace brevora::app
