/*
 * Runs a private pulseaudio server in a temporary directory and lets tests play to it, record from
 * it and inspect it. Construction writes a configuration script, spawns the server, waits for its
 * socket and then connects one client context; stopping undoes this in reverse. Queries, recorders
 * and streams share that context and its threaded mainloop, whose lock they hold around their
 * libpulse calls, while libpulse runs their callbacks on the loop thread with the same lock held.
 * Recorders and streams keep a reference to the server and must be destroyed before it.
 */
#include "tests/support/PulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brevora::test {

namespace {

constexpr const char* kHarnessName = "brevora-test-harness";
// Marks silent streams: a Stream with amplitude 0 sets this property, and sinkInputs() leaves out
// inputs that carry it, so keepAwake() does not show up in a test's results.
constexpr const char* kKeepAwakeKey = "brevora.test.keep-awake";
// Applied separately to the wait for the socket and to the wait for the first connection, so a
// slow start may take up to twice this long.
constexpr auto kStartDeadline = std::chrono::seconds(60);

// Tries the directories from left to right and returns the first match this process may execute;
// an unset PATH falls back to /usr/bin and /bin.
std::optional<std::filesystem::path> onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A locked region of a threaded mainloop.
class Locked {
 public:
  // Must not be used inside a libpulse callback: those run on the loop thread, which holds the
  // lock already.
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

void signalLoop(pa_threaded_mainloop* loop) {
  // The 0 means the signalling side does not wait for pa_threaded_mainloop_accept. No waiter here
  // calls that, so any other value would block the loop thread.
  pa_threaded_mainloop_signal(loop, 0);
}

// Waits, with the mainloop locked, until the stream is ready; throws when it failed.
void awaitReady(pa_threaded_mainloop* loop, pa_stream* stream, const char* what) {
  for (;;) {
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return;
    if (!PA_STREAM_IS_GOOD(state)) {
      throw std::runtime_error(std::string(what) + ": " +
                               pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
    }
    // Releases the lock while it sleeps, so the loop thread can run the state callback that
    // signals. A signal meant for another waiter wakes this one too, which is why the state is
    // read again each time.
    pa_threaded_mainloop_wait(loop);
  }
}

}  // namespace

std::optional<std::string> PulseServer::unavailable() {
  if (!onPath("pulseaudio")) return std::string("no pulseaudio program on PATH");
  return std::nullopt;
}

PulseServer::PulseServer() : PulseServer(Options{}) {}

PulseServer::PulseServer(Options options) : options_(std::move(options)) {
  try {
    start();
    connectClient();
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the child process and
    // the mainloop are released here. stop() checks each part and copes with a start that got only
    // halfway.
    stop();
    throw;
  }
}

PulseServer::~PulseServer() {
  stop();
}

std::string PulseServer::log() const {
  std::ifstream in(root_.path() / "server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void PulseServer::start() {
  const auto run = root_.path() / "run";
  const auto home = root_.path() / "home";
  std::filesystem::create_directories(run);
  std::filesystem::create_directories(home);
  ::chmod(run.c_str(), 0700);
  socket_ = run / "native";
  server_ = "unix:" + socket_.string();

  // Only what the tests need: no device detection, no stream restore, no D-Bus, no X11.
  const auto script = root_.path() / "server.pa";
  {
    // The enclosing block closes the file, and so flushes it, before the server is spawned and
    // reads it.
    std::ofstream out(script);
    // The server runs the script from top to bottom, so each sink is loaded before the line that
    // names it, be it set-default-sink, module-sine or suspend-sink.
    out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_.string()
        << "\n"
        << "load-module module-null-sink sink_name=" << options_.sinkName
        << " rate=" << options_.rate << "\n"
        << "set-default-sink " << options_.sinkName << "\n";
    if (options_.roleCork) out << "load-module module-role-cork\n";
    // module-sine-source gives a stream with a short latency only a fraction of its samples;
    // a sine played into a null sink reaches its monitor's readers whole.
    if (options_.toneFrequency > 0) {
      out << "load-module module-null-sink sink_name=brevora_test_microphone rate=" << options_.rate
          << "\n"
          << "load-module module-sine sink=brevora_test_microphone frequency="
          << options_.toneFrequency << "\n";
    }
    if (options_.deadMicrophone) {
      out << "load-module module-null-sink sink_name=" << kDeadMicrophoneSink
          << " rate=" << options_.rate << "\n"
          << "suspend-sink " << kDeadMicrophoneSink << " 1\n";
    }
  }

  // As root it warns that it is meant for --system, but runs with a per-user instance.
  std::vector<std::string> args = {"pulseaudio",
                                   "-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--system=false",
                                   "--use-pid-file=false",
                                   "--realtime=false",
                                   "--high-priority=false",
                                   "--no-cpu-limit=true",
                                   "--log-target=stderr",
                                   "--file=" + script.string()};
  std::vector<std::string> env;
  // These would point the server at the user's own directories, session bus or display. The "=" is
  // part of each prefix so that "HOME=" does not also drop a variable such as HOMEPAGE. HOME and
  // XDG_RUNTIME_DIR are added again below with temporary directories; the old entries must go
  // first, since a lookup normally finds the first of two equal names.
  const char* drop[] = {"XDG_RUNTIME_DIR=",
                        "HOME=",
                        "PULSE_SERVER=",
                        "PULSE_RUNTIME_PATH=",
                        "PULSE_STATE_PATH=",
                        "PULSE_CONFIG_PATH=",
                        "DBUS_SESSION_BUS_ADDRESS=",
                        "DISPLAY=",
                        "XDG_CONFIG_HOME="};
  for (char** e = environ; *e != nullptr; ++e) {
    bool keep = true;
    for (const char* prefix : drop)
      keep = keep && std::strncmp(*e, prefix, std::strlen(prefix)) != 0;
    if (keep) env.emplace_back(*e);
  }
  env.push_back("XDG_RUNTIME_DIR=" + run.string());
  env.push_back("HOME=" + home.string());

  // The pointers lead into the strings of `args` and `env`, so neither vector may change from here
  // until the spawn. Both arrays must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto logPath = (root_.path() / "server.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order they were added, so descriptor 1 is already the log file when it
  // is copied to 2. Both then share one file offset and do not overwrite each other's output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno. `pid_` is still unset at this
  // point, so stop() will not signal anything.
  if (rc != 0) throw std::runtime_error(std::string("cannot start pulseaudio: ") + strerror(rc));
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  while (!std::filesystem::exists(socket_)) {
    int status = 0;
    // Notices a server that died during startup instead of waiting out the deadline. This waitpid
    // has reaped it, so `pid_` is cleared: stop() must not signal a number the system may have
    // given to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("pulseaudio exited at start (status " + std::to_string(status) +
                               "):\n" + log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("pulseaudio made no socket in time:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PulseServer::connectClient() {
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr || pa_threaded_mainloop_start(mainloop_) < 0) {
    throw std::runtime_error("cannot start a PulseAudio client mainloop");
  }
  // The socket exists before the server listens on it for sure: retry until it answers.
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  for (;;) {
    {
      Locked lock(mainloop_);
      // A context that has failed cannot be connected again, so each attempt makes a new one and
      // the failed one is released below.
      context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), kHarnessName);
      pa_context_set_state_callback(
          context_,
          [](pa_context*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); },
          mainloop_);
      // NOAUTOSPAWN keeps libpulse from starting a daemon of its own while this one does not
      // answer yet.
      if (pa_context_connect(context_, server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        for (;;) {
          const auto state = pa_context_get_state(context_);
          if (state == PA_CONTEXT_READY) {
            // Recorders use this same context, so sourceOutputs() can recognise their streams by
            // this client index and leave them out.
            ownClient_ = pa_context_get_index(context_);
            return;
          }
          if (!PA_CONTEXT_IS_GOOD(state)) break;
          pa_threaded_mainloop_wait(mainloop_);
        }
      }
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("pulseaudio does not answer at " + server_ + ":\n" + log());
    }
    // The lock was released at the end of the block above, so the loop thread is not held up
    // during the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PulseServer::stop() {
  if (mainloop_ != nullptr) {
    {
      Locked lock(mainloop_);
      if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
    }
    // Stopping joins the loop thread, which needs the lock to finish; the lock is therefore
    // released before this call, or the two would wait for each other.
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // The server has 20 seconds to leave after SIGTERM and is then killed. The waitpid after
    // SIGKILL may block, because that signal cannot be ignored; it also keeps a zombie from
    // staying behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
}

// Needs the mainloop lock held, and the operation's callback must signal the loop to end the wait.
// A null operation means the request was never sent. Any state but running ends the wait,
// cancellation included, so a return does not prove that the request succeeded.
void PulseServer::await(pa_operation* op) {
  if (op == nullptr) {
    throw std::runtime_error(std::string("PulseAudio request refused: ") +
                             pa_strerror(pa_context_errno(context_)));
  }
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop_);
  pa_operation_unref(op);
}

std::vector<PulseServer::SinkInput> PulseServer::sinkInputs() {
  struct Query {
    pa_threaded_mainloop* loop;
    // The callback writes to this object through a pointer to the stack, which works because
    // await() returns only once the operation is no longer running.
    std::vector<SinkInput> found;
  } query{mainloop_, {}};
  Locked lock(mainloop_);
  await(pa_context_get_sink_input_info_list(
      context_,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        // The callback runs once for each entry and once more with `eol` set: positive at the end
        // of the list, negative on an error. Both wake the waiter, so after an error the caller
        // gets the entries found so far.
        if (eol != 0 || info == nullptr) {
          signalLoop(q->loop);
          return;
        }
        if (pa_proplist_gets(info->proplist, kKeepAwakeKey) != nullptr) return;
        SinkInput input;
        input.index = info->index;
        input.corked = info->corked != 0;
        input.muted = info->mute != 0;
        void* state = nullptr;
        while (const char* key = pa_proplist_iterate(info->proplist, &state)) {
          const char* value = pa_proplist_gets(info->proplist, key);
          // pa_proplist_gets gives null for a value that is not text; such properties are skipped.
          if (value != nullptr) input.properties[key] = value;
        }
        if (auto it = input.properties.find(PA_PROP_APPLICATION_NAME);
            it != input.properties.end()) {
          input.applicationName = it->second;
        }
        if (auto it = input.properties.find(PA_PROP_MEDIA_ROLE); it != input.properties.end()) {
          input.mediaRole = it->second;
        }
        q->found.push_back(std::move(input));
      },
      &query));
  return std::move(query.found);
}

std::vector<PulseServer::SourceOutput> PulseServer::sourceOutputs() {
  struct Query {
    pa_threaded_mainloop* loop;
    std::uint32_t own;
    std::vector<SourceOutput> found;
  } query{mainloop_, ownClient_, {}};
  Locked lock(mainloop_);
  await(pa_context_get_source_output_info_list(
      context_,
      [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
        auto* q = static_cast<Query*>(data);
        if (eol != 0 || info == nullptr) {
          signalLoop(q->loop);
          return;
        }
        if (info->client == q->own) return;
        SourceOutput output;
        output.index = info->index;
        output.source = info->source;
        if (const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME)) {
          output.applicationName = name;
        }
        q->found.push_back(std::move(output));
      },
      &query));
  return std::move(query.found);
}

void PulseServer::suspendSink(const std::string& name, bool suspended) {
  struct Done {
    pa_threaded_mainloop* loop;
    bool ok = false;
  } done{mainloop_};
  Locked lock(mainloop_);
  await(pa_context_suspend_sink_by_name(
      context_, name.c_str(), suspended ? 1 : 0,
      [](pa_context*, int success, void* data) {
        auto* d = static_cast<Done*>(data);
        d->ok = success != 0;
        signalLoop(d->loop);
      },
      &done));
  // `ok` starts as false and only a success reported by the server sets it, so an operation that
  // ended without its callback also throws.
  if (!done.ok) throw std::runtime_error("cannot suspend or resume sink " + name);
}

// --- Recorder ---

PulseServer::Recorder::Recorder(PulseServer& server) : server_(server), rate_(server.rate()) {
  Locked lock(server_.mainloop_);
  // One channel of 32-bit floats at the server's rate, so a sample index is also a position in
  // time: at 48000 Hz, 480 samples are 10 ms.
  const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, rate_, 1};
  stream_ = pa_stream_new(server_.context_, "brevora-test-recorder", &sampleSpec, nullptr);
  if (stream_ == nullptr) throw std::runtime_error("cannot make a record stream");
  pa_stream_set_state_callback(
      stream_, [](pa_stream*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); },
      server_.mainloop_);
  // Set before connecting, so the first fragment already finds its callback.
  pa_stream_set_read_callback(stream_, &Recorder::onRead, this);
  // Small fragments: the sink renders in blocks no longer than this, and data arrives promptly.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // 10 ms of audio; at 48000 Hz that is 480 samples of 4 bytes, or 1920 bytes.
  // PA_STREAM_ADJUST_LATENCY below asks the server to fit the device's latency to this size, not
  // just the fragments sent to this client. The -1 above leaves the maximum to the server.
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &sampleSpec));
  const std::string monitor = server_.sinkName() + ".monitor";
  if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    throw std::runtime_error("cannot record " + monitor);
  }
  awaitReady(server_.mainloop_, stream_, "recording the monitor");
}

void PulseServer::Recorder::awaitFirstSamples() {
  // An idle null sink is inside a two-second block; once that ends it renders in the small blocks
  // this stream asked for, and the first samples arrive.
  if (!waitFor(1)) throw std::runtime_error("the monitor records nothing:\n" + server_.log());
}

PulseServer::Recorder::~Recorder() {
  Locked lock(server_.mainloop_);
  // With the lock held, onRead cannot be running; once it is cleared, the loop thread can no
  // longer reach this object through it.
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

void PulseServer::Recorder::onRead(pa_stream* stream, std::size_t, void* self) {
  auto* recorder = static_cast<Recorder*>(self);
  const void* data = nullptr;
  std::size_t bytes = 0;
  // Peek shows the same fragment until it is dropped, so each one that is stored is dropped before
  // the next round. An empty buffer gives zero bytes and must not be dropped. If the readable size
  // reports an error, it is a huge value that passes the first test, and the failing peek ends the
  // loop.
  while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
    if (bytes == 0) break;
    {
      std::lock_guard lock(recorder->mutex_);
      const auto count = bytes / sizeof(float);
      // Null data with a nonzero size is a gap in the recording. Filling it with zeros keeps later
      // samples at their right index.
      if (data == nullptr) {
        recorder->samples_.insert(recorder->samples_.end(), count, 0.0F);  // a hole
      } else {
        const auto* samples = static_cast<const float*>(data);
        recorder->samples_.insert(recorder->samples_.end(), samples, samples + count);
      }
    }
    recorder->grew_.notify_all();
    pa_stream_drop(stream);
  }
}

std::uint64_t PulseServer::Recorder::now() {
  // What reached this client plus what waits in its queue: the sink renders at most one small
  // block ahead of that.
  Locked lock(server_.mainloop_);
  const std::size_t pending = pa_stream_readable_size(stream_);
  // With 9600 samples stored and 1920 bytes waiting, the result is 10080. onRead needs the
  // mainloop lock held here, so no fragment can move from the queue to the store between the two
  // readings and be counted twice. The order is mainloop lock first, then `mutex_`, the same as in
  // onRead; reversing it in one place could deadlock.
  return size() + (pending == static_cast<std::size_t>(-1) ? 0 : pending / sizeof(float));
}

std::vector<float> PulseServer::Recorder::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

std::vector<float> PulseServer::Recorder::last(std::size_t count) const {
  std::lock_guard lock(mutex_);
  // With 100 samples and a count of 30 the copy starts at 70; when fewer than `count` exist, all
  // of them are returned.
  const std::size_t from = samples_.size() > count ? samples_.size() - count : 0;
  return std::vector<float>(samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end());
}

std::uint64_t PulseServer::Recorder::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

bool PulseServer::Recorder::waitFor(std::uint64_t count,
                                    std::chrono::steady_clock::duration deadline) const {
  std::unique_lock lock(mutex_);
  // `count` is a total since recording began, not a number of new samples: to wait for 480 more,
  // pass the current size plus 480. Returns false if the deadline passes first.
  return grew_.wait_for(lock, deadline, [&] { return samples_.size() >= count; });
}

std::unique_ptr<PulseServer::Recorder> PulseServer::record() {
  auto recorder = std::unique_ptr<Recorder>(new Recorder(*this));
  // Waits only after the constructor has released the mainloop lock, since onRead could not
  // deliver anything while it was held. If it throws, the finished recorder is destroyed normally
  // and its stream is released.
  recorder->awaitFirstSamples();
  return recorder;
}

// --- Stream ---

PulseServer::Stream::Stream(PulseServer& server, const std::string& role, const std::string& name,
                            float amplitude, bool honourCorkRequests)
    : server_(server), amplitude_(amplitude), honour_(honourCorkRequests) {
  Locked lock(server_.mainloop_);
  const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, server_.rate(), 1};
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, role.c_str());
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name.c_str());
  if (amplitude == 0.0F) pa_proplist_sets(props, kKeepAwakeKey, "1");
  stream_ =
      pa_stream_new_with_proplist(server_.context_, name.c_str(), &sampleSpec, nullptr, props);
  pa_proplist_free(props);
  if (stream_ == nullptr) throw std::runtime_error("cannot make a playback stream");
  pa_stream_set_state_callback(
      stream_, [](pa_stream*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); },
      server_.mainloop_);
  // Both callbacks are in place before connecting, because the server may ask for data while
  // awaitReady is still waiting.
  pa_stream_set_write_callback(stream_, &Stream::onWrite, this);
  pa_stream_set_event_callback(stream_, &Stream::onEvent, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // About 20 ms are kept queued, which at 48000 Hz is 960 samples or 3840 bytes. The fields set to
  // -1 are left to the server.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &sampleSpec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  if (pa_stream_connect_playback(stream_, server_.sinkName().c_str(), &attr,
                                 PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
    throw std::runtime_error("cannot play on " + server_.sinkName());
  }
  awaitReady(server_.mainloop_, stream_, "playing a stream");
  index_ = pa_stream_get_index(stream_);
}

PulseServer::Stream::~Stream() {
  Locked lock(server_.mainloop_);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_event_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

bool PulseServer::Stream::corked() const {
  Locked lock(server_.mainloop_);
  // onEvent writes this flag on the loop thread with the mainloop lock held, so the same lock is
  // enough to read it.
  return corked_;
}

void PulseServer::Stream::onWrite(pa_stream* stream, std::size_t bytes, void* self) {
  auto* s = static_cast<Stream*>(self);
  void* buffer = nullptr;
  // libpulse may lower `bytes` to what the buffer holds, so the sample count is worked out only
  // after this call.
  if (pa_stream_begin_write(stream, &buffer, &bytes) < 0 || buffer == nullptr) return;
  auto* out = static_cast<float*>(buffer);
  const auto count = bytes / sizeof(float);
  // The phase advance per sample for a 1000 Hz tone; at 48000 Hz one cycle takes 48 samples.
  // `phase_` carries on across calls, so the wave has no jump between buffers. With amplitude 0
  // the stream still writes real samples, all of them silent.
  const double step = 2.0 * std::numbers::pi * 1000.0 / s->server_.rate();
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = s->amplitude_ * static_cast<float>(std::sin(step * static_cast<double>(s->phase_++)));
  }
  pa_stream_write(stream, buffer, count * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseServer::Stream::onEvent(pa_stream* stream, const char* name, pa_proplist*, void* self) {
  auto* s = static_cast<Stream*>(self);
  // The server only asks for corking and the stream has to do it itself, so one that does not
  // honour requests simply plays on.
  if (!s->honour_) return;
  const bool cork = std::strcmp(name, PA_STREAM_EVENT_REQUEST_CORK) == 0;
  if (!cork && std::strcmp(name, PA_STREAM_EVENT_REQUEST_UNCORK) != 0) return;
  s->corked_ = cork;
  // Dropping the reference does not cancel the request. Its completion cannot be awaited here,
  // because this is the loop thread that would have to process it; `corked_` therefore tells what
  // was asked for, possibly just before the server has done it.
  if (pa_operation* op = pa_stream_cork(stream, cork ? 1 : 0, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
}

std::unique_ptr<PulseServer::Stream> PulseServer::keepAwake() {
  // Silent, so it adds nothing to a recording, and deaf to cork requests, so it goes on feeding
  // the sink while other streams are corked.
  return std::unique_ptr<Stream>(new Stream(*this, "test", "brevora-test-keep-awake", 0.0F, false));
}

std::unique_ptr<PulseServer::Stream> PulseServer::playOther(const std::string& role,
                                                            const std::string& name) {
  // The nonzero amplitude makes this stream audible to a recorder and keeps it in the result of
  // sinkInputs(); it also obeys cork requests, which corked() then shows.
  return std::unique_ptr<Stream>(new Stream(*this, role, name, 0.1F, true));
}

}  // namespace brevora::test
