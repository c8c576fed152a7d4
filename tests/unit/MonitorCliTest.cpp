// The call monitor through the headless driver: sim commands, what they record, and what a
// store file carries from one run to the next.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/CliProcess.h"
#include "tests/support/ServicesLine.h"

namespace brevora::test {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;

// Each test starts the headless driver as a CliProcess, sends it plugin methods with call() and
// acts out the platform's side with sim(). Three kinds of evidence are compared: the reply, the
// events that eventsNamed() picks out of cli.skipped in arrival order, and the service operations
// read back with sim("calls"). Events are looked up after later replies have been read, because
// eventsNamed() sees just the lines already collected. The tests about persistence start several
// processes on one StoreFile, so what a later run knows without being told has come from the file.
std::vector<Value> eventsNamed(const CliProcess& cli, const std::string& name) {
  std::vector<Value> found;
  for (const auto& line : cli.skipped) {
    if (line.value("event", "") == name) found.push_back(line["data"]);
  }
  return found;
}

// Declare it before the processes that use it: locals are destroyed in reverse order, so the
// directory then outlives them.
class StoreFile {
 public:
  // A name inside the directory, with nothing created here. The driver makes the file, except
  // where a test writes it first.
  std::string path() const { return (dir_.path() / "store.sqlite3").string(); }

 private:
  brevora::test::TempDir dir_{"brevora-cli-store"};
};

TEST(MonitorCli, IncomingCallFromPushToCollectedAnswer) {
  CliProcess cli;
  EXPECT_EQ(cli.call(method("startCallMonitor"))["resolved"],
            (Value{{"supported", true}, {"monitoring", true}, {"pushKitToken", ""}}));
  EXPECT_EQ(cli.sim("push.credentials", {{"token", "0AFF"}})["delivered"], true);
  // The reply holds the UUID under which the call was reported. It is derived from the callId, so
  // "abc" gives the same UUID in the two-run test below, and the provider commands can use it to
  // name the call.
  auto pushed = cli.sim("push.incoming", {{"payload", {{"callId", "abc"}, {"caller", "Ann"}}}});
  EXPECT_EQ(pushed["uuid"], "BA7816BF-8F01-CFEA-4141-40DE5DAE2223");
  EXPECT_EQ(cli.sim("provider.answer", {{"uuid", pushed["uuid"]}})["fulfilled"], true);
  cli.sim("provider.activateAudio");
  cli.sim("provider.deactivateAudio");
  EXPECT_EQ(cli.call(method("consumeCallAction"))["resolved"],
            (Value{{"callId", "abc"}, {"action", "answer"}, {"caller", ""}}));
  // The page names the call by its callId. The provider must still be told the UUID, with
  // "declined" turned into the 5 checked below.
  cli.call(method("reportCallEnded", {{"callId", "abc"}, {"reason", "declined"}}));

  // The token went in as "0AFF" and comes out in lower case.
  EXPECT_EQ(eventsNamed(cli, "pushKitToken"),
            (std::vector<Value>{Value{{"token", "0aff"}, {"type", "voip"}}}));
  EXPECT_EQ(eventsNamed(cli, "callAction"),
            (std::vector<Value>{Value{{"callId", "abc"}, {"action", "answer"}, {"caller", ""}}}));
  EXPECT_EQ(eventsNamed(cli, "callKitAudioActivated").size(), 1u);
  EXPECT_EQ(eventsNamed(cli, "callKitAudioDeactivated").size(), 1u);

  auto calls = cli.sim("calls");
  EXPECT_EQ(recordedOf(calls, "pushRegistry", "init"), std::vector<Value>{Value::array({"main"})});
  EXPECT_EQ(recordedOf(calls, "pushRegistry", "setDesiredPushTypes"),
            std::vector<Value>{Value::array({"voip"})});
  EXPECT_EQ(recordedOf(calls, "provider", "fulfill"),
            std::vector<Value>{Value::array({"answer", "BA7816BF-8F01-CFEA-4141-40DE5DAE2223"})});
  EXPECT_EQ(recordedOf(calls, "provider", "reportCallEnded"),
            std::vector<Value>{Value::array({"BA7816BF-8F01-CFEA-4141-40DE5DAE2223", 5})});
  auto report = recordedOf(calls, "provider", "reportNewIncomingCall");
  // An assertion that stops the test, since the next line indexes into the report.
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0][1]["remoteHandle"], (Value{{"type", 2}, {"value", "Ann"}}));
}

TEST(MonitorCli, PushesThatShowNoCall) {
  CliProcess cli;
  // Not registered yet: nothing is delivered.
  EXPECT_EQ(cli.sim("push.incoming", {{"payload", {{"callId", "a"}}}}),
            (Value{{"uuid", nullptr}, {"delivered", false}}));
  cli.call(method("startCallMonitor"));
  // The registry is live, so the push counts as delivered, yet its type is not "voip" and no call
  // comes of it: hence true beside a null UUID.
  EXPECT_EQ(cli.sim("push.incoming", {{"payload", {{"callId", "a"}}}, {"type", "other"}}),
            (Value{{"uuid", nullptr}, {"delivered", true}}));
  cli.call(method("stopCallMonitor"));
  EXPECT_EQ(cli.sim("push.incoming", {{"payload", {{"callId", "a"}}}})["delivered"], false);
  // Read after the three pushes, so it covers the one before the start, the one of another type
  // and the one after the stop.
  EXPECT_TRUE(recordedOf(cli.sim("calls"), "provider", "reportNewIncomingCall").empty());
}

TEST(MonitorCli, RefusedReportIsLoggedAndAnsweredOnceHandled) {
  CliProcess cli;
  cli.call(method("startCallMonitor"));
  EXPECT_EQ(cli.sim("provider.failNextReport", {{"message", "busy"}}), true);
  // The callId is a number here, and a UUID still comes back although the provider refuses the
  // report: the push is answered either way, and the refusal shows in the device log.
  auto pushed = cli.sim("push.incoming", {{"payload", {{"callId", 7}}}});
  EXPECT_TRUE(pushed["uuid"].is_string());
  EXPECT_EQ(recordedOf(cli.sim("calls"), "log", "line"),
            std::vector<Value>{Value::array({"Brevora CallKit report failed: busy"})});
}

TEST(MonitorCli, BadSimArgumentsAreRejected) {
  CliProcess cli;
  // In order: an odd number of hex digits, digits that are not hex, a payload that is not an
  // object, a malformed UUID, and a missing message. They go through call() because the whole
  // reply line is needed to see "rejected". One process takes all five, so a rejection must not
  // end the run.
  for (Value fields : {Value{{"sim", "push.credentials"}, {"token", "abc"}},
                       Value{{"sim", "push.credentials"}, {"token", "zz"}},
                       Value{{"sim", "push.incoming"}, {"payload", "text"}},
                       Value{{"sim", "provider.answer"}, {"uuid", "not-a-uuid"}},
                       Value{{"sim", "provider.failNextReport"}}}) {
    auto line = cli.call(fields);
    EXPECT_EQ(line["rejected"]["code"], "invalid_sim") << fields;
  }
}

TEST(MonitorCli, StoreFileCarriesMonitoringAndMappingIntoTheNextRun) {
  StoreFile store;
  std::string uuid;
  {
    CliProcess first({"--simulated", "--store", store.path()});
    first.call(method("startCallMonitor"));
    first.sim("push.credentials", {{"token", "01"}});
    uuid = first.sim("push.incoming", {{"payload", {{"callId", "call-1"}}}})["uuid"];
    // The end of input ends the run with exit code 0, and waiting for it means the first process
    // has let go of the file before the second opens it.
    first.closeInput();
    EXPECT_EQ(first.wait(), 0);
  }
  {
    CliProcess second({"--simulated", "--store", store.path()});
    // Monitoring restarted at load, before any call.
    auto calls = second.sim("calls");
    EXPECT_EQ(recordedOf(calls, "provider", "init").size(), 1u);
    EXPECT_EQ(recordedOf(calls, "pushRegistry", "setDesiredPushTypes"),
              std::vector<Value>{Value::array({"voip"})});
    EXPECT_TRUE(recordedOf(calls, "log", "line").empty());
    // The token lives in memory only.
    EXPECT_EQ(second.call(method("getCallMonitorState"))["resolved"],
              (Value{{"supported", true}, {"monitoring", true}, {"pushKitToken", ""}}));
    // This process never saw the push. It can turn the UUID back into "call-1" just from the
    // mapping the first run stored.
    second.sim("provider.answer", {{"uuid", uuid}});
    EXPECT_EQ(second.call(method("consumeCallAction"))["resolved"]["callId"], "call-1");
    second.call(method("stopCallMonitor"));
  }
  CliProcess third({"--simulated", "--store", store.path()});
  // The stop in the second run was stored too, so loading sets up neither a provider nor a push
  // registry.
  EXPECT_TRUE(third.sim("calls").empty());
  EXPECT_EQ(third.call(method("getCallMonitorState"))["resolved"]["monitoring"], false);
}

// Two runs on one store file at once: monitoring switched off by one is off for the other at its
// next read, both for the page's state and for a push, which is shown and ended again at once.
TEST(MonitorCli, MonitoringSwitchedOffByAnotherRunIsSeenAtOnce) {
  StoreFile store;
  CliProcess first({"--simulated", "--store", store.path()});
  CliProcess second({"--simulated", "--store", store.path()});
  EXPECT_EQ(first.call(method("startCallMonitor"))["resolved"]["monitoring"], true);
  // The second process was started while monitoring was off and was not told of the change, so
  // this answer comes from the file.
  EXPECT_EQ(second.call(method("getCallMonitorState"))["resolved"]["monitoring"], true);
  second.call(method("stopCallMonitor"));

  EXPECT_EQ(first.call(method("getCallMonitorState"))["resolved"]["monitoring"], false);
  first.sim("calls");
  const auto uuid = first.sim("push.incoming", {{"payload", {{"callId", "abc"}}}})["uuid"];
  ASSERT_EQ(uuid, "BA7816BF-8F01-CFEA-4141-40DE5DAE2223");
  const auto calls = first.sim("calls");
  EXPECT_EQ(recordedOf(calls, "provider", "reportNewIncomingCall").size(), 1u);
  EXPECT_EQ(recordedOf(calls, "provider", "reportCallEnded"),
            std::vector<Value>{Value::array({uuid, 5})});
}

TEST(MonitorCli, RealModeKeepsTheSwitchInTheStoreFile) {
  StoreFile store;
  {
    CliProcess first({"--store", store.path()});
    EXPECT_EQ(first.call(method("startCallMonitor"))["resolved"]["monitoring"], true);
    // Confirms that leaving out --simulated really selected the real store. The stderr text is
    // printed if it did not.
    EXPECT_EQ(servicesOf(first.stderrText())["store"], "real") << first.stderrText();
  }
  CliProcess second({"--store", store.path()});
  EXPECT_EQ(second.call(method("getCallMonitorState"))["resolved"]["monitoring"], true);
}

TEST(MonitorCli, StoreOptionNeedsAPath) {
  CliProcess cli({"--simulated", "--store"});
  // The run ends by itself, with 2 instead of the 0 of a normal end.
  EXPECT_EQ(cli.wait(), 2);
}

TEST(MonitorCli, WithoutStoreSimulatedRunsForgetEverything) {
  {
    CliProcess first;
    first.call(method("startCallMonitor"));
  }
  CliProcess second;
  EXPECT_EQ(second.call(method("getCallMonitorState"))["resolved"]["monitoring"], false);
  // Shows that a CliProcess without arguments runs simulated, so the forgotten switch above is the
  // in-memory store's doing.
  EXPECT_NE(second.stderrText().find("simulated services:"), std::string::npos);
}

TEST(MonitorCli, CorruptStoreFileIsLoggedAndTheRunCarriesOn) {
  StoreFile store;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the driver opens it. A run of '#' lacks the header an SQLite database starts with.
  std::ofstream(store.path()) << std::string(4096, '#');
  CliProcess cli({"--simulated", "--store", store.path()});
  auto lines = recordedOf(cli.sim("calls"), "log", "line");
  ASSERT_EQ(lines.size(), 1u);
  // rfind() with position 0 can match just at the start, so this tests the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(lines[0][0].get<std::string>().rfind("Brevora store open failed: ", 0), 0u);
  // Monitoring can still be switched on without a usable file.
  EXPECT_EQ(cli.call(method("startCallMonitor"))["resolved"]["monitoring"], true);
}

}  // namespace
}  // namespace brevora::test
