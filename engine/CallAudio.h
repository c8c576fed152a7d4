#pragma once
// The phone's call audio routing through callaudiod (its D-Bus API on the session bus), where it
// runs: voice-call mode while a call is up, the speaker on or off. Elsewhere the speaker choice is
// only remembered. Never blocks its caller: the bus is spoken to from a thread of its own.
#include <memory>

namespace engine {

class CallAudio {
 public:
  CallAudio();
  ~CallAudio();  // finishes what was asked (each call bounded), then lets the bus go
  CallAudio(const CallAudio&) = delete;
  CallAudio& operator=(const CallAudio&) = delete;

  // Voice-call mode and the remembered speaker choice; the default mode again.
  void callStarted();
  void callEnded();
  void setSpeaker(bool on);
  bool speaker() const;

  // Returns once everything asked so far has been sent (or given up on).
  void flush();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace engine
