// The real session and player heard on a private PulseAudio's null sink: the ringtone as the
// plugin plays it (its tones, level, period and loop joins, and how soon stop silences it), the
// loop counts, the media roles and what they do to another application's music, the release on
// deactivation, no sound server at all, and many rings leaving nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/GstAudioPlayer.h"
#include "platform/linux/MicrophonePermission.h"
#include "platform/linux/PulseAudioSession.h"
#include "platform/linux/SoundServer.h"
#include "tests/contract/AudioPlayerContract.h"
#include "tests/contract/ContractSupport.h"
#include "tests/support/PluginHarness.h"
#include "tests/support/PulseServer.h"

namespace {

using brevora::contract::eventually;
using brevora::test::PluginHarness;
using brevora::test::PulseServer;
using platform::linux_audio::GstAudioPlayerFactory;
using platform::linux_audio::MicrophonePermission;
using platform::linux_audio::PulseAudioSession;
using platform::linux_audio::SoundServer;

constexpr float kRingtoneVolume = 0.82F;
constexpr unsigned kRate = 44100;  // the image's rate and the null sink's: no resampling
constexpr long kMs = kRate / 1000;

// The ringtone image's samples, on the recorder's scale.
std::vector<float> ringtoneSamples() {
  const auto image = brevora::BrevoraRtcPlugin::makeRingtoneData();
  std::vector<float> out((image.size() - 44) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto value = static_cast<std::int16_t>(image[44 + 2 * i] | (image[45 + 2 * i] << 8));
    out[i] = static_cast<float>(value) / 32768.0F;
  }
  return out;
}

long firstAbove(const std::vector<float>& s, long from, float level) {
  for (auto i = static_cast<std::size_t>(from); i < s.size(); ++i) {
    if (std::abs(s[i]) > level) return static_cast<long>(i);
  }
  return -1;
}

long lastAbove(const std::vector<float>& s, long before, float level) {
  for (long i = std::min<long>(before, static_cast<long>(s.size())) - 1; i >= 0; --i) {
    if (std::abs(s[static_cast<std::size_t>(i)]) > level) return i;
  }
  return -1;
}

// The power of `frequency` in s[from, from + count) (Goertzel).
double power(const std::vector<float>& s, long from, long count, double frequency) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / kRate);
  double previous = 0;
  double before = 0;
  for (long i = from; i < from + count; ++i) {
    const double next = s[static_cast<std::size_t>(i)] + coefficient * previous - before;
    before = previous;
    previous = next;
  }
  return previous * previous + before * before - coefficient * previous * before;
}

std::size_t entries(const char* folder) {
  std::size_t n = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A real session and player on a private server; plugins on them keep the other doubles.
class RealAudio : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
    pulse.emplace();
    wire(pulse->server());
  }

  void wire(const std::string& address) {
    server = std::make_shared<SoundServer>(address);
    session = std::make_unique<PulseAudioSession>(server, permission);
    players = std::make_unique<GstAudioPlayerFactory>(server);
  }

  std::unique_ptr<PluginHarness> plugin() {
    return std::make_unique<PluginHarness>(true, [this](PluginHarness& h) {
      h.audioSession = session.get();
      h.audioPlayers = players.get();
    });
  }

  std::unique_ptr<platform::AudioPlayer> player(const std::vector<std::uint8_t>& data, int loops,
                                                float volume = 1.0F) {
    platform::Error error;
    auto made = players->initWithData(data, error);
    EXPECT_NE(made, nullptr) << error.localizedDescription;
    if (made) {
      made->setNumberOfLoops(loops);
      made->setVolume(volume);
      made->prepareToPlay();
    }
    return made;
  }

  // Our streams on the server.
  std::vector<PulseServer::SinkInput> ours() {
    std::vector<PulseServer::SinkInput> found;
    for (auto& input : pulse->sinkInputs()) {
      if (input.applicationName == "Brevora") found.push_back(std::move(input));
    }
    return found;
  }

  std::optional<PulseServer::SinkInput> input(std::uint32_t index) {
    for (auto& input : pulse->sinkInputs()) {
      if (input.index == index) return input;
    }
    return std::nullopt;
  }

  std::optional<PulseServer> pulse;
  platform::InMemoryKeyValueStore store;
  std::shared_ptr<MicrophonePermission> permission =
      std::make_shared<MicrophonePermission>(store, true, nullptr);
  std::shared_ptr<SoundServer> server;
  std::unique_ptr<PulseAudioSession> session;
  std::unique_ptr<GstAudioPlayerFactory> players;
};

TEST_F(RealAudio, TheRingtoneSoundsAsTheImageLoopedWithoutAGapAndStopSilencesIt) {
  const auto image = ringtoneSamples();
  const long period = static_cast<long>(image.size());  // 2.4 s
  auto recorder = pulse->record();
  auto h = plugin();

  const long called = static_cast<long>(recorder->now());
  auto answer = h->call("startIncomingRingtone");
  ASSERT_TRUE(answer && answer->resolved) << (answer ? answer->message : "no answer");
  ASSERT_EQ(ours().size(), 1u);
  EXPECT_EQ(ours()[0].mediaRole, "event");

  // Three whole periods.
  ASSERT_TRUE(recorder->waitFor(static_cast<std::uint64_t>(called + 3 * period + 200 * kMs)));
  auto samples = recorder->samples();
  const long onset = firstAbove(samples, called, 0.01F);
  const long imageOnset = firstAbove(image, 0, 0.01F);
  ASSERT_GE(onset, 0) << "nothing sounded";
  // A start slowed down by a busy machine shifts the periods: wait for all three from where
  // the sound really began.
  ASSERT_TRUE(
      recorder->waitFor(static_cast<std::uint64_t>(onset - imageOnset + 3 * period + 200 * kMs)));
  samples = recorder->samples();
  // Where image sample 0 landed, to the sample: the one that fits the first burst best.
  long start = onset - imageOnset;
  double best = HUGE_VAL;
  for (long d = -100; d <= 100; ++d) {
    double error = 0;
    for (long k = imageOnset - 100; k < imageOnset + 15000; ++k) {
      const double e = samples[static_cast<std::size_t>(onset - imageOnset + d + k)] -
                       kRingtoneVolume * image[static_cast<std::size_t>(k)];
      error += e * e;
    }
    if (error < best) {
      best = error;
      start = onset - imageOnset + d;
    }
  }
  std::cout << "start: the first sound " << (onset - called - imageOnset) / double(kMs)
            << " ms after the call's position, past the image's own leading silence\n";

  // Sample for sample the image at 0.82 of its level, across two loop joins: a gap, a click or
  // a shifted period anywhere shows as a difference far above the rounding of 16-bit samples.
  constexpr float kRounding = 4.0F / 32768.0F;
  long worstAt = 0;
  float worst = 0;
  double along = 0;
  double squared = 0;
  for (long k = 0; k < 3 * period; ++k) {
    const float x = image[static_cast<std::size_t>(k % period)];
    const float y = samples[static_cast<std::size_t>(start + k)];
    along += double(x) * y;
    squared += double(x) * x;
    if (std::abs(y - kRingtoneVolume * x) > worst) {
      worst = std::abs(y - kRingtoneVolume * x);
      worstAt = k;
    }
  }
  EXPECT_LE(worst, kRounding) << "at " << worstAt % period << " samples into period "
                              << worstAt / period;
  EXPECT_NEAR(along / squared, kRingtoneVolume, 0.002);

  // The same period across the joins, and the image's own silence from tail to head.
  const long imageSilence = period - lastAbove(image, period, 0.0F) + firstAbove(image, 0, 0.0F);
  const long firstOnset = firstAbove(samples, start, 0.01F);
  for (long p = 1; p <= 2; ++p) {
    SCOPED_TRACE("loop join " + std::to_string(p));
    EXPECT_EQ(firstAbove(samples, start + p * period - 1000, 0.01F) - firstOnset, p * period);
    // The quietest samples of the ramps may round to zero at 0.82.
    const long silence = firstAbove(samples, start + p * period - 1000, 0.0F) -
                         lastAbove(samples, start + p * period + 1000, 0.0F);
    EXPECT_NEAR(silence, imageSilence, 3);
  }

  // Both tones, in a steady stretch of the second period's first burst.
  const long steady = start + period + static_cast<long>(0.1 * kRate);
  const long window = static_cast<long>(0.2 * kRate);
  const double at440 = power(samples, steady, window, 440);
  const double at480 = power(samples, steady, window, 480);
  for (double other : {400.0, 520.0, 880.0, 1000.0}) {
    SCOPED_TRACE(other);
    EXPECT_GT(at440, 100 * power(samples, steady, window, other));
    EXPECT_GT(at480, 100 * power(samples, steady, window, other));
  }
  EXPECT_NEAR(at440 / at480, 1.0, 0.1);

  // Stop 200 ms into the image, in the middle of its first burst, in the next period that is
  // still to come.
  long stopAt = start + 200 * kMs;
  while (stopAt < static_cast<long>(recorder->now()) + 50 * kMs) stopAt += period;
  ASSERT_TRUE(eventually([&] { return static_cast<long>(recorder->now()) >= stopAt; }));
  const long stopCalled = static_cast<long>(recorder->now());
  h->call("stopIncomingRingtone");
  const long stopReturned = static_cast<long>(recorder->now());
  EXPECT_TRUE(ours().empty());
  ASSERT_TRUE(recorder->waitFor(static_cast<std::uint64_t>(stopReturned + 300 * kMs)));
  samples = recorder->samples();
  const long lastSound = lastAbove(samples, static_cast<long>(samples.size()), 0.0F);
  ASSERT_GE(lastSound, stopAt - 50 * kMs) << "the burst ended before the stop";
  // The bound checked: silence within 50 ms of the call. The server lets go of the stream's
  // buffered 200 ms as soon as stop returns, so a machine slow enough to hold stop itself up
  // longer than that is allowed the time stop took plus one of the sink's 10 ms blocks.
  const long limit = std::max(stopCalled + 50 * kMs, stopReturned + 10 * kMs);
  EXPECT_LE(lastSound, limit) << "stop took " << (stopReturned - stopCalled) / double(kMs) << " ms";
  std::cout << "stop: the last sound " << (lastSound - stopCalled) / double(kMs)
            << " ms after the call's position; the call took "
            << (stopReturned - stopCalled) / double(kMs) << " ms\n";
}

TEST_F(RealAudio, ALoopCountOfNPlaysTheSoundNPlusOneTimesThenLetsGo) {
  const auto tone = brevora::contract::wavImage(0.2);
  auto recorder = pulse->record();
  for (int loops : {0, 1, 3}) {
    SCOPED_TRACE("loops " + std::to_string(loops));
    auto p = player(tone, loops);
    ASSERT_NE(p, nullptr);
    const long from = static_cast<long>(recorder->now());
    ASSERT_TRUE(p->play());
    // After the last play the stream goes by itself.
    ASSERT_TRUE(eventually([&] { return ours().empty(); }));
    ASSERT_TRUE(recorder->waitFor(recorder->now() + 100 * kMs));
    const auto samples = recorder->samples();
    const long first = firstAbove(samples, from, 0.01F);
    const long last = lastAbove(samples, static_cast<long>(samples.size()), 0.01F);
    ASSERT_GE(first, 0);
    // One tone of the plays' length, no silence between them. A busy machine may starve the
    // stream for a moment, which the server fills and lengthens the tone by: the bounds tell n+1
    // plays from n or n+2 (0.2 s apart) whatever such a moment adds.
    const double length = double(last - first) / kRate;
    EXPECT_GE(length, 0.2 * (loops + 1) - 0.01);
    EXPECT_LT(length, 0.2 * (loops + 1) + 0.1);
    for (long i = first; i < last; i += 5 * kMs) {
      ASSERT_GT(lastAbove(samples, i + 5 * kMs, 0.01F), i)
          << "silent " << (i - first) / kMs << " ms in";
    }
    EXPECT_EQ(GstAudioPlayerFactory::livePipelines(), 1) << "the ended run is kept for play";
    // Played out, it plays again.
    ASSERT_TRUE(p->play());
    EXPECT_EQ(ours().size(), 1u);
    p->stop();
    EXPECT_TRUE(ours().empty());
    EXPECT_TRUE(eventually([] { return GstAudioPlayerFactory::livePipelines() == 0; }));
  }
}

TEST_F(RealAudio, TheCategoryDecidesOurRoleAndWhetherMusicIsCorkedAndDeactivationReleases) {
  struct Case {
    const char* name;
    platform::AudioCategory category;
    platform::AudioMode mode;
    std::uint64_t options;
    const char* role;
    bool corksMusic;
  };
  const Case cases[] = {
      {"voice chat", platform::AudioCategory::PlayAndRecord, platform::AudioMode::VoiceChat,
       platform::CategoryOption::AllowBluetooth, "phone", true},
      {"ringing", platform::AudioCategory::Playback, platform::AudioMode::Default,
       platform::CategoryOption::MixWithOthers, "event", false},
  };
  const auto ringtone = brevora::BrevoraRtcPlugin::makeRingtoneData();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto music = pulse->playOther("music");
    ASSERT_FALSE(session->setCategory(c.category, c.mode, c.options));
    ASSERT_FALSE(session->setActive(true, 0));
    auto p = player(ringtone, -1, kRingtoneVolume);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->play());
    auto playing = ours();
    ASSERT_EQ(playing.size(), 1u);
    EXPECT_EQ(playing[0].mediaRole, c.role);
    if (c.corksMusic) {
      EXPECT_TRUE(eventually([&] {
        auto m = input(music->index());
        return m && m->corked && m->muted;
      }));
    } else {
      // The server asks for a cork while it creates our stream, before it answers the listing
      // above on the same connection that would carry the request: none came.
      auto m = input(music->index());
      ASSERT_TRUE(m);
      EXPECT_FALSE(m->corked || m->muted || music->corked());
    }

    // Deactivation ends our stream at once, and with it the hold on the music.
    ASSERT_FALSE(session->setActive(false, platform::SetActiveOption::NotifyOthersOnDeactivation));
    EXPECT_TRUE(ours().empty());
    EXPECT_TRUE(eventually([&] {
      auto m = input(music->index());
      return m && !m->corked && !m->muted;
    }));
    p.reset();
    EXPECT_TRUE(eventually([] { return GstAudioPlayerFactory::livePipelines() == 0; }));
  }
}

TEST_F(RealAudio, StopFromAnotherThreadSilencesAtOnce) {
  auto p = player(brevora::BrevoraRtcPlugin::makeRingtoneData(), -1, kRingtoneVolume);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->play());
  ASSERT_EQ(ours().size(), 1u);
  std::thread([&] { p->stop(); }).join();
  EXPECT_TRUE(ours().empty());
  EXPECT_TRUE(eventually([] { return GstAudioPlayerFactory::livePipelines() == 0; }));
}

TEST_F(RealAudio, ManyRingsLeaveNoThreadDescriptorPipelineOrMemoryBehind) {
  auto h = plugin();
  auto ring = [&] {
    auto started = h->call("startIncomingRingtone");
    ASSERT_TRUE(started && started->resolved) << (started ? started->message : "no answer");
    ASSERT_EQ(ours().size(), 1u);
    h->call("stopIncomingRingtone");
    ASSERT_TRUE(ours().empty());
    // GStreamer's own state thread may hold a pipeline a moment longer.
    ASSERT_TRUE(eventually([] { return GstAudioPlayerFactory::livePipelines() == 0; }));
  };
  // The first rings load GStreamer's plugins and fill the pools of threads and memory it keeps.
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(ring());
  const auto threads = entries("/proc/self/task");
  const auto descriptors = entries("/proc/self/fd");
  const long memory = residentKiB();
  for (int i = 0; i < 200; ++i) ASSERT_NO_FATAL_FAILURE(ring()) << "ring " << i;
  // GLib's shared pool may keep or end an idle thread or two meanwhile.
  EXPECT_LE(entries("/proc/self/task"), threads + 2);
  EXPECT_EQ(entries("/proc/self/fd"), descriptors);
  // Each ring copies a 207 KiB image twice: a leak of either over 200 rings is 40 MiB.
  // AddressSanitizer keeps freed memory in quarantine instead; its leak check at exit stands in.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(residentKiB() - memory, 8 * 1024);
#endif
  std::cout << "after 200 rings: threads " << threads << " -> " << entries("/proc/self/task")
            << ", descriptors " << descriptors << " -> " << entries("/proc/self/fd")
            << ", resident " << memory << " -> " << residentKiB() << " KiB\n";
}

// Needs no server: the point is that there is none.
TEST(NoSoundServer, TheRingtoneIsRefusedAndTheCallSetupLogsWhyAndNothingCrashes) {
  platform::InMemoryKeyValueStore store;
  auto server = std::make_shared<SoundServer>("unix:/nonexistent/brevora/pulse/native");
  PulseAudioSession session(server, std::make_shared<MicrophonePermission>(store, true, nullptr));
  GstAudioPlayerFactory players(server);
  PluginHarness h(true, [&](PluginHarness& harness) {
    harness.audioSession = &session;
    harness.audioPlayers = &players;
  });

  auto answer = h.call("startIncomingRingtone");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->code, "ringtone_start_failed");
  EXPECT_EQ(answer->message.rfind("Unable to start incoming ringtone: no sound server: ", 0), 0u)
      << answer->message;
  EXPECT_FALSE(h.plugin->stateSnapshot().hasRingtonePlayer);

  h.post("join", {{"appId", "app"}, {"channel", "room"}, {"uid", "42"}, {"token", "t"}});
  h.waitIdle();
  const auto lines = h.sim.deviceLog.lines();
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.rfind(
                                       "Brevora audio session configuration failed: no sound "
                                       "server: ",
                                       0) == 0;
                          }),
            1)
      << testing::PrintToString(lines);
  EXPECT_TRUE(h.plugin->stateSnapshot().hasEngine);  // the join goes on
}

}  // namespace
