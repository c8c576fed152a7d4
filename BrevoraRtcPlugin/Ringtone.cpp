#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>
#include <string_view>
#include <utility>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

namespace brevora {

namespace {

constexpr double kSampleRate = 44100.0;
constexpr std::size_t kSampleCount = 105840;  // 2.4 s
constexpr double kGain = 0.11;
constexpr double kAttack = 0.018;
constexpr double kRelease = 0.045;
constexpr double kFullScale = 32767.0;

struct Burst {
  double start;
  double length;
};
constexpr std::array<Burst, 2> kBursts{{{0.03, 0.34}, {0.49, 0.34}}};

constexpr float kRingtoneVolume = 0.82f;
constexpr double kVibrationInterval = 1.8;

double timeOf(std::size_t i) {
  return static_cast<double>(i) / kSampleRate;
}

bool insideBurst(const Burst& burst, std::size_t i) {
  const double local = timeOf(i) - burst.start;
  return !(local < 0 || local > burst.length);
}

double envelopeAt(double t) {
  double envelope = 0.0;
  for (const auto& burst : kBursts) {
    const double local = t - burst.start;
    if (local < 0 || local > burst.length) continue;
    const double attack = std::min(1.0, local / kAttack);
    const double release = std::min(1.0, (burst.length - local) / kRelease);
    envelope = std::max(envelope, std::min(attack, release));
  }
  return envelope;
}

// The argument of the sine, evaluated as ((2 pi) f) t.
double phaseOf(double frequency, double t) {
  return 2.0 * std::numbers::pi * frequency * t;
}

double scaledValue(double tone, double envelope) {
  const double value = std::max(-1.0, std::min(1.0, (tone * kGain) * envelope));
  return value * kFullScale;
}

// The sample as defined: both sines from the platform's sin, truncated toward zero.
std::int16_t sampleAt(std::size_t i) {
  const double t = timeOf(i);
  const double tone = std::sin(phaseOf(440.0, t)) + std::sin(phaseOf(480.0, t));
  return static_cast<std::int16_t>(scaledValue(tone, envelopeAt(t)));
}

// Inside a burst the sines come from angle addition: an exact sin and cos at an anchor index
// every kStride samples and a table of sin and cos of the first kStride steps. That stays within
// a few 1e-12 of the platform's sin, about 1e-8 once scaled to sample units. Only a scaled value
// that close to an integer could truncate differently, so any value within kMargin of one is
// recomputed by sampleAt: the bytes are those of the per-sample definition.
constexpr std::size_t kStride = 64;
constexpr double kMargin = 1e-5;

struct StepTable {
  explicit StepTable(double frequency) {
    const double step = 2.0 * std::numbers::pi * frequency / kSampleRate;
    for (std::size_t k = 0; k < kStride; ++k) {
      sin[k] = std::sin(static_cast<double>(k) * step);
      cos[k] = std::cos(static_cast<double>(k) * step);
    }
  }
  std::array<double, kStride> sin{};
  std::array<double, kStride> cos{};
};

void synthesise(std::size_t first, std::size_t last, const StepTable& low, const StepTable& high,
                std::vector<std::int16_t>& samples) {
  for (std::size_t anchor = first; anchor < last; anchor += kStride) {
    const double t0 = timeOf(anchor);
    const double lowSin = std::sin(phaseOf(440.0, t0)), lowCos = std::cos(phaseOf(440.0, t0));
    const double highSin = std::sin(phaseOf(480.0, t0)), highCos = std::cos(phaseOf(480.0, t0));
    const std::size_t end = std::min(last, anchor + kStride);
    for (std::size_t i = anchor; i < end; ++i) {
      const std::size_t k = i - anchor;
      const double tone = (lowSin * low.cos[k] + lowCos * low.sin[k]) +
                          (highSin * high.cos[k] + highCos * high.sin[k]);
      const double scaled = scaledValue(tone, envelopeAt(timeOf(i)));
      const auto truncated = static_cast<std::int16_t>(scaled);
      const double fraction = std::abs(scaled - truncated);
      samples[i] = fraction < kMargin || fraction > 1.0 - kMargin ? sampleAt(i) : truncated;
    }
  }
}

// The indices [first, last) at which the burst is active. Found from the same comparison the
// synthesis makes, so the rounding of the index estimate cannot move a boundary.
std::pair<std::size_t, std::size_t> activeRange(const Burst& burst) {
  auto clampIndex = [](double x) {
    return static_cast<std::size_t>(std::clamp(x, 0.0, static_cast<double>(kSampleCount)));
  };
  std::size_t first = clampIndex(std::ceil(burst.start * kSampleRate));
  while (first > 0 && insideBurst(burst, first - 1)) --first;
  while (first < kSampleCount && !insideBurst(burst, first)) ++first;
  std::size_t last =
      std::max(first, clampIndex(std::floor((burst.start + burst.length) * kSampleRate)));
  while (last < kSampleCount && insideBurst(burst, last)) ++last;
  while (last > first && !insideBurst(burst, last - 1)) --last;
  return {first, last};
}

void appendString(std::vector<std::uint8_t>& out, std::string_view tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

void appendUInt32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendUInt16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

shell::Error toShellError(const platform::Error& error) {
  return shell::Error{error.domain, error.code, error.localizedDescription};
}

}  // namespace

std::vector<std::uint8_t> BrevoraRtcPlugin::makeRingtoneData() {
  // Outside every burst the envelope is 0 and so is the sample: only the bursts need the sines.
  std::vector<std::int16_t> samples(kSampleCount, 0);
  const StepTable low(440.0);
  const StepTable high(480.0);
  for (const auto& burst : kBursts) {
    const auto [first, last] = activeRange(burst);
    synthesise(first, last, low, high, samples);
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (auto& s : samples) {
      const auto u = static_cast<std::uint16_t>(s);
      s = static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
    }
  }

  const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(dataSize + 44);
  appendString(out, "RIFF");
  appendUInt32(out, dataSize + 36);
  appendString(out, "WAVE");
  appendString(out, "fmt ");
  appendUInt32(out, 16);
  appendUInt16(out, 1);  // PCM
  appendUInt16(out, 1);  // mono
  appendUInt32(out, 44100);
  appendUInt32(out, 88200);
  appendUInt16(out, 2);
  appendUInt16(out, 16);
  appendString(out, "data");
  appendUInt32(out, dataSize);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  out.insert(out.end(), bytes, bytes + dataSize);
  return out;
}

void BrevoraRtcPlugin::startIncomingRingtone(const shell::PluginCallPtr& call) {
  stopIncomingRingtoneInternal();

  auto fail = [this, &call](const platform::Error& error) {
    stopIncomingRingtoneInternal();
    call->reject("Unable to start incoming ringtone: " + error.localizedDescription,
                 "ringtone_start_failed", toShellError(error));
  };

  auto& session = services_.audioSession;
  if (auto failure =
          session.setCategory(platform::AudioCategory::Playback, platform::AudioMode::Default,
                              platform::CategoryOption::MixWithOthers)) {
    return fail(*failure);
  }
  if (auto failure = session.setActive(true, 0)) return fail(*failure);

  const auto image = makeRingtoneData();
  platform::Error error;
  auto player = services_.audioPlayers.initWithData(image, error);
  if (!player) return fail(error);
  player->setNumberOfLoops(-1);
  player->setVolume(kRingtoneVolume);
  player->prepareToPlay();
  player->play();
  {
    std::lock_guard lock(mutex_);
    ringtonePlayer = std::move(player);
  }

  auto& vibration = services_.vibration;
  vibration.playSystemSound(platform::kSystemSoundVibrate);
  // The block reaches only the vibration service, never the plugin or its state.
  auto timer = services_.mainLoop.timerWithTimeInterval(kVibrationInterval, true, [&vibration] {
    vibration.playSystemSound(platform::kSystemSoundVibrate);
  });
  {
    std::lock_guard lock(mutex_);
    vibrationTimer = timer;
  }
  services_.mainLoop.addTimer(timer);
  call->resolve();
}

void BrevoraRtcPlugin::stopIncomingRingtone(const shell::PluginCallPtr& call) {
  stopIncomingRingtoneInternal();
  call->resolve();
}

void BrevoraRtcPlugin::stopIncomingRingtoneInternal() {
  std::shared_ptr<platform::Timer> timer;
  std::unique_ptr<platform::AudioPlayer> player;
  {
    std::lock_guard lock(mutex_);
    timer = std::exchange(vibrationTimer, nullptr);
    player = std::exchange(ringtonePlayer, nullptr);
  }
  if (timer) timer->invalidate();
  if (player) player->stop();
  // Runs also when nothing rang; its outcome does not matter.
  services_.audioSession.setActive(false, platform::SetActiveOption::NotifyOthersOnDeactivation);
}

}  // namespace brevora
