/*
 * Builds small private networks out of Linux network namespaces and runs real servers in them for
 * tests, by forking command-line programs such as ip, tc, nft and openssl. An owner process
 * creates a server and a client host joined by a veth pair, forks a child that moves into the
 * client host to run the tests, then removes both hosts once the child has ended. Servers are
 * spawned into the server host (the room service into the caller's own), polled until they answer,
 * and killed and reaped by their destructors. Faults in the network are objects that put rules on
 * the link and take them off again. Namespace names carry the owner's process id, which is how a
 * later run finds what a dead one left behind.
 */
#include "tests/support/janus/JanusNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libsoup/soup.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brevora::test {
namespace {

// The availability check, the folders in the Janus configuration and the disable lists are all
// built from this path, so an installation elsewhere reads as having no AudioBridge plugin.
constexpr const char* kJanusLibs = "/usr/lib/x86_64-linux-gnu/janus";
// The limit for each wait in this code that polls for readiness: the links coming up, Janus, the
// room service and the TURN relay. Each of them computes its own deadline from it.
constexpr auto kStartDeadline = std::chrono::seconds(60);

// Both are set in the child that runInClientNamespace forks, and keep null and -1 in any other
// process. gNet points into the child's copy of the owner's stack, which stays valid because the
// child leaves through exit and never returns from that function.
const NetnsNames* gNet = nullptr;
int gHostNs = -1;

// Looks through PATH in order for an executable of that name, with the usual system folders when
// PATH is unset. Empty entries, which a shell would take as the current folder, are skipped.
bool onPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Forks and execs `argv` with stdout and stderr to `output` (a file, or /dev/null when empty).
// The child dies with the thread that started it, so a killed test leaves no server behind.
pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
  // execvp wants writable char pointers, so the strings are copied and the pointers lead into the
  // copies; `store` must not change after this. All of it is built before the fork, because a
  // child forked from a process with several threads should allocate no memory before it execs.
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = output.empty() ? "/dev/null" : output;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is sent for a parent that dies after prctl. If the parent was gone before
    // that, the child already has another parent and the signal would never come, so it leaves by
    // itself.
    if (getppid() != parent) _exit(127);
    // Appending lets a server that is started again add to the same file. The descriptors
    // themselves close on exec, while the copies dup2 makes on 0, 1 and 2 stay open for the
    // program.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (null >= 0) dup2(null, 0);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Runs `args` to completion; its exit status and, when asked, its output.
int run(const std::vector<std::string>& args, std::string* output = nullptr) {
  // Output and errors go into one pipe, in the order written. The pipe is read to its end before
  // waitpid, because a program with more output than the pipe holds would block on writing while
  // we waited for it to exit. A command that leaves a background process holding its output keeps
  // this function waiting too.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    execvp(argv[0], argv.data());
    // Reached when execvp fails. The caller sees 127, as from a shell, for a program that is not
    // installed.
    _exit(127);
  }
  // The parent's copy of the write end has to go, or read would never report the end of the
  // output.
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = text;
  // A program ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
  // Any such value counts as a failure for callers that test for 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// For steps the network cannot do without: the exception carries the whole command line and what
// the program printed. Teardown uses run instead and ignores the status.
void runOrThrow(const std::vector<std::string>& args) {
  std::string output;
  if (run(args, &output) != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error(line + "failed: " + output);
  }
}

void killAndReap(pid_t pid) {
  // A pid of 0 or -1 must not reach kill, where it would mean the whole process group or every
  // process we may signal. Servers that are not running have -1 here, so a second call does
  // nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait is short. After it the process is gone, and its pid can
  // no longer be waited for.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Kills every process in the namespace (waiting until none is left), then deletes it.
void removeNamespace(const std::string& name) {
  // The list is read afresh each round, since a process may fork while the others are being
  // killed. The pauses add up to about two seconds at most (100 times 20 ms); after that the
  // deletion is tried anyway.
  for (int round = 0; round < 100; ++round) {
    const auto pids = pidsInNamespace(name);
    // A namespace that does not exist also gives an empty list, so the function can be called for
    // a name that may never have been created.
    if (pids.empty()) break;
    for (pid_t pid : pids) {
      if (pid != getpid()) ::kill(pid, SIGKILL);
    }
    // Our own children among them are reaped here; others by their parents or init.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The status is ignored: the name may not exist, and this runs in destructors and catch blocks,
  // where a failed command should not become an exception.
  run({"ip", "netns", "del", name});
}

// A file that is missing or cannot be read gives an empty string. The log functions depend on this
// while a server has not yet created its log.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The shared objects in one of Janus's folders other than those in `keep`: its "disable" list.
std::string disableAllBut(const std::string& folder, const std::vector<std::string>& keep) {
  // Built from what is installed, so that a plugin added to the system does not get loaded by the
  // tests. With a.so, b.so and c.so in the folder and b.so in `keep`, the result is "a.so,c.so" in
  // the folder's order. A missing folder sets `ignored` and gives an empty list.
  std::string list;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(kJanusLibs) + "/" + folder, ignored)) {
    const std::string name = entry.path().filename().string();
    // The length is tested first because size() - 3 is unsigned: for a two-letter name it would
    // wrap to a huge position and compare would throw.
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0 ||
        std::find(keep.begin(), keep.end(), name) != keep.end()) {
      continue;
    }
    list += (list.empty() ? "" : ",") + name;
  }
  return list;
}

}  // namespace

// Gives two digits for each byte, so 8 bytes make 16 characters. One draw from the device is used
// per byte, keeping its low eight bits: 0x3a becomes "3" and then "a".
std::string randomHex(std::size_t bytes) {
  std::random_device device;
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned v = device() & 0xff;
    out += digits[v >> 4];
    out += digits[v & 0xf];
  }
  return out;
}

// Returns the first reason found why the network cannot be used, or nothing when it can. It checks
// what a Janus network needs; nft, tc, openssl and turnserver are not looked for, and a missing
// one shows up as a failure in the class that runs it.
std::optional<std::string> janusNetUnavailable() {
  if (geteuid() != 0) return "needs root (network namespaces)";
  if (!onPath("ip")) return "no ip program (iproute2)";
  if (!onPath("janus")) return "no janus program";
  if (!std::filesystem::exists(std::string(kJanusLibs) + "/plugins/libjanus_audiobridge.so")) {
    return "no Janus AudioBridge plugin";
  }
  return std::nullopt;
}

const NetnsNames* currentNet() {
  return gNet;
}

int hostNamespaceFd() {
  return gHostNs;
}

// setns moves the calling thread alone. Threads started by it afterwards begin in the new
// namespace, while those already running stay where they are, so call this before starting any
// that should be inside. The descriptor can be closed at once, as the thread itself then keeps the
// namespace.
void enterNamespace(const std::string& name) {
  const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no namespace " + name);
  const int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  if (rc != 0) throw std::runtime_error("setns " + name + ": " + std::strerror(errno));
}

std::vector<pid_t> pidsInNamespace(const std::string& name) {
  std::string output;
  std::vector<pid_t> pids;
  // A failed command and a namespace without processes look the same to the caller: both give an
  // empty list.
  if (run({"ip", "netns", "pids", name}, &output) != 0) return pids;
  std::stringstream lines(output);
  long pid = 0;
  while (lines >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

int runCommand(const std::vector<std::string>& args, std::string* output) {
  return run(args, output);
}

void deleteNamespace(const std::string& name) {
  removeNamespace(name);
}

void sweepLeftoverNamespaces() {
  // s and c: a pair's hosts; f: a fresh client host of the engine's tests; w: the wire a test
  // splices between the hosts (BadLink.h).
  static const std::regex ours("bv([0-9]+)[scfw]");
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ignored)) {
    const std::string name = entry.path().filename().string();
    std::smatch match;
    // The whole name must match, so namespaces of other programs are left alone. From "bv1234c"
    // the group gives 1234, the process that made it.
    if (!std::regex_match(name, match, ours)) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(match[1].str()));
    // Signal 0 delivers nothing and just tests whether the pid exists. Removal needs a clear
    // ESRCH; a live owner, or one we may not signal (EPERM), keeps its namespaces, so test runs
    // side by side do not destroy each other's network.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    removeNamespace(name);
  }
}

// Process 1234 makes bv1234s and bv1234c. As the names come from the pid alone, one process can
// have one pair at a time: a second would begin by removing the first.
NetnsPair::NetnsPair() {
  const std::string id = "bv" + std::to_string(getpid());
  names_.server = id + "s";
  names_.client = id + "c";
  // A pair left by an earlier process of the same id (its owner died, the id came back).
  removeNamespace(names_.server);
  removeNamespace(names_.client);
  try {
    const auto& n = names_;
    runOrThrow({"ip", "netns", "add", n.server});
    runOrThrow({"ip", "netns", "add", n.client});
    // Creates both ends in one step, the peer directly inside the client's namespace, so neither
    // end ever appears on the real host.
    runOrThrow({"ip", "-n", n.server, "link", "add", n.serverLink, "type", "veth", "peer", "name",
                n.clientLink, "netns", n.client});
    for (const auto& [ns, link, address] : {std::tuple{n.server, n.serverLink, n.serverAddress},
                                            std::tuple{n.client, n.clientLink, n.clientAddress}}) {
      // Switched off before the links go up, so that they get no IPv6 link-local addresses. "all"
      // covers the interfaces that exist already and "default" those made later in this namespace.
      runOrThrow({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                  "net.ipv6.conf.default.disable_ipv6=1"});
      runOrThrow({"ip", "-n", ns, "addr", "add", address + "/24", "dev", link});
      runOrThrow({"ip", "-n", ns, "link", "set", "lo", "up"});
      runOrThrow({"ip", "-n", ns, "link", "set", link, "up"});
    }
    // A veth is "running" (carrier on) only once the kernel's link watch has run, up to a second
    // later; libnice gathers no candidate on a link that is not running yet.
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    // The two ends share one deadline. `shown` is filled again on each try, so the exception tells
    // the last state seen.
    for (const auto& [ns, link] : {std::pair{n.server, n.serverLink}, {n.client, n.clientLink}}) {
      std::string shown;
      while (run({"ip", "-n", ns, "-o", "link", "show", "dev", link}, &shown) != 0 ||
             shown.find("state UP") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
          throw std::runtime_error(link + " never came up: " + shown);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so a half-built pair is
    // removed here. Either namespace may be missing at this point, which removeNamespace accepts.
    removeNamespace(names_.client);
    removeNamespace(names_.server);
    throw;
  }
}

// Runs in the owner after the tests' process has ended. Swapping the last letter of the server's
// name gives the wire's: bv1234s becomes bv1234w.
NetnsPair::~NetnsPair() {
  // The wire a test spliced in, had it no chance to take it out.
  removeNamespace(names_.server.substr(0, names_.server.size() - 1) + "w");
  removeNamespace(names_.client);
  removeNamespace(names_.server);
}

// The owner stays outside the namespaces and waits, so it can clean up however the tests end, a
// crash included. The result is the tests' exit status, 128 plus the signal that killed them, or 1
// when the network or the process could not be made.
int runInClientNamespace(const std::function<int()>& tests) {
  sweepLeftoverNamespaces();
  std::optional<NetnsPair> pair;
  try {
    pair.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot create the test network: %s\n", e.what());
    return 1;
  }
  // Text still in the buffers would be copied by the fork and printed by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t owner = getpid();
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    // The tests die with the owner: a timed-out owner leaves no test running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != owner) _exit(1);
    // Must come before enterNamespace: afterwards the same path names the client's namespace, and
    // the way back to the host's would be lost.
    gHostNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    try {
      enterNamespace(pair->names().client);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(1);
    }
    // Set once the process is inside, so a non-null currentNet() means the code runs on the client
    // host.
    gNet = &pair->names();
    const int rc = tests();
    std::fflush(stdout);
    std::fflush(stderr);
    // Not through the owner's stack: the pair belongs to the owner.
    std::exit(rc);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The network goes before the result is reported. This also kills any server the tests left
  // running in either namespace.
  pair.reset();
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "the tests died of signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Tries from the calling thread's namespace and waits up to two seconds. `host` must be a dotted
// IPv4 address, as no name is looked up.
bool tcpConnects(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // A socket becomes writable when the attempt ends, whether it succeeded or was refused.
    // SO_ERROR tells which: 0 means connected.
    open = poll(&p, 1, 2000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
           error == 0;
  }
  close(fd);
  return open;
}

std::vector<std::string> tcpListeners(const std::string& name) {
  std::string output;
  std::vector<std::string> out;
  // H leaves out the heading, l keeps listening sockets, t means TCP and n prints numbers in place
  // of service names, so each line can be split into fields as it is. A line "LISTEN 0 128 *:8088
  // *:*" gives "*:8088". An empty result can also mean that the command failed.
  if (run({"ip", "netns", "exec", name, "ss", "-Hltn"}, &output) != 0) return out;
  // State, Recv-Q, Send-Q, local address:port, peer address:port
  std::stringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream fields(line);
    std::string state, received, sent, local;
    if (fields >> state >> received >> sent >> local) out.push_back(local);
  }
  return out;
}

// ---- UdpBlackout ----

namespace {

std::vector<std::pair<std::string, std::string>> vethEnds(const NetnsNames& net) {
  return {{net.server, net.serverLink}, {net.client, net.clientLink}};
}

// Deleting the root qdisc takes its classes, queues and filter with it. Statuses are ignored,
// because after a failed constructor one end may have nothing to delete.
void removeBlackout(const NetnsNames& net) {
  for (const auto& [ns, link] : vethEnds(net)) {
    run({"ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", link, "root"});
  }
}

}  // namespace

UdpBlackout::UdpBlackout(const NetnsNames& net) : net_(net) {
  // Each end's egress: UDP to a class whose queue holds nothing, the rest to one that never
  // limits.
  try {
    // A qdisc acts on what leaves an interface, so each end needs its own for UDP to stop in both
    // directions.
    for (const auto& [ns, link] : vethEnds(net_)) {
      const std::vector<std::string> tc = {"ip", "netns", "exec", ns, "tc"};
      const auto with = [&](std::vector<std::string> rest) {
        auto args = tc;
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
      };
      // "default 2" sends whatever no filter claims to class 1:2. That includes ARP, which has to
      // pass or TCP would lose its way to the other host.
      runOrThrow(
          with({"qdisc", "add", "dev", link, "root", "handle", "1:", "htb", "default", "2"}));
      for (const char* id : {"1:1", "1:2"}) {
        runOrThrow(with(
            {"class", "add", "dev", link, "parent", "1:", "classid", id, "htb", "rate", "10gbit"}));
      }
      // With a limit of 0 the queue is always full, so each packet sent to class 1:1 is dropped on
      // arrival. Class 1:2 keeps the ordinary queue it was created with.
      runOrThrow(with(
          {"qdisc", "add", "dev", link, "parent", "1:1", "handle", "10:", "pfifo", "limit", "0"}));
      // Compares the protocol byte of the IP header, under a full mask, with 17, the number of
      // UDP. Matches go to 1:1, the class that drops.
      runOrThrow(with({"filter", "add", "dev", link, "parent", "1:", "protocol", "ip", "prio", "1",
                       "u32", "match", "ip", "protocol", "17", "0xff", "flowid", "1:1"}));
    }
  } catch (...) {
    removeBlackout(net_);
    throw;
  }
}

UdpBlackout::~UdpBlackout() {
  removeBlackout(net_);
}

// ---- Partition and the client's link ----

namespace {
constexpr const char* kPartitionTable = "brevora_partition";
}

// Packets are dropped without an answer, so both hosts see silence and not a refused connection.
// Loopback traffic inside the client host goes on, since the rules name the link.
Partition::Partition(const NetnsNames& net) : net_(net) {
  // One table, both hooks, everything on the client's link dropped.
  const std::string rules = std::string("table inet ") + kPartitionTable +
                            " {\n"
                            "  chain in { type filter hook input priority 0; iifname \"" +
                            net_.clientLink +
                            "\" drop; }\n"
                            "  chain out { type filter hook output priority 0; oifname \"" +
                            net_.clientLink + "\" drop; }\n}\n";
  TempDir dir("brevora-nft");
  const auto file = dir.path() / "partition.nft";
  {
    // The inner block closes the stream, and so flushes it, before nft opens the file.
    std::ofstream out(file);
    out << rules;
  }
  // nft applies a file as one transaction: if it refuses, no part of the table is left behind and
  // there is nothing to undo.
  runOrThrow({"ip", "netns", "exec", net_.client, "nft", "-f", file.string()});
  on_ = true;
}

Partition::~Partition() {
  end();
}

void Partition::end() {
  if (!on_) return;
  // Cleared first, so that the destructor does nothing after a test has ended the partition
  // itself. The link's state is not touched, and just the table is deleted.
  on_ = false;
  run({"ip", "netns", "exec", net_.client, "nft", "delete", "table", "inet", kPartitionTable});
}

// Stands for a client that arrives on another machine: a new namespace takes over the old client's
// link name and address towards the same server. The old client host keeps its namespace but loses
// its link, and the destructor does not give it back.
FreshClientHost::FreshClientHost(const NetnsNames& n)
    : name_("bv" + std::to_string(getpid()) + "f") {
  removeNamespace(name_);
  // Deleting one end of a veth pair deletes the other, so this cuts off the old client too. It
  // must come first, as the new pair uses the same name on the server's side.
  runOrThrow({"ip", "-n", n.server, "link", "del", n.serverLink});
  runOrThrow({"ip", "netns", "add", name_});
  try {
    runOrThrow({"ip", "-n", n.server, "link", "add", n.serverLink, "type", "veth", "peer", "name",
                n.clientLink, "netns", name_});
    runOrThrow({"ip", "netns", "exec", name_, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                "net.ipv6.conf.default.disable_ipv6=1"});
    for (const auto& [ns, link, address] : {std::tuple{n.server, n.serverLink, n.serverAddress},
                                            std::tuple{name_, n.clientLink, n.clientAddress}}) {
      runOrThrow({"ip", "-n", ns, "addr", "add", address + "/24", "dev", link});
      runOrThrow({"ip", "-n", ns, "link", "set", "lo", "up"});
      runOrThrow({"ip", "-n", ns, "link", "set", link, "up"});
    }
  } catch (...) {
    // The new namespace is removed when a later step fails, but the old link stays deleted.
    removeNamespace(name_);
    throw;
  }
}

FreshClientHost::~FreshClientHost() {
  removeNamespace(name_);
}

// Uses a thread of its own because setns changes one thread: the caller stays in its namespace and
// the call returns when the task is done. A server spawned directly by `task` dies with this
// thread, so it does not outlive the call.
void FreshClientHost::run(const std::function<void()>& task) {
  std::exception_ptr failed;
  std::thread inside([&] {
    try {
      enterNamespace(name_);
      task();
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is carried over and
      // thrown again in the caller after the join.
      failed = std::current_exception();
    }
  });
  inside.join();
  if (failed) std::rethrow_exception(failed);
}

void setClientLink(const NetnsNames& net, bool up) {
  runOrThrow({"ip", "-n", net.client, "link", "set", net.clientLink, up ? "up" : "down"});
}

// `net` keeps the original address, so this works once for a pair: a second call would fail and
// throw when it tries to remove an address that has gone.
void moveClientAddress(const NetnsNames& net, const std::string& address) {
  // Removing the link's first address would take the others of its network with it.
  runOrThrow({"ip", "netns", "exec", net.client, "sysctl", "-qw",
              "net.ipv4.conf." + net.clientLink + ".promote_secondaries=1"});
  // Added before the old one is removed, so the client always has an address. Being in the same
  // network it starts as a secondary, and becomes the primary when the first goes.
  runOrThrow({"ip", "-n", net.client, "addr", "add", address + "/24", "dev", net.clientLink});
  runOrThrow(
      {"ip", "-n", net.client, "addr", "del", net.clientAddress + "/24", "dev", net.clientLink});
}

// False both for a link that is down or has no carrier and when the ip command fails, such as when
// the namespace is gone.
bool clientLinkRuns(const NetnsNames& net) {
  std::string shown;
  return run({"ip", "-n", net.client, "-o", "link", "show", "dev", net.clientLink}, &shown) == 0 &&
         shown.find("state UP") != std::string::npos;
}

// ---- JanusApi ----

struct JanusApi::Soup {
  SoupSession* session = nullptr;
};

JanusApi::JanusApi(std::string url, std::string apiSecret)
    : url_(std::move(url)), secret_(std::move(apiSecret)), soup_(new Soup) {
  soup_->session = soup_session_new();
}

JanusApi::~JanusApi() {
  g_object_unref(soup_->session);
  delete soup_;
}

namespace {

// Sends one request and waits for the answer. Returns nothing when the URL cannot be parsed, no
// answer comes in time or the body is not JSON. The HTTP status is not looked at, as Janus tells
// success or failure inside the JSON.
std::optional<nlohmann::json> exchange(SoupSession* session, const char* httpMethod,
                                       const std::string& url, const std::string* body,
                                       std::chrono::milliseconds timeout) {
  // libsoup counts whole seconds and takes 0 as no timeout at all, hence the minimum of 1: 500 ms
  // becomes 1 s, and 2500 ms becomes 2 s. The value stays on the session until the next call sets
  // it.
  soup_session_set_timeout(session, static_cast<guint>(std::max<long>(1, timeout.count() / 1000)));
  SoupMessage* message = soup_message_new(httpMethod, url.c_str());
  if (message == nullptr) return std::nullopt;
  if (body != nullptr) {
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    soup_message_set_request_body_from_bytes(message, "application/json", bytes);
    g_bytes_unref(bytes);
  }
  GError* error = nullptr;
  GBytes* answer = soup_session_send_and_read(session, message, nullptr, &error);
  std::optional<nlohmann::json> result;
  if (answer != nullptr) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
    // With exceptions turned off, text that does not parse gives a discarded value, which is
    // turned into no result.
    result = nlohmann::json::parse(std::string(data, size), nullptr, false);
    if (result->is_discarded()) result.reset();
    g_bytes_unref(answer);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(message);
  return result;
}

}  // namespace

std::optional<JanusApi::Json> JanusApi::get(const std::string& path,
                                            std::chrono::milliseconds timeout) {
  std::string url = url_ + path;
  // A GET has no body, so the token travels in the query, escaped because it may hold characters
  // with a meaning there. "/info" gets "?token=", while a path that already has a query gets
  // "&token=".
  if (!token_.empty()) {
    char* escaped = g_uri_escape_string(token_.c_str(), nullptr, FALSE);
    url += std::string(path.find('?') == std::string::npos ? "?" : "&") + "token=" + escaped;
    g_free(escaped);
  }
  return exchange(soup_->session, "GET", url, nullptr, timeout);
}

// Adds what Janus wants with each request: a transaction name, here t plus a counter, and the
// secret and token when they are set. Having no answer throws, but an error reported by Janus is
// returned, so callers must look at the "janus" field themselves.
JanusApi::Json JanusApi::post(const std::string& path, Json body) {
  body["transaction"] = "t" + std::to_string(next_++);
  if (!secret_.empty()) body["apisecret"] = secret_;
  if (!token_.empty()) body["token"] = token_;
  const std::string text = body.dump();
  auto answer = exchange(soup_->session, "POST", url_ + path, &text, std::chrono::seconds(10));
  if (!answer) throw std::runtime_error("no answer from " + url_ + path);
  return *answer;
}

// Janus works in two levels: a session, and inside it a handle bound to one plugin. Both ids are
// needed, since with session 12 and handle 34 later messages go to "/12/34". The servers
// configured here set session_timeout to 60 seconds, and nothing in this class keeps an idle
// session alive.
JanusApi::Handle JanusApi::attachAudioBridge() {
  const Json created = post("", {{"janus", "create"}});
  if (created.value("janus", "") != "success") {
    throw std::runtime_error("create: " + created.dump());
  }
  Handle h;
  h.session = created["data"]["id"].get<std::uint64_t>();
  const Json attached = post("/" + std::to_string(h.session),
                             {{"janus", "attach"}, {"plugin", "janus.plugin.audiobridge"}});
  if (attached.value("janus", "") != "success") {
    throw std::runtime_error("attach: " + attached.dump());
  }
  h.handle = attached["data"]["id"].get<std::uint64_t>();
  return h;
}

// Meant for requests the plugin answers at once: one it handles later is first answered with
// "ack", which throws here. Errors of the AudioBridge itself come inside a successful Janus
// answer, so they are in the returned data and the caller must check for them.
JanusApi::Json JanusApi::audioBridge(const Handle& h, Json body) {
  const Json answer = post("/" + std::to_string(h.session) + "/" + std::to_string(h.handle),
                           {{"janus", "message"}, {"body", std::move(body)}});
  if (answer.value("janus", "") != "success") {
    throw std::runtime_error("message: " + answer.dump());
  }
  return answer["plugindata"]["data"];
}

// Ending the session takes its handles with it, so they are not detached one by one. The content
// of the answer is ignored, though having none throws.
void JanusApi::destroy(const Handle& h) {
  post("/" + std::to_string(h.session), {{"janus", "destroy"}});
}

// ---- TestCertificates ----

TestCertificates::TestCertificates(const std::string& address) {
  const auto& d = dir_.path();
  const std::string ca = (d / "ca.key").string();
  const std::string request = (d / "server.csr").string();
  // TLS clients compare the address they connect to with the alternative names and not with the
  // subject, so the address must be listed here as an IP. The file is used at signing, as x509
  // does not copy extensions from the request by default.
  writeFile(d / "server.ext", "subjectAltName = IP:" + address +
                                  "\nbasicConstraints = CA:FALSE\n"
                                  "extendedKeyUsage = serverAuth\n");
  // P-256 keys: made at once, and taken by every TLS library here.
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                        "-nodes"};
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  runOrThrow(
      with({"openssl", "req", "-x509", "-days", "2", "-subj", "/CN=Brevora test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", ca, "-out", caFile().string()},
           key));
  runOrThrow(with({"openssl", "req", "-subj", "/CN=" + address, "-keyout", serverKey().string(),
                   "-out", request},
                  key));
  runOrThrow({"openssl", "x509", "-req", "-days", "2", "-in", request, "-CA", caFile().string(),
              "-CAkey", ca, "-CAcreateserial", "-extfile", (d / "server.ext").string(), "-out",
              serverCertificate().string()});
  // Janus runs as root here too, but the key is nobody else's business.
  std::filesystem::permissions(
      serverKey(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// ---- JanusServer ----

JanusServer::JanusServer(const NetnsNames& net, Options options, Access access)
    : net_(net),
      options_(std::move(options)),
      access_(std::move(access)),
      adminKey_(options_.adminKey.empty() ? randomHex() : options_.adminKey) {
  writeConfig();
  start();
}

JanusServer::~JanusServer() {
  kill();
}

std::string JanusServer::url() const {
  return "http://" + net_.serverAddress + ":" + std::to_string(port()) + "/janus";
}

std::string JanusServer::wsUrl() const {
  return "ws://" + net_.serverAddress + ":" + std::to_string(wsPort());
}

std::string JanusServer::secureUrl() const {
  return "https://" + net_.serverAddress + ":" + std::to_string(securePort()) + "/janus";
}

std::string JanusServer::secureWsUrl() const {
  return "wss://" + net_.serverAddress + ":" + std::to_string(secureWsPort());
}

std::string JanusServer::log() const {
  return readFile(dir_.path() / "janus.log");
}

void JanusServer::writeConfig() {
  const auto& d = dir_.path();
  const std::string lib = kJanusLibs;
  // Each index has a hundred media ports of its own: index 0 gets 20000-20099 and index 2 gets
  // 20200-20299, so several servers can share one host.
  const int rtp = 20000 + 100 * options_.index;
  std::string general =
      "general: {\n"
      "  configs_folder = \"" +
      d.string() +
      "\"\n"
      "  plugins_folder = \"" +
      lib +
      "/plugins\"\n"
      "  transports_folder = \"" +
      lib +
      "/transports\"\n"
      "  events_folder = \"" +
      lib +
      "/events\"\n"
      "  loggers_folder = \"" +
      lib +
      "/loggers\"\n"
      "  debug_level = 4\n"
      "  session_timeout = 60\n"
      "  server_name = \"brevora-test-" +
      std::to_string(options_.index) +
      "\"\n"
      "  interface = \"" +
      net_.serverAddress + "\"\n";
  // The secrets go between quotes as they are, so they must hold no double quote or backslash. An
  // empty one leaves its setting out, and with it the check.
  if (!options_.apiSecret.empty()) general += "  api_secret = \"" + options_.apiSecret + "\"\n";
  if (!access_.tokenSecret.empty()) {
    general += "  token_auth = true\n  token_auth_secret = \"" + access_.tokenSecret + "\"\n";
  }
  general += "}\n";
  // ICE is held to the server's end of the veth pair, so no candidate is offered on loopback, and
  // IPv6 is off as in the namespaces. Apart from the AudioBridge and the HTTP and WebSocket
  // transports, each module installed is disabled.
  writeFile(d / "janus.jcfg",
            general +
                "media: {\n"
                "  ipv6 = false\n"
                "  rtp_port_range = \"" +
                std::to_string(rtp) + "-" + std::to_string(rtp + 99) +
                "\"\n"
                "}\n"
                "nat: {\n"
                "  ice_enforce_list = \"" +
                net_.serverLink +
                "\"\n"
                "  ignore_mdns = true\n"
                "}\n"
                "plugins: { disable = \"" +
                disableAllBut("plugins", {"libjanus_audiobridge.so"}) +
                "\" }\n"
                "transports: { disable = \"" +
                disableAllBut("transports", {"libjanus_http.so", "libjanus_websockets.so"}) +
                "\" }\n"
                "events: { broadcast = false disable = \"" +
                disableAllBut("events", {}) +
                "\" }\n"
                "loggers: { disable = \"" +
                disableAllBut("loggers", {}) + "\" }\n");
  // Certificate and key for https and wss, when asked for.
  std::string certificates;
  std::string secureHttp = "  https = false\n";
  std::string secureWs = "  wss = false\n";
  // Without certificates both secure transports are turned off explicitly. With them, the same
  // block is appended to both transport files, since each transport reads its own.
  if (access_.tls != nullptr) {
    certificates = "certificates: {\n  cert_pem = \"" + access_.tls->serverCertificate().string() +
                   "\"\n  cert_key = \"" + access_.tls->serverKey().string() + "\"\n}\n";
    secureHttp = "  https = true\n  secure_port = " + std::to_string(securePort()) +
                 "\n  secure_ip = \"" + net_.serverAddress + "\"\n";
    secureWs = "  wss = true\n  wss_port = " + std::to_string(secureWsPort()) + "\n  wss_ip = \"" +
               net_.serverAddress + "\"\n";
  }
  // The base path, address and port must agree with url(), which start() and the tests use to
  // reach the server.
  writeFile(d / "janus.transport.http.jcfg",
            "general: {\n"
            "  base_path = \"/janus\"\n"
            "  http = true\n"
            "  port = " +
                std::to_string(port()) +
                "\n"
                "  ip = \"" +
                net_.serverAddress + "\"\n" + secureHttp +
                "}\n"
                "admin: { admin_http = false admin_https = false }\n" +
                certificates);
  writeFile(d / "janus.transport.websockets.jcfg",
            "general: {\n"
            "  json = \"plain\"\n"
            "  ws = true\n"
            "  ws_port = " +
                std::to_string(wsPort()) +
                "\n"
                "  ws_ip = \"" +
                net_.serverAddress + "\"\n" + secureWs +
                "}\n"
                "admin: { admin_ws = false admin_wss = false }\n" +
                certificates);
  writeFile(d / "janus.plugin.audiobridge.jcfg",
            "general: {\n"
            "  admin_key = \"" +
                adminKey_ +
                "\"\n"
                "}\n");
}

void JanusServer::start() {
  // Does nothing while a server is running. Call it from a namespace that reaches the server's
  // address, or the checks below never succeed.
  if (pid_ > 0) return;
  const auto& d = dir_.path();
  // ip netns exec replaces itself with the command, so this pid is that of Janus and killing it
  // kills the server. Janus writes its log to janus.log and not to its output; janus.out catches
  // what is printed before the log is open.
  pid_ = spawn({"ip", "netns", "exec", net_.server, "janus", "-F", d.string(), "-C",
                (d / "janus.jcfg").string(), "-o", "-N", "-L", (d / "janus.log").string()},
               (d / "janus.out").string());
  JanusApi api(url());
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  for (;;) {
    const auto info = api.get("/info", std::chrono::seconds(2));
    // The transports start one after the other: both must be there.
    if (info && info->value("janus", "") == "server_info" &&
        tcpConnects(net_.serverAddress, wsPort()) &&
        (access_.tls == nullptr || (tcpConnects(net_.serverAddress, securePort()) &&
                                    tcpConnects(net_.serverAddress, secureWsPort())))) {
      return;
    }
    int status = 0;
    // waitpid has now reaped it, so the pid may be given to another process; -1 keeps a later
    // kill() from hitting that one.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("janus exited at start:\n" + log() + readFile(d / "janus.out"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Needed before the throw, because when start() is called by the constructor no destructor
      // will follow.
      kill();
      throw std::runtime_error("janus did not answer at " + url() + ":\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Stops Janus as a crash would, with no goodbye to its clients. The files stay, so start() can
// bring it back.
void JanusServer::kill() {
  killAndReap(pid_);
  pid_ = -1;
}

// ---- RoomService ----

namespace {

void writePrivate(const std::filesystem::path& path, const std::string& text) {
  writeFile(path, text);
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

// The key and secret of the first server are given to the service for all of them, so several
// servers must be created with the same ones. An admin key left empty is random for each server
// and would not match.
RoomService::RoomService(const std::vector<const JanusServer*>& servers, Options options) {
  if (servers.empty()) throw std::runtime_error("a room service needs a Janus server");
  const auto& d = dir_.path();
  writePrivate(d / "admin-key", servers.front()->adminKey() + "\n");
  writePrivate(d / "token-secret", servers.front()->tokenSecret() + "\n");
  std::string urls;
  for (const auto* server : servers) urls += (urls.empty() ? "" : ",") + server->url();
  // Runs in the caller's namespace and not on the server host, so it is reached over the caller's
  // loopback. Port 0 lets the kernel pick a free port, which is then read from the log.
  std::vector<std::string> args = {BREVORA_ROOMS_PATH,
                                   "--janus",
                                   urls,
                                   "--admin-key-file",
                                   (d / "admin-key").string(),
                                   "--token-secret-file",
                                   (d / "token-secret").string(),
                                   "--allow-insecure",
                                   "--port",
                                   "0"};
  for (const auto& origin : options.origins) {
    args.push_back("--allow-origin");
    args.push_back(origin);
  }
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  pid_ = spawn(args, (d / "rooms.log").string());
  // The slash after the number matters: a line caught half written does not match, so a port is
  // never read with digits missing.
  static const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)/");
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  for (;;) {
    std::smatch match;
    const std::string text = log();
    if (std::regex_search(text, match, listening)) {
      port_ = std::stoi(match[1].str());
      return;
    }
    int status = 0;
    // An early exit is noticed at once, without waiting for the deadline. The process is reaped by
    // this call, so pid_ is cleared.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("brevora-rooms exited at start:\n" + text);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      killAndReap(pid_);
      pid_ = -1;
      throw std::runtime_error("brevora-rooms did not start:\n" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RoomService::~RoomService() {
  killAndReap(pid_);
}

std::string RoomService::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string RoomService::log() const {
  return readFile(dir_.path() / "rooms.log");
}

RoomService::Answer RoomService::post(
    const std::string& path, const Json& body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // A new session for each call shares no connection or state with other calls, at the price of a
  // new connection each time.
  SoupSession* session = soup_session_new_with_options("timeout", 60U, nullptr);
  SoupMessage* message = soup_message_new("POST", (url() + path).c_str());
  Answer out;
  if (message == nullptr) {
    g_object_unref(session);
    return out;
  }
  const std::string text = body.dump();
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  soup_message_set_request_body_from_bytes(message, "application/json", bytes);
  g_bytes_unref(bytes);
  // Replacing means that a name given twice keeps its last value, and that a header set by default
  // can be overridden.
  for (const auto& [name, value] : headers) {
    soup_message_headers_replace(soup_message_get_request_headers(message), name.c_str(),
                                 value.c_str());
  }
  GError* error = nullptr;
  GBytes* answer = soup_session_send_and_read(session, message, nullptr, &error);
  // An HTTP error is an answer too and comes back with its status. When none arrives, `out` is
  // returned with its default values. A body that is not JSON becomes a discarded value and does
  // not throw.
  if (answer != nullptr) {
    out.status = soup_message_get_status(message);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
    out.body = Json::parse(std::string(data, size), nullptr, false);
    g_bytes_unref(answer);
  }
  g_clear_error(&error);
  g_object_unref(message);
  g_object_unref(session);
  return out;
}

RoomService::Json RoomService::issue(const std::string& appId, const std::string& channel,
                                     const std::string& user, int ttl) {
  Json body = {{"appId", appId}, {"channel", channel}, {"user", user}};
  // A ttl of 0 or less is left out of the request, which leaves the lifetime to the service.
  if (ttl > 0) body["ttl"] = ttl;
  const auto answer = post("/token", body);
  if (answer.status != 200 || !answer.body.contains("token")) {
    throw std::runtime_error("no token (" + std::to_string(answer.status) +
                             "): " + answer.body.dump() + "\n" + log());
  }
  return answer.body;
}

// ---- TurnRelay ----

namespace {

// Whether a STUN binding request to host:port is answered.
bool stunAnswers(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  // A STUN header and nothing more: type 1 (binding request), length 0 and the fixed magic cookie.
  // The remaining 12 bytes are the transaction id, filled with a simple pattern, from 8 * 7 = 56
  // up to 19 * 7 = 133.
  unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  for (int i = 8; i < 20; ++i) request[i] = static_cast<unsigned char>(i * 7);
  bool answered = false;
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(sizeof request)) {
    pollfd p{fd, POLLIN, 0};
    unsigned char reply[512];
    // The reply must have at least a whole header and repeat our transaction id, so a stray packet
    // does not count as an answer.
    answered = poll(&p, 1, 500) == 1 && recv(fd, reply, sizeof reply, 0) >= 20 &&
               std::memcmp(reply + 8, request + 8, 12) == 0;
  }
  close(fd);
  return answered;
}

}  // namespace

// The password is new for each relay, 16 hex digits. Relayed traffic uses ports 49152 to 49252,
// and peers are limited to the pair's own range.
TurnRelay::TurnRelay(const NetnsNames& net) : host_(net.serverAddress), password_(randomHex(8)) {
  const auto& d = dir_.path();
  writeFile(d / "turnserver.conf",
            "listening-port=3478\n"
            "listening-ip=" +
                host_ +
                "\n"
                "relay-ip=" +
                host_ +
                "\n"
                "min-port=49152\n"
                "max-port=49252\n"
                "lt-cred-mech\n"
                "user=" +
                user_ + ":" + password_ +
                "\n"
                "realm=brevora.test\n"
                "fingerprint\n"
                "no-tls\n"
                "no-dtls\n"
                "no-cli\n"
                "no-tcp-relay\n"
                "allowed-peer-ip=" +
                net.peerRange +
                "\n"
                "userdb=" +
                (d / "turndb").string() +
                "\n"
                "pidfile=" +
                (d / "turnserver.pid").string() +
                "\n"
                "log-file=" +
                (d / "turn.log").string() +
                "\n"
                "simple-log\n"
                // Logs each request it grants, so a test can see the relay was used.
                "verbose\n");
  // As with Janus, the pid is that of turnserver itself, which stays in the foreground because its
  // configuration does not ask for a daemon.
  pid_ = spawn(
      {"ip", "netns", "exec", net.server, "turnserver", "-c", (d / "turnserver.conf").string()},
      (d / "turn.out").string());
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  // There is no sleep in this loop because stunAnswers waits up to half a second for each reply.
  // UDP has no connection to test, so a real request is what shows that the relay is ready.
  while (!stunAnswers(host_, port())) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("turnserver exited at start:\n" + log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The constructor is about to throw and the destructor will not run, so the process is
      // killed and reaped here.
      killAndReap(pid_);
      pid_ = -1;
      throw std::runtime_error("turnserver did not answer:\n" + log());
    }
  }
}

TurnRelay::~TurnRelay() {
  killAndReap(pid_);
}

std::string TurnRelay::log() const {
  // The same lines go to both; the output file also has what came before the log opened.
  const auto log = readFile(dir_.path() / "turn.log");
  return log.empty() ? readFile(dir_.path() / "turn.out") : log;
}

}  // namespace brevora::test
