// The Janus WebSocket transport against a scripted server on 127.0.0.1, for what a real Janus
// does not show on demand: an event that carries a request's transaction, a request sent before
// the one ahead of it is answered, a socket the server drops, and closing with work in flight.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/JanusWebSocket.h"

namespace {

using nlohmann::json;

// A WebSocket server speaking "janus-protocol" on loopback: each request it receives goes to
// `onRequest`, which may answer it at once or leave that to the test.
class ScriptedServer {
 public:
  using OnRequest = std::function<void(ScriptedServer&, const json&)>;

  explicit ScriptedServer(OnRequest onRequest) : onRequest_(std::move(onRequest)) {
    server_ = soup_server_new(nullptr, nullptr);
    static const char* protocols[] = {"janus-protocol", nullptr};
    soup_server_add_websocket_handler(server_, nullptr, nullptr, const_cast<char**>(protocols),
                                      &ScriptedServer::opened, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
      return;
    }
    GSList* uris = soup_server_get_uris(server_);
    if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~ScriptedServer() {
    dropSocket();
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/janus"; }

  void send(const json& message) {
    log.push_back("sent " + message.value("janus", ""));
    if (socket_ != nullptr) soup_websocket_connection_send_text(socket_, message.dump().c_str());
  }
  // Closes the socket as a server going away would.
  void closeSocket() {
    if (socket_ != nullptr) {
      soup_websocket_connection_close(socket_, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    }
  }
  bool peerClosed() const { return closed_; }

  std::vector<json> received;
  std::vector<std::string> log;  // "received KIND" and "sent KIND", in order

 private:
  static void opened(SoupServer*, SoupServerMessage*, const char*,
                     SoupWebsocketConnection* connection, gpointer data) {
    auto* self = static_cast<ScriptedServer*>(data);
    self->dropSocket();
    self->socket_ = SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection));
    g_signal_connect(connection, "message", G_CALLBACK(&ScriptedServer::message), self);
    g_signal_connect(connection, "closed", G_CALLBACK(&ScriptedServer::gone), self);
  }
  static void message(SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) {
    auto* self = static_cast<ScriptedServer*>(data);
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const json request = json::parse(text, text + size, nullptr, false);
    self->received.push_back(request);
    self->log.push_back("received " + request.value("janus", ""));
    if (self->onRequest_) self->onRequest_(*self, request);
  }
  static void gone(SoupWebsocketConnection*, gpointer data) {
    static_cast<ScriptedServer*>(data)->closed_ = true;
  }
  void dropSocket() {
    if (socket_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(socket_, this);
    g_object_unref(socket_);
    socket_ = nullptr;
  }

  OnRequest onRequest_;
  SoupServer* server_ = nullptr;
  SoupWebsocketConnection* socket_ = nullptr;
  guint port_ = 0;
  bool closed_ = false;
};

json answerTo(const json& request, const char* kind, json extra = json::object()) {
  extra["janus"] = kind;
  extra["transaction"] = request["transaction"];
  return extra;
}

class JanusWebSocketTest : public testing::Test {
 protected:
  JanusWebSocketTest() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~JanusWebSocketTest() override {
    // Whatever the transports and servers left behind lets go here.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Iterates the context until `done`, with a deadline only a broken run reaches.
  bool iterateUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  GMainContext* context_;
};

TEST_F(JanusWebSocketTest, AnswersMatchTheirTransactionOneRequestAtATimeAndEventsComeBeside) {
  std::optional<json> held;  // the first message's answer, released by the test
  ScriptedServer server([&](ScriptedServer& s, const json& request) {
    const std::string kind = request.value("janus", "");
    if (kind == "create") {
      // An event for the listener before the answer.
      s.send({{"janus", "webrtcup"}, {"session_id", 7}, {"sender", 9}});
      s.send(answerTo(request, "success", {{"data", {{"id", 7}}}}));
    } else if (kind == "message" && !held) {
      // The plugin's event, from another of the server's threads, ahead of the request's ack.
      s.send({{"janus", "event"},
              {"session_id", 7},
              {"sender", 9},
              {"transaction", request["transaction"]},
              {"plugindata", {{"data", {{"audiobridge", "joined"}}}}}});
      held = answerTo(request, "ack");
    } else {
      s.send(answerTo(request, "ack"));
    }
  });
  engine::JanusWebSocket transport(server.url(), "the-secret");
  std::vector<json> events;
  int lost = 0;
  std::vector<json> answers;
  const auto keep = [&](engine::JanusAnswer answer) {
    ASSERT_TRUE(answer.reached) << answer.failure;
    answers.push_back(answer.body);
  };
  transport.listen(
      7, [&](const json& event) { events.push_back(event); }, [&](const std::string&) { ++lost; });
  transport.request(0, 0, {{"janus", "create"}}, keep);
  ASSERT_TRUE(iterateUntil([&] { return answers.size() == 1; }));
  // With the socket open, two requests at once: the second waits for the first's answer.
  transport.request(7, 9, {{"janus", "message"}, {"body", {{"request", "join"}}}}, keep);
  transport.request(7, 9, {{"janus", "trickle"}, {"candidate", {{"completed", true}}}}, keep);

  ASSERT_TRUE(iterateUntil([&] { return held.has_value() && events.size() == 2; }));
  // The event that carried the message's transaction did not answer it.
  EXPECT_EQ(answers.size(), 1u);
  server.send(*held);
  ASSERT_TRUE(iterateUntil([&] { return answers.size() == 3; }));

  EXPECT_EQ(answers[0].value("janus", ""), "success");
  EXPECT_EQ(answers[0]["data"]["id"], 7);
  EXPECT_EQ(answers[1].value("janus", ""), "ack");
  EXPECT_EQ(answers[2].value("janus", ""), "ack");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value("janus", ""), "webrtcup");
  EXPECT_EQ(events[1].value("janus", ""), "event");
  // Each request went out once the one ahead of it was answered: the trickle after the ack.
  EXPECT_EQ(server.log, (std::vector<std::string>{"received create", "sent webrtcup",
                                                  "sent success", "received message", "sent event",
                                                  "sent ack", "received trickle", "sent ack"}));
  // Where each request goes travels in its body, with the secret and a transaction of its own.
  ASSERT_EQ(server.received.size(), 3u);
  EXPECT_FALSE(server.received[0].contains("session_id"));
  EXPECT_EQ(server.received[1]["session_id"], 7);
  EXPECT_EQ(server.received[1]["handle_id"], 9);
  for (const auto& request : server.received) EXPECT_EQ(request["apisecret"], "the-secret");
  EXPECT_NE(server.received[1]["transaction"], server.received[2]["transaction"]);
  EXPECT_EQ(lost, 0);
}

TEST_F(JanusWebSocketTest, ASocketTheServerDropsFailsWhatWaitsAndIsLostOnce) {
  ScriptedServer server([](ScriptedServer& s, const json& request) {
    if (request.value("janus", "") == "create") {
      s.send(answerTo(request, "success", {{"data", {{"id", 7}}}}));
    } else {
      s.closeSocket();  // the keepalive is never answered
    }
  });
  engine::JanusWebSocket transport(server.url(), "");
  int lost = 0;
  std::vector<engine::JanusAnswer> answers;
  const auto keep = [&](engine::JanusAnswer answer) { answers.push_back(std::move(answer)); };
  transport.listen(
      7, [](const json&) {}, [&](const std::string&) { ++lost; });
  transport.request(0, 0, {{"janus", "create"}}, keep);
  transport.request(7, 0, {{"janus", "keepalive"}}, keep);
  transport.request(7, 0, {{"janus", "keepalive"}}, keep);  // still queued when the socket goes

  ASSERT_TRUE(iterateUntil([&] { return answers.size() == 3 && lost == 1; }));
  EXPECT_TRUE(answers[0].reached);
  EXPECT_FALSE(answers[1].reached);
  EXPECT_FALSE(answers[2].reached);
  EXPECT_FALSE(answers[1].failure.empty());

  // Later requests fail too, after the call that made them has returned.
  transport.request(7, 0, {{"janus", "keepalive"}}, keep);
  EXPECT_EQ(answers.size(), 3u);
  ASSERT_TRUE(iterateUntil([&] { return answers.size() == 4; }));
  EXPECT_FALSE(answers[3].reached);
  EXPECT_TRUE(iterateUntil([&] { return transport.inFlight() == 0; }));
  EXPECT_EQ(lost, 1);
}

TEST_F(JanusWebSocketTest, NoServerFailsTheFirstRequest) {
  std::string url;
  {
    ScriptedServer gone(nullptr);
    url = gone.url();
  }
  engine::JanusWebSocket transport(url, "");
  std::optional<engine::JanusAnswer> answer;
  transport.request(0, 0, {{"janus", "create"}}, [&](engine::JanusAnswer a) { answer = a; });
  ASSERT_TRUE(iterateUntil([&] { return answer.has_value(); }));
  EXPECT_FALSE(answer->reached);
  EXPECT_TRUE(iterateUntil([&] { return transport.inFlight() == 0; }));
}

TEST_F(JanusWebSocketTest, CloseWithARequestWaitingCallsNothingBackAndLetsGoOfTheSocket) {
  ScriptedServer server([](ScriptedServer& s, const json& request) {
    if (request.value("janus", "") == "create") {
      s.send(answerTo(request, "success", {{"data", {{"id", 7}}}}));
    }
    // Anything else waits for ever.
  });
  engine::JanusWebSocket transport(server.url(), "");
  int calls = 0;
  transport.listen(
      7, [&](const json&) { ++calls; }, [&](const std::string&) { ++calls; });
  transport.request(0, 0, {{"janus", "create"}}, [&](engine::JanusAnswer) { ++calls; });
  ASSERT_TRUE(iterateUntil([&] { return calls == 1; }));
  transport.request(7, 0, {{"janus", "keepalive"}}, [&](engine::JanusAnswer) { ++calls; });
  ASSERT_TRUE(iterateUntil([&] { return server.received.size() == 2; }));
  EXPECT_GT(transport.inFlight(), 0);  // the socket

  transport.close();
  server.send({{"janus", "event"}, {"session_id", 7}, {"sender", 9}});
  ASSERT_TRUE(iterateUntil([&] { return transport.inFlight() == 0 && server.peerClosed(); }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
