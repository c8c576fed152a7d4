// The ringtone's WAV image (makeRingtoneData): size and header, silence outside the bursts, the
// tone's plateaus and bound, every sample as defined, and the same bytes on every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

namespace {

// Checks a generated 16-bit mono WAV image of a two-burst tone by computing it a second time. A
// sample's expected value goes from toneAt and envelopeAt through valueAt as a double, and its
// truncated form is compared with what sample() decodes from the image. The image is built on
// first use and then only read, so the tests need no order among them. The count is 2.4 s at 44100
// Hz.
constexpr std::size_t kCount = 105840;

// The unscaled tone and the value before truncation, straight from the definition.
double toneAt(std::size_t i) {
  const double t = static_cast<double>(i) / 44100.0;
  return std::sin(2.0 * std::numbers::pi * 440.0 * t) +
         std::sin(2.0 * std::numbers::pi * 480.0 * t);
}

double envelopeAt(std::size_t i) {
  const double t = static_cast<double>(i) / 44100.0;
  double envelope = 0.0;
  // The bursts run from 0.03 s to 0.37 s and from 0.49 s to 0.83 s. Inside one, the level rises
  // over 18 ms, holds 1 and falls over 45 ms; 9 ms in, 0.009 / 0.018 gives 0.5.
  for (auto [start, length] : {std::pair{0.03, 0.34}, std::pair{0.49, 0.34}}) {
    const double local = t - start;
    if (local < 0 || local > length) continue;
    envelope = std::max(
        envelope, std::min(std::min(1.0, local / 0.018), std::min(1.0, (length - local) / 0.045)));
  }
  return envelope;
}

// The tests compare exact integers, so the grouping matters: multiplying in another order could
// round differently and move a value across an integer.
double valueAt(std::size_t i, double envelope) {
  return std::max(-1.0, std::min(1.0, (toneAt(i) * 0.11) * envelope)) * 32767.0;
}

// Built once for the suite; every test reads it.
class RingtoneImage : public ::testing::Test {
 protected:
  static const std::vector<std::uint8_t>& image() {
    static const auto built = brevora::BrevoraRtcPlugin::makeRingtoneData();
    return built;
  }
  static std::int16_t sample(std::size_t i) {
    const auto& b = image();
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[44 + 2 * i]) |
                                     static_cast<std::uint16_t>(b[45 + 2 * i] << 8));
  }
};

TEST_F(RingtoneImage, HasItsSizeAndHeader) {
  ASSERT_EQ(image().size(), 211724u);
  // The two sizes are little-endian: 0x033B04 is 211716, the image less its first 8 bytes, and
  // 0x033AE0 is 211680, two bytes for each of 105840 samples.
  const std::vector<std::uint8_t> header = {
      0x52, 0x49, 0x46, 0x46, 0x04, 0x3B, 0x03, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
      0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x88, 0x58,
      0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0xE0, 0x3A, 0x03, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(image().begin(), image().begin() + 44), header);
}

TEST_F(RingtoneImage, IsSilentOutsideTheBursts) {
  struct Range {
    std::size_t first, last;  // inclusive
  };
  // The edges are burst times in samples: 0.03 s is 1323, 0.37 s is 16317.
  for (auto [first, last] : {Range{0, 1323}, Range{16317, 21609}, Range{36603, kCount - 1}}) {
    for (std::size_t i = first; i <= last; ++i) ASSERT_EQ(sample(i), 0) << "index " << i;
  }
  // Each burst does sound.
  auto loudest = [&](std::size_t first, std::size_t last) {
    int peak = 0;
    for (std::size_t i = first; i < last; ++i) peak = std::max(peak, std::abs(int{sample(i)}));
    return peak;
  };
  EXPECT_GT(loudest(1324, 16317), 7000);
  EXPECT_GT(loudest(21610, 36603), 7000);
}

TEST_F(RingtoneImage, PlateausCarryTheFullTone) {
  struct Plateau {
    std::size_t first, last;  // inclusive
  };
  // The rise ends 793.8 samples after 1323, so 2117 is the first full sample; the fall begins
  // 1984.5 before 16317, so 14332 is the last.
  for (auto [first, last] : {Plateau{2117, 14332}, Plateau{22403, 34618}}) {
    for (std::size_t i = first; i <= last; ++i) {
      ASSERT_EQ(sample(i), static_cast<std::int16_t>(valueAt(i, 1.0))) << "index " << i;
    }
    // Just outside, the ramps still scale the tone down.
    EXPECT_LT(envelopeAt(first - 1), 1.0);
    EXPECT_LT(envelopeAt(last + 1), 1.0);
  }
}

TEST_F(RingtoneImage, EqualsThePerSampleDefinitionEverywhere) {
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(sample(i), static_cast<std::int16_t>(valueAt(i, envelopeAt(i)))) << "index " << i;
  }
}

TEST_F(RingtoneImage, MagnitudeStaysBelowTheGainBound) {
  int peak = 0;
  for (std::size_t i = 0; i < kCount; ++i) peak = std::max(peak, std::abs(int{sample(i)}));
  // Two sines sum to at most 2, and 2 * 0.11 * 32767 is 7208.74, truncated to 7208.
  EXPECT_LE(peak, 7208);
}

TEST_F(RingtoneImage, TruncatesTowardZero) {
  // Values strictly between -1 and 0 become 0, and negative values round up, not down.
  std::size_t smallNegatives = 0;
  std::size_t negatives = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    const double v = valueAt(i, envelopeAt(i));
    // Whole values are left out, since floor and ceil agree on them and they say nothing about the
    // direction.
    if (v <= -1.0 && v != std::floor(v)) {
      ++negatives;
      ASSERT_EQ(sample(i), static_cast<std::int16_t>(std::ceil(v))) << "index " << i;
    } else if (v < 0 && v > -1.0) {
      ++smallNegatives;
      ASSERT_EQ(sample(i), 0) << "index " << i << " value " << v;
    }
  }
  EXPECT_GT(smallNegatives, 0u);
  EXPECT_GT(negatives, 0u);
}

TEST_F(RingtoneImage, EveryCallBuildsTheSameBytes) {
  EXPECT_EQ(brevora::BrevoraRtcPlugin::makeRingtoneData(), image());
}

}  // namespace
