#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/Error.h"
#include "shell/Outbound.h"
#include "shell/Value.h"

namespace shell {

// One web-layer method call. Answered exactly once: the first resolve or reject wins, any later
// answer is dropped (and reported through CallAudit), and a call destroyed unanswered is reported.
class PluginCall {
 public:
  using Responder = std::function<void(Answer)>;

  PluginCall(Value callId, std::string pluginName, std::string methodName, Value options,
             Responder responder);
  ~PluginCall();
  PluginCall(const PluginCall&) = delete;
  PluginCall& operator=(const PluginCall&) = delete;

  const Value& callId() const { return callId_; }
  const std::string& pluginName() const { return pluginName_; }
  const std::string& methodName() const { return methodName_; }
  const Value& options() const { return options_; }

  // Typed readers: none when the key is absent or holds another kind. Nothing is converted.
  std::optional<std::string> getString(std::string_view key) const;
  std::optional<bool> getBool(std::string_view key) const;
  // A JSON number with an exact integer value within signed 64 bits (30 and 30.0; not 30.5 or
  // 1e30).
  std::optional<std::int64_t> getInt(std::string_view key) const;

  void resolve();
  void resolve(Value data);  // data must be an object
  void reject(std::string message, std::string code, std::optional<Error> error = std::nullopt);

  bool isAnswered() const { return answered_.load(std::memory_order_acquire); }

 private:
  bool claimAnswer();
  const Value* find(std::string_view key) const;

  Value callId_;
  std::string pluginName_;
  std::string methodName_;
  Value options_;
  Responder responder_;
  std::atomic<bool> answered_{false};
};

using PluginCallPtr = std::shared_ptr<PluginCall>;

// Breaches of the exactly-once rule. Counted always; reported on stderr in debug builds, and to a
// reporter a test may install.
class CallAudit {
 public:
  using Reporter = std::function<void(const std::string& what)>;
  static void setReporter(Reporter reporter);
  static std::uint64_t doubleAnswers();
  static std::uint64_t unanswered();
  static void reportDoubleAnswer(const PluginCall& call);
  static void reportUnanswered(const PluginCall& call);
};

}  // namespace shell
