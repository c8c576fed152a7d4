/*
 * Carries one web-layer call from its options to a single answer. resolve and reject both go
 * through claimAnswer, and the thread that wins there builds the Answer and runs the responder
 * itself. A lost claim, or a call destroyed unanswered, goes to CallAudit, which counts it and
 * passes a text to the reporter. Answer and Event get their JSON form here as well.
 */
#include "shell/PluginCall.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace shell {

Value Answer::toJson() const {
  Value out = Value::object();
  out["id"] = callId;
  if (resolved) {
    out["resolved"] = data.is_object() ? data : emptyObject();
  } else {
    // The attached error is not written here; code that wants it must read the Answer itself.
    out["rejected"] = {{"message", message}, {"code", code}};
  }
  return out;
}

Value Event::toJson() const {
  // The plugin name is left out, so a receiver of this form can't tell two plugins' events of one
  // name apart.
  return {{"event", name}, {"data", data.is_object() ? data : emptyObject()}};
}

// Options of any other kind, such as null or an array, become an empty object, so the readers
// simply find no key.
PluginCall::PluginCall(Value callId, std::string pluginName, std::string methodName, Value options,
                       Responder responder)
    : callId_(std::move(callId)),
      pluginName_(std::move(pluginName)),
      methodName_(std::move(methodName)),
      options_(options.is_object() ? std::move(options) : emptyObject()),
      responder_(std::move(responder)) {}

PluginCall::~PluginCall() {
  // The responder is not run from here; the web layer hears nothing of this call.
  if (!isAnswered()) CallAudit::reportUnanswered(*this);
}

const Value* PluginCall::find(std::string_view key) const {
  auto it = options_.find(key);
  // The pointer leads into options_, which does not change after construction, so it holds as long
  // as the call does.
  return it == options_.end() ? nullptr : &*it;
}

std::optional<std::string> PluginCall::getString(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> PluginCall::getBool(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> PluginCall::getInt(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) return std::nullopt;
  // Tested first because is_number_integer is true for unsigned numbers too. 9223372036854775808,
  // one above the signed maximum, gives none here instead of wrapping to a negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 2^63 is exactly representable; every double in [-2^63, 2^63) with no fraction fits.
    constexpr double kLimit = 9223372036854775808.0;
    // 30.0 passes and gives 30; 30.5 differs from its truncation, 30, and gives none. The upper
    // bound is exclusive because 2^63 itself does not fit.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -kLimit || d >= kLimit) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool PluginCall::claimAnswer() {
  bool expected = false;
  // One atomic step tests and sets the flag, so of two threads answering at once exactly one gets
  // true.
  if (answered_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return true;
  CallAudit::reportDoubleAnswer(*this);
  return false;
}

void PluginCall::resolve() {
  resolve(emptyObject());
}

void PluginCall::resolve(Value data) {
  if (!claimAnswer()) return;
  Answer answer;
  answer.callId = callId_;
  answer.resolved = true;
  answer.data = data.is_object() ? std::move(data) : emptyObject();
  if (responder_) responder_(std::move(answer));
}

void PluginCall::reject(std::string message, std::string code, std::optional<Error> error) {
  if (!claimAnswer()) return;
  Answer answer;
  answer.callId = callId_;
  answer.resolved = false;
  answer.message = std::move(message);
  answer.code = std::move(code);
  answer.error = std::move(error);
  if (responder_) responder_(std::move(answer));
}

namespace {
std::mutex auditMutex;
CallAudit::Reporter auditReporter;
std::atomic<std::uint64_t> doubleAnswerCount{0};
std::atomic<std::uint64_t> unansweredCount{0};

void report(const std::string& what) {
  CallAudit::Reporter reporter;
  {
    std::lock_guard lock(auditMutex);
    // Copied so that it runs without the lock; a reporter may then call setReporter itself.
    reporter = auditReporter;
  }
  if (reporter) reporter(what);
#ifndef NDEBUG
  std::fprintf(stderr, "shell: %s\n", what.c_str());
#endif
}
}  // namespace

void CallAudit::setReporter(Reporter reporter) {
  std::lock_guard lock(auditMutex);
  auditReporter = std::move(reporter);
}
std::uint64_t CallAudit::doubleAnswers() {
  return doubleAnswerCount.load();
}
std::uint64_t CallAudit::unanswered() {
  return unansweredCount.load();
}

void CallAudit::reportDoubleAnswer(const PluginCall& call) {
  doubleAnswerCount.fetch_add(1);
  report("second answer dropped for " + call.pluginName() + "." + call.methodName() + " (id " +
         call.callId().dump() + ")");
}

void CallAudit::reportUnanswered(const PluginCall& call) {
  unansweredCount.fetch_add(1);
  report("call destroyed without an answer: " + call.pluginName() + "." + call.methodName() +
         " (id " + call.callId().dump() + ")");
}

}  // namespace shell
