// The registration with a UnifiedPush distributor: one state machine on the connector's thread.
// Whether pushes are wanted comes from the registries; the machine follows it, one exchange with
// the bus or the distributor at a time, each with its deadline.
#include <algorithm>
#include <chrono>
#include <future>

#include "platform/Trace.h"
#include "platform/Uuid.h"
#include "platform/linux/UnifiedPushInternal.h"

namespace platform::linux_push {

namespace {

using namespace unifiedpush;
using Core = UnifiedPushRegistryFactory::Core;

// A distributor started on demand may take a while to answer its first call.
constexpr int kCallTimeoutMs = 30000;
// Each waiting state gives up past this; the bus call's own timeout comes first.
constexpr std::chrono::milliseconds kAnswerWithin{kCallTimeoutMs + 5000};

// The final dot is part of the prefix and something must follow it:
// "org.unifiedpush.Distributor.foo" passes, while "org.unifiedpush.Distributor" and
// "org.unifiedpush.DistributorX.foo" do not.
bool isDistributorName(const std::string& name) {
  const std::string prefix = std::string(kDistributorNamespace) + ".";
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

// Tells a callee that lacks the version 2 interface from one that refused or timed out; only the
// former is worth a second try with version 1. A null error matches nothing, so a successful call
// gives false.
bool unknownToTheCallee(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

const char* nameOf(Core::State state) {
  switch (state) {
    case Core::State::Unregistered:
      return "Unregistered";
    case Core::State::Listing:
      return "Listing";
    case Core::State::Registering:
      return "Registering";
    case Core::State::Registered:
      return "Registered";
    case Core::State::NoDistributor:
      return "NoDistributor";
    case Core::State::Unregistering:
      return "Unregistering";
  }
  return "?";
}

}  // namespace

// Picks up the token and distributor of an earlier run, yet the state starts as Unregistered. The
// next request for pushes therefore registers again with the same token, and a push that comes
// before that can already be matched, because decide() compares the token and the sender, not the
// state.
Core::Core(std::shared_ptr<UnifiedPushConnector> c, KeyValueStore& s, DeviceLog& l,
           RegistrySetup su)
    : connector(std::move(c)), store(s), log(l), setup(std::move(su)) {
  token = store.stringForKey(setup.storeKeyPrefix + "token").value_or("");
  distributor = store.stringForKey(setup.storeKeyPrefix + "distributor").value_or("");
}

// The caller holds `mutex`. Registries are stored oldest first, so the walk goes backwards;
// expired ones are skipped. The returned pointer keeps the registry alive after the lock is
// released, and null means that nobody wants pushes.
std::shared_ptr<Registry> Core::newestDesiredLocked() {
  for (auto it = registries.rbegin(); it != registries.rend(); ++it) {
    auto registry = it->lock();
    if (registry && registry->desired) return registry;
  }
  return nullptr;
}

// Takes `mutex` itself, which is not recursive, so it must not be called with the lock held.
bool Core::anyDesired() {
  std::lock_guard lock(mutex);
  return newestDesiredLocked() != nullptr;
}

// Records one registry's wish and, if that can matter to the registration, numbers the change and
// passes it to the connector's thread. With A already wanting pushes, B's request is still
// numbered, though the machine finds nothing to do; when B withdraws, A still wants them and no
// change is counted. The registry must be owned by a shared_ptr, as shared_from_this() needs it.
void Core::setDesired(Registry& registry, bool desired) {
  std::deque<HeldPush> waiting;
  std::uint64_t change = 0;
  {
    std::lock_guard lock(mutex);
    if (registry.desired == desired) return;
    registry.desired = desired;
    if (closed) return;
    if (desired) {
      // Taken whole under the lock, so each held push goes to one registry only. They are posted
      // after the lock is released, since the delivery task takes the same mutex.
      waiting.swap(held);
    } else if (newestDesiredLocked() != nullptr) {
      return;  // another registry still wants them: the registration stays
    }
    change = ++changesAsked;
  }
  // Handed to the loop before this returns: a push that was waiting runs before anything the
  // caller posts afterwards (the web content the window loads next, say).
  auto self = registry.shared_from_this();
  for (auto& push : waiting) postPush(self, std::move(push.payload), std::move(push.reply));
  // The number is drawn under the lock but posted outside it, so two threads may post change 2
  // before change 1; the max keeps changesTaken at 2. The weak pointer lets the Core go while the
  // task is still queued.
  connector->post([weak = weak_from_this(), change] {
    if (auto core = weak.lock()) {
      core->changesTaken = std::max(core->changesTaken, change);
      core->apply(Input::Changed);
    }
  });
}

// The subscription is made on the connector's thread because GLib delivers signals to the
// thread-default context of the subscribing thread. Waiting for it keeps the captured locals alive
// and puts it in place before the sink can bring in any call.
void Core::start() {
  std::promise<void> done;
  connector->post([&] {
    // Owners of distributor names: who may call us, and a distributor that comes (back).
    auto* weak = new std::weak_ptr<Core>(weak_from_this());
    ownerChanges = g_dbus_connection_signal_subscribe(
        connector->connection(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kDistributorNamespace, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
          if (!core) return;
          const char* name = nullptr;
          const char* oldOwner = nullptr;
          const char* newOwner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
          core->onOwnerChanged(name, oldOwner, newOwner);
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
    done.set_value();
  });
  done.get_future().wait();
  connector->setSink([weak = weak_from_this()](ConnectorCall call) {
    if (auto core = weak.lock()) core->receive(std::move(call));
  });
}

// The order matters: `closed` is set first, so that deliveries already queued do nothing and
// waitUntilSettled() wakes up. Then the sink is removed, and only then is the state of the
// connector's thread cleared, on that thread. The wait at the end keeps `done` alive and means
// that no timer or subscription of ours is left on return.
void Core::shutdown() {
  std::deque<HeldPush> dropped;
  {
    std::lock_guard lock(mutex);
    closed = true;
    dropped.swap(held);
  }
  settled.notify_all();
  // Emptied outside the lock: letting go of a reply that nobody answered refuses its D-Bus call.
  dropped.clear();
  connector->setSink(nullptr);
  std::promise<void> done;
  connector->post([&] {
    // Calls in flight now finish with G_IO_ERROR_CANCELLED, which call() drops without running
    // their callbacks.
    g_cancellable_cancel(cancellable.get());
    if (ownerChanges != 0)
      g_dbus_connection_signal_unsubscribe(connector->connection(), ownerChanges);
    ownerChanges = 0;
    deadline.stop();
    inbox.clear();
    done.set_value();
  });
  done.get_future().wait();
}

// To be used on the connector's thread, as GLib runs the callback in the caller's thread-default
// context. `done` gets either a reply or an error, and both are released when it returns, so it
// must copy what it keeps. A reply of another type than replyType arrives as an error.
void Core::call(const std::string& destination, const char* interface, const char* method,
                GVariant* parameters, const GVariantType* replyType,
                std::function<void(GVariant*, GError*)> done) {
  struct Pending {
    std::weak_ptr<Core> core;
    std::function<void(GVariant*, GError*)> done;
  };
  const bool bus = destination == "org.freedesktop.DBus";
  g_dbus_connection_call(
      connector->connection(), destination.c_str(),
      bus ? "/org/freedesktop/DBus" : kDistributorPath, interface, method, parameters, replyType,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Holding the Core for the length of the callback is what lets the callers capture a bare
        // `this`.
        auto core = pending->core.lock();
        if (core && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          pending->done(reply, error);
        }
        if (reply != nullptr) g_variant_unref(reply);
        g_clear_error(&error);
      },
      new Pending{weak_from_this(), std::move(done)});
}

// The one transition function.
void Core::apply(Input input) {
  // Read afresh for each input, so what counts is the wish now and not the one that caused the
  // input. If pushes are asked for and let go of before the first task runs, both Changed inputs
  // see false and the machine stays where it is.
  const bool wanted = anyDesired();
  switch (state) {
    case State::Unregistered:
      if ((input == Input::Changed || input == Input::DistributorCame) && wanted) {
        enter(State::Listing, "pushes wanted");
      }
      break;
    // A Changed input has no effect here; the wish is looked at again once the list is in or the
    // deadline passes. After a deadline `found` may already hold the running distributors, and
    // they are used.
    case State::Listing:
      if (input == Input::Listed || input == Input::DeadlinePassed) {
        if (!wanted) {
          forget();
          enter(State::Unregistered, "let go of before it was made");
        } else if (found.empty()) {
          // Nothing failed, and no token reaches the delegate: the first distributor that
          // appears gets the registration.
          enter(State::NoDistributor, input == Input::Listed ? "no distributor" : "no answer");
        } else {
          // The one registered with before keeps the registration, so its endpoint stays.
          auto chosen = std::find(found.begin(), found.end(), distributor);
          registeringWith = chosen != found.end() ? *chosen : found.front();
          // Kept before the call: a distributor may send the endpoint before it answers.
          remember(token, registeringWith);
          enter(State::Registering, registeringWith);
        }
      }
      break;
    case State::Registering:
      if (input == Input::Accepted) {
        enter(State::Registered, "accepted");
        // A withdrawal during Registering was ignored until now, because the distributor has to
        // take the registration before it can be told to drop it. settle() below then sees
        // Unregistering and keeps the waiters waiting.
        if (!wanted) enter(State::Unregistering, "let go of meanwhile");
      } else if (input == Input::Refused || input == Input::DeadlinePassed) {
        if (input == Input::DeadlinePassed) why = "no answer";
        log.line("Brevora push registration failed: " + registeringWith + ": " + why);
        // The token goes too, so a later attempt makes a new one. Resting in Unregistered rather
        // than NoDistributor means that a distributor that appears does not restart this; a change
        // in what the registries want does.
        forget();
        enter(State::Unregistered, "refused");
      }
      break;
    case State::Registered:
      if (input == Input::Changed && !wanted) {
        enter(State::Unregistering, "pushes no longer wanted");
      } else if (input == Input::DistributorCame && wanted) {
        enter(State::Listing, "our distributor came back");  // it may have lost what it knew
      }
      break;
    case State::NoDistributor:
      if (input == Input::Changed && !wanted) {
        forget();
        enter(State::Unregistered, "pushes no longer wanted");
      } else if (input == Input::DistributorCame && wanted) {
        enter(State::Listing, "a distributor appeared");
      }
      break;
    case State::Unregistering:
      // The deadline serves as well as an answer, because unregister() has already forgotten the
      // token. Requests made in the meantime are picked up by the check of `wanted`.
      if (input == Input::UnregisterAnswered || input == Input::DeadlinePassed) {
        enter(State::Unregistered, "unregistered");
        if (wanted) enter(State::Listing, "pushes wanted again");
      }
      break;
  }
  // Runs even when the input changed nothing; otherwise a change that needs no transition would
  // never count as settled and waitUntilSettled() would block.
  settle();
}

// Switches the state, voids the old state's answers and timer, then starts the new state's
// exchange. The bump must come before that start, since list(), registerWith() and unregister()
// copy `question` to recognise their own answers: if Listing asked under 4 and Registering has
// made it 5, a late list is dropped.
void Core::enter(State next, const std::string& reason) {
  platform::trace("push", std::string(nameOf(state)) + " -> " + nameOf(next) + " (" + reason + ")");
  state = next;
  ++question;  // what the state left still waits for no longer counts
  deadline.stop();
  const bool waits =
      next == State::Listing || next == State::Registering || next == State::Unregistering;
  if (waits) {
    const std::uint64_t asked = question;
    // On the connector's thread, whose context is its default.
    deadline.once(g_main_context_get_thread_default(), kAnswerWithin, [this, asked] {
      if (asked == question) apply(Input::DeadlinePassed);
    });
  }
  switch (next) {
    case State::Listing:
      list();
      break;
    case State::Registering:
      registerWith(registeringWith, true);
      break;
    case State::Unregistering:
      unregister();
      break;
    case State::Unregistered:
    case State::Registered:
    case State::NoDistributor:
      break;
  }
}

// Every change asked for so far is settled once the machine rests.
void Core::settle() {
  if (state == State::Listing || state == State::Registering || state == State::Unregistering) {
    return;
  }
  {
    std::lock_guard lock(mutex);
    // Only changes this thread has seen are settled: with 3 taken and 4 asked, waiters stay until
    // the fourth has been through apply().
    changesSettled = std::max(changesSettled, changesTaken);
  }
  settled.notify_all();
}

// Writes to the store only what differs from memory, so the comparison has to come before the
// assignments. Registering again with the same distributor writes nothing.
void Core::remember(const std::string& newToken, const std::string& newDistributor) {
  if (newToken != token) store.setString(setup.storeKeyPrefix + "token", newToken);
  if (newDistributor != distributor) {
    store.setString(setup.storeKeyPrefix + "distributor", newDistributor);
  }
  token = newToken;
  distributor = newDistributor;
}

// With the token empty, decide() refuses every later Message and NewEndpoint, also after a
// restart.
void Core::forget() {
  remember("", "");
}

// Keeps a stored token and makes one only if there is none, so a distributor that came back sees
// the same registration. The two bus queries run one after the other, and each checks `question`
// before it touches `found`. A failed query adds nothing; if both fail, Listed arrives with an
// empty list.
void Core::list() {
  // A token of its own for each registration: 122 random bits.
  std::string newToken = token;
  if (newToken.empty()) {
    newToken = Uuid::random().uuidString();
    std::transform(newToken.begin(), newToken.end(), newToken.begin(),
                   [](char c) { return static_cast<char>(g_ascii_tolower(c)); });
  }
  remember(newToken, distributor);
  found.clear();
  const std::uint64_t asked = question;
  auto collect = [this](GVariant* reply) {
    if (reply == nullptr) return;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (isDistributorName(name)) found.push_back(name);
    }
    g_variant_iter_free(iter);
  };
  call("org.freedesktop.DBus", "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
       [this, asked, collect](GVariant* reply, GError*) {
         if (asked != question) return;
         collect(reply);
         const std::size_t running = found.size();
         // Distributors the bus starts on demand count after the running ones.
         call("org.freedesktop.DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
              G_VARIANT_TYPE("(as)"), [this, asked, collect, running](GVariant* reply, GError*) {
                if (asked != question) return;
                collect(reply);
                // Each part is sorted by itself, so the running distributors stay in front and the
                // choice does not depend on the bus's order. With "b" running and "a" only
                // activatable, front() is "b".
                std::sort(found.begin(), found.begin() + static_cast<long>(running));
                std::sort(found.begin() + static_cast<long>(running), found.end());
                found.erase(std::unique(found.begin(), found.end()), found.end());
                apply(Input::Listed);
              });
       });
}

// Tries version 2 and calls itself for version 1 if the callee does not know it. The second try
// stays under the same question and deadline: if version 2 is turned down after 10 s, the version
// 1 call could last until 40 s, but the state gives up at 35 s and the late answer is ignored.
void Core::registerWith(const std::string& name, bool useDictionaries) {
  dictionaries = useDictionaries;
  const std::string service = connector->serviceName();
  const std::uint64_t asked = question;
  auto outcome = [this, asked](bool accepted, std::string reason) {
    if (asked != question) return;
    why = std::move(reason);
    apply(accepted ? Input::Accepted : Input::Refused);
  };
  if (useDictionaries) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "service", g_variant_new_string(service.c_str()));
    g_variant_builder_add(&args, "{sv}", "token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&args, "{sv}", "description",
                          g_variant_new_string(setup.description.c_str()));
    call(name, kDistributor2, "Register", g_variant_new("(a{sv})", &args),
         G_VARIANT_TYPE("(a{sv})"), [this, name, asked, outcome](GVariant* reply, GError* error) {
           // Checked before the fallback too, or a late answer would start a version 1
           // registration that the machine has already left behind.
           if (asked != question) return;
           if (unknownToTheCallee(error)) {
             registerWith(name, false);  // no version 2 there
             return;
           }
           if (reply == nullptr) {
             outcome(false, error != nullptr ? error->message : "no answer");
             return;
           }
           GVariant* result = g_variant_get_child_value(reply, 0);
           const char* success = nullptr;
           const char* reason = nullptr;
           // Copied at once, because the looked-up strings point into `result`, which is released
           // below. A missing or non-string "success" becomes empty and so counts as a refusal.
           std::string said = g_variant_lookup(result, "success", "&s", &success) ? success : "";
           std::string because = g_variant_lookup(result, "reason", "&s", &reason) ? reason : "";
           g_variant_unref(result);
           // Without a reason the result itself is reported: "REGISTRATION_FAILED" alone becomes
           // the text in the log.
           outcome(said == kRegistrationSucceeded, because.empty() ? said : because);
         });
    return;
  }
  call(name, kDistributor1, "Register",
       g_variant_new("(sss)", service.c_str(), token.c_str(), setup.description.c_str()),
       G_VARIANT_TYPE("(ss)"), [outcome](GVariant* reply, GError* error) {
         if (reply == nullptr) {
           outcome(false, error != nullptr ? error->message : "no answer");
           return;
         }
         const char* result = nullptr;
         const char* reason = nullptr;
         g_variant_get(reply, "(&s&s)", &result, &reason);
         outcome(g_strcmp0(result, kRegistrationSucceeded) == 0, *reason != '\0' ? reason : result);
       });
}

// Token and name are copied first, as forget() empties both. Version 2 is tried first, and version
// 1 only if the callee does not know it.
void Core::unregister() {
  const std::string oldToken = token;
  const std::string oldDistributor = distributor;
  // Forgotten first: whatever arrives for it from now on is refused.
  forget();
  const std::uint64_t asked = question;
  if (oldToken.empty() || oldDistributor.empty()) {
    // Posted instead of applied here, because this runs inside enter(), itself called from
    // apply(); the answer then comes as an input of its own. The question is compared again in
    // case the machine has moved on by then.
    connector->post([weak = weak_from_this(), asked] {
      auto core = weak.lock();
      if (core && core->question == asked) core->apply(Input::UnregisterAnswered);
    });
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "token", g_variant_new_string(oldToken.c_str()));
  // How it went does not matter: we take nothing for it any more.
  call(oldDistributor, kDistributor2, "Unregister", g_variant_new("(a{sv})", &args), nullptr,
       [this, oldToken, oldDistributor, asked](GVariant*, GError* error) {
         if (asked != question) return;
         if (!unknownToTheCallee(error)) {
           apply(Input::UnregisterAnswered);
           return;
         }
         call(oldDistributor, kDistributor1, "Unregister", g_variant_new("(s)", oldToken.c_str()),
              nullptr, [this, asked](GVariant*, GError*) {
                if (asked == question) apply(Input::UnregisterAnswered);
              });
       });
}

void Core::onOwnerChanged(const std::string& name, const std::string& oldOwner,
                          const std::string& newOwner) {
  // Keeps the name lookup of pump() current without asking again. When the distributor's process
  // ends, the owner becomes empty and decide() refuses all but a confirmation with an empty token;
  // when it returns, its new unique name is the one accepted.
  if (name == ownerOf) owner = newOwner;
  // Only a name going from unowned to owned counts: "" to ":1.9" goes on, while ":1.5" to ""
  // (gone) and ":1.5" to ":1.9" (handed over) stop here.
  if (newOwner.empty() || !oldOwner.empty() || !anyDesired()) return;
  // A distributor appeared while we had none, or ours came back (it may have lost what it
  // knew). One that our own registration started is already being registered with.
  const bool ours = state == State::Registered && name == distributor;
  if (state != State::NoDistributor && !ours) return;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    // Counted as a change of its own, so waitUntilSettled() also waits for this renewed
    // registration: with 3 asked and settled, it becomes 4 and is settled when the machine next
    // rests.
    changesTaken = ++changesAsked;
  }
  apply(Input::DistributorCame);
}

}  // namespace platform::linux_push
