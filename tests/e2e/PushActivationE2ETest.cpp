// A push to a Brevora that is not running: the bus starts the application (D-Bus activation, the
// installed service file's command line), the push reaches its call monitor and the call is
// reported, and the application registers again under the token it kept. The bus is a private one
// whose only service folder holds a service file pointing at the built application.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>

#include "BrevoraRtcPlugin/CallMonitor.h"
#include "platform/linux/SqliteKeyValueStore.h"
#include "platform/sim/SimAudio.h"
#include "tests/contract/ContractSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/glib/EarlierRun.h"
#include "tests/support/glib/FakeDistributor.h"

namespace brevora::e2e {
namespace {

using contract::eventually;
constexpr const char* kApp = "org.brevora.Brevora";

TEST(PushActivationE2E, APushToABrevoraThatIsNotRunningStartsItAndItsCallIsReported) {
  test::TempDir dir("brevora-activation");
  const auto services = dir.path() / "services";
  const auto dataHome = dir.path() / "data";
  std::filesystem::create_directories(services);
  ASSERT_TRUE(test::seedMonitoringStore(dataHome, "org.unifiedpush.Distributor.fake"));

  test::PrivateBus bus({services});
  {
    // As the installed file has it, with this run's bus and data folder.
    std::ofstream file(services / "org.brevora.Brevora.service");
    file << "[D-BUS Service]\nName=" << kApp
         << "\nExec=/usr/bin/env DBUS_SESSION_BUS_ADDRESS=" << bus.address()
         << " XDG_DATA_HOME=" << dataHome.string() << " " << BREVORA_APP_PATH
         << " --gapplication-service\n";
  }
  bus.reload();
  test::FakeDistributor distributor(bus);
  distributor.adopt({1, kApp, test::kEarlierToken, "Brevora", ""});
  ASSERT_FALSE(bus.nameHasOwner(kApp));

  std::atomic<int> answered{0};
  const std::string push = R"({"callId":"c1","caller":"Alice"})";
  ASSERT_TRUE(
      distributor.sendMessage({push.begin(), push.end()}, [&](bool ok) { answered = ok ? 1 : 2; }));
  // Answered once the call monitor handled the push: the call was reported.
  ASSERT_TRUE(eventually([&] { return answered != 0; }));
  EXPECT_EQ(answered, 1);
  EXPECT_TRUE(bus.nameHasOwner(kApp));
  // Monitoring was on: the application registers again, under the token it kept.
  ASSERT_TRUE(eventually([&] {
    auto registration = distributor.registration();
    return registration && !registration->sender.empty();
  }));
  EXPECT_EQ(distributor.registration()->service, kApp);
  EXPECT_EQ(distributor.registration()->token, test::kEarlierToken);

  const unsigned pid = bus.processOf(kApp);
  ASSERT_NE(pid, 0U);
  kill(static_cast<pid_t>(pid), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !bus.nameHasOwner(kApp); }));

  // The call was mapped to its id before it was reported, so its answer will find it.
  platform::sim::CallRecorder recorder;
  platform::sim::SimDeviceLog log(recorder);
  auto opened =
      platform::linux_sqlite::openKeyValueStore(dataHome / "brevora" / "store.sqlite3", log);
  EXPECT_EQ(opened.store->stringForKey("brevora.callkit.callId." +
                                       CallMonitor::stableUUID("c1").uuidString()),
            "c1");
}

}  // namespace
}  // namespace brevora::e2e
