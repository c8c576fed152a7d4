#pragma once
// A client socket to 127.0.0.1 for what LoopbackHttp never does: connect and stay silent, send
// part of a request, send bytes exactly as given, and see when the server closes the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

namespace brevora::test {

class RawClient {
 public:
  // `waitForConnect`: false leaves the connection to be made by the kernel meanwhile (for many
  // connections to a server that is not accepting).
  explicit RawClient(int port, bool waitForConnect = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (waitForConnect ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0) ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends what the client sends (a half close); the server may still answer.
  void endSending() { ::shutdown(fd_, SHUT_WR); }

  // Reads what has come, waiting up to `ms`; true once the server has closed the connection
  // (end of stream, or reset).
  bool closedWithin(int ms) {
    if (closed_) return true;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, ms) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(chunk, static_cast<std::size_t>(n));
      return false;
    }
    closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return closed_;
  }

  // The status of the answer to what was sent, read until the server closes (brevora-push
  // answers each connection once); 0 when it closed without one or not within a minute.
  int status() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!closedWithin(100) && std::chrono::steady_clock::now() < deadline) {
    }
    if (received_.rfind("HTTP/1.", 0) != 0 || received_.size() < 12) return 0;
    return std::atoi(received_.c_str() + 9);
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

}  // namespace brevora::test
