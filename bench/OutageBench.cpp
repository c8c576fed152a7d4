// The voice engine through network outages and a join made at link-up, against a real Janus in
// the Janus tests' private network (nftables cuts the client's link both ways). Each figure is
// printed beside its anchor measured in the same run: a bare UDP stream of one packet per 20 ms
// over the same link (back "at once" after an outage, silent for exactly the outage), and the
// prepared join. Needs root; says so without.
//
//   outage_bench [--outages N]   N rounds of the 2 and 5 s outages (default 3); one 15 s outage
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/JanusEngine.h"
#include "platform/VoiceEngine.h"
#include "platform/linux/SoundServer.h"
#include "tests/support/janus/JanusNet.h"

namespace {

using namespace std::chrono_literals;
using brevora::bench::median;
using Clock = std::chrono::steady_clock;
using platform::ConnectionState;

constexpr const char* kAppId = "brevora-outage-bench";
// The 0.3 is the volume given to audiotestsrc in Rig::party(). The two must change together,
// because Heard derives its threshold from this value.
constexpr double kToneRms = 0.3 * 0.70710678;  // a sine's RMS: its amplitude over sqrt(2)

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

Clock::time_point fromMonotonicNs(std::int64_t ns) {
  // steady_clock is the monotonic clock on Linux, as GStreamer's system clock is.
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

// What one party heard: for each block rendered, when and whether the other's tone was in it.
class Heard {
 public:
  // Squares are summed as doubles, and dividing the root by 32768 puts a 16-bit block on a 0 to 1
  // scale. An empty block counts as silent instead of dividing by zero. The lock is taken only
  // after the arithmetic, so the audio callback holds it just for the append.
  void add(const std::int16_t* samples, std::size_t count, std::int64_t renderedNs) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    const double rms = count ? std::sqrt(sum / count) / 32768.0 : 0;
    std::lock_guard lock(mutex_);
    // A block has sound when it exceeds a quarter of the full tone's level: 0.3 * 0.7071 is about
    // 0.212, so the limit is about 0.053 of full scale. Only the level is judged, not the pitch.
    blocks_.push_back({fromMonotonicNs(renderedNs), rms > kToneRms / 4});
  }
  // The first block with sound rendered at or after `t`.
  std::optional<Clock::time_point> soundFrom(Clock::time_point t) {
    std::lock_guard lock(mutex_);
    for (const auto& b : blocks_) {
      if (b.at >= t && b.sound) return b.at;
    }
    return std::nullopt;
  }
  // The longest stretch without sound within [from, to].
  Clock::duration longestSilence(Clock::time_point from, Clock::time_point to) {
    // Silence is measured between two consecutive blocks with sound, so a stretch counts once a
    // later sounding block closes it. With fewer than two such blocks the result is zero. Sound at
    // 10 ms before the cut and next at 2300 ms after it gives 2310 ms.
    std::lock_guard lock(mutex_);
    Clock::duration longest{0};
    std::optional<Clock::time_point> lastSound;
    for (const auto& b : blocks_) {
      // The extra second before `from` supplies the last sounding block ahead of the cut. Without
      // it, measuring would start at the first sound after the outage and miss the outage itself.
      if (b.at < from - 1s || b.at > to) continue;
      if (b.sound) {
        if (lastSound) longest = std::max(longest, b.at - *lastSound);
        lastSound = b.at;
      }
    }
    return longest;
  }

 private:
  struct Block {
    Clock::time_point at;
    bool sound;
  };
  std::mutex mutex_;
  std::vector<Block> blocks_;
};

// Turns the engine's callbacks into timestamps the benchmark thread can wait for. Each callback
// stores its time under the mutex before notifying, and the waits test the stored value, so an
// event that arrives before the wait begins is not lost.
class Delegate final : public platform::VoiceEngineDelegate {
 public:
  void didJoinChannel(platform::VoiceEngine&, const std::string&, std::uint32_t, int) override {
    std::lock_guard lock(mutex_);
    joinedAt_ = Clock::now();
    changed_.notify_all();
  }
  void didOccurError(platform::VoiceEngine&, int) override {}
  void connectionChangedToState(platform::VoiceEngine&, ConnectionState state,
                                platform::ConnectionChangedReason) override {
    std::lock_guard lock(mutex_);
    state_ = state;
    stateAt_ = Clock::now();
    // Kept apart from stateAt_, which the following state change overwrites. outage() reads it
    // only after the call is connected again.
    if (state == ConnectionState::Reconnecting) reconnectingAt_ = Clock::now();
    changed_.notify_all();
  }
  // Returns at once if the engine is already in the wanted state, with the time that state was
  // last reported. An empty result means the time ran out.
  std::optional<Clock::time_point> waitState(ConnectionState state, Clock::duration within = 60s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, within, [&] { return state_ == state; })) return std::nullopt;
    return stateAt_;
  }
  // The outcome of wait_for needs no check: on a timeout joinedAt_ is still empty, and that is
  // what the caller gets.
  std::optional<Clock::time_point> waitJoined() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return joinedAt_.has_value(); });
    return joinedAt_;
  }
  std::optional<Clock::time_point> reconnectingAt() {
    std::lock_guard lock(mutex_);
    return reconnectingAt_;
  }
  // Clears the events of the previous round so that an old Reconnecting time cannot be taken for a
  // new one. The connection state stays, since it describes the present and not an event.
  void reset() {
    std::lock_guard lock(mutex_);
    joinedAt_.reset();
    reconnectingAt_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  ConnectionState state_ = ConnectionState::Disconnected;
  Clock::time_point stateAt_;
  std::optional<Clock::time_point> joinedAt_;
  std::optional<Clock::time_point> reconnectingAt_;
};

struct Party {
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  std::unique_ptr<engine::JanusEngineFactory> kit;
  std::shared_ptr<platform::VoiceEngine> engine;
  Heard heard;
  std::string user;
  // The received-audio callback holds a raw pointer to `heard`, and `heard` is declared after the
  // kit, so it is destructed before it. Destroying the kit in the destructor's body happens while
  // every member still exists.
  ~Party() {
    if (kit) kit->destroy();
  }
};

struct Rig {
  // Dereferences currentNet(), so a Rig can be built only where a test network is current, as
  // inside the function main() passes to runInClientNamespace().
  brevora::test::JanusServer janus{*brevora::test::currentNet()};
  std::shared_ptr<platform::linux_audio::SoundServer> sound =
      std::make_shared<platform::linux_audio::SoundServer>("unix:/nonexistent/brevora-bench-sound");

  // Builds a party with its engine ready but not joined; the caller decides when the join starts
  // and so what is timed. Each party gets its own kit, while the sound server object is shared.
  std::unique_ptr<Party> party(const std::string& user, int tone) {
    engine::EngineSettings s;
    s.janusUrls = {janus.url()};
    s.roomKey = janus.adminKey();
    s.sourceDescription =
        "audiotestsrc is-live=true wave=sine volume=0.3 freq=" + std::to_string(tone);
    // With sync=true the appsink releases buffers by the pipeline clock rather than on arrival, so
    // the times recorded are those of playback.
    s.sinkDescription = "appsink name=out sync=true";
    auto p = std::make_unique<Party>();
    p->user = user;
    p->kit = std::make_unique<engine::JanusEngineFactory>(std::move(s), sound);
    // The Party lives on the heap, so this address stays valid when the unique_ptr is returned and
    // moved.
    Heard* heard = &p->heard;
    p->kit->setReceivedAudio([heard](const std::int16_t* samples, std::size_t count,
                                     std::int64_t at) { heard->add(samples, count, at); });
    platform::RtcEngineConfig config;
    config.setAppId(kAppId);
    p->engine = p->kit->sharedEngineWithConfig(config, p->delegate);
    p->engine->enableLocalAudio(true);
    return p;
  }
};

// The anchor: a bare UDP stream from the server host to the client host, one packet per 20 ms.
class BareStream {
 public:
  explicit BareStream(const brevora::test::NetnsNames& net) {
    receiver_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    inet_pton(AF_INET, net.clientAddress.c_str(), &at.sin_addr);
    bind(receiver_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    // The threads start in the constructor's body, not in the initialiser list, because they use
    // mutex_ and arrivals_, which are declared after them and must be constructed first.
    receiving_ = std::thread([this] {
      char buffer[64];
      while (!stop_) {
        // The 50 ms limit lets the loop notice stop_ even when no packets arrive, as during an
        // outage.
        pollfd p{receiver_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && recv(receiver_, buffer, sizeof buffer, 0) > 0) {
          std::lock_guard lock(mutex_);
          arrivals_.push_back(Clock::now());
        }
      }
    });
    sending_ = std::thread([this, net, at] {
      // A network namespace belongs to the thread on Linux, and a socket stays in the one it was
      // created in. The sender therefore has its own thread and enters the server's namespace
      // before opening its socket, while the receiver was opened in the constructing thread's
      // namespace.
      brevora::test::enterNamespace(net.server);
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto next = Clock::now();
      while (!stop_) {
        sendto(fd, "rtp", 3, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        // Advancing an absolute deadline keeps the average at one packet per 20 ms; sleeping 20 ms
        // after each send would add the cost of the send to every interval.
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
      close(fd);
    });
  }
  // Both threads must have ended before the receiver is closed, since the receiving thread polls
  // that descriptor.
  ~BareStream() {
    stop_ = true;
    sending_.join();
    receiving_.join();
    close(receiver_);
  }
  std::optional<Clock::time_point> firstFrom(Clock::time_point t) {
    std::lock_guard lock(mutex_);
    for (auto a : arrivals_) {
      if (a >= t) return a;
    }
    return std::nullopt;
  }
  // Measures as Heard::longestSilence() does, with the same extra second before `from`, so that
  // the two figures can be divided by each other.
  Clock::duration longestGap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    Clock::duration longest{0};
    std::optional<Clock::time_point> last;
    for (auto a : arrivals_) {
      if (a < from - 1s || a > to) continue;
      if (last) longest = std::max(longest, a - *last);
      last = a;
    }
    return longest;
  }

 private:
  static constexpr std::uint16_t kPort = 40999;
  int receiver_ = -1;
  std::atomic<bool> stop_{false};
  std::thread receiving_;
  std::thread sending_;
  std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
};

// One entry per completed outage, in milliseconds, except engineReconnecting, which gains one only
// when the engine reported that state.
struct OutageFigures {
  std::vector<double> engineBack, bareBack, engineReconnecting, engineSilence, bareSilence;
};

// One outage of `length` on a call of two: when each came back after the link did.
bool outage(Party& a, Party& b, BareStream& bare, Clock::duration length, OutageFigures& out) {
  a.delegate->reset();
  std::this_thread::sleep_for(1s);  // a second of call before it
  // Read before the partition is made, so the time needed to cut the link is part of the
  // reconnecting figure.
  const auto cutAt = Clock::now();
  Clock::time_point backAt;
  {
    brevora::test::Partition cut(*brevora::test::currentNet());
    std::this_thread::sleep_for(length);
    cut.end();
    // Everything "back" is counted from here, after the link is restored. If sound is first
    // rendered 300 ms later, engineBack gets 300 whatever the length of the outage.
    backAt = Clock::now();
  }
  // Both parties are awaited because the audio measured at `a` is the tone `b` sends.
  if (!a.delegate->waitState(ConnectionState::Connected) ||
      !b.delegate->waitState(ConnectionState::Connected)) {
    std::printf("the call did not come back after a %.0f s outage\n", ms(length) / 1000);
    return false;
  }
  // This wait matches the backAt + 2s that ends the silence windows below, so the blocks and
  // packets of that span have been recorded before they are read.
  std::this_thread::sleep_for(2s);  // the audio after it
  const auto sound = a.heard.soundFrom(backAt);
  const auto packet = bare.firstFrom(backAt);
  if (!sound || !packet) {
    std::printf("no audio after a %.0f s outage\n", ms(length) / 1000);
    return false;
  }
  out.engineBack.push_back(ms(*sound - backAt));
  out.bareBack.push_back(ms(*packet - backAt));
  if (auto r = a.delegate->reconnectingAt()) out.engineReconnecting.push_back(ms(*r - cutAt));
  out.engineSilence.push_back(ms(a.heard.longestSilence(cutAt, backAt + 2s)));
  out.bareSilence.push_back(ms(bare.longestGap(cutAt, backAt + 2s)));
  return true;
}

void printOutage(const char* name, const OutageFigures& f) {
  const double back = median(f.engineBack);
  const double bareBack = median(f.bareBack);
  std::printf(
      "%s outage, median of %zu: audio back %.0f ms after the link (bare UDP %.0f ms; target "
      "1000 ms: %s); reconnecting shown %.0f ms after the cut (target 1000 ms: %s); longest "
      "silence %.0f ms, %.2fx the bare stream's gap of %.0f ms\n",
      name, f.engineBack.size(), back, bareBack, back <= 1000 ? "met" : "MISSED",
      median(f.engineReconnecting), median(f.engineReconnecting) <= 1000 ? "met" : "MISSED",
      median(f.engineSilence),
      median(f.bareSilence) > 0 ? median(f.engineSilence) / median(f.bareSilence) : 0,
      median(f.bareSilence));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  // Stopping one short of argc guarantees that argv[i + 1] is a value, so a trailing --outages is
  // ignored and 3 stays. Text that is not a number becomes 0 and is raised to 1 round.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--outages") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  // An environment that cannot run the benchmark is reported but exits with 0, so it does not
  // count as a failure.
  if (auto why = brevora::test::janusNetUnavailable()) {
    std::printf("outage_bench: no Janus in a private network can be run here (%s)\n", why->c_str());
    return 0;
  }
  return brevora::test::runInClientNamespace([&] {
    if (auto missing = engine::JanusEngineFactory::missingElements()) {
      std::printf("outage_bench: the engine cannot run here (%s)\n", missing->c_str());
      return 0;
    }
    const auto& net = *brevora::test::currentNet();
    Rig rig;

    // The prepared join: the anchor of the join at link-up.
    std::vector<double> prepared;
    // Each pass uses a new party and a new channel, so no join benefits from an earlier one. A
    // join that times out is left out of the median, and the printed count shows it.
    for (int i = 0; i < 5; ++i) {
      auto p = rig.party("joiner", 440);
      std::this_thread::sleep_for(1s);  // prepared: pipeline, certificate, offer
      const auto t0 = Clock::now();
      p->engine->joinChannelByToken("tok", "prepared-" + std::to_string(i), p->user, {});
      const auto joined = p->delegate->waitJoined();
      if (joined) prepared.push_back(ms(*joined - t0));
    }
    // A join made the moment the interface is back, its media prepared while it was down.
    std::vector<double> atLinkUp;
    // The party is created with the link down and has 1.5 s to prepare. The clock starts once the
    // link is set up again, right before the join. The loop at the end holds the next pass, or the
    // call that follows, until the link runs.
    for (int i = 0; i < 3; ++i) {
      brevora::test::setClientLink(net, false);
      auto p = rig.party("resumer", 440);
      std::this_thread::sleep_for(1500ms);
      brevora::test::setClientLink(net, true);
      const auto up = Clock::now();
      p->engine->joinChannelByToken("tok", "link-up-" + std::to_string(i), p->user, {});
      const auto joined = p->delegate->waitJoined();
      if (joined) atLinkUp.push_back(ms(*joined - up));
      while (!brevora::test::clientLinkRuns(net)) std::this_thread::sleep_for(10ms);
    }
    std::printf("median prepared join: %.0f ms over %zu (target 200 ms: %s)\n", median(prepared),
                prepared.size(), median(prepared) < 200 ? "met" : "MISSED");
    // An empty list is reported as MISSED, so failed joins cannot pass for fast ones.
    std::printf(
        "median join made at link-up: settled %.0f ms after the link came up over %zu, %.2fx the "
        "prepared join (target: connected within 3000 ms: %s)\n",
        median(atLinkUp), atLinkUp.size(),
        median(prepared) > 0 ? median(atLinkUp) / median(prepared) : 0,
        !atLinkUp.empty() && median(atLinkUp) <= 3000 ? "met" : "MISSED");

    auto alice = rig.party("alice", 440);
    auto bob = rig.party("bob", 880);
    std::this_thread::sleep_for(1s);
    alice->engine->joinChannelByToken("tok", "outages", "alice", {});
    bob->engine->joinChannelByToken("tok", "outages", "bob", {});
    if (!alice->delegate->waitJoined() || !bob->delegate->waitJoined()) {
      std::printf("outage_bench: the call never started\n");
      return 1;
    }
    BareStream bare(net);
    OutageFigures two, five, fifteen;
    // A failed round ends the 2 s and 5 s series but keeps the figures already gathered, and the
    // 15 s outage is still tried.
    for (int i = 0; i < rounds; ++i) {
      if (!outage(*alice, *bob, bare, 2s, two)) break;
      if (!outage(*alice, *bob, bare, 5s, five)) break;
    }
    outage(*alice, *bob, bare, 15s, fifteen);
    printOutage("2 s", two);
    printOutage("5 s", five);
    printOutage("15 s", fifteen);
    return 0;
  });
}
