/*
 * Rings for an incoming call as a state machine on its own worker thread, through feedbackd where
 * it answers and with a ringtone player otherwise. Requests are posted to the worker, where
 * apply() picks the next state from the current one and the input, and enter() starts what that
 * state needs. A bus answer or a deadline then comes back as the next input. A counter ties each
 * answer to the state that asked, so a late one cannot move the machine. Teardown uses the same
 * transitions and ends the loop once no state waits for feedbackd.
 */
#include "platform/linux/CallRinger.h"

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/glib/GLibPtr.h"
#include "base/glib/Worker.h"
#include "platform/Trace.h"
#include "platform/linux/SessionBus.h"

namespace platform::linux_ring {

namespace {

using base::glib::GObjectPtr;

constexpr const char* kFeedbackName = "org.sigxcpu.Feedback";
constexpr const char* kFeedbackPath = "/org/sigxcpu/Feedback";
constexpr const char* kFeedbackInterface = "org.sigxcpu.Feedback";
// The event a ringing call is, in the user's feedback theme: its sound, vibration and LED.
constexpr const char* kEvent = "phone-incoming-call";
// feedbackd's "endless loop": it rings until ended.
constexpr int kUntilEnded = 0;
constexpr float kRingtoneVolume = 0.82f;

// Failed means the ringtone could not play either; like Muted, it lasts until ringing is no longer
// wanted.
enum class State { Silent, Asking, Triggering, Feedback, Ending, Ringtone, Muted, Failed };

const char* nameOf(State state) {
  switch (state) {
    case State::Silent:
      return "Silent";
    case State::Asking:
      return "Asking";
    case State::Triggering:
      return "Triggering";
    case State::Feedback:
      return "Feedback";
    case State::Ending:
      return "Ending";
    case State::Ringtone:
      return "Ringtone";
    case State::Muted:
      return "Muted";
    case State::Failed:
      return "Failed";
  }
  return "?";
}

}  // namespace

struct CallRinger::Core : std::enable_shared_from_this<Core> {
  explicit Core(RingerSettings s) : settings(std::move(s)) {}

  enum class Input {
    Want,            // ringing is wanted (wanted_ says whether)
    Profile,         // feedbackd's profile came, or could not be had (profile_ empty)
    Triggered,       // feedbackd answered TriggerFeedback (eventId_ set, or 0 for an error)
    FeedbackEnded,   // feedbackd ended our event by itself
    EndAnswered,     // feedbackd answered EndFeedback
    DeadlinePassed,  // feedbackd did not answer in time
  };

  RingerSettings settings;
  base::glib::Worker worker{"ringer"};

  // The worker's own.
  State state = State::Silent;
  // Can change while an answer is awaited; the waiting states read it only when that answer or the
  // deadline comes.
  bool wanted = false;
  std::optional<std::string> profile;  // the last answer; empty: none (no feedbackd)
  // Nonzero only while an event of ours is known to run.
  std::uint32_t eventId = 0;
  std::chrono::steady_clock::time_point eventStarted;
  // enter() raises it on each transition, and calls and deadlines remember the value they began
  // with. If Asking starts at 1 and its deadline moves on to Ringtone at 2, a profile answer still
  // carrying 1 is ignored.
  std::uint64_t question = 0;  // which answer from feedbackd counts
  int pending = 0;             // bus calls whose callbacks are still to come
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  guint endedSignal = 0;
  guint watch = 0;
  base::glib::Timeout deadline;
  std::optional<std::vector<std::uint8_t>> image;
  std::unique_ptr<AudioPlayer> player;

  // The one transition function: each input, in the state it finds, leads to the next state.
  void apply(Input input) {
    // An input the current state does not handle is dropped. Want does nothing in Asking,
    // Triggering and Ending, so switching off and on again while feedbackd is awaited costs no
    // extra calls.
    switch (state) {
      case State::Silent:
        if (input == Input::Want && wanted) enter(State::Asking, "ringing wanted");
        return;
      case State::Asking:
        if (input == Input::Profile) {
          if (!wanted) return enter(State::Silent, "no longer wanted");
          if (!profile) return enter(State::Ringtone, "no feedbackd");
          if (*profile == "silent") return enter(State::Muted, "feedback profile silent");
          return enter(State::Triggering, "feedback profile " + *profile);
        }
        if (input == Input::DeadlinePassed) {
          return enter(wanted ? State::Ringtone : State::Silent, "feedbackd did not answer");
        }
        return;
      case State::Triggering:
        if (input == Input::Triggered) {
          if (eventId == 0) {
            return enter(wanted ? State::Ringtone : State::Silent, "feedbackd refused");
          }
          // The event exists by now, so unwanted ringing has to pass through Ending; going to
          // Silent would leave it ringing.
          return enter(wanted ? State::Feedback : State::Ending, "feedbackd rings");
        }
        if (input == Input::DeadlinePassed) {
          return enter(wanted ? State::Ringtone : State::Silent, "feedbackd did not answer");
        }
        return;
      case State::Feedback:
        if (input == Input::Want && !wanted) return enter(State::Ending, "no longer wanted");
        // With the default limit of 1000 ms, an event that lasted 1500 ms is triggered again,
        // while one that ended after 200 ms leads to Ringtone at profile "full" and to Muted at
        // another.
        if (input == Input::FeedbackEnded) {
          // Ringing it again after nothing would only spin.
          if (std::chrono::steady_clock::now() - eventStarted >=
              std::chrono::milliseconds(settings.feedbackdGaveNothingWithinMs)) {
            return enter(State::Triggering, "feedbackd's event ended; again");
          }
          // Nothing it can play here. The ringtone stands in only where the profile wants
          // sound: a quiet profile stays quiet.
          if (profile == std::optional<std::string>("full")) {
            return enter(State::Ringtone, "feedbackd gave nothing");
          }
          return enter(State::Muted, "feedbackd gave nothing at this profile");
        }
        return;
      case State::Ending:
        if (input == Input::EndAnswered || input == Input::DeadlinePassed) {
          // Ringing wanted again meanwhile starts over at Asking, so the profile is read afresh.
          return enter(wanted ? State::Asking : State::Silent, "feedbackd's event ended");
        }
        return;
      case State::Ringtone:
      case State::Muted:
      case State::Failed:
        if (input == Input::Want && !wanted) enter(State::Silent, "no longer wanted");
        return;
    }
  }

  // Can nest: without a bus, askProfile() calls apply() at once, which enters the next state
  // before this call returns. So `state`, the deadline and the counter are updated before the
  // switch, and nothing after it may rely on `next` still being current.
  void enter(State next, const std::string& why) {
    if (quitWhenSettled && next == State::Asking) next = State::Silent;  // stopping: no new ring
    platform::trace("ringer",
                    std::string(nameOf(state)) + " -> " + nameOf(next) + " (" + why + ")");
    const State left = state;
    state = next;
    deadline.stop();
    ++question;  // answers to what the state left asked no longer count
    if (left == State::Ringtone && player) {
      player->stop();
      player.reset();
    }
    switch (next) {
      case State::Asking:
        askProfile();
        break;
      case State::Triggering:
        trigger();
        break;
      case State::Feedback:
        eventStarted = std::chrono::steady_clock::now();
        break;
      case State::Ending:
        // Hands the id over and leaves 0, so no later state takes the ending event for a running
        // one.
        end(std::exchange(eventId, 0));
        break;
      case State::Ringtone:
        if (!playRingtone()) enter(State::Failed, "the ringtone cannot play");
        break;
      case State::Silent:
      case State::Muted:
      case State::Failed:
        break;
    }
    settle();
  }

  void startDeadline() {
    // enter() stops the timer and raises the counter, so a deadline cannot act on a state entered
    // after it was set.
    const std::uint64_t asked = question;
    deadline.once(worker.context(), std::chrono::milliseconds(settings.feedbackdAnswerWithinMs),
                  [this, asked] {
                    if (asked == question) apply(Input::DeadlinePassed);
                  });
  }

  // Opens the connection when first needed and keeps it; after a failure the next ring tries
  // again. GLib delivers the signals to the subscribing thread's default context, so this has to
  // run on the worker. The synchronous connect holds up only that thread.
  bool ensureBus() {
    if (bus) return true;
    if (linux_bus::sessionBusUnavailable()) return false;
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    endedSignal = g_dbus_connection_signal_subscribe(
        bus.get(), kFeedbackName, kFeedbackInterface, "FeedbackEnded", kFeedbackPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Core::onFeedbackEnded, this, nullptr);
    // feedbackd gone while it rang for us: its event went with it.
    watch = g_bus_watch_name_on_connection(
        bus.get(), kFeedbackName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const char*, gpointer data) {
          auto* self = static_cast<Core*>(data);
          // The watch also reports a name that has no owner when watching begins; the state check
          // ignores that. In the waiting states the pending call's answer or the deadline decides
          // instead.
          if (self->state == State::Feedback) {
            self->eventId = 0;
            self->enter(State::Asking, "feedbackd went away");
          }
        },
        this, nullptr);
    return true;
  }

  // A bus call whose answer reaches `done` on the worker, with whether the state still asks it.
  void call(const char* method, GVariant* parameters, const GVariantType* replyType,
            std::function<void(GVariant* reply, bool current)> done) {
    // Allocated per call and freed by the callback, which GLib runs once for success, error or
    // cancellation alike.
    struct Pending {
      Core* core;
      std::uint64_t asked;
      std::function<void(GVariant*, bool)> done;
    };
    ++pending;
    g_dbus_connection_call(
        bus.get(), kFeedbackName, kFeedbackPath,
        g_strcmp0(method, "Get") == 0 ? "org.freedesktop.DBus.Properties" : kFeedbackInterface,
        method, parameters, replyType, G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          // Lowered before `done` runs, because `done` may itself start another call and raise it
          // again.
          --p->core->pending;
          if (p->done) p->done(reply, p->asked == p->core->question);
          // The reply is released after `done`, which therefore has to copy what it wants to keep.
          if (reply != nullptr) g_variant_unref(reply);
          p->core->settle();
        },
        new Pending{this, question, std::move(done)});
  }

  // No bus counts as an empty profile, which leads straight to the ringtone without waiting for a
  // deadline.
  void askProfile() {
    if (!ensureBus()) {
      profile.reset();
      apply(Input::Profile);
      return;
    }
    startDeadline();
    call("Get", g_variant_new("(ss)", kFeedbackInterface, "Profile"), G_VARIANT_TYPE("(v)"),
         [this](GVariant* reply, bool current) {
           if (!current) return;
           profile.reset();
           if (reply != nullptr) {
             GVariant* value = nullptr;
             g_variant_get(reply, "(v)", &value);
             // A value of another type leaves the profile empty, as an error does, and the
             // ringtone rings.
             if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
               profile = g_variant_get_string(value, nullptr);
             }
             g_variant_unref(value);
           }
           apply(Input::Profile);
         });
  }

  // Needs an open bus: apply() comes here only from Asking with a profile in hand, or from
  // Feedback, and both had one.
  void trigger() {
    startDeadline();
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
    call("TriggerFeedback",
         g_variant_new("(ssa{sv}i)", settings.appId.c_str(), kEvent, &hints, kUntilEnded),
         G_VARIANT_TYPE("(u)"), [this](GVariant* reply, bool current) {
           // Stays 0 when the call failed, which apply() takes as a refusal.
           std::uint32_t id = 0;
           if (reply != nullptr) g_variant_get(reply, "(u)", &id);
           if (!current) {
             // Past its deadline it still started an event, which would ring for ever.
             if (id != 0) call("EndFeedback", g_variant_new("(u)", id), nullptr, {});
             return;
           }
           eventId = id;
           apply(Input::Triggered);
         });
  }

  void end(std::uint32_t id) {
    if (id == 0) {
      apply(Input::EndAnswered);
      return;
    }
    startDeadline();
    // The reply is not examined: an error also counts as the end, so a failed call cannot hold the
    // machine in Ending.
    call("EndFeedback", g_variant_new("(u)", id), nullptr, [this](GVariant*, bool current) {
      if (current) apply(Input::EndAnswered);
    });
  }

  static void onFeedbackEnded(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant* parameters, gpointer data) {
    auto* self = static_cast<Core*>(data);
    std::uint32_t id = 0;
    std::uint32_t reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Only the end of our own running event counts. Once Ending has begun, the answer to
    // EndFeedback moves the machine, not this signal.
    if (self->state != State::Feedback || id != self->eventId || id == 0) return;
    self->eventId = 0;
    self->apply(Input::FeedbackEnded);
  }

  // False, for want of a player or a sound, makes enter() go on to Failed. The image is made once
  // and reused for later rings.
  bool playRingtone() {
    if (!settings.players || !settings.ringtone) return false;
    if (!image) image = settings.ringtone();
    Error error;
    player = settings.players->initWithData(*image, error);
    if (!player) {
      platform::trace("ringer", "no player: " + error.localizedDescription);
      return false;
    }
    player->setNumberOfLoops(-1);
    player->setVolume(kRingtoneVolume);
    player->prepareToPlay();
    player->play();
    return true;
  }

  void want(bool ringing) {
    // A repeated request stops here, so it neither restarts the ringing nor retries from Failed.
    if (ringing == wanted) return;
    wanted = ringing;
    apply(Input::Want);
  }

  // On the worker, last: ends what rings, then ends the loop once nothing waits for feedbackd
  // (the end in flight is bounded by its deadline).
  void shutDown(std::function<void()> quit) {
    // Set before want(false), so that the transitions it causes already refuse a new Asking and
    // can finish the teardown in settle().
    quitWhenSettled = std::move(quit);
    want(false);
    // Needed when nothing was ringing: want(false) then returns early and no transition calls
    // settle().
    settle();
  }

  std::function<void()> quitWhenSettled;

  // Called after each transition and each bus answer, but does nothing until shutDown() has stored
  // `quitWhenSettled`.
  void settle() {
    if (!quitWhenSettled) return;
    // These three still expect an answer or a deadline; leaving them goes through enter(), which
    // calls this again.
    if (state == State::Asking || state == State::Triggering || state == State::Ending) return;
    if (player) {
      player->stop();
      player.reset();
    }
    deadline.stop();
    // Answers still out are cancelled; the loop's last rounds take their callbacks.
    g_cancellable_cancel(cancellable.get());
    // Both registrations hold a plain pointer to this Core, so they are removed before the loop
    // ends.
    if (bus) {
      if (endedSignal != 0) g_dbus_connection_signal_unsubscribe(bus.get(), endedSignal);
      if (watch != 0) g_bus_unwatch_name(watch);
    }
    endedSignal = 0;
    watch = 0;
    // Emptied before it is called, so quit runs once even though the cancelled calls' callbacks
    // come through settle() again.
    std::exchange(quitWhenSettled, nullptr)();
  }
};

CallRinger::CallRinger(RingerSettings settings)
    : core_(std::make_shared<Core>(std::move(settings))) {}

CallRinger::~CallRinger() {
  // The lambdas share this copy, keeping Core alive through the teardown. The second one tells the
  // worker whether bus callbacks are still to come.
  auto core = core_;
  core_->worker.stop([core](std::function<void()> quit) { core->shutDown(std::move(quit)); },
                     [core] { return core->pending > 0; });
  // Released only after stop() has returned, since the teardown on the worker still uses the
  // connection.
  core_->bus.reset();
}

void CallRinger::setRinging(bool ringing) {
  // The task holds its own reference, so Core outlives it even if it runs late.
  core_->worker.post([core = core_, ringing] { core->want(ringing); });
}

std::string CallRinger::state() {
  // Read on the worker, because `state` has no lock; "Silent" stands in when the worker returns no
  // value.
  return core_->worker.call([this] { return std::string(nameOf(core_->state)); })
      .value_or("Silent");
}

}  // namespace platform::linux_ring
