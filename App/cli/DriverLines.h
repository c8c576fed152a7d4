#pragma once
// What brevora-cli does with one input line: a sim command runs at once on the calling thread
// (the main one) and is answered by the driver; anything else goes to the bridge, whose answer
// arrives later through its outbound.
#include <functional>
#include <string_view>

#include "App/sim/SimCommands.h"
#include "shell/Bridge.h"

namespace brevora::app {

class DriverLines {
 public:
  struct Output {
    std::function<void(const shell::Value& line)> write;  // a sim command's reply
    std::function<void()> expectAnswer;                   // a line went to the bridge
  };

  // `simulated`: whether sim commands may run; without it they are refused as "unavailable".
  DriverLines(shell::Bridge& bridge, const SimCommands& sims, bool simulated, Output output);

  void handle(std::string_view line);

 private:
  void runSim(const shell::Value& command, shell::Value id);

  shell::Bridge& bridge_;
  const SimCommands& sims_;
  const bool simulated_;
  Output output_;
};

}  // namespace brevora::app
