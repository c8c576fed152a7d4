#include "platform/linux/SoundServer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace platform::linux_audio {

SoundServer::SoundServer(std::string server) : server_(std::move(server)) {}
SoundServer::~SoundServer() = default;

namespace {

// Long enough for a server under load, short enough that an activation does not hang on one that
// accepts connections and never answers.
constexpr auto kAnswerWithin = std::chrono::seconds(3);

struct MainloopFree {
  void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextRelease {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};

}  // namespace

std::optional<std::string> SoundServer::unreachable() {
  // A mainloop of this call's own, iterated here and gone when it returns: nothing runs behind
  // the caller's back and no thread is left.
  std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
  if (!loop) return std::string("no sound server: cannot make a PulseAudio mainloop");
  std::unique_ptr<pa_context, ContextRelease> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), "Brevora"));
  if (!context) return std::string("no sound server: cannot make a PulseAudio context");
  const auto reason = [&](int error) {
    std::string why = std::string("no sound server: ") + pa_strerror(error);
    if (!server_.empty()) why += " (" + server_ + ")";
    return why;
  };
  // Never start a server: one that is not running is the answer.
  if (pa_context_connect(context.get(), server_.empty() ? nullptr : server_.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return reason(pa_context_errno(context.get()));
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
  for (;;) {
    const auto state = pa_context_get_state(context.get());
    if (state == PA_CONTEXT_READY) return std::nullopt;
    if (!PA_CONTEXT_IS_GOOD(state)) return reason(pa_context_errno(context.get()));
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return reason(PA_ERR_TIMEOUT);
    if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 ||
        pa_mainloop_poll(loop.get()) < 0 || pa_mainloop_dispatch(loop.get()) < 0) {
      return reason(PA_ERR_INTERNAL);
    }
  }
}

void SoundServer::setMediaRole(std::string role) {
  std::lock_guard lock(mutex_);
  role_ = std::move(role);
}

std::string SoundServer::mediaRole() const {
  std::lock_guard lock(mutex_);
  return role_;
}

SoundServer::StreamId SoundServer::addStream(std::function<void()> release) {
  std::lock_guard lock(mutex_);
  streams_.emplace_back(next_, std::move(release));
  return next_++;
}

void SoundServer::removeStream(StreamId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(streams_, [id](const auto& s) { return s.first == id; });
}

void SoundServer::releaseStreams() {
  std::vector<std::pair<StreamId, std::function<void()>>> streams;
  {
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
  }
  // Outside the lock: a release removes its stream again.
  for (auto& [id, release] : streams) release();
}

}  // namespace platform::linux_audio
