#include "platform/linux/NotificationCallProvider.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "base/glib/GLibPtr.h"
#include "base/glib/Worker.h"
#include "platform/CallerText.h"
#include "platform/Trace.h"
#include "platform/linux/SessionBus.h"

namespace platform::linux_notify {

namespace {

using base::glib::GObjectPtr;

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kErrorDomain = "org.brevora.Notifications";
constexpr long kShowFailed = 1;
constexpr long kAlreadyShown = 2;
constexpr long kTooManyCalls = 3;
constexpr long kGone = 4;
constexpr const char* kIcon = "call-start";
constexpr const char* kMissedIcon = "call-missed";
constexpr const char* kTargetKey = "brevora-call";
// A server that closes every notification at once must not keep us showing the call forever.
constexpr int kMaxReshows = 50;
// Missed-call notices followed for a click; older ones stay on the server, unfollowed.
constexpr std::size_t kMaxMissed = 16;

Error error(long code, std::string description) {
  return Error{kErrorDomain, code, std::move(description)};
}

Error gone() {
  return error(kGone, "the call screen has gone: the notifications were shut down");
}

std::string takeMessage(GError* error) {
  std::string message = error != nullptr ? error->message : "no reason given";
  g_clear_error(&error);
  return message;
}

// libnotify's state is process-wide and its bus proxy delivers to the context of the thread it
// was made on, so every provider of the process uses it from this one thread.
class NotifyThread {
 public:
  NotifyThread() = default;
  ~NotifyThread() {
    // Behind every task still queued: libnotify goes last, on its own thread.
    worker_.stop([](const std::function<void()>& quit) {
      if (notify_is_initted()) notify_uninit();
      quit();
    });
  }
  NotifyThread(const NotifyThread&) = delete;
  NotifyThread& operator=(const NotifyThread&) = delete;

  bool post(std::function<void()> task, int priority) {
    return worker_.post(std::move(task), priority);
  }

 private:
  base::glib::Worker worker_{"notifications"};
};

// Creation and the final stop happen under this lock, so a new thread never starts libnotify
// while an old one is still letting it go.
std::mutex& threadMutex() {
  static std::mutex mutex;
  return mutex;
}
std::weak_ptr<NotifyThread>& sharedThread() {
  static std::weak_ptr<NotifyThread> thread;
  return thread;
}

std::shared_ptr<NotifyThread> acquireThread() {
  std::lock_guard lock(threadMutex());
  auto thread = sharedThread().lock();
  if (!thread) {
    thread = std::make_shared<NotifyThread>();
    sharedThread() = thread;
  }
  return thread;
}

void releaseThread(std::shared_ptr<NotifyThread> thread) {
  std::lock_guard lock(threadMutex());
  thread.reset();
}

// A report's completion, answered exactly once: by the provider, or with an error when the task
// that would have answered it is dropped unrun.
class Completion {
 public:
  explicit Completion(std::function<void(Failure)> completion)
      : completion_(std::move(completion)) {}
  ~Completion() { (*this)(gone()); }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  void operator()(Failure result) {
    if (auto completion = std::exchange(completion_, nullptr)) completion(std::move(result));
  }

 private:
  std::function<void(Failure)> completion_;
};

template <class Base>
class Request final : public Base {
 public:
  explicit Request(const Uuid& uuid) : uuid_(uuid) {}
  Uuid callUUID() const override { return uuid_; }
  void fulfill() override { fulfilled_ = true; }
  bool fulfilled() const { return fulfilled_; }

 private:
  Uuid uuid_;
  std::atomic<bool> fulfilled_{false};
};

std::string escaped(const std::string& text) {
  g_autofree char* out = g_markup_escape_text(text.c_str(), -1);
  return out;
}

}  // namespace

// What a provider handle shares with the worker: its delegate and the handle itself, both weak.
struct Link {
  std::mutex mutex;
  std::weak_ptr<CallProviderDelegate> delegate;
  MainLoop* queue = nullptr;
  std::weak_ptr<CallProvider> handle;

  // What a callback to the delegate needs, read together under the lock.
  struct Target {
    std::weak_ptr<CallProviderDelegate> delegate;
    std::weak_ptr<CallProvider> handle;
    MainLoop* queue = nullptr;
  };
  Target target() {
    std::lock_guard lock(mutex);
    return {delegate, handle, queue};
  }
};

class NotificationCallProviderFactory::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(MainLoop& mainLoop, NotificationSettings settings)
      : mainLoop_(mainLoop), settings_(std::move(settings)), thread_(acquireThread()) {}
  ~Core() = default;

  // Any thread. False once the thread has been let go: the task was not taken.
  bool post(std::function<void()> task, int priority = G_PRIORITY_DEFAULT) {
    std::lock_guard lock(mutex_);
    return thread_ && thread_->post(std::move(task), priority);
  }

  // Runs `task` on the thread and returns once it has; false when it was let go.
  bool runAndWait(const std::function<void()>& task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!post([&task, done] {
          task();
          done->set_value();
        })) {
      return false;
    }
    try {
      finished.get();
      return true;
    } catch (const std::future_error&) {
      return false;  // dropped unrun
    }
  }

  void start() {
    post([self = shared_from_this()] { self->watchServer(); });
  }

  // From the factory's thread: withdraws everything, then lets the thread go.
  void shutdown() {
    runAndWait([this] { closeAll(); });
    std::shared_ptr<NotifyThread> thread;
    {
      std::lock_guard lock(mutex_);
      thread = std::move(thread_);
    }
    // Outside our lock: tasks still queued on the thread may post and find it gone.
    releaseThread(std::move(thread));
  }

  void waitIdle() {
    // What the server sent before answering this question is queued on the thread before the
    // answer wakes us, so a task posted after it runs after those.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto self = shared_from_this();
    const bool taken = post([self, done] {
      self->askServer();
      if (!self->post([done] { done->set_value(); })) done->set_value();
    });
    if (!taken) return;
    try {
      finished.get();
    } catch (const std::future_error&) {
    }
  }

  std::uint64_t nextProviderId() { return ++providerIds_; }

  // Everything below runs on the thread.

  void addProvider(std::uint64_t id, const ProviderConfiguration& configuration,
                   std::shared_ptr<Link> link) {
    if (closed_) return;
    providers_.emplace(id, Provider{configuration, std::move(link), {}, false});
  }

  // The handle is gone: so are its calls, without a word to anyone. Missed-call notices stay.
  void releaseProvider(std::uint64_t id) {
    auto found = providers_.find(id);
    if (found == providers_.end()) return;
    for (auto& [uuid, entry] : found->second.calls) {
      if (entry.call.live()) {
        withdraw(entry);
      } else {
        forget(entry.notification);
      }
    }
    providers_.erase(found);
    updateRinging();
  }

  void report(std::uint64_t id, const Uuid& uuid, const CallUpdate& update,
              Completion& completion) {
    if (closed_) return completion(gone());
    auto found = providers_.find(id);
    if (found == providers_.end()) {
      return completion(error(kGone, "the call provider was released before the call came"));
    }
    Provider& provider = found->second;
    for (const auto& [other, shown] : providers_) {
      auto same = shown.calls.find(uuid);
      if (same != shown.calls.end() && same->second.call.live()) {
        return completion(error(kAlreadyShown,
                                "a call with the UUID " + uuid.uuidString() + " is already shown"));
      }
    }
    const auto limit =
        static_cast<std::size_t>(std::max(0, provider.configuration.maximumCallGroups));
    const auto live = liveCalls(provider);
    if (live >= limit) {
      return completion(error(kTooManyCalls, "at most " + std::to_string(limit) +
                                                 " calls can be shown at once, and " +
                                                 std::to_string(live) + " are"));
    }
    Entry entry(NotificationCall(uuid, update, /*missedOnly=*/false), ++order_);
    // A missed-call notice of the same call turns into the ringing one, in place.
    auto previous = provider.calls.find(uuid);
    if (previous != provider.calls.end()) {
      entry.notification = std::move(previous->second.notification);
    }
    if (auto failed = show(id, provider, entry)) {
      if (previous != provider.calls.end()) {
        previous->second.notification = std::move(entry.notification);
      }
      return completion(std::move(failed));
    }
    if (previous != provider.calls.end()) provider.calls.erase(previous);
    auto& placed = provider.calls.emplace(uuid, std::move(entry)).first->second;
    startDeadline(id, placed);
    updateRinging();
    completion(std::nullopt);
  }

  void reportMissed(std::uint64_t id, const Uuid& uuid, const CallUpdate& update) {
    if (closed_) return;
    auto* provider = providerOf(id);
    if (provider == nullptr) return;
    auto previous = provider->calls.find(uuid);
    if (previous != provider->calls.end() && previous->second.call.live()) return;  // it rings
    Entry entry(NotificationCall(uuid, update, /*missedOnly=*/true), ++order_);
    if (previous != provider->calls.end()) {
      entry.notification = std::move(previous->second.notification);
      provider->calls.erase(previous);
    }
    // Failing, the server is away: a notice is not worth keeping for its return.
    if (show(id, *provider, entry)) return;
    provider->calls.emplace(uuid, std::move(entry));
    boundMissed(*provider);
  }

  void ended(std::uint64_t id, const Uuid& uuid, CallEndedReason reason) {
    auto* provider = providerOf(id);
    if (provider == nullptr) return;
    auto found = provider->calls.find(uuid);
    if (found == provider->calls.end()) return;
    const bool missed =
        reason == CallEndedReason::Unanswered || reason == CallEndedReason::RemoteEnded;
    input(id, *provider, found->second,
          missed ? CallInput::EndedMissed : CallInput::EndedOtherwise);
  }

  void answer(std::uint64_t id, const Uuid& uuid) {
    auto* provider = providerOf(id);
    if (provider == nullptr) return;
    auto found = provider->calls.find(uuid);
    if (found == provider->calls.end()) return;
    input(id, *provider, found->second, CallInput::Answer);
  }

 private:
  // A call and what the server shows of it.
  struct Entry {
    Entry(NotificationCall c, std::uint64_t o) : call(std::move(c)), order(o) {}

    NotificationCall call;
    std::uint64_t order;                          // when it came, among all entries
    GObjectPtr<NotifyNotification> notification;  // the one the server shows, if any
    std::uint64_t serial = 0;                     // which showing the notification is
    bool followsAction = false;  // the server may close a notification right after an action
    int reshows = 0;
    std::uint64_t request = 0;  // the request out now, if any
    std::uint64_t deadlineSerial = 0;
    std::unique_ptr<base::glib::Timeout> deadline = std::make_unique<base::glib::Timeout>();
  };

  struct Provider {
    ProviderConfiguration configuration;
    std::shared_ptr<Link> link;
    std::map<Uuid, Entry> calls;
    bool audioActive = false;
  };

  // What a notification's signals are about; lives as long as the notification object.
  struct Target {
    Core* core;
    std::uint64_t provider;
    Uuid uuid;
    std::uint64_t serial;
  };

  Provider* providerOf(std::uint64_t id) {
    auto found = providers_.find(id);
    return found != providers_.end() ? &found->second : nullptr;
  }

  Entry* entryOf(std::uint64_t id, const Uuid& uuid) {
    auto* provider = providerOf(id);
    if (provider == nullptr) return nullptr;
    auto found = provider->calls.find(uuid);
    return found != provider->calls.end() ? &found->second : nullptr;
  }

  static std::size_t liveCalls(const Provider& provider) {
    return static_cast<std::size_t>(
        std::count_if(provider.calls.begin(), provider.calls.end(),
                      [](const auto& pair) { return pair.second.call.live(); }));
  }

  // Feeds the call's state machine and carries out what it answers. The entry may be gone after.
  void input(std::uint64_t id, Provider& provider, Entry& entry, CallInput what) {
    const CallState before = entry.call.state();
    const CallEffects effects = entry.call.apply(what);
    const CallState now = entry.call.state();
    if (effects.withdraw) withdraw(entry);
    if (effects.show || (effects.showIfHidden && !entry.notification)) {
      if (now == CallState::Ongoing) entry.reshows = 0;
      show(id, provider, entry);  // failing, the server is away: it gets the call when back
    }
    if (effects.reshow && entry.reshows < kMaxReshows) {
      ++entry.reshows;
      show(id, provider, entry);
    }
    if (effects.ask) ask(id, provider, entry, *effects.ask);
    if (now != before) startDeadline(id, entry);
    if (now == CallState::Ended) {
      const Uuid uuid = entry.call.uuid();
      provider.calls.erase(uuid);
    }
    if (now == CallState::Missed && before != CallState::Missed) boundMissed(provider);
    updateAudio(provider);
    updateRinging();
  }

  void startDeadline(std::uint64_t id, Entry& entry) {
    const auto limit = entry.call.deadline(settings_.limits);
    entry.deadline->stop();
    if (!limit) return;
    const std::uint64_t serial = ++entry.deadlineSerial;
    const Uuid uuid = entry.call.uuid();
    // On the thread, whose context is its default.
    entry.deadline->once(g_main_context_get_thread_default(), *limit, [this, id, uuid, serial] {
      auto* provider = providerOf(id);
      Entry* current = entryOf(id, uuid);
      if (provider == nullptr || current == nullptr || current->deadlineSerial != serial) return;
      current->request = 0;  // an answer still to come is too late
      input(id, *provider, *current, CallInput::DeadlinePassed);
    });
  }

  // Forgets the oldest missed-call notices beyond the bound (they stay on the server).
  void boundMissed(Provider& provider) {
    for (;;) {
      std::size_t missed = 0;
      const Entry* oldest = nullptr;
      for (const auto& [uuid, entry] : provider.calls) {
        if (entry.call.state() != CallState::Missed) continue;
        ++missed;
        if (oldest == nullptr || entry.order < oldest->order) oldest = &entry;
      }
      if (missed <= kMaxMissed || oldest == nullptr) return;
      const Uuid uuid = oldest->call.uuid();
      auto& entry = provider.calls.at(uuid);
      forget(entry.notification);
      provider.calls.erase(uuid);
    }
  }

  void ensureInit(const Provider& provider) {
    if (notify_is_initted()) return;
    const std::string& name = provider.configuration.localizedName;
    notify_init(name.empty() ? "Brevora" : name.c_str());
  }

  // Servers that take markup in the body would read a caller's "<" or "&" as markup.
  bool bodyMarkup() {
    if (bodyMarkup_) return *bodyMarkup_;
    if (!bus_) return false;
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), kServerName, kServerPath, kServerName, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
    if (reply == nullptr) {
      g_clear_error(&failure);
      return false;  // asked again next time
    }
    g_autofree const char** caps = nullptr;
    g_variant_get(reply, "(^a&s)", &caps);
    bool markup = false;
    for (const char** cap = caps; cap != nullptr && *cap != nullptr; ++cap) {
      if (g_strcmp0(*cap, "body-markup") == 0) markup = true;
    }
    g_variant_unref(reply);
    bodyMarkup_ = markup;
    return markup;
  }

  GObjectPtr<NotifyNotification> build(const Provider& provider, const Entry& entry) {
    const CallState state = entry.call.state();
    const bool ongoing = state == CallState::Ongoing;
    const bool missed = state == CallState::Missed;
    const CallUpdate& update = entry.call.update();
    // The summary is plain text by the protocol; the body is escaped where it is read as markup.
    const std::string handle =
        callerDisplayText(update.remoteHandle ? update.remoteHandle->value : "");
    std::string name = callerDisplayText(update.localizedCallerName.value_or(""));
    if (name.empty()) name = handle;
    if (name.empty()) name = "Unknown caller";
    std::string summary = missed ? "Missed call from " + name : name;
    std::string body = missed ? "" : ongoing ? "Ongoing call" : "Incoming call";
    if (!handle.empty() && handle != name) {
      const std::string shown = bodyMarkup() ? escaped(handle) : handle;
      body += (body.empty() ? "" : "\n") + shown;
    }
    GObjectPtr<NotifyNotification> notification(notify_notification_new(
        summary.c_str(), body.empty() ? nullptr : body.c_str(), missed ? kMissedIcon : kIcon));
    NotifyNotification* n = notification.get();
    if (!provider.configuration.localizedName.empty()) {
      notify_notification_set_app_name(n, provider.configuration.localizedName.c_str());
    }
    if (missed) {
      // A notice like any other: the server keeps it or lets it go as it keeps others.
      notify_notification_set_timeout(n, NOTIFY_EXPIRES_DEFAULT);
      notify_notification_set_urgency(n, NOTIFY_URGENCY_NORMAL);
      notify_notification_set_category(n, "call.unanswered");
    } else {
      notify_notification_set_timeout(n, NOTIFY_EXPIRES_NEVER);
      // libnotify sends the urgency as a byte, the only form every server reads.
      notify_notification_set_urgency(n, ongoing ? NOTIFY_URGENCY_NORMAL : NOTIFY_URGENCY_CRITICAL);
      notify_notification_set_category(n, ongoing ? "call" : "call.incoming");
      notify_notification_set_hint(n, "resident", g_variant_new_boolean(TRUE));
    }
    if (!settings_.desktopEntry.empty()) {
      notify_notification_set_hint(n, "desktop-entry",
                                   g_variant_new_string(settings_.desktopEntry.c_str()));
    }
    return notification;
  }

  // Shows the call's notification for its state, in place of the one shown when there is one.
  Failure show(std::uint64_t id, Provider& provider, Entry& entry) {
    ensureInit(provider);
    auto notification = build(provider, entry);
    NotifyNotification* n = notification.get();
    const std::uint64_t serial = ++serials_;
    auto* target = new Target{this, id, entry.call.uuid(), serial};
    g_object_set_data_full(G_OBJECT(n), kTargetKey, target,
                           [](gpointer data) { delete static_cast<Target*>(data); });
    auto action = NOTIFY_ACTION_CALLBACK(&Core::onAction);
    const CallState state = entry.call.state();
    if (state == CallState::Ongoing) {
      notify_notification_add_action(n, "hangup", "Hang up", action, target, nullptr);
    } else if (state != CallState::Missed) {
      notify_notification_add_action(n, "answer", "Answer", action, target, nullptr);
      notify_notification_add_action(n, "decline", "Decline", action, target, nullptr);
    }
    // Some servers draw no buttons: a click then brings up the window on the call rather than
    // answering it blind.
    notify_notification_add_action(n, "default", "Show", action, target, nullptr);
    g_signal_connect(n, "closed", G_CALLBACK(&Core::onClosed), target);
    if (entry.notification) {
      gint shownId = 0;
      g_object_get(entry.notification.get(), "id", &shownId, nullptr);
      if (shownId != 0) g_object_set(n, "id", shownId, nullptr);
    }
    GError* failure = nullptr;
    if (!notify_notification_show(n, &failure)) {
      forget(notification);
      return error(kShowFailed,
                   "the notification server did not show the call: " + takeMessage(failure));
    }
    forget(entry.notification);
    entry.notification = std::move(notification);
    entry.serial = serial;
    entry.followsAction = false;
    return std::nullopt;
  }

  // Drops our hold on a notification without asking the server anything.
  static void forget(GObjectPtr<NotifyNotification>& notification) {
    if (!notification) return;
    g_signal_handlers_disconnect_matched(notification.get(), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&Core::onClosed), nullptr);
    notification.reset();
  }

  void withdraw(Entry& entry) {
    if (!entry.notification) return;
    GError* failure = nullptr;
    // A server that is gone has closed it already.
    if (!notify_notification_close(entry.notification.get(), &failure)) g_clear_error(&failure);
    forget(entry.notification);
  }

  // Signal handlers only note what came and hand it to a later task: libnotify still uses the
  // notification after they return, and the task may let it go.
  static void onAction(NotifyNotification* n, char* action, gpointer data) {
    auto* target = static_cast<Target*>(data);
    const char* token = notify_notification_get_activation_token(n);
    base::glib::postTask(g_main_context_get_thread_default(),
                         [self = target->core->shared_from_this(), id = target->provider,
                          uuid = target->uuid, serial = target->serial, key = std::string(action),
                          token = std::string(token != nullptr ? token : "")] {
                           self->actionInvoked(id, uuid, serial, key, token);
                         });
  }

  static void onClosed(NotifyNotification* n, gpointer data) {
    auto* target = static_cast<Target*>(data);
    const int reason = notify_notification_get_closed_reason(n);
    base::glib::postTask(
        g_main_context_get_thread_default(),
        [self = target->core->shared_from_this(), id = target->provider, uuid = target->uuid,
         serial = target->serial, reason] { self->closedByServer(id, uuid, serial, reason); });
  }

  void actionInvoked(std::uint64_t id, const Uuid& uuid, std::uint64_t serial,
                     const std::string& key, const std::string& token) {
    Entry* entry = entryOf(id, uuid);
    if (entry == nullptr || entry->serial != serial) return;
    entry->followsAction = true;
    if (key == "default") {
      if (settings_.raiseWindow) {
        mainLoop_.dispatchAsync([raise = settings_.raiseWindow, token] { raise(token); });
      }
      return;
    }
    const CallInput what = key == "answer"    ? CallInput::Answer
                           : key == "decline" ? CallInput::Decline
                           : key == "hangup"  ? CallInput::HangUp
                                              : CallInput::DeadlinePassed;
    if (what == CallInput::DeadlinePassed) return;  // an action we never offered
    input(id, *providerOf(id), *entry, what);
  }

  void closedByServer(std::uint64_t id, const Uuid& uuid, std::uint64_t serial, int reason) {
    Entry* entry = entryOf(id, uuid);
    if (entry == nullptr || entry->serial != serial) return;
    forget(entry->notification);
    const bool followsAction = std::exchange(entry->followsAction, false);
    // Put away by the person, or closed by the server (expired, or right after an action).
    const bool putAway = reason == NOTIFY_CLOSED_REASON_DISMISSED && !followsAction;
    input(id, *providerOf(id), *entry, putAway ? CallInput::PutAway : CallInput::ClosedByServer);
  }

  // Hands the request to the delegate on its loop; its outcome comes back here.
  void ask(std::uint64_t id, Provider& provider, Entry& entry, CallRequest kind) {
    const Link::Target target = provider.link->target();
    const Uuid uuid = entry.call.uuid();
    const std::uint64_t request = entry.request = ++requests_;
    auto self = shared_from_this();
    if (target.queue == nullptr) {
      post([self, id, uuid, request] { self->requestDone(id, uuid, request, false); });
      return;
    }
    target.queue->dispatchAsync([self, target, id, uuid, kind, request] {
      bool fulfilled = false;
      {
        auto to = target.delegate.lock();
        auto provider = target.handle.lock();
        if (to && provider) {
          if (kind == CallRequest::Answer) {
            Request<AnswerCallAction> action(uuid);
            to->performAnswerCallAction(*provider, action);
            fulfilled = action.fulfilled();
          } else {
            Request<EndCallAction> action(uuid);
            to->performEndCallAction(*provider, action);
            fulfilled = action.fulfilled();
          }
        }
      }
      self->post([self, id, uuid, request, fulfilled] {
        self->requestDone(id, uuid, request, fulfilled);
      });
    });
  }

  void requestDone(std::uint64_t id, const Uuid& uuid, std::uint64_t request, bool fulfilled) {
    Entry* entry = entryOf(id, uuid);
    // Ended meanwhile, or an answer that came past its deadline.
    if (entry == nullptr || entry->request != request) return;
    entry->request = 0;
    input(id, *providerOf(id), *entry, fulfilled ? CallInput::Fulfilled : CallInput::NotFulfilled);
  }

  void toDelegate(Provider& provider, void (CallProviderDelegate::*callback)(CallProvider&)) {
    const Link::Target target = provider.link->target();
    if (target.queue == nullptr) return;
    target.queue->dispatchAsync([target, callback] {
      auto to = target.delegate.lock();
      auto from = target.handle.lock();
      if (to && from) ((*to).*callback)(*from);
    });
  }

  // The call's audio is up while an answered call is; the delegate hears of each change.
  void updateAudio(Provider& provider) {
    const bool held = std::any_of(provider.calls.begin(), provider.calls.end(),
                                  [](const auto& pair) { return pair.second.call.holdsAudio(); });
    if (held == provider.audioActive) return;
    provider.audioActive = held;
    if (held) {
      // The call's streams are phone streams: servers pause or duck other audio for them.
      if (settings_.soundServer) settings_.soundServer->setMediaRole("phone");
      toDelegate(provider, &CallProviderDelegate::didActivateAudioSession);
    } else {
      toDelegate(provider, &CallProviderDelegate::didDeactivateAudioSession);
    }
  }

  // Rings while any call of any provider rings, unless the server is told not to disturb.
  void updateRinging() {
    bool anyRinging = false;
    for (const auto& [id, provider] : providers_) {
      for (const auto& [uuid, entry] : provider.calls) {
        if (entry.call.state() == CallState::Ringing) anyRinging = true;
      }
    }
    const bool wanted = anyRinging && !inhibited_ && !closed_;
    if (wanted == ringing_) return;
    ringing_ = wanted;
    platform::trace("call screen", std::string(wanted ? "ringing" : "silent") +
                                       (anyRinging && inhibited_ ? " (do not disturb)" : ""));
    if (settings_.ringer) settings_.ringer->setRinging(wanted);
  }

  void watchServer() {
    if (closed_) return;
    GError* failure = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
    if (!bus_) {
      g_clear_error(&failure);  // every report will say why
      return;
    }
    // Do not disturb, where the server tells it ("Inhibited"): shown, but without ringing.
    propertiesChanged_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kServerName, kPropertiesInterface, "PropertiesChanged", kServerPath,
        kServerName, G_DBUS_SIGNAL_FLAGS_NONE, &Core::onPropertiesChanged, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(bus_.get(), kServerName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &Core::onServerAppeared, &Core::onServerVanished, this,
                                            nullptr);
  }

  static void onServerAppeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
    static_cast<Core*>(data)->serverAppeared(owner);
  }
  static void onServerVanished(GDBusConnection*, const char*, gpointer data) {
    static_cast<Core*>(data)->serverVanished();
  }

  static void onPropertiesChanged(GDBusConnection*, const char*, const char*, const char*,
                                  const char*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Core*>(data);
    GVariant* changed = nullptr;
    const char** invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}^a&s)", nullptr, &changed, &invalidated);
    gboolean value = FALSE;
    if (g_variant_lookup(changed, "Inhibited", "b", &value)) {
      self->setInhibited(value != FALSE);
    } else if (invalidated != nullptr && g_strv_contains(invalidated, "Inhibited")) {
      self->readInhibited();
    }
    g_variant_unref(changed);
    g_free(invalidated);
  }

  void readInhibited() {
    bool inhibited = false;
    if (bus_) {
      GVariant* reply = g_dbus_connection_call_sync(
          bus_.get(), kServerName, kServerPath, kPropertiesInterface, "Get",
          g_variant_new("(ss)", kServerName, "Inhibited"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
      if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
          inhibited = g_variant_get_boolean(value) != FALSE;
        }
        g_variant_unref(value);
        g_variant_unref(reply);
      }
      // Not offered by this server: nothing inhibits.
    }
    setInhibited(inhibited);
  }

  void setInhibited(bool inhibited) {
    if (inhibited == inhibited_) return;
    inhibited_ = inhibited;
    platform::trace("call screen", inhibited ? "do not disturb" : "disturb again");
    updateRinging();
  }

  void serverAppeared(const std::string& owner) {
    if (owner == serverOwner_) return;
    serverOwner_ = owner;
    bodyMarkup_.reset();
    readInhibited();
    // Low priority: libnotify's proxy learns of the new owner from the same signal first.
    post([self = shared_from_this()] { self->showAgain(); }, G_PRIORITY_LOW);
  }

  void serverVanished() {
    serverOwner_.clear();
    bodyMarkup_.reset();
    setInhibited(false);
    // What it showed went with it.
    for (auto& [id, provider] : providers_) {
      for (auto& [uuid, entry] : provider.calls) forget(entry.notification);
    }
  }

  void showAgain() {
    if (closed_) return;
    for (auto& [id, provider] : providers_) {
      std::vector<Uuid> gone;
      for (auto& [uuid, entry] : provider.calls) {
        if (entry.notification) continue;
        const CallState state = entry.call.state();
        if (state == CallState::Missed) {
          gone.push_back(uuid);  // went with the old server
          continue;
        }
        if (state != CallState::Ringing && state != CallState::Ongoing) continue;
        entry.reshows = 0;
        show(id, provider, entry);
      }
      for (const auto& uuid : gone) provider.calls.erase(uuid);
    }
  }

  void askServer() {
    if (!bus_) return;
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), kServerName, kServerPath, kServerName, "GetServerInformation", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &failure);
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&failure);
  }

  void closeAll() {
    closed_ = true;
    for (auto& [id, provider] : providers_) {
      for (auto& [uuid, entry] : provider.calls) {
        if (entry.call.live()) {
          withdraw(entry);
        } else {
          forget(entry.notification);  // a missed call stays told
        }
      }
    }
    providers_.clear();
    updateRinging();
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (propertiesChanged_ != 0 && bus_) {
      g_dbus_connection_signal_unsubscribe(bus_.get(), propertiesChanged_);
    }
    propertiesChanged_ = 0;
    if (bus_) {
      // The watch's first question to the bus may still be out, and its answer would keep the
      // shared connection alive past us. The bus answers in order: once this is answered, that
      // one is in, queued here for the thread's last round.
      GVariant* reply = g_dbus_connection_call_sync(
          bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    bus_.reset();
  }

  MainLoop& mainLoop_;
  const NotificationSettings settings_;
  std::atomic<std::uint64_t> providerIds_{0};

  std::mutex mutex_;
  std::shared_ptr<NotifyThread> thread_;  // null once let go

  // The thread's own.
  bool closed_ = false;
  std::map<std::uint64_t, Provider> providers_;
  std::uint64_t serials_ = 0;
  std::uint64_t order_ = 0;
  std::uint64_t requests_ = 0;
  GObjectPtr<GDBusConnection> bus_;
  guint watch_ = 0;
  guint propertiesChanged_ = 0;
  std::string serverOwner_;
  std::optional<bool> bodyMarkup_;
  bool inhibited_ = false;
  bool ringing_ = false;
};

namespace {

using Core = NotificationCallProviderFactory::Core;

class NotificationCallProvider final : public CallProvider {
 public:
  NotificationCallProvider(std::shared_ptr<Core> core, std::uint64_t id, std::shared_ptr<Link> link)
      : core_(std::move(core)), id_(id), link_(std::move(link)) {}
  ~NotificationCallProvider() override {
    core_->post([core = core_, id = id_] { core->releaseProvider(id); });
  }

  void setDelegate(std::weak_ptr<CallProviderDelegate> delegate, MainLoop& queue) override {
    std::lock_guard lock(link_->mutex);
    link_->delegate = std::move(delegate);
    link_->queue = &queue;
  }

  void reportNewIncomingCall(const Uuid& uuid, const CallUpdate& update,
                             std::function<void(Failure error)> completion) override {
    auto once = std::make_shared<Completion>(std::move(completion));
    if (!core_->post([core = core_, id = id_, uuid, update, once] {
          core->report(id, uuid, update, *once);
        })) {
      (*once)(gone());
    }
  }

  void reportCallEnded(const Uuid& uuid, CallEndedReason reason) override {
    core_->post([core = core_, id = id_, uuid, reason] { core->ended(id, uuid, reason); });
  }

  void reportMissedCall(const Uuid& uuid, const CallUpdate& update) override {
    core_->post([core = core_, id = id_, uuid, update] { core->reportMissed(id, uuid, update); });
  }

  void answerCall(const Uuid& uuid) override {
    core_->post([core = core_, id = id_, uuid] { core->answer(id, uuid); });
  }

 private:
  const std::shared_ptr<Core> core_;
  const std::uint64_t id_;
  const std::shared_ptr<Link> link_;
};

}  // namespace

NotificationCallProviderFactory::NotificationCallProviderFactory(MainLoop& mainLoop,
                                                                 NotificationSettings settings)
    : core_(std::make_shared<Core>(mainLoop, std::move(settings))) {
  core_->start();
}

NotificationCallProviderFactory::~NotificationCallProviderFactory() {
  core_->shutdown();
}

std::optional<std::string> NotificationCallProviderFactory::unavailable() {
  return linux_bus::sessionBusUnavailable();
}

std::shared_ptr<CallProvider> NotificationCallProviderFactory::initWithConfiguration(
    const ProviderConfiguration& configuration) {
  auto link = std::make_shared<Link>();
  const std::uint64_t id = core_->nextProviderId();
  auto provider = std::make_shared<NotificationCallProvider>(core_, id, link);
  link->handle = provider;
  core_->post(
      [core = core_, id, configuration, link] { core->addProvider(id, configuration, link); });
  return provider;
}

void NotificationCallProviderFactory::waitIdle() {
  core_->waitIdle();
}

}  // namespace platform::linux_notify
