/*
 * Speaks HTTP/1.1 over one blocking IPv4 loopback socket and parses the replies by hand. A request
 * connects on demand, goes out whole and is followed by reading one reply; when either step fails,
 * the socket is closed and the exchange is tried once more on a new one. Received bytes that are
 * not yet consumed stay in a buffer between calls, which is emptied for each new connection
 * because it belongs to the old socket. Nothing is locked, so one instance serves one thread at a
 * time.
 */
#pragma once
// A plain HTTP/1.1 client for servers on 127.0.0.1, on one kept-alive connection, so a test or a
// benchmark sees exactly what it sends and nothing of a client library's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevora::test {

class LoopbackHttp {
 public:
  struct Response {
    int status = 0;  // 0: the connection failed or closed early
    std::string body;
  };

  explicit LoopbackHttp(int port) : port_(port) {}
  ~LoopbackHttp() { close(); }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // `extraHeaders`: whole lines with their CRLF. `chunked` sends the body in one chunk without
  // a length.
  Response request(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& extraHeaders = "", bool chunked = false) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return {};
      std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
      if (chunked) {
        char size[32];
        // Chunk sizes are hexadecimal without a prefix: a 255-byte body is announced as "ff".
        std::snprintf(size, sizeof size, "%zx", body.size());
        request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
                   "\r\n0\r\n\r\n";
      } else {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      if (!sendAll(request)) {
        close();  // a kept-alive connection the server closed: once more on a new one
        continue;
      }
      Response response;
      if (readResponse(response)) return response;
      close();
      if (attempt == 1) return response;
    }
    return {};
  }
  Response post(const std::string& path, const std::string& body) {
    return request("POST", path, body);
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close();
      return false;
    }
    buffer_.clear();
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool sendAll(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      // The kernel may take only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL
      // turns a connection closed by the server into an error return; without it SIGPIPE would end
      // the test process.
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool readResponse(Response& response) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return false;
    // The version and one space take nine characters, so "HTTP/1.1 200" gives 200 from offset 9;
    // with its three digits that is the 12-character minimum checked above.
    response.status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    bool closes = false;
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      // The last header has no CRLF left in `head`; find then returns npos and substr cuts the
      // oversized count at the end of the string.
      const std::string line = head.substr(at, head.find("\r\n", at) - at);
      std::string lower;
      for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("content-length:", 0) == 0)
        length = std::strtoul(line.c_str() + 15, nullptr, 10);
      if (lower.rfind("connection:", 0) == 0 && lower.find("close") != std::string::npos) {
        closes = true;
      }
    }
    while (buffer_.size() < length) {
      if (!fill()) return false;
    }
    response.body = buffer_.substr(0, length);
    // Only the body is removed; bytes after it stay for the next reply on this connection.
    buffer_.erase(0, length);
    if (closes) close();
    return true;
  }

  const int port_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace brevora::test
