#pragma once
// The phone's call audio routing through callaudiod (its D-Bus API on the session bus), where it
// runs: voice-call mode while a call is up, the speaker on or off. Elsewhere the speaker choice is
// only remembered. Speaks to the bus from a worker's thread (the engine's), asynchronously and in
// the order asked, so no caller ever waits for the daemon.
#include <memory>

namespace base::glib {
class Worker;
}

namespace engine {

class CallAudio {
 public:
  // `worker` outlives every call this object makes on it (its stop drains them).
  explicit CallAudio(base::glib::Worker& worker);
  ~CallAudio();  // what was asked still goes out (each call bounded); nothing waits for it
  CallAudio(const CallAudio&) = delete;
  CallAudio& operator=(const CallAudio&) = delete;

  // From any thread (on the worker's, at once). Voice-call mode and the remembered speaker
  // choice; the default mode again.
  void callStarted();
  void callEnded();
  void setSpeaker(bool on);
  bool speaker() const;

  // From another thread than the worker's: returns once everything asked so far has been sent
  // (or given up on).
  void flush();
  // On the worker's thread: whether calls are still under way.
  bool busy() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace engine
