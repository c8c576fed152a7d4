#pragma once
// What rings while an incoming call is shown and nobody answered it yet. The call screen turns
// it on and off; CallRinger is the real one: feedbackd's "phone-incoming-call" event (the user's
// sound and vibration theme, at the user's feedback profile) where feedbackd runs, else the
// synthesised ringtone on the sound server with the "event" role.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/AudioPlayer.h"

namespace platform::linux_ring {

class Ringer {
 public:
  virtual ~Ringer() = default;
  // Any thread; never waits. Saying again what was said last changes nothing.
  virtual void setRinging(bool ringing) = 0;
};

struct RingerSettings {
  // The application id feedbackd is given (its per-application profile).
  std::string appId = "org.brevora.Brevora";
  // The ringtone's sound file image, made when first needed; and the players for it, whose
  // streams take the "event" role (the call screen's ringing mixes with other audio).
  std::function<std::vector<std::uint8_t>()> ringtone;
  std::shared_ptr<AudioPlayerFactory> players;
  // How long feedbackd may take to answer before the ringtone rings instead.
  int feedbackdAnswerWithinMs = 2000;
  // An event of feedbackd that ends by itself sooner than this had nothing to give here (no
  // sound theme, no vibrator at a quiet profile): it is not triggered again.
  int feedbackdGaveNothingWithinMs = 1000;
};

// Rings on a thread of its own ("ringer"), so neither the call screen nor the sound server's
// answers hold each other up. The state machine:
//   Silent      nothing rings, nothing is asked
//   Asking      feedbackd's profile is asked for (its deadline: feedbackdAnswerWithinMs)
//   Triggering  feedbackd was asked to ring (the same deadline)
//   Feedback    feedbackd rings, until its event is ended
//   Ending      feedbackd was asked to end its event (the same deadline)
//   Ringtone    our ringtone plays (no feedbackd, or one that cannot ring here)
//   Muted       ringing is wanted but the profile is "silent": nothing plays
class CallRinger final : public Ringer {
 public:
  explicit CallRinger(RingerSettings settings);
  // Ends what rings, and returns once it has (feedbackd's answer waited for up to its limit).
  ~CallRinger() override;
  CallRinger(const CallRinger&) = delete;
  CallRinger& operator=(const CallRinger&) = delete;

  void setRinging(bool ringing) override;

  // For tests and benchmarks: the state's name once everything asked before has been taken in
  // (feedbackd's answers still out are not waited for).
  std::string state();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform::linux_ring
