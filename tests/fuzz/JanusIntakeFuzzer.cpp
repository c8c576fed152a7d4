// libFuzzer over what the voice engine takes in from a Janus server: each input is up to 16
// bodies, one a line, as the transports hand them on (parsed within the intake's limits), played
// into the call's state machine as the answers to create, attach and join and then as the
// session's events, with scripted media. Whatever a server sends must end in a state, never in
// an exception, a crash or unbounded memory.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CallAttempt.h"
#include "engine/JanusProtocol.h"

namespace {

namespace janus = engine::janus;

struct Pending {
  std::string kind;
  engine::JanusTransport::Done done;
};

struct Server {
  std::vector<Pending> pending;
  engine::JanusTransport::Event event;
};

class Scripted final : public engine::JanusTransport {
 public:
  explicit Scripted(Server& server) : server_(server) {}
  void request(std::uint64_t, std::uint64_t, janus::json body, Done done,
               std::chrono::milliseconds) override {
    if (!closed_ && done) server_.pending.push_back({body.value("janus", ""), std::move(done)});
  }
  void listen(std::uint64_t, Event event, Lost) override { server_.event = std::move(event); }
  void stopListening() override { server_.event = nullptr; }
  void close() override {
    closed_ = true;
    server_.pending.clear();
    server_.event = nullptr;
  }
  int inFlight() const override { return 0; }

 private:
  Server& server_;
  bool closed_ = false;
};

struct Media final : engine::AttemptMedia {
  explicit Media(Events e) : events(std::move(e)) {}
  void start() override {}
  void answer(const std::string&) override {}
  bool restartIce() override { return true; }
  std::int64_t lastNetworkPacketUs() const override { return g_get_monotonic_time(); }
  Events events;
};

struct Quiet final : engine::CallObserver {
  void state(platform::ConnectionState, platform::ConnectionChangedReason) override {}
  void error(int) override {}
  void joined(std::uint32_t, int) override {}
  void userJoined(std::uint32_t) override {}
  void userOffline(std::uint32_t, int) override {}
  void log(const std::string&) override {}
  void callAudio(bool) override {}
};

// Answers the oldest request of `kind` with `body` (or as a failed transport when it did not
// parse); false when none waits.
bool answer(Server& server, const std::string& kind, const std::optional<janus::json>& body,
            const std::string& why) {
  for (auto it = server.pending.begin(); it != server.pending.end(); ++it) {
    if (it->kind != kind) continue;
    auto done = std::move(it->done);
    server.pending.erase(it);
    engine::JanusAnswer a;
    a.reached = body.has_value();
    if (body) a.body = *body;
    a.failure = why;
    done(a);
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static GMainContext* context = g_main_context_new();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> bodies;
  for (std::size_t start = 0; start <= input.size() && bodies.size() < 16;) {
    const auto end = input.find('\n', start);
    bodies.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  Server server;
  Quiet quiet;
  auto machine = std::make_unique<engine::CallAttempt>(
      context,
      [](engine::AttemptMedia::Events events, std::string&) {
        return std::make_unique<Media>(std::move(events));
      },
      [&server](const std::string&) { return std::make_unique<Scripted>(server); }, quiet);
  engine::CallSettings settings;
  settings.servers = {"http://janus.invalid/janus"};
  settings.room = 1;
  settings.roomKey = "key";
  settings.display = "fuzz";
  machine->join(settings, "token", true);

  const char* order[] = {"create", "attach", "message"};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string why;
    const auto body = janus::parseBody(bodies[i], &why);
    if (body) {
      (void)janus::readReply(*body);
      (void)janus::readEvent(*body);
      (void)janus::readRoomNews(*body);
    }
    // The media of the attempt under way (a failed attempt's is gone with it).
    const auto media = [&] { return static_cast<Media*>(machine->media()); };
    if (i == 2 && media() != nullptr) media()->events.offer("v=0");
    if (i < 3 && answer(server, order[i], body, why)) continue;
    if (body && server.event) server.event(*body);
    if (media() != nullptr) media()->events.connection(2);
  }
  machine.reset();
  while (g_main_context_iteration(context, FALSE)) {
  }
  return 0;
}
