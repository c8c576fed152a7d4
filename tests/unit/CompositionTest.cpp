// The composition root wires each service from its row of the table, and says what it wired.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "App/Composition.h"
#include "platform/linux/NotificationCallProvider.h"
#include "platform/linux/SessionBus.h"
#include "tests/support/ServicesLine.h"
#include "tests/support/TempDir.h"
#include "tests/support/glib/PrivateBus.h"

namespace brevora::test {
namespace {

using app::Environment;
using app::Options;
using app::Wiring;

std::map<std::string, Wiring> wiringOf(const Environment& env) {
  std::map<std::string, Wiring> out;
  for (const auto& w : env.wiring()) out[w.name] = w.wiring;
  return out;
}

TEST(ServiceTable, EveryRowHasANameADoubleAndAnAnswerForRealMode) {
  std::set<std::string> names;
  auto check = [&](const auto& row) {
    names.insert(row.name);
    EXPECT_NE(row.simulated, nullptr) << row.name;
    EXPECT_TRUE(row.real != nullptr || row.unavailable != nullptr) << row.name;
  };
  std::apply([&](const auto&... row) { (check(row), ...); }, app::serviceTable());
  EXPECT_EQ(names.size(), std::tuple_size_v<std::decay_t<decltype(app::serviceTable())>>);
}

TEST(Composition, SimulatedRunsWireEveryDoubleAndTheStoreFileOnlyWhenNamed) {
  TempDir dir;
  struct Case {
    std::optional<std::string> storePath;
    Wiring store;
  };
  for (const Case& c : {Case{std::nullopt, Wiring::Simulated},
                        Case{(dir.path() / "store.sqlite3").string(), Wiring::Real}}) {
    Options options;
    options.simulated = true;
    options.storePath = c.storePath;
    Environment env(options);
    for (const auto& [name, wiring] : wiringOf(env)) {
      EXPECT_EQ(wiring, name == "store" ? c.store : Wiring::Simulated) << name;
    }
    auto services = env.pluginServices();
    EXPECT_EQ(&services.engineFactory, &env.sim().engineFactory);
    EXPECT_EQ(&services.audioSession, &env.sim().audioSession);
    EXPECT_EQ(&services.deviceLog, &env.sim().deviceLog);
    EXPECT_EQ(&env.store() == &env.sim().store, c.store == Wiring::Simulated);
  }
}

// Real mode never hands a caller to a double nobody drives: a service is real where this machine
// can run it, otherwise it refuses at once, and the services line says which.
TEST(Composition, RealRunsWireRealServicesAndRefuseClearlyWhereThereIsNone) {
  TempDir dir;
  Options options;
  options.storePath = (dir.path() / "store.sqlite3").string();
  Environment env(options);
  auto wiring = wiringOf(env);
  for (const char* name : {"log", "store", "audioSession"}) {
    EXPECT_EQ(wiring[name], Wiring::Real) << name;
  }
  EXPECT_EQ(wiring["engine"], Wiring::Unavailable);
  // Pushes need a session bus, not a distributor: one may come later.
  EXPECT_EQ(wiring["pushRegistry"],
            platform::linux_bus::sessionBusUnavailable() ? Wiring::Unavailable : Wiring::Real);
  // The call screen is the desktop's notifications, wherever there is a session bus.
  EXPECT_EQ(wiring["callProvider"],
            platform::linux_notify::NotificationCallProviderFactory::unavailable()
                ? Wiring::Unavailable
                : Wiring::Real);
  std::map<std::string, std::string> line;
  for (const auto& w : env.wiring()) {
    EXPECT_NE(w.wiring, Wiring::Simulated) << w.name;
    EXPECT_EQ(w.wiring == Wiring::Unavailable, !w.unavailable.empty()) << w.name;
    line[w.name] = w.wiring == Wiring::Real ? "real" : "unavailable";
  }
  EXPECT_EQ(servicesOf(env.servicesLine()), line) << env.servicesLine();
  EXPECT_EQ(env.servicesLine().rfind("real mode; real services: log, store, audioSession", 0), 0U)
      << env.servicesLine();

  auto services = env.pluginServices();
  EXPECT_NE(&services.engineFactory, &env.sim().engineFactory);
  EXPECT_EQ(services.engineFactory.sharedEngineWithConfig({}, {}), nullptr);
  platform::Error error;
  EXPECT_EQ(services.audioPlayers.initWithData({1, 2, 3}, error), nullptr);
  EXPECT_FALSE(error.localizedDescription.empty());
}

TEST(Composition, TheCallScreenIsRealWithASessionBusAndSaysWhyNotWithout) {
  TempDir dir;
  Options options;
  options.storePath = (dir.path() / "store.sqlite3").string();
  {
    PrivateBus bus;
    Environment env(options);
    EXPECT_EQ(wiringOf(env)["callProvider"], Wiring::Real) << env.servicesLine();
  }
  const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> previous =
      old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  {
    Environment env(options);
    for (const auto& w : env.wiring()) {
      if (w.name != "callProvider") continue;
      EXPECT_EQ(w.wiring, Wiring::Unavailable);
      EXPECT_NE(w.unavailable.find("no session bus"), std::string::npos) << w.unavailable;
    }
  }
  if (previous) setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
}

TEST(Composition, AStoreThatFellBackToMemoryIsNotCalledReal) {
  TempDir dir;
  Options options;
  options.simulated = true;
  options.storePath = dir.path().string();  // a folder: no store file can live there
  Environment env(options);
  EXPECT_EQ(wiringOf(env)["store"], Wiring::Unavailable);
  env.store().setBool("brevora.test", true);  // still keeps what it is given for the run
  EXPECT_TRUE(env.store().boolForKey("brevora.test"));
  EXPECT_NE(env.servicesLine().find("unavailable services: store"), std::string::npos);
}

}  // namespace
}  // namespace brevora::test
