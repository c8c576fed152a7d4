#pragma once
// The vibration's contract suite and the driver each implementation supplies. The rules are in
// VibrationContractTest.cpp; the drivers and their instantiations live in files of their own, so
// that a driver needing GLib is built only into the binary that runs without ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Vibration.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {

class VibrationDriver {
 public:
  virtual ~VibrationDriver() = default;
  virtual platform::Vibration& vibration() = 0;
  // How many vibrations reached the device so far, when that can be counted exactly.
  virtual std::optional<int> vibrated() const = 0;
};

using VibrationImplementation = Implementation<VibrationDriver>;

class VibrationContract : public testing::TestWithParam<VibrationImplementation> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }

  // Calls from `threads` threads started together and returns once all calls have. Calls still
  // inside at the deadline end the process: they would never return.
  void callAtOnce(int threads, int each, std::uint32_t soundId);

  std::unique_ptr<VibrationDriver> driver_;
};

}  // namespace brevora::contract
