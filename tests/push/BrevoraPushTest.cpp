// brevora-push between an HTTP client and the application's push side (the call monitor over the
// real registry): registration gives a loopback endpoint, each POST to it rings the application,
// what is refused never reaches it (framing that does not parse included), malformed bodies
// still ring, registrations are bounded and survive a restart of the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/linux/UnifiedPushProtocol.h"
#include "tests/push/RawClient.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/TempDir.h"
#include "tests/support/glib/PrivateBus.h"
#include "tests/support/glib/PushApp.h"
#include "tests/support/glib/PushService.h"

namespace brevora::test {
namespace {

using nlohmann::json;

class BrevoraPushTest : public testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<PushService>(bus_.address(), state());
    app_ = std::make_unique<PushApp>(bus_.address());
    auto endpoint = app_->startAndWaitForEndpoint();
    ASSERT_TRUE(endpoint) << service_->log();
    endpoint_ = *endpoint;
    path_ = endpoint_.substr(endpoint_.find("/push/"));
  }
  void TearDown() override {
    app_.reset();
    service_.reset();
  }

  std::filesystem::path state() const { return dir_.path() / "state.json"; }
  static std::string callerOf(const json& report) {
    return report[1]["localizedCallerName"].get<std::string>();
  }

  PrivateBus bus_;
  TempDir dir_{"brevora-push-test"};
  std::unique_ptr<PushService> service_;
  std::unique_ptr<PushApp> app_;
  std::string endpoint_;
  std::string path_;
};

// Whether every socket listening on `port` is bound to 127.0.0.1 (and there is one).
bool listensOnLoopbackOnly(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int listening = 0;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "0A" || local.substr(local.find(':') + 1) != wanted) continue;
    ++listening;
    if (local.substr(0, local.find(':')) != "0100007F") return false;
  }
  std::ifstream table6("/proc/net/tcp6");
  std::getline(table6, line);
  while (std::getline(table6, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.substr(local.find(':') + 1) == wanted) return false;
  }
  return listening > 0;
}

TEST_F(BrevoraPushTest, RegisteringGivesALoopbackEndpointWhosePostsRingTheApplication) {
  const int port = service_->port();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/push/";
  ASSERT_EQ(endpoint_.rfind(prefix, 0), 0U) << endpoint_;
  const std::string secret = endpoint_.substr(prefix.size());
  EXPECT_EQ(secret.size(), 32U);  // 128 bits
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(listensOnLoopbackOnly(port));
  // How a person finds it.
  EXPECT_THAT(PushService::run(bus_.address(), {"--state", state().string(), "--list"}),
              testing::HasSubstr(" " + endpoint_ + "\n"));

  LoopbackHttp http(port);
  EXPECT_EQ(http.post(path_, R"({"callId":"c1","caller":"Alice"})").status, 201);
  ASSERT_EQ(app_->reports().size(), 1U);  // answered once the call was reported
  const auto report = app_->reports().at(0);
  EXPECT_EQ(report[0], CallMonitor::stableUUID("c1").uuidString());
  EXPECT_EQ(callerOf(report), "Alice");

  EXPECT_EQ(service_->log().find(secret), std::string::npos) << "the endpoint went to the log";
  struct stat info {};
  ASSERT_EQ(stat(state().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(BrevoraPushTest, WhatIsRefusedNeverReachesTheApplication) {
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    bool chunked;
    int status;
  };
  const Case cases[] = {
      {"an unknown token", "POST", "/push/0123456789abcdef0123456789abcdef", "{}", false, 404},
      {"no token", "POST", "/push/", "{}", false, 404},
      {"another path", "POST", "/", "{}", false, 404},
      {"a GET", "GET", path_, "", false, 405},
      {"one byte too many", "POST", path_, std::string(4097, 'x'), false, 413},
      {"too many, without a length", "POST", path_, std::string(5000, 'x'), true, 413},
  };
  LoopbackHttp http(service_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(http.request(c.method, c.path, c.body, "", c.chunked).status, c.status);
  }
  EXPECT_TRUE(app_->reports().empty());
  // Still serving: the largest push it takes.
  EXPECT_EQ(http.post(path_, std::string(4096, ' ')).status, 201);
  EXPECT_EQ(app_->reports().size(), 1U);
}

// libsoup reads any chunk-size line as a number (one that does not parse as 0, the end of the
// body) and any line after a chunk as its end, and the end of the stream as the end of a header
// block; brevora-push refuses all of those, and still takes chunked bodies framed right.
TEST_F(BrevoraPushTest, RequestsWhoseFramingDoesNotParseAreRefused) {
  const std::string head = "POST " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](const std::string& data, const std::string& sizeLine) {
    char size[32];
    std::snprintf(size, sizeof size, sizeLine.c_str(), data.size());
    return std::string(size) + "\r\n" + data + "\r\n";
  };
  const std::string first = R"({"callId":"c1",)";
  const std::string second = R"("caller":"Carol"})";
  const std::pair<const char*, std::string> refused[] = {
      {"a chunk size that does not parse", chunked + "zz\r\n{}\r\n0\r\n\r\n"},
      {"a chunk size with a sign", chunked + "+2\r\n{}\r\n0\r\n\r\n"},
      {"a chunk size in 0x form", chunked + "0x2\r\n{}\r\n0\r\n\r\n"},
      {"a chunk longer than its size", chunked + "2\r\n{}}\r\n0\r\n\r\n"},
      {"a header block the client cut short", head},
  };
  for (const auto& [what, sent] : refused) {
    SCOPED_TRACE(what);
    RawClient client(service_->port());
    ASSERT_TRUE(client.send(sent));
    client.endSending();
    EXPECT_EQ(client.status(), 400);
  }
  // A blank size line libsoup reads on past its end (strtoul skips the blanks into whatever its
  // line buffer held before), so whether it answers 400 or gives up unanswered varies: either
  // way nothing reaches the application.
  {
    RawClient client(service_->port());
    ASSERT_TRUE(client.send(chunked + "\r\n{}\r\n0\r\n\r\n"));
    client.endSending();
    EXPECT_NE(client.status(), 201);
  }
  EXPECT_TRUE(app_->reports().empty());

  // A call of its own each: the same call id again would ring nothing new.
  const std::string another = R"({"callId":"c2",)";
  const std::pair<const char*, std::string> taken[] = {
      {"two chunks with extensions",
       chunked + chunk(first, "%zx;x=1") + chunk(second, "%zx ; y") + "0\r\n\r\n"},
      {"upper-case digits, leading zeros, a trailer field",
       chunked + chunk(another + second, "00%zX") + "0\r\nX-Note: 1\r\n\r\n"},
  };
  std::size_t rung = 0;
  for (const auto& [what, sent] : taken) {
    SCOPED_TRACE(what);
    RawClient client(service_->port());
    ASSERT_TRUE(client.send(sent));
    EXPECT_EQ(client.status(), 201);
    ASSERT_EQ(app_->reports().size(), ++rung);
    EXPECT_EQ(callerOf(app_->reports().back()), "Carol");  // the body whole
  }
}

TEST_F(BrevoraPushTest, RegistrationsAreBoundedAndKeptOnlyWhenTheyChange) {
  using namespace platform::unifiedpush;
  // Register on the first interface: {result, reason}.
  auto enroll = [](GDBusConnection* caller, const std::string& service, const std::string& token,
                   const std::string& description) {
    GVariant* reply = g_dbus_connection_call_sync(
        caller, "org.unifiedpush.Distributor.brevora", kDistributorPath, kDistributor1, "Register",
        g_variant_new("(sss)", service.c_str(), token.c_str(), description.c_str()),
        G_VARIANT_TYPE("(ss)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return std::make_pair(std::string("no answer"), std::string());
    const char* result = nullptr;
    const char* reason = nullptr;
    g_variant_get(reply, "(&s&s)", &result, &reason);
    auto out = std::make_pair(std::string(result), std::string(reason));
    g_variant_unref(reply);
    return out;
  };
  // The state file is replaced whole at each write: a new inode.
  auto stateFile = [&] {
    struct stat info {};
    stat(state().c_str(), &info);
    return info.st_ino;
  };
  const auto one = bus_.connect();
  const auto other = bus_.connect();
  const std::string oneName = g_dbus_connection_get_unique_name(one.get());
  const std::string otherName = g_dbus_connection_get_unique_name(other.get());

  EXPECT_EQ(enroll(one.get(), oneName, "t0", "First").first, kRegistrationSucceeded);
  const auto written = stateFile();
  EXPECT_EQ(enroll(one.get(), oneName, "t0", "First").first, kRegistrationSucceeded);
  EXPECT_EQ(stateFile(), written) << "written again with nothing new";
  EXPECT_EQ(enroll(one.get(), oneName, "t0", "Renamed").first, kRegistrationSucceeded);
  EXPECT_NE(stateFile(), written);

  for (int i = 1; i < 16; ++i) {
    EXPECT_EQ(enroll(one.get(), oneName, "t" + std::to_string(i), "").first,
              kRegistrationSucceeded);
  }
  struct Case {
    const char* what;
    GDBusConnection* caller;
    std::string service;
  };
  const Case tooMany[] = {
      {"a 17th for one application", one.get(), oneName},
      {"a 17th from one connection, for another application", one.get(), "org.example.Other"},
      {"from another connection, for the full application", other.get(), oneName},
  };
  for (const auto& c : tooMany) {
    SCOPED_TRACE(c.what);
    const auto [result, reason] = enroll(c.caller, c.service, "extra", "");
    EXPECT_EQ(result, kRegistrationFailed);
    EXPECT_THAT(reason, testing::HasSubstr("too many registrations"));
  }

  // A description is cut between characters.
  std::string longName = "x";
  for (int i = 0; i < 300; ++i) longName += "\u00e9";
  EXPECT_EQ(enroll(other.get(), otherName, "o1", longName).first, kRegistrationSucceeded);
  std::ifstream in(state());
  const json kept = json::parse(in);
  std::string description;
  for (const auto& r : kept["registrations"]) {
    if (r["token"] == "o1") description = r["description"].get<std::string>();
  }
  EXPECT_EQ(description, longName.substr(0, 255));

  // The application registered before is served as ever.
  LoopbackHttp http(service_->port());
  EXPECT_EQ(http.post(path_, R"({"callId":"c1","caller":"Alice"})").status, 201);
}

TEST_F(BrevoraPushTest, MalformedBodiesNeverCrashAnythingAndStillRing) {
  std::mt19937 random(11);
  std::string noise(4096, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  const std::pair<const char*, std::string> bodies[] = {
      {"not JSON", "call me"},
      {"a JSON array", R"(["callId","c1"])"},
      {"4 KiB of random bytes", noise},
      {"invalid UTF-8", "{\"callId\":\"\xff\xfe\",\"caller\":\"\xc3\"}"},
      {"nothing", ""},
  };
  LoopbackHttp http(service_->port());
  std::size_t rung = 0;
  for (const auto& [what, body] : bodies) {
    SCOPED_TRACE(what);
    EXPECT_EQ(http.post(path_, body).status, 201);
    ASSERT_EQ(app_->reports().size(), ++rung);
    EXPECT_EQ(callerOf(app_->reports().back()), "Brevora");  // an empty payload's caller
  }
  EXPECT_TRUE(service_->running());
}

TEST_F(BrevoraPushTest, RegistrationsSurviveARestartOfTheService) {
  const int port = service_->port();
  EXPECT_EQ(service_->stop(), 0);
  {
    LoopbackHttp http(port);
    EXPECT_EQ(http.post(path_, "{}").status, 0);  // nobody there
  }
  service_ = std::make_unique<PushService>(bus_.address(), state());
  EXPECT_EQ(service_->port(), port);  // so the endpoint it gave is still good
  LoopbackHttp http(port);
  EXPECT_EQ(http.post(path_, R"({"callId":"after","caller":"Bob"})").status, 201);
  ASSERT_EQ(app_->reports().size(), 1U);
  EXPECT_EQ(callerOf(app_->reports().at(0)), "Bob");
}

}  // namespace
}  // namespace brevora::test
