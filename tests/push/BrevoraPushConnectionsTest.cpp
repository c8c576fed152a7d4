// brevora-push's connections: clients that connect and never finish a request are closed, no
// number of them keeps a push from another client out, and running out of descriptors only
// pauses accepting. Each outcome is made by construction (a descriptor limit set on the service,
// connections held open), never by waiting for the machine to be slow or fast.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/contract/ContractSupport.h"
#include "tests/push/RawClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/glib/PrivateBus.h"
#include "tests/support/glib/PushApp.h"
#include "tests/support/glib/PushService.h"

namespace brevora::test {
namespace {

class BrevoraPushConnectionsTest : public testing::Test {
 protected:
  // The service (with RLIMIT_NOFILE `descriptorLimit` when not 0) and a registered application.
  void start(unsigned descriptorLimit = 0) {
    service_ = std::make_unique<PushService>(bus_.address(), dir_.path() / "state.json",
                                             std::vector<std::string>{}, descriptorLimit);
    app_ = std::make_unique<PushApp>(bus_.address());
    auto endpoint = app_->startAndWaitForEndpoint();
    ASSERT_TRUE(endpoint) << service_->log();
    path_ = endpoint->substr(endpoint->find("/push/"));
  }
  void TearDown() override {
    app_.reset();
    service_.reset();
  }

  // A push on a connection of its own; 0 when no answer came within a minute.
  int push(const std::string& caller) {
    const std::string body = R"({"callId":")" + caller + R"(","caller":")" + caller + R"("})";
    RawClient client(service_->port());
    client.send("POST " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.status();
  }
  // The descriptors the service holds now.
  std::size_t descriptorsOfService() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(service_->pid()) + "/fd")) {
      ++n;
    }
    return n;
  }

  PrivateBus bus_;
  TempDir dir_{"brevora-push-connections"};
  std::unique_ptr<PushService> service_;
  std::unique_ptr<PushApp> app_;
  std::string path_;
};

TEST_F(BrevoraPushConnectionsTest, ConnectionsThatNeverFinishARequestAreClosed) {
  start();
  const std::string head = "POST " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string sent;
    bool trickles = false;  // then `sent` goes one byte at a time, the deadline never reset
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a header block", head},
      {"part of the body", head + "Content-Length: 100\r\n\r\n{\"callId\":"},
      {"a chunked body without its last chunk",
       head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"a chunk size read as endless", head + "Transfer-Encoding: chunked\r\n\r\n-1\r\nhello\r\n"},
      {"a byte at a time", head + std::string(4000, 'X'), true},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::size_t> sent(std::size(cases), 0);
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<RawClient>(service_->port()));
    if (!c.trickles) {
      ASSERT_TRUE(clients.back()->send(c.sent)) << c.what;
    }
  }
  // Meanwhile a push goes through.
  EXPECT_EQ(push("Alice"), 201);

  std::vector<bool> closed(std::size(cases), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool all = false;
  while (!all && std::chrono::steady_clock::now() < deadline) {
    all = true;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      if (closed[i]) continue;
      if (cases[i].trickles && sent[i] < cases[i].sent.size()) {
        clients[i]->send(std::string_view(cases[i].sent).substr(sent[i]++, 1));
      }
      closed[i] = clients[i]->closedWithin(cases[i].trickles ? 100 : 0);
      all = all && closed[i];
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(closed[i]) << cases[i].what << " still open";
  }
  // What they sent never counts as a push (libsoup reads a closed connection's half a header
  // block as a whole one): the two pushes are all the application got.
  EXPECT_EQ(push("Bob"), 201);
  EXPECT_EQ(app_->reports().size(), 2U);
  EXPECT_TRUE(service_->running());
}

// The issue's figures: 160 connections against a limit of 128 descriptors. The service keeps
// under its limit by closing the oldest unfinished ones, and never needs a failed accept() to.
TEST_F(BrevoraPushConnectionsTest, AFloodOfConnectionsNeverKeepsAPushOut) {
  start(128);
  const std::pair<const char*, std::string> floods[] = {
      {"idle", ""},
      {"slow (half a header block each)", "POST " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
  };
  int n = 0;
  for (const auto& [what, sent] : floods) {
    SCOPED_TRACE(what);
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 160; ++i) {
      flood.push_back(std::make_unique<RawClient>(service_->port()));
      flood.back()->send(sent);
    }
    EXPECT_EQ(push("Caller " + std::to_string(n++)), 201);
    EXPECT_LT(descriptorsOfService(), 128U);
  }
  EXPECT_EQ(app_->reports().size(), 2U);
  EXPECT_EQ(service_->log().find("cannot accept"), std::string::npos) << service_->log();
}

// The limit lowered under the running service, below what its connections already use: accept()
// fails, and the service makes room and goes on accepting.
TEST_F(BrevoraPushConnectionsTest, AcceptingGoesOnAfterDescriptorsRunOut) {
  start();
  rlimit before{};
  ASSERT_EQ(prlimit(service_->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit lowered{64, before.rlim_max};
  ASSERT_EQ(prlimit(service_->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawClient>(service_->port(), /*waitForConnect=*/false));
  }
  // Until it has run out: it said so, or holds all it may.
  ASSERT_TRUE(contract::eventually([&] {
    return service_->log().find("cannot accept") != std::string::npos ||
           descriptorsOfService() >= 64;
  }));
  EXPECT_EQ(push("Alice"), 201);
  EXPECT_EQ(push("Bob"), 201);
  const std::string log = service_->log();
  EXPECT_NE(log.find("cannot accept connections: "), std::string::npos) << log;
  EXPECT_NE(log.find("accepting connections again"), std::string::npos) << log;
  EXPECT_EQ(app_->reports().size(), 2U);
}

}  // namespace
}  // namespace brevora::test
