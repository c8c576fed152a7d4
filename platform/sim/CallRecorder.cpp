/*
 * Keeps a mutex-guarded list of JSON call entries that other classes append to and callers copy,
 * filter or drain.
 */
#include "platform/sim/CallRecorder.h"

namespace platform::sim {

void CallRecorder::record(std::string service, std::string op, Value args) {
  Value entry = {{"service", std::move(service)}, {"op", std::move(op)}, {"args", std::move(args)}};
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<CallRecorder::Value> CallRecorder::take() {
  std::lock_guard lock(mutex_);
  std::vector<Value> out;
  // The swap empties entries_ under the same lock that reads it, so an entry lands in this batch
  // or the next, not both.
  out.swap(entries_);
  return out;
}

std::vector<CallRecorder::Value> CallRecorder::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<CallRecorder::Value> CallRecorder::of(const std::string& service,
                                                  const std::string& op) const {
  std::lock_guard lock(mutex_);
  std::vector<Value> out;
  for (const auto& e : entries_) {
    // record() puts both keys in each entry, which the const operator[] relies on: it cannot add a
    // missing key.
    if (e["service"] == service && (op.empty() || e["op"] == op)) out.push_back(e);
  }
  return out;
}

void CallRecorder::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace platform::sim
