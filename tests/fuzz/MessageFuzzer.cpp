// libFuzzer over the text that reaches native code from outside: the bridge's intake (the
// window's relay hands it whatever page script dispatched, a batch of calls one a line, each
// read as a whole message too) and the headless driver's lines, sim
// commands included, run on the recording doubles as brevora-cli runs them. Each input is a
// short driver script, one message per line, played on a fresh environment.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "App/Composition.h"
#include "App/cli/DriverLines.h"
#include "App/sim/SimCommands.h"
#include "shell/Bridge.h"
#include "shell/MessageParser.h"

namespace {

using shell::Value;

brevora::app::Options simulated() {
  brevora::app::Options options;
  options.simulated = true;
  return options;
}

// Writes nothing but serialises every message, as the driver and the window do.
void serialise(const Value& json) {
  (void)json.dump(-1, ' ', false, Value::error_handler_t::replace);
}

class SerialisingOutbound final : public shell::Outbound {
 public:
  void send(shell::OutboundMessage message) override {
    std::visit([](const auto& m) { serialise(m.toJson()); }, message);
  }
};

// The window's path: the whole text as one message. What it promises whatever the text.
void checkIntake(std::string_view text) {
  auto parsed = shell::Bridge::parse(text, "");
  if (const auto* refused = std::get_if<shell::Answer>(&parsed)) {
    if (refused->resolved || refused->code != shell::kInvalidMessage || refused->message.empty()) {
      __builtin_trap();
    }
    serialise(refused->toJson());
    return;
  }
  if (!std::get<shell::CallMessage>(parsed).options.is_object()) __builtin_trap();
}

// The window's batches: the same text as the relay's lines. Each line kept has a number that
// holds neither space nor line break, and a text without line breaks.
void checkBatch(std::string_view text) {
  const auto lines = shell::splitBatch(text);
  if (lines.size() > static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1) {
    __builtin_trap();
  }
  for (const auto& [seq, json] : lines) {
    if (seq.empty() || seq.find_first_of(" \n") != std::string_view::npos ||
        json.find('\n') != std::string_view::npos) {
      __builtin_trap();
    }
  }
}

// Runs the main-thread tasks posted so far, as the driver's loop would between lines.
void drain(platform::RunLoop& loop) {
  loop.dispatchAsync([&loop] { loop.stop(); });
  loop.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkIntake(text);
  checkBatch(text);

  // The first environment of a process gives the process-wide call monitor its services; it
  // stays, so that monitor never outlives them. Each input then gets an environment of its own.
  static brevora::app::Environment first(simulated());
  brevora::app::Environment env(simulated());
  brevora::app::SimCommands sims;
  brevora::app::addAllSimCommands(sims, env.sim());
  SerialisingOutbound out;
  shell::Bridge bridge(out);
  bridge.registerPlugins(env.pluginClasses());
  for (const auto& plugin : bridge.plugins()) {
    for (const auto& name : plugin->eventNames()) plugin->addListener(name, "fuzz");
  }
  brevora::app::DriverLines lines(bridge, sims, /*simulated=*/true, {serialise, [] {}});

  auto& loop = env.sim().mainLoop;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.handle(text.substr(start, end - start));
    drain(loop);
    start = end + 1;
  }
  bridge.callQueue().waitIdle();
  drain(loop);
  return 0;
}
