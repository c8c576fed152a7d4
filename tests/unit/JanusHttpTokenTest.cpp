// The core token over the Janus HTTP transport, against a scripted server on 127.0.0.1: Janus with
// token_auth wants it in every request body and in the long poll's query, and a renewed one must
// be the one the next requests and polls carry. Signed tokens hold '+', '/', '=' and ',', which the
// query must carry unchanged.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/JanusHttp.h"

namespace {

using nlohmann::json;

// Runs JanusHttp against a libsoup server in the same thread and compares the token each request
// carried, in order of arrival. Both sides work on one private context, pushed as the thread's
// default before either is made, so iterating it both serves requests and delivers answers, and
// the shared record needs no lock. The server answers a POST at once, the first GET with an event,
// and holds later GETs open, which leaves a poll pending while the test changes the token.
struct Seen {
  std::string method;
  std::string token;  // the body's "token", or the query's
};

class ScriptedJanus {
 public:
  ScriptedJanus() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &ScriptedJanus::handle, this, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system pick a free port, which is read back from the server's URIs below for
    // url().
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    GSList* uris = soup_server_get_uris(server_);
    if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~ScriptedJanus() {
    // Polls still held are resumed and the reference taken in handle() is dropped, before the
    // server itself is disconnected and released.
    for (auto* held : held_) {
      soup_server_message_unpause(held);
      g_object_unref(held);
    }
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/janus"; }

  std::vector<Seen> seen;
  int pollsToAnswer = 1;  // polls answered at once with an event; later ones are held

 private:
  static void handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable* query,
                     gpointer data) {
    auto* self = static_cast<ScriptedJanus*>(data);
    const std::string method = soup_server_message_get_method(message);
    std::string reply;
    if (method == "GET") {
      // The query table is null when the URL has no query. Its values are already form-decoded, so
      // a '+' sent unescaped would show up here as a space and fail the comparison.
      const char* token = query != nullptr
                              ? static_cast<const char*>(g_hash_table_lookup(query, "token"))
                              : nullptr;
      self->seen.push_back({"GET", token != nullptr ? token : ""});
      // The count is compared before it drops: starting from 1, the first GET sees 1 and is
      // answered, the second sees 0 and is held, as is each one after it.
      if (self->pollsToAnswer-- <= 0) {
        soup_server_message_pause(message);
        // Pausing keeps the reply from going out when the handler returns; the extra reference
        // keeps the message valid until the destructor resumes it.
        self->held_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(message)));
        return;
      }
      reply = json::array({{{"janus", "keepalive"}}}).dump();
    } else {
      SoupMessageBody* body = soup_server_message_get_request_body(message);
      const json request = json::parse(body->data, body->data + body->length, nullptr, false);
      self->seen.push_back({"POST", request.value("token", "")});
      reply = json{{"janus", "success"},
                   {"transaction", request.value("transaction", "")},
                   {"data", {{"id", 1}}}}
                  .dump();
    }
    soup_server_message_set_status(message, 200, nullptr);
    // Copied because `reply` is a local that is gone once the handler returns.
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, reply.data(),
                                     reply.size());
  }

  SoupServer* server_ = nullptr;
  guint port_ = 0;
  std::vector<SoupServerMessage*> held_;
};

TEST(JanusHttpToken, EveryRequestAndPollCarriesTheCurrentToken) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
    ScriptedJanus janus;
    engine::JanusHttp http(janus.url(), "");
    const auto until = [&](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(context, TRUE);
      }
      return done();
    };
    // Both tokens hold characters a query treats specially. Left unescaped, the '&' in the second
    // would cut it off after "x=a".
    const std::string first = "1767225600,janus,janus.plugin.audiobridge:ab+c/d==";
    const std::string second = "1767229200,janus,janus.plugin.audiobridge,x=a&b:ef+g/h==";
    int answered = 0;
    int events = 0;
    http.setToken(first);
    http.request(0, 0, {{"janus", "create"}}, [&](engine::JanusAnswer) { ++answered; });
    http.listen(
        1, [&](const json&) { ++events; }, [](const std::string&) {});
    ASSERT_TRUE(until([&] { return answered == 1 && events == 1; }));
    // The first poll was answered; the one after it went out with the token of then.
    ASSERT_TRUE(until([&] { return janus.seen.size() == 3; }));
    // The second poll is now held with the first token. Changing the token does not touch a poll
    // already sent, so the next request is the first to carry the new one.
    http.setToken(second);
    http.request(1, 0, {{"janus", "keepalive"}}, [&](engine::JanusAnswer) { ++answered; });
    ASSERT_TRUE(until([&] { return answered == 2; }));
    // The held poll would otherwise stay pending; listening afresh sends a new GET, the fifth
    // request seen, with the second token.
    http.stopListening();
    http.listen(
        1, [&](const json&) { ++events; }, [](const std::string&) {});
    ASSERT_TRUE(until([&] { return janus.seen.size() == 5; }));
    // Copied into pairs because Seen has no operator== for the comparison below.
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& s : janus.seen) seen.emplace_back(s.method, s.token);
    EXPECT_EQ(
        seen,
        (std::vector<std::pair<std::string, std::string>>{
            {"POST", first}, {"GET", first}, {"GET", first}, {"POST", second}, {"GET", second}}));
    // Iterates until nothing is in flight, so the transport's pending work ends while it and the
    // server still exist.
    http.close();
    until([&] { return http.inFlight() == 0; });
  }
  // Runs whatever the destroyed server and transport left on the context before it is released.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace
