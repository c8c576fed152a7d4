// The harness itself: the Janus it starts is configured as the engine's tests need it, reachable
// from the client host only, and comes back after a kill with the same keys.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "tests/support/janus/JanusNet.h"

namespace brevora::test {
namespace {

// Starts real Janus servers and a TURN relay in the test network and questions them through
// JanusApi, without the engine. SetUp skips a test where that network can't be had and otherwise
// requires currentNet() to be set, which net() relies on when it dereferences it. Each test owns
// its servers as locals, so none depends on what another left behind. Sessions opened with
// attachAudioBridge() are closed again with destroy().
class JanusNetTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = janusNetUnavailable()) GTEST_SKIP() << *why;
    ASSERT_NE(currentNet(), nullptr);
  }
  const NetnsNames& net() { return *currentNet(); }
};

TEST_F(JanusNetTest, JanusAnswersOnTheClientHostOnlyWithOnlyTheAudioBridgeHttpAndWebSockets) {
  JanusServer janus(net());
  JanusApi api(janus.url());
  const auto info = api.get("/info");
  ASSERT_TRUE(info.has_value());
  // The count and the name together pin the exact set: one more plugin would pass the name check
  // but fail the count.
  EXPECT_EQ((*info)["plugins"].size(), 1u) << info->dump();
  EXPECT_TRUE((*info)["plugins"].contains("janus.plugin.audiobridge")) << info->dump();
  EXPECT_EQ((*info)["transports"].size(), 2u) << info->dump();
  EXPECT_TRUE((*info)["transports"].contains("janus.transport.http")) << info->dump();
  EXPECT_TRUE((*info)["transports"].contains("janus.transport.websockets")) << info->dump();
  EXPECT_EQ((*info)["session-timeout"], 60);
  EXPECT_TRUE(tcpConnects(net().serverAddress, janus.port()));
  EXPECT_TRUE(tcpConnects(net().serverAddress, janus.wsPort()));
  // Both APIs are bound to the server host's address, not to every address it has.
  const auto listeners = tcpListeners(net().server);
  // The colon ends the address, so that a host ending in .1 does not also match one ending in .12
  // in the prefix check below.
  const std::string at = net().serverAddress + ":";
  for (int port : {janus.port(), janus.wsPort()}) {
    EXPECT_NE(std::find(listeners.begin(), listeners.end(), at + std::to_string(port)),
              listeners.end())
        << port;
  }
  // rfind with position 0 looks at the start only: it gives 0 when the listener begins with the
  // address and npos otherwise, as for a wildcard listener.
  for (const auto& local : listeners) EXPECT_EQ(local.rfind(at, 0), 0u) << local;

  // From the host's own network the address leads elsewhere (a gateway may even accept the
  // connection), so the check is that no Janus answers there.
  bool setnsDone = false;
  std::optional<JanusApi::Json> fromHost;
  // setns moves only the calling thread to another network namespace, so a thread of its own is
  // used and the test's thread stays where it is. It reports through the captured variables, which
  // are read only after join().
  std::thread host([&] {
    setnsDone = setns(hostNamespaceFd(), CLONE_NEWNET) == 0;
    if (setnsDone) fromHost = JanusApi(janus.url()).get("/info", std::chrono::seconds(3));
  });
  host.join();
  // Comes first because a failed setns leaves fromHost empty, which would pass the next check
  // without anything having been asked.
  ASSERT_TRUE(setnsDone);
  // No answer passes, and so does an answer from something else: only a reply of type
  // "server_info" counts as Janus.
  EXPECT_FALSE(fromHost && fromHost->value("janus", "") == "server_info")
      << "Janus answers from the host's own network";
}

TEST_F(JanusNetTest, RoomsAreCreatedWithTheAdminKeyOnlyAndGoWithDestroy) {
  JanusServer janus(net());
  JanusApi api(janus.url());
  const auto h = api.attachAudioBridge();
  constexpr std::uint64_t room = 4242;

  // No admin_key here. The same room number is created with the key next, which would fail if this
  // attempt had made the room.
  const auto refused = api.audioBridge(h, {{"request", "create"}, {"room", room}});
  EXPECT_EQ(refused.value("audiobridge", ""), "event") << refused.dump();
  EXPECT_TRUE(refused.contains("error_code")) << refused.dump();

  const auto created = api.audioBridge(h, {{"request", "create"},
                                           {"room", room},
                                           {"admin_key", janus.adminKey()},
                                           {"sampling_rate", 48000},
                                           {"allowed", {"let-me-in"}}});
  EXPECT_EQ(created.value("audiobridge", ""), "created") << created.dump();
  EXPECT_EQ(api.audioBridge(h, {{"request", "exists"}, {"room", room}})["exists"], true);
  const auto listed = api.audioBridge(h, {{"request", "listparticipants"}, {"room", room}});
  EXPECT_TRUE(listed["participants"].empty()) << listed.dump();

  // The room was created without a secret, so destroying it takes none.
  const auto destroyed = api.audioBridge(h, {{"request", "destroy"}, {"room", room}});
  EXPECT_EQ(destroyed.value("audiobridge", ""), "destroyed") << destroyed.dump();
  EXPECT_EQ(api.audioBridge(h, {{"request", "exists"}, {"room", room}})["exists"], false);
  api.destroy(h);
  // A keepalive to the closed session's id must fail, which shows that destroy(h) ended the
  // session on the server too.
  const auto gone = api.post("/" + std::to_string(h.session), {{"janus", "keepalive"}});
  EXPECT_EQ(gone.value("janus", ""), "error") << gone.dump();
}

TEST_F(JanusNetTest, ServersRunSideBySideAndOneKilledComesBackWithItsKey) {
  JanusServer first(net(), {.index = 0, .apiSecret = {}, .adminKey = {}});
  JanusServer second(net(), {.index = 1, .apiSecret = {}, .adminKey = {}});
  JanusServer third(net(), {.index = 2, .apiSecret = {}, .adminKey = {}});
  JanusApi api(second.url());
  // Shows that the server answered before the kill, so the silence afterwards is due to it.
  ASSERT_TRUE(api.get("/info").has_value());

  second.kill();
  EXPECT_FALSE(api.get("/info", std::chrono::seconds(2)).has_value());
  EXPECT_TRUE(JanusApi(first.url()).get("/info").has_value());
  EXPECT_TRUE(JanusApi(third.url()).get("/info").has_value());

  // The client made before the kill is used again, so the restarted server has to answer at the
  // same URL.
  second.start();
  const auto h = api.attachAudioBridge();
  const auto created =
      api.audioBridge(h, {{"request", "create"}, {"room", 7}, {"admin_key", second.adminKey()}});
  // As creation is refused without the admin key, "created" shows that the restarted server
  // accepts the key adminKey() gives.
  EXPECT_EQ(created.value("audiobridge", ""), "created") << created.dump();
  api.destroy(h);
}

TEST_F(JanusNetTest, AnApiSecretIsRequiredWhereSet) {
  JanusServer janus(net(), {.index = 0, .apiSecret = "s3cret", .adminKey = {}});
  const auto without = JanusApi(janus.url()).post("", {{"janus", "create"}});
  EXPECT_EQ(without.value("janus", ""), "error") << without.dump();
  JanusApi api(janus.url(), "s3cret");
  api.destroy(api.attachAudioBridge());
}

TEST_F(JanusNetTest, TurnRelayAnswersOnTheServerHost) {
  // The constructor returns once a STUN binding request from here is answered.
  TurnRelay turn(net());
  EXPECT_EQ(turn.host(), net().serverAddress);
  EXPECT_FALSE(turn.password().empty());
}

}  // namespace
}  // namespace brevora::test
