// brevora-rooms before any Janus is asked: what it refuses to start with, and what it refuses
// to answer (another origin or host, no JSON, bodies of the wrong shape or size, tokens that are
// not its own or no longer good), with no key, secret or token in its log. Its Janus is a port
// where nothing listens, so a request that gets that far is answered 502. (Against a real Janus:
// tests/janus/ServerRoomsTest.cpp.)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/RoomAccess.h"
#include "tests/support/TempDir.h"

namespace {

using Json = nlohmann::json;
using brevora::test::TempDir;
namespace fs = std::filesystem;

// Runs the real brevora-rooms program as a child process and talks to it over HTTP on the loopback
// interface. Service writes the key files, starts the program with its output going to a log file,
// and kills it at the end. port() has to succeed before send() is used, because it reads the
// chosen port from the log and keeps it for the request URLs. The tests then compare exit
// statuses, HTTP statuses and JSON bodies with tables of cases, and search the log for the two
// keys, whose fixed texts make them easy to find.
constexpr const char* kAdminKey = "unit-admin-key-5f3a";
constexpr const char* kSecret = "unit-token-secret-9c1d";

// A file that can't be opened gives an empty string rather than an error, which lets port() poll
// the log before the child has created it.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeKey(const fs::path& path, const std::string& key, fs::perms perms) {
  // The temporary stream closes at the end of this statement, so the key is on disk before the
  // permissions change.
  std::ofstream(path) << key << "\n";
  fs::permissions(path, perms);
}

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// brevora-rooms with `args` after the key files; its output goes to a file.
class Service {
 public:
  // The extra arguments follow the defaults, so a case can name --janus a second time and have its
  // own value count. Port 0 lets the system pick a free port, which keeps parallel runs from
  // colliding; port() learns the number from the log.
  explicit Service(std::vector<std::string> extra = {}, fs::perms keyPerms = kOwnerOnly) {
    writeKey(dir_.path() / "admin", kAdminKey, keyPerms);
    writeKey(dir_.path() / "secret", kSecret, kOwnerOnly);
    std::vector<std::string> args = {BREVORA_ROOMS_PATH,
                                     "--janus",
                                     "http://127.0.0.1:1/janus",
                                     "--admin-key-file",
                                     (dir_.path() / "admin").string(),
                                     "--token-secret-file",
                                     (dir_.path() / "secret").string(),
                                     "--port",
                                     "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change or go away before
    // execv. The list is built before the fork, which leaves the child with little more than
    // system calls to make.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = (dir_.path() / "log").string();
    pid_ = fork();
    if (pid_ == 0) {
      // If the test process dies without running the destructor, the kernel kills the child too.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The descriptor itself closes on exec, but the copies made by dup2 don't inherit that flag,
      // so output and errors keep going to the log.
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(argv[0], argv.data());
      // Reached when execv fails. _exit skips the exit handlers and stream buffers copied from the
      // test process, and port() reports the status as 127.
      _exit(127);
    }
  }
  ~Service() {
    // port() sets pid_ to -1 once it has reaped the child, so a process number that may have been
    // reused is not signalled. A failed fork leaves -1 as well.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The port once it listens; none when it ended first (exit status in `status`).
  std::optional<int> port(int* status = nullptr) {
    static const std::string listening = "listening on http://127.0.0.1:";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = log();
      if (const auto at = text.find(listening); at != std::string::npos) {
        // atoi stops at the first character that is not a digit, so text after the port number
        // does no harm.
        return port_ = std::atoi(text.c_str() + at + listening.size());
      }
      int code = 0;
      // With WNOHANG this returns 0 while the child still runs, and its process number once it has
      // ended and been reaped.
      if (waitpid(pid_, &code, WNOHANG) == pid_) {
        pid_ = -1;
        // A child ended by a signal has no exit status and is reported as -1.
        if (status != nullptr) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After 60 s without either outcome, status is left untouched and the child stays for the
    // destructor to kill.
    return std::nullopt;
  }
  std::string log() const { return readFile(dir_.path() / "log"); }

  struct Answer {
    unsigned status = 0;
    Json body;
    std::string allowOrigin;
  };
  // Sends one request and blocks until it is answered. A new session for each call means that no
  // connection or other session state carries over between cases.
  Answer send(const std::string& method, const std::string& path, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers = {
                  {"Content-Type", "application/json"}}) {
    SoupSession* session = soup_session_new();
    SoupMessage* message = soup_message_new(
        method.c_str(), ("http://127.0.0.1:" + std::to_string(port_) + path).c_str());
    // A POST gets a body even when it is empty, while a GET or OPTIONS without one gets none. No
    // content type is passed with the bytes, so the header comes from the caller's list and the
    // case without a type can be tested.
    if (!body.empty() || method == "POST") {
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(message, nullptr, bytes);
      g_bytes_unref(bytes);
    }
    for (const auto& [name, value] : headers) {
      // Replacing rather than appending leaves a single value for each name, including a Host
      // given by a case.
      soup_message_headers_replace(soup_message_get_request_headers(message), name.c_str(),
                                   value.c_str());
    }
    // When the exchange fails there is no answer, and the body stays a null JSON value.
    GBytes* answer = soup_session_send_and_read(session, message, nullptr, nullptr);
    Answer out;
    out.status = soup_message_get_status(message);
    if (answer != nullptr) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
      // The last argument turns off exceptions, so an empty or non-JSON body becomes a discarded
      // value. contains() is false on it, which lets the checks below run on such answers too.
      out.body = Json::parse(std::string(data, size), nullptr, false);
      g_bytes_unref(answer);
    }
    const char* origin = soup_message_headers_get_one(soup_message_get_response_headers(message),
                                                      "Access-Control-Allow-Origin");
    // A missing header comes back as a null pointer, which must not be assigned to a std::string.
    out.allowOrigin = origin != nullptr ? origin : "";
    g_object_unref(message);
    g_object_unref(session);
    return out;
  }

 private:
  // The destructor's body runs before the members are destroyed, so the child is gone when this
  // directory goes.
  TempDir dir_{"brevora-rooms-unit"};
  pid_t pid_ = -1;
  int port_ = 0;
};

// Whole seconds since the epoch, the unit in which signToken takes an expiry.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(RoomServiceHttp, StartsOnlyWithKeysOfItsOwnAndSignallingItMayUse) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    fs::perms keyPerms;
    int status;
    const char* says;
  };
  // Status 1 goes with a key file or Janus URL that the program won't use, and status 2 with a
  // command line it doesn't understand.
  const Case cases[] = {
      {"a key file others may read",
       {},
       kOwnerOnly | fs::perms::others_read,
       1,
       "can be read by others"},
      {"plain http to another host",
       {"--janus", "http://10.77.0.1:8088/janus"},
       kOwnerOnly,
       1,
       "--allow-insecure"},
      {"a WebSocket URL", {"--janus", "ws://127.0.0.1:8188"}, kOwnerOnly, 1, "not http(s)"},
      {"an unknown option", {"--key", "k"}, kOwnerOnly, 2, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service service(c.args, c.keyPerms);
    int status = -1;
    // The child must end without listening; the status starts at -1, so a timeout fails the next
    // check as well.
    EXPECT_EQ(service.port(&status), std::nullopt);
    EXPECT_EQ(status, c.status);
    EXPECT_NE(service.log().find(c.says), std::string::npos) << service.log();
    EXPECT_EQ(service.log().find(kAdminKey), std::string::npos);
  }
}

TEST(RoomServiceHttp, RefusesWhatItMustNotAnswer) {
  Service service;
  ASSERT_TRUE(service.port()) << service.log();
  const std::string good = Json{{"appId", "a"}, {"channel", "c"}, {"user", "u"}}.dump();
  const std::string json = "application/json";
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  // Most cases spoil one thing in an otherwise good request, so the status points to that check.
  // 86401 is one second more than 24 * 3600. The 5000 leading spaces are valid JSON whitespace, so
  // that body is refused for its size and not for its form.
  const Case cases[] = {
      {"another path", "POST", "/rooms", good, {{"Content-Type", json}}, 404},
      {"a GET", "GET", "/token", "", {}, 405},
      {"not JSON by type", "POST", "/token", good, {{"Content-Type", "text/plain"}}, 415},
      {"no type", "POST", "/token", good, {}, 415},
      {"not JSON", "POST", "/token", "{appId", {{"Content-Type", json}}, 400},
      {"an array", "POST", "/token", "[]", {{"Content-Type", json}}, 400},
      {"no user",
       "POST",
       "/token",
       R"({"appId":"a","channel":"c"})",
       {{"Content-Type", json}},
       400},
      {"an empty channel",
       "POST",
       "/token",
       R"({"appId":"a","channel":"","user":"u"})",
       {{"Content-Type", json}},
       400},
      {"a number for a user",
       "POST",
       "/revoke",
       R"({"appId":"a","channel":"c","user":7})",
       {{"Content-Type", json}},
       400},
      {"a name of 257 bytes",
       "POST",
       "/token",
       Json{{"appId", "a"}, {"channel", std::string(257, 'c')}, {"user", "u"}}.dump(),
       {{"Content-Type", json}},
       400},
      {"a lifetime of 0",
       "POST",
       "/token",
       Json{{"appId", "a"}, {"channel", "c"}, {"user", "u"}, {"ttl", 0}}.dump(),
       {{"Content-Type", json}},
       400},
      {"a lifetime past a day",
       "POST",
       "/token",
       Json{{"appId", "a"}, {"channel", "c"}, {"user", "u"}, {"ttl", 86401}}.dump(),
       {{"Content-Type", json}},
       400},
      {"a lifetime as text",
       "POST",
       "/token",
       Json{{"appId", "a"}, {"channel", "c"}, {"user", "u"}, {"ttl", "60"}}.dump(),
       {{"Content-Type", json}},
       400},
      {"more than 4 KiB",
       "POST",
       "/token",
       std::string(5000, ' ') + good,
       {{"Content-Type", json}},
       413},
      {"a page of another origin",
       "POST",
       "/token",
       good,
       {{"Content-Type", json}, {"Origin", "http://evil.example"}},
       403},
      {"another host's name",
       "POST",
       "/token",
       good,
       {{"Content-Type", json}, {"Host", "evil.example"}},
       403},
      {"a renewal without a token", "POST", "/renew", "{}", {{"Content-Type", json}}, 400},
      {"a token that is not a signed one",
       "POST",
       "/renew",
       R"({"token":"tok-good"})",
       {{"Content-Type", json}},
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = service.send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    // The answers for an unknown path or method are not required to carry an error text.
    if (answer.status != 405 && answer.status != 404) {
      EXPECT_TRUE(answer.body.contains("error")) << answer.body.dump();
    }
    EXPECT_FALSE(answer.body.contains("token")) << answer.body.dump();
  }
  // Tokens of this service: one of another secret is not; an expired or altered one no longer
  // renews; each refused before Janus is asked.
  const std::vector<std::string> grant = {
      std::string(platform::rooms::kAudioBridgeDescriptor), "brevora-room=7",
      "brevora-user=" + platform::rooms::base64Url("u"), "brevora-nonce=00"};
  struct Renewal {
    const char* what;
    std::string token;
    unsigned status;
  };
  // The first two tokens are good for another ten minutes, so their 403 can't come from the
  // expiry. The second is signed with the right secret but holds just the descriptor and the user.
  // The last has the right signature and content and ended a second ago, which gives 410 instead
  // of 403.
  const Renewal renewals[] = {
      {"another secret's", platform::rooms::signToken("another", now() + 600, grant), 403},
      {"without a room", platform::rooms::signToken(kSecret, now() + 600, {grant[0], grant[2]}),
       403},
      {"expired", platform::rooms::signToken(kSecret, now() - 1, grant), 410},
  };
  for (const auto& r : renewals) {
    SCOPED_TRACE(r.what);
    const auto answer = service.send("POST", "/renew", Json{{"token", r.token}}.dump());
    EXPECT_EQ(answer.status, r.status) << answer.body.dump();
  }
  // Searched after all the requests, so a key written while refusing any of them would be found.
  EXPECT_EQ(service.log().find(kAdminKey), std::string::npos) << service.log();
  EXPECT_EQ(service.log().find(kSecret), std::string::npos) << service.log();
}

// A page of an allowed origin may ask (its preflight answered, the answers readable); a request
// that gets past every check is answered 502 here, since no Janus took the token.
TEST(RoomServiceHttp, APageOfAnAllowedOriginMayAskAndAJanusThatIsNotThereIsSaid) {
  Service service({"--allow-origin", "http://127.0.0.1:9999"});
  ASSERT_TRUE(service.port()) << service.log();
  // This is what a browser sends before a cross-origin POST with a JSON type; it carries no body
  // or content type of its own.
  const auto preflight = service.send(
      "OPTIONS", "/token", "",
      {{"Origin", "http://127.0.0.1:9999"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 204U);
  EXPECT_EQ(preflight.allowOrigin, "http://127.0.0.1:9999");
  // The default origin is no longer allowed once others are named.
  EXPECT_EQ(service
                .send("POST", "/token", "{}",
                      {{"Content-Type", "application/json"}, {"Origin", "brevora-app://app"}})
                .status,
            403U);
  // The charset parameter must not make the type check fail; getting as far as 502 shows that it
  // didn't.
  const auto token = service.send(
      "POST", "/token", Json{{"appId", "a"}, {"channel", "c"}, {"user", "u"}}.dump(),
      {{"Content-Type", "application/json; charset=utf-8"}, {"Origin", "http://127.0.0.1:9999"}});
  EXPECT_EQ(token.status, 502U) << token.body.dump();
  // The error answer needs the header too, since a browser otherwise hides its status and text
  // from the page.
  EXPECT_EQ(token.allowOrigin, "http://127.0.0.1:9999");
  EXPECT_NE(token.body.value("error", "").find("no Janus server took the token"), std::string::npos)
      << token.body.dump();
  // A token that no Janus has taken must not be handed out along with the error.
  EXPECT_FALSE(token.body.contains("token"));
}

}  // namespace
