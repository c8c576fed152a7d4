#pragma once
// A private network for tests against a real Janus: a server host and a client host, each a
// network namespace of its own, joined by a veth pair (IPv6 off). libnice gathers nothing on
// loopback and fails ICE with both veth ends in one namespace, so the two hosts are needed.
//
// The test binary's main() hands its tests to runInClientNamespace(): it creates the pair, runs
// the tests in a child process that has entered the client namespace before any thread or socket
// exists, and removes the pair (and every process left in it) once the child ends, however it
// ends. Every pair is a network of its own, so all pairs use the same addresses; the namespace
// names carry the owning process id, and a pair whose owner died is swept by the next run.
//
// Servers (Janus, coturn) run in the server namespace, started and stopped by the test.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"

namespace brevora::test {

// Why these tests cannot run on this machine (not root, no janus, no ip), if so.
std::optional<std::string> janusNetUnavailable();

struct NetnsNames {
  std::string server;  // namespace names, as `ip netns` knows them
  std::string client;
  std::string serverAddress = "10.77.0.1";
  std::string clientAddress = "10.77.0.2";
  std::string peerRange = "10.77.0.0-10.77.0.255";  // coturn's allowed-peer-ip
  std::string serverLink = "s0";                    // the server's veth end
  std::string clientLink = "c0";
};

// The pair this process runs in, or none outside runInClientNamespace() (or when unavailable).
const NetnsNames* currentNet();
// A descriptor of the network namespace the test binary was started in, to check what is not
// reachable from there; -1 outside runInClientNamespace().
int hostNamespaceFd();

// Creates the pair, runs `tests` in a child process inside the client namespace and returns its
// exit status; then the pair is gone. Call first thing in main(), before any thread.
int runInClientNamespace(const std::function<int()>& tests);

// Removes pairs whose owner process is gone (and the processes still in them).
void sweepLeftoverNamespaces();

// Owns a namespace pair: created by the constructor, removed (processes in it killed) by the
// destructor.
class NetnsPair {
 public:
  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;
  const NetnsNames& names() const { return names_; }

 private:
  NetnsNames names_;
};

// Runs a program to completion: its exit status and, when asked, its output (both streams).
int runCommand(const std::vector<std::string>& args, std::string* output = nullptr);
// Kills every process in namespace `name`, then deletes it.
void deleteNamespace(const std::string& name);

// Moves the calling thread into namespace `name`; throws on failure.
void enterNamespace(const std::string& name);
// The ids of the processes in namespace `name`.
std::vector<pid_t> pidsInNamespace(const std::string& name);

// A plain client of the Janus HTTP API, for checks the engine does not make itself. Blocking;
// use each object from one thread.
class JanusApi {
 public:
  using Json = nlohmann::json;
  explicit JanusApi(std::string url, std::string apiSecret = {});
  ~JanusApi();
  JanusApi(const JanusApi&) = delete;
  JanusApi& operator=(const JanusApi&) = delete;

  // From now on every request carries `token` as Janus's core token (token_auth).
  void setToken(std::string token) { token_ = std::move(token); }

  // GET url+path; none when no connection or no JSON answer (within `timeout`).
  std::optional<Json> get(const std::string& path,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // POST url+path with a fresh transaction (and the API secret); throws when nothing answers.
  Json post(const std::string& path, Json body);

  // A session with one AudioBridge handle, destroyed with the object.
  struct Handle {
    std::uint64_t session = 0;
    std::uint64_t handle = 0;
  };
  Handle attachAudioBridge();
  // A synchronous AudioBridge request on `h`: its "plugindata.data".
  Json audioBridge(const Handle& h, Json body);
  void destroy(const Handle& h);

 private:
  std::string url_;
  std::string secret_;
  std::string token_;
  struct Soup;
  Soup* soup_;
  std::uint64_t next_ = 1;
};

// A certificate authority made for one test and a server certificate it signed for `address`
// (the certificate's only subject name), made with OpenSSL; nothing of it outlives the object.
class TestCertificates {
 public:
  explicit TestCertificates(const std::string& address);
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  std::filesystem::path caFile() const { return dir_.path() / "ca.pem"; }
  std::filesystem::path serverCertificate() const { return dir_.path() / "server.pem"; }
  std::filesystem::path serverKey() const { return dir_.path() / "server.key"; }

 private:
  TempDir dir_{"brevora-tls"};
};

// A Janus with only the AudioBridge plugin and the HTTP and WebSocket transports, in the server
// namespace. Runs from construction until destruction (or kill()); start() brings it back with the
// same configuration, ports and admin key.
class JanusServer {
 public:
  struct Options {
    int index = 0;  // HTTP port 8088 + index, WebSocket 8188 + index, RTP 20000 + 100 * index ...
    std::string apiSecret;
    std::string adminKey;  // the AudioBridge's; empty: a fresh one
  };
  // Who may use it, and how it is reached: apart from Options, whose designated initializers
  // name every member.
  struct Access {
    // Janus's token_auth_secret: when set, every request needs a token it signed (signed-token
    // mode of token_auth).
    std::string tokenSecret;
    // When set, the same APIs also over https and wss with this server certificate.
    const TestCertificates* tls = nullptr;
  };
  JanusServer(const NetnsNames& net, Options options, Access access);
  JanusServer(const NetnsNames& net, Options options) : JanusServer(net, std::move(options), {}) {}
  explicit JanusServer(const NetnsNames& net) : JanusServer(net, Options{}) {}
  ~JanusServer();
  JanusServer(const JanusServer&) = delete;
  JanusServer& operator=(const JanusServer&) = delete;

  // Starts it and returns once /janus/info answers and the WebSocket port accepts from this
  // thread's namespace; throws with its log when they do not.
  void start();
  // SIGKILL, then reaped: the server is gone at return.
  void kill();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string url() const;          // http://ADDRESS:PORT/janus
  std::string wsUrl() const;        // ws://ADDRESS:WSPORT
  std::string secureUrl() const;    // https://ADDRESS:PORT/janus, with Options::tls
  std::string secureWsUrl() const;  // wss://ADDRESS:PORT, with Options::tls
  int port() const { return 8088 + options_.index; }
  int wsPort() const { return 8188 + options_.index; }
  int securePort() const { return 8488 + options_.index; }
  int secureWsPort() const { return 8588 + options_.index; }
  const std::string& tokenSecret() const { return access_.tokenSecret; }
  const std::string& adminKey() const { return adminKey_; }
  const std::string& apiSecret() const { return options_.apiSecret; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::string log() const;

 private:
  void writeConfig();
  NetnsNames net_;
  Options options_;
  Access access_;
  std::string adminKey_;
  TempDir dir_{"brevora-janus"};
  pid_t pid_ = -1;
};

// brevora-rooms, the reference room service, on 127.0.0.1 of the calling thread's namespace (the
// client host, where the tests run), for the given servers with their admin key and token secret
// (which must be the same on all of them). Runs from construction until destruction.
class RoomService {
 public:
  using Json = nlohmann::json;
  struct Options {
    std::vector<std::string> origins;  // --allow-origin; empty: the service's default
    std::vector<std::string> extraArgs;
  };
  RoomService(const std::vector<const JanusServer*>& servers, Options options);
  explicit RoomService(const JanusServer& server) : RoomService({&server}, Options{}) {}
  ~RoomService();
  RoomService(const RoomService&) = delete;
  RoomService& operator=(const RoomService&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT
  int port() const { return port_; }

  struct Answer {
    unsigned status = 0;  // 0: no answer
    Json body;
  };
  // POST url+path with a JSON body (and these extra request headers).
  Answer post(const std::string& path, const Json& body,
              const std::vector<std::pair<std::string, std::string>>& headers = {});
  // A token for `user` in (appId, channel), `ttl` seconds (the service's default when 0); throws
  // unless the service gave one. The whole answer: {"token", "expiresAt", "room"}.
  Json issue(const std::string& appId, const std::string& channel, const std::string& user,
             int ttl = 0);
  std::string log() const;

 private:
  TempDir dir_{"brevora-rooms"};
  pid_t pid_ = -1;
  int port_ = 0;
};

// coturn on the server host: long-term credentials, UDP only, relaying within the namespaces.
class TurnRelay {
 public:
  explicit TurnRelay(const NetnsNames& net);
  ~TurnRelay();
  TurnRelay(const TurnRelay&) = delete;
  TurnRelay& operator=(const TurnRelay&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return 3478; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  std::string log() const;

 private:
  std::string host_;
  std::string user_ = "brevora";
  std::string password_;
  TempDir dir_{"brevora-turn"};
  pid_t pid_ = -1;
};

// Whether a TCP connection to host:port opens from the calling thread's namespace.
bool tcpConnects(const std::string& host, int port);
// The local addresses (ADDRESS:PORT) of the TCP sockets listening in namespace `name`.
std::vector<std::string> tcpListeners(const std::string& name);

// While it lives, the veth pair drops every UDP packet both ways (ICE, DTLS and RTP), as a
// network that loses the call's media does; TCP (the Janus API) still passes.
class UdpBlackout {
 public:
  explicit UdpBlackout(const NetnsNames& net);  // throws when the kernel refuses
  ~UdpBlackout();
  UdpBlackout(const UdpBlackout&) = delete;
  UdpBlackout& operator=(const UdpBlackout&) = delete;

 private:
  NetnsNames net_;
};

// While it lives, the client's link drops every packet both ways (nftables in the client
// namespace): a network outage, for TCP (the Janus API) as much as for the call's media.
// end() ends it early.
class Partition {
 public:
  explicit Partition(const NetnsNames& net);  // throws when the kernel refuses
  ~Partition();
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;
  void end();

 private:
  NetnsNames net_;
  bool on_ = false;
};

// A client host made this instant, as a device whose network has just come up: the pair's link
// is replaced by a new one from the server host to a new namespace, with the client's address,
// and nothing waits for it to run. Code in it runs through run(), on a thread that entered it,
// so that every thread it starts (an engine's, GStreamer's, libnice's) is in it too.
class FreshClientHost {
 public:
  explicit FreshClientHost(const NetnsNames& net);
  ~FreshClientHost();  // the namespace goes (the server host keeps no link)
  FreshClientHost(const FreshClientHost&) = delete;
  FreshClientHost& operator=(const FreshClientHost&) = delete;

  // Runs `task` on a thread of its own inside the host and returns once it has.
  void run(const std::function<void()>& task);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The client's link down or up, its address kept, as a device's interface going away and coming
// back (Wi-Fi lost and found, a cable unplugged and plugged in).
void setClientLink(const NetnsNames& net, bool up);
// The client's link gets `address` (in the pair's /24) in place of its own, as a device that
// roams to another network does.
void moveClientAddress(const NetnsNames& net, const std::string& address);
// Whether the client's link runs (carrier on, state UP).
bool clientLinkRuns(const NetnsNames& net);

// A fresh random hex string of `bytes` bytes, for keys and passwords.
std::string randomHex(std::size_t bytes = 16);

}  // namespace brevora::test
