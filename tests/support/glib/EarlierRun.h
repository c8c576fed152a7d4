#pragma once
// What an earlier run that was monitoring pushes left behind: the registration in the
// application's store, and the same registration in brevora-push's state file. Tests that start
// the application through D-Bus activation begin from it, so the push reaches a registered token.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/linux/SqliteKeyValueStore.h"
#include "platform/sim/SimAudio.h"

namespace brevora::test {

inline constexpr const char* kEarlierToken = "token-kept-from-an-earlier-run-0123456789";
inline constexpr const char* kEarlierEndpointToken = "00112233445566778899aabbccddeeff";

// The store under XDG_DATA_HOME `dataHome`, registered with `distributor`; false if the store
// could not be written to a file.
inline bool seedMonitoringStore(const std::filesystem::path& dataHome,
                                const std::string& distributor) {
  platform::sim::CallRecorder recorder;
  platform::sim::SimDeviceLog log(recorder);
  auto opened =
      platform::linux_sqlite::openKeyValueStore(dataHome / "brevora" / "store.sqlite3", log);
  if (!opened.inFile) return false;
  opened.store->setBool("brevora.ios.pushMonitoringEnabled", true);
  opened.store->setString("brevora.unifiedpush.token", kEarlierToken);
  opened.store->setString("brevora.unifiedpush.distributor", distributor);
  return true;
}

// brevora-push's state file with the application `service` registered (protocol version 2),
// reachable at /push/kEarlierEndpointToken.
inline void seedPushState(const std::filesystem::path& file, const std::string& service) {
  std::ofstream(file) << nlohmann::json{
      {"port", 0},
      {"registrations",
       {{{"token", kEarlierToken},
         {"service", service},
         {"description", "Brevora"},
         {"endpointToken", kEarlierEndpointToken},
         {"version", 2}}}}}.dump();
}

}  // namespace brevora::test
