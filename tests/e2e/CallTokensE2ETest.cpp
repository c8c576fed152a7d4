// The call screen's tokens from a token server, in the real view (simulated engine): with no token
// typed, the call takes the token the server gives (through the page's content policy and CORS,
// as a page of the app's origin), renews it there when the engine says it expires, and a server
// that gives none is said in words without a join. A token server of the test's own, on 127.0.0.1.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "WebViewHarness.h"

namespace brevora::e2e {
namespace {

using Json = nlohmann::json;

// Takes its requests on the GLib main context that was current when it was built, so it answers
// only while the test runs that loop, and seen can be filled and read without a lock. It is
// declared before the harness in each test and so outlives the page that calls it.
class TokenServer {
 public:
  struct Seen {
    std::string path;
    std::string origin;
    Json body;
  };

  // With refuse set, every request except a preflight is recorded and then answered 502, whatever
  // its path.
  explicit TokenServer(bool refuse) : refuse_(refuse) {
    server_ = soup_server_new(nullptr, nullptr);
    // The null path makes handle() the default for all paths. It gets this as a bare pointer, so
    // the object has to stay at its address until the destructor disconnects the server.
    soup_server_add_handler(server_, nullptr, &TokenServer::handle, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    // The list and its URIs belong to the caller: the port is read first, then both are freed
    // together.
    GSList* uris = soup_server_get_uris(server_);
    if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~TokenServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Seen> seen;  // the POSTs

 private:
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<TokenServer*>(data);
    SoupMessageHeaders* in = soup_server_message_get_request_headers(message);
    SoupMessageHeaders* out = soup_server_message_get_response_headers(message);
    const char* origin = soup_message_headers_get_one(in, "Origin");
    // As brevora-rooms answers a page of an origin it allows.
    if (origin != nullptr) soup_message_headers_replace(out, "Access-Control-Allow-Origin", origin);
    // A JSON POST from another origin makes the browser ask first with OPTIONS. That is answered
    // here and returns before the recording below, so seen does not count preflights.
    if (std::string(soup_server_message_get_method(message)) == "OPTIONS") {
      soup_message_headers_replace(out, "Access-Control-Allow-Methods", "POST");
      soup_message_headers_replace(out, "Access-Control-Allow-Headers", "Content-Type");
      soup_server_message_set_status(message, 204, nullptr);
      return;
    }
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    // Parsing with exceptions off turns a malformed body into a discarded value instead of
    // throwing through libsoup's C frames.
    const Json request = Json::parse(body->data, body->data + body->length, nullptr, false);
    self->seen.push_back({path, origin != nullptr ? origin : "", request});
    Json answer;
    unsigned status = 200;
    if (self->refuse_) {
      status = 502;
      answer = {{"error", "no Janus server took the token"}};
    } else if (std::string(path) == "/token") {
      // Only the token given here can be renewed below: /renew with server-token-1 gives
      // server-token-2, while a renewal with server-token-2 would get 410.
      answer = {{"token", "server-token-1"}, {"expiresAt", 1767225600}, {"room", 7}};
    } else if (std::string(path) == "/renew" && request.value("token", "") == "server-token-1") {
      answer = {{"token", "server-token-2"}, {"expiresAt", 1767229200}, {"room", 7}};
    } else {
      status = 410;
      answer = {{"error", "the token has expired"}};
    }
    const std::string text = answer.dump();
    soup_server_message_set_status(message, status, nullptr);
    // Copied, because text is gone when this function returns.
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, text.data(),
                                     text.size());
  }

  bool refuse_;
  SoupServer* server_ = nullptr;
  guint port_ = 0;
};

// Put in front of each test's script. Since "calls" empties the engine's record, recorded() adds
// every batch to window.testOps; without that, polling for one operation would lose the others.
// type() sends the change event itself, as setting value from a script fires none. call() writes
// every field each time, so an omitted token also clears one typed before.
constexpr const char* kHelpers = R"JS(
  const $ = (id) => document.getElementById(id);
  const app = window.brevoraApp;
  const sim = async (name, args = {}) => (await Shell.plugins.Simulator[name](args)).result;
  const until = async (what, label, ms = 40000) => {
    const end = Date.now() + ms;
    for (;;) {
      const value = await what();
      if (value) return value;
      if (Date.now() > end) throw new Error("timed out waiting for " + label);
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  };
  // "calls" gives what was recorded since it was last asked: kept here, oldest first.
  const recorded = async (op) => {
    window.testOps = (window.testOps || []).concat(await sim("calls"));
    return window.testOps.filter((o) => o.service === "engine" && o.op === op).map((o) => o.args);
  };
  const type = (id, value) => {
    const e = $(id);
    e.value = value;
    e.dispatchEvent(new Event("change", { bubbles: true }));
  };
  const call = (server, token = "") => {
    type("settingAppId", "app-1"); type("callName", "alice"); type("callChannel", "room-9");
    type("settingTokenServer", server); type("callToken", token);
    $("callStart").click();
  };
)JS";

// The load is awaited first, then the app's screen, which must also have finished draining.
// Boolean() makes a missing app a plain false, so the polling goes on.
bool ready(WebViewHarness& harness) {
  return harness.waitForLoad(30) &&
         iterateUntil(
             [&] {
               return harness.js(
                          "const a = window.brevoraApp; return "
                          "Boolean(a && a.screen && !a.screen.draining);") == true;
             },
             30);
}

TEST(CallTokensE2E, WithoutATypedTokenTheCallTakesTheServersTokenAndRenewsItThere) {
  TokenServer server(false);
  WebViewHarness harness;
  ASSERT_TRUE(ready(harness));
  // The order matters: the join is seen, the test raises the engine's join event, and only once
  // the call counts as joined is the token said to expire. The last check joins both storages into
  // one text and looks for "server-token", which the two tokens share.
  Value v = harness.js(std::string(kHelpers) + "const server = \"" + server.url() + R"JS(";
    call(server);
    const joins = await until(async () => {
      const all = await recorded("joinChannelByToken");
      return all.length > 0 && all;
    }, "the join");
    await sim("engine.didJoinChannel");
    await until(() => app.screen.call && app.screen.call.joined, "the join's answer");
    await sim("engine.tokenWillExpire", { expiresInMs: 30000 });
    const renewed = await until(async () => (await recorded("renewToken"))[0], "the renewal");
    const stored = localStorage.getItem("brevora.settings") + sessionStorage.getItem("brevora.call");
    return { joined: joins[0], renewed, tokenKept: stored.includes("server-token") };)JS",
                       90);
  // Stops here if the script threw, for instance on a timeout in until(), since the results read
  // below would be missing.
  ASSERT_FALSE(v.contains("exception")) << v.dump();
  // joinChannelByToken [token, channel, user account, ...]
  EXPECT_EQ(v["joined"][0], "server-token-1") << v.dump();
  EXPECT_EQ(v["joined"][1], "room-9") << v.dump();
  EXPECT_EQ(v["renewed"], Json::array({"server-token-2"})) << v.dump();
  EXPECT_EQ(v["tokenKept"], false);
  // Asserted, because the entries are indexed next: one request for the token and one for its
  // renewal.
  ASSERT_EQ(server.seen.size(), 2U);
  EXPECT_EQ(server.seen[0].path, "/token");
  EXPECT_EQ(server.seen[0].body,
            (Json{{"appId", "app-1"}, {"channel", "room-9"}, {"user", "alice"}}));
  EXPECT_EQ(server.seen[0].origin, "brevora-app://app");
  EXPECT_EQ(server.seen[1].path, "/renew");
  EXPECT_EQ(server.seen[1].body, (Json{{"token", "server-token-1"}}));
}

TEST(CallTokensE2E, ATypedTokenGoesAsItIsAndAServerThatGivesNoneIsSaid) {
  TokenServer server(true);
  WebViewHarness harness;
  ASSERT_TRUE(ready(harness));
  // The refused call must be over, with its message shown and nothing in flight, before the joins
  // are counted and the second call starts. With that count at 0, joins[0] can only come from the
  // typed token.
  Value v = harness.js(std::string(kHelpers) + "const server = \"" + server.url() + R"JS(";
    call(server);
    await until(() => !$("callMessage").hidden && app.screen.inFlight === 0, "the refusal");
    const refused = { message: $("callMessage").textContent,
                      joins: (await recorded("joinChannelByToken")).length };
    call(server, "typed-token");
    const joins = await until(async () => {
      const all = await recorded("joinChannelByToken");
      return all.length > 0 && all;
    }, "the typed join");
    return { refused, typed: joins[0][0] };)JS",
                       90);
  ASSERT_FALSE(v.contains("exception")) << v.dump();
  // The words in brackets are the error text of the server's 502 answer.
  EXPECT_EQ(v["refused"]["message"], "Could not connect: no token from " + server.url() +
                                         " (no Janus server took the token)")
      << v.dump();
  EXPECT_EQ(v["refused"]["joins"], 0) << v.dump();
  EXPECT_EQ(v["typed"], "typed-token") << v.dump();
  // The one request is from the refused call; the second call names the same server and leaves the
  // count at 1.
  EXPECT_EQ(server.seen.size(), 1U) << "a typed token needs no server";
}

}  // namespace
}  // namespace brevora::e2e
