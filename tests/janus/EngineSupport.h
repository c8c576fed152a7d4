#pragma once
// What the engine's tests against a real Janus share: an engine whose microphone is a steady tone
// and whose speaker is a file, the callbacks it made, and the tone levels in what it heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/JanusEngine.h"
#include "platform/VoiceEngine.h"
#include "tests/support/TempDir.h"

namespace brevora::test {

// Long enough that only a broken run reaches it, even with every core busy.
inline constexpr auto kJanusDeadline = std::chrono::seconds(60);

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration deadline = kJanusDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The amplitude of `frequency` in `samples` (Goertzel); a full-scale sine gives 1.
inline double toneLevel(const std::vector<float>& samples, double frequency, double rate) {
  if (samples.empty()) return 0;
  const double w = 2 * M_PI * frequency / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s = x + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(samples.size());
}

// Every callback of one engine, in order. Callbacks made after `close()` are counted apart.
class RecordingDelegate : public platform::VoiceEngineDelegate {
 public:
  struct Event {
    enum Kind { Joined, Error, State, UserJoined, UserOffline } kind;
    int a = 0;  // error code, state, or a user's uid
    int b = 0;  // reason
    bool operator==(const Event&) const = default;
  };

  void didJoinChannel(platform::VoiceEngine&, const std::string& channel, std::uint32_t uid,
                      int) override {
    uid_ = uid;
    add({Event::Joined, 0, 0});
    std::lock_guard lock(mutex_);
    channel_ = channel;
  }
  void didOccurError(platform::VoiceEngine&, int code) override { add({Event::Error, code, 0}); }
  void connectionChangedToState(platform::VoiceEngine& engine, platform::ConnectionState state,
                                platform::ConnectionChangedReason reason) override {
    add({Event::State, static_cast<int>(state), static_cast<int>(reason)});
    if (onState) onState(engine);
  }

  void userJoined(platform::VoiceEngine&, std::uint32_t uid) override {
    add({Event::UserJoined, static_cast<int>(uid), 0});
  }
  void userOffline(platform::VoiceEngine&, std::uint32_t uid, int reason) override {
    add({Event::UserOffline, static_cast<int>(uid), reason});
  }
  // The uids of the user events of `kind`, in order.
  std::vector<std::pair<int, int>> users(Event::Kind kind) const {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : events()) {
      if (e.kind == kind) out.emplace_back(e.a, e.b);
    }
    return out;
  }
  // The uid didJoinChannel gave, once joined.
  std::uint32_t uid() const { return uid_; }

  // Runs inside each state callback, on the engine's thread; set before joining.
  std::function<void(platform::VoiceEngine&)> onState;

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool has(const Event& e) const {
    std::lock_guard lock(mutex_);
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }
  // The states reported, in order, as (state, reason).
  std::vector<std::pair<int, int>> states() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : events()) {
      if (e.kind == Event::State) out.emplace_back(e.a, e.b);
    }
    return out;
  }
  std::string describe() const {
    std::string out;
    for (const auto& e : events()) {
      switch (e.kind) {
        case Event::Joined:
          out += "joined ";
          break;
        case Event::Error:
          out += "error " + std::to_string(e.a) + " ";
          break;
        case Event::State:
          out += "state " + std::to_string(e.a) + "/" + std::to_string(e.b) + " ";
          break;
        case Event::UserJoined:
          out += "user+ ";
          break;
        case Event::UserOffline:
          out += "user- " + std::to_string(e.b) + " ";
          break;
      }
    }
    return out.empty() ? "(none)" : out;
  }
  std::size_t countOf(const Event& e) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), e));
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  void close() { closed_ = true; }
  int lateCalls() const { return late_; }

 private:
  void add(Event e) {
    if (closed_) ++late_;
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::string channel_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint32_t> uid_{0};
  std::atomic<int> late_{0};
};

// What one engine's speaker played: 16-bit mono at 48 kHz, written as it arrives.
class HeardAudio {
 public:
  static constexpr double kRate = 48000;
  // 0.4 s: a whole number of periods of both test tones.
  static constexpr std::size_t kWindow = 19200;

  std::string sinkDescription() const {
    return "audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
           "filesink buffer-mode=unbuffered location=" +
           path().string();
  }
  std::filesystem::path path() const { return dir_.path() / "heard.raw"; }

  // The last kWindow samples, or fewer when less has arrived.
  std::vector<float> last() const {
    std::ifstream in(path(), std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg() / 2 * 2;
    const std::streamoff bytes = std::min<std::streamoff>(size, kWindow * 2);
    in.seekg(size - bytes);
    std::vector<std::int16_t> raw(static_cast<std::size_t>(bytes / 2));
    in.read(reinterpret_cast<char*>(raw.data()), bytes);
    std::vector<float> out;
    out.reserve(raw.size());
    for (auto v : raw) out.push_back(static_cast<float>(v) / 32768.0f);
    return out;
  }
  std::size_t samples() const {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path(), ignored);
    return ignored ? 0 : static_cast<std::size_t>(size / 2);
  }
  double level(double frequency) const {
    const auto window = last();
    return window.size() < kWindow ? 0 : toneLevel(window, frequency, kRate);
  }

 private:
  TempDir dir_{"brevora-heard"};
};

}  // namespace brevora::test
