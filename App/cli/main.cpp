// brevora-cli: the plugins through the bridge, without a window. One JSON object per line in,
// one per line out (answers, events and sim command results).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "App/Composition.h"
#include "App/cli/DriverLines.h"
#include "App/sim/SimCommands.h"
#include "platform/linux/SqliteKeyValueStore.h"
#include "shell/Bridge.h"

namespace {

using shell::Value;

// Standard output is the protocol, and nothing else may reach it: GLib writes its debug and info
// messages there (G_MESSAGES_DEBUG), g_print and G_DBUS_DEBUG too, and so may any library. The
// protocol keeps the original descriptor under another number, and descriptor 1 becomes standard
// error for everyone else. Returns the protocol's stream; before anything can log.
std::FILE* takeStandardOutputForTheProtocol() {
  const int protocol = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // No standard error: what others write goes nowhere rather than into the protocol.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  std::FILE* stream = protocol >= 0 ? fdopen(protocol, "w") : nullptr;
  if (stream == nullptr) {
    if (protocol >= 0) close(protocol);
    stream = std::fopen("/dev/null", "w");  // no standard output to speak on
  }
  return stream;
}

// Writes each message as one line and flushes it; counts answers so the end of input can wait
// for the calls still open.
class ProtocolOutbound final : public shell::Outbound {
 public:
  explicit ProtocolOutbound(std::FILE* stream) : stream_(stream) {}

  void send(shell::OutboundMessage message) override {
    std::visit([this](auto& m) { write(m.toJson()); }, message);
    if (std::holds_alternative<shell::Answer>(message)) {
      std::lock_guard lock(mutex_);
      ++answers_;
      answered_.notify_all();
    }
  }

  void write(const Value& json) {
    std::string line = json.dump(-1, ' ', false, Value::error_handler_t::replace);
    line += '\n';
    std::lock_guard lock(writeMutex_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }

  void expectAnswer() {
    std::lock_guard lock(mutex_);
    ++expected_;
  }

  // True when every expected answer went out before the deadline.
  bool waitForAnswers(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, timeout, [this] { return answers_ >= expected_; });
  }

 private:
  std::FILE* const stream_;
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::uint64_t answers_ = 0;
  std::uint64_t expected_ = 0;
};

int usage() {
  std::fprintf(stderr,
               "usage: brevora-cli [--simulated] [--profile NAME] [--store PATH]\n"
               "                   [--microphone granted|denied]\n"
               "       brevora-cli --write-ringtone PATH\n");
  return 2;
}

// The ringtone's WAV image as a file, so it can be listened to.
int writeRingtone(const char* path) {
  const auto image = brevora::BrevoraRtcPlugin::makeRingtoneData();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "brevora-cli: cannot write the ringtone to %s\n", path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::FILE* protocol = takeStandardOutputForTheProtocol();
  brevora::app::Options options;
  const char* profileName = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--simulated") == 0) {
      options.simulated = true;
    } else if (std::strcmp(argv[i], "--profile") == 0) {
      if (i + 1 >= argc) return usage();
      profileName = argv[++i];
    } else if (std::strcmp(argv[i], "--store") == 0) {
      if (i + 1 >= argc) return usage();
      options.storePath = argv[++i];
      if (auto why = platform::linux_sqlite::unusableStorePath(*options.storePath); !why.empty()) {
        std::fprintf(stderr, "brevora-cli: --store: %s\n", why.c_str());
        return 2;
      }
    } else if (std::strcmp(argv[i], "--microphone") == 0) {
      // Nobody can be asked without a window: the permission is what the caller says.
      if (i + 1 >= argc) return usage();
      const std::string state = argv[++i];
      if (state != "granted" && state != "denied") return usage();
      options.microphoneGranted = state == "granted";
    } else if (std::strcmp(argv[i], "--write-ringtone") == 0) {
      if (i + 1 >= argc) return usage();
      return writeRingtone(argv[i + 1]);
    } else {
      return usage();
    }
  }

  std::string badProfile;
  auto profile = brevora::app::chooseProfile(profileName, &badProfile);
  if (!profile) {
    std::fprintf(stderr, "brevora-cli: %s\n", badProfile.c_str());
    return 2;
  }
  options.profile = *profile;

  brevora::app::Environment env(options);
  std::fprintf(stderr, "%s: %s\n", options.profile.logName("brevora-cli").c_str(),
               env.servicesLine().c_str());
  auto& loop = env.sim().mainLoop;  // this process's main loop, run on this thread

  brevora::app::SimCommands sims;
  if (env.simulated()) brevora::app::addAllSimCommands(sims, env.sim());

  ProtocolOutbound out(protocol);
  shell::Bridge bridge(out);
  bridge.registerPlugins(env.pluginClasses());
  for (const auto& plugin : bridge.plugins()) {
    for (const auto& name : plugin->eventNames()) plugin->addListener(name, "brevora-cli");
  }

  brevora::app::DriverLines lines(
      bridge, sims, env.simulated(),
      {[&out](const Value& reply) { out.write(reply); }, [&out] { out.expectAnswer(); }});

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      loop.dispatchAsync([&lines, line] { lines.handle(line); });
    }
    // Every line has been handed over; let the main thread finish them, then wait for open calls.
    std::mutex m;
    std::condition_variable cv;
    bool drained = false;
    loop.dispatchAsync([&] {
      std::lock_guard lock(m);
      drained = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return drained; });
    }
    if (!out.waitForAnswers(std::chrono::seconds(10))) {
      std::fprintf(stderr, "brevora-cli: some calls were still unanswered after 10 s\n");
    }
    loop.stop();
  });

  loop.run();
  reader.join();
  return 0;
}
