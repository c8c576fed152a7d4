// The HTTP transport against servers that misbehave on 127.0.0.1: an answer that trickles in a
// byte at a time, one far larger than any Janus answer (with and without its length said), and
// one nested past the limit. Each is a failed request within its timeout, read no further than
// the limit, never a crash or memory in proportion to what the server sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "engine/JanusHttp.h"
#include "engine/JanusProtocol.h"

namespace {

using namespace std::chrono_literals;

// Accepts one connection at a time, reads its request head and answers with `answer(fd)` until
// that returns or the server stops.
class BadServer {
 public:
  using Answer = std::function<void(int fd, const std::atomic<bool>& stop)>;
  explicit BadServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    listen(listener_, 4);
    socklen_t length = sizeof at;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BadServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/janus"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      answer_(fd, stop_);
      // The answer is out: the client reads it to its end before the connection goes (closing
      // with its request unread would reset it).
      shutdown(fd, SHUT_WR);
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 50) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
      close(fd);
    }
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(JanusHttpIntake, AnswersThatTrickleOrOverflowFailWithinTheirTimeoutAndTheLimit) {
  struct Case {
    const char* name;
    BadServer::Answer answer;
    const char* failure;  // a part of the failure's text
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const Case cases[] = {
      {"a byte every 100 ms",
       [&](int fd, const std::atomic<bool>& stop) {
         // Never finished: each byte comes long before libsoup's own idle timeout.
         const std::string head = ok + "Content-Length: 1000\r\n\r\n";
         if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
         while (!stop) {
           if (send(fd, " ", 1, MSG_NOSIGNAL) <= 0) return;
           std::this_thread::sleep_for(100ms);
         }
       },
       "no answer in time"},
      {"300 MB, its length said",
       [&](int fd, const std::atomic<bool>&) {
         const std::string head = ok + "Content-Length: 314572800\r\n\r\n[";
         send(fd, head.data(), head.size(), MSG_NOSIGNAL);
       },
       "larger"},
      {"an endless chunked answer",
       [&](int fd, const std::atomic<bool>& stop) {
         const std::string head = ok + "Transfer-Encoding: chunked\r\n\r\n";
         if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
         const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
         while (!stop) {
           pollfd p{fd, POLLOUT, 0};
           if (poll(&p, 1, 50) <= 0) continue;
           if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
         }
       },
       "larger"},
      {"200,000 nested arrays",
       [&](int fd, const std::atomic<bool>&) {
         const std::string body(200000, '[');
         const std::string text =
             ok + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
         std::size_t done = 0;
         while (done < text.size()) {
           const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
           if (n <= 0) return;
           done += static_cast<std::size_t>(n);
         }
       },
       "deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BadServer server(c.answer);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<engine::JanusAnswer> answer;
    {
      engine::JanusHttp http(server.url(), "");
      http.request(
          0, 0, engine::janus::createSession(),
          [&](engine::JanusAnswer a) { answer = std::move(a); }, 1s);
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!answer && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(context, FALSE);
        std::this_thread::sleep_for(1ms);
      }
      http.close();
      while (http.inFlight() > 0 && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(context, FALSE);
      }
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->reached);
    EXPECT_NE(answer->failure.find(c.failure), std::string::npos) << answer->failure;
  }
}

}  // namespace
