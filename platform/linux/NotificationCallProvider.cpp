#include "platform/linux/NotificationCallProvider.h"

#include <gio/gio.h>
#include <libnotify/notify.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/glib/GLibPtr.h"
#include "platform/linux/SessionBus.h"

namespace platform::linux_notify {

namespace {

using base::glib::GMainContextPtr;
using base::glib::GObjectPtr;

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kErrorDomain = "org.brevora.Notifications";
constexpr long kShowFailed = 1;
constexpr long kAlreadyShown = 2;
constexpr long kTooManyCalls = 3;
constexpr long kGone = 4;
constexpr const char* kIcon = "call-start";
constexpr const char* kTargetKey = "brevora-call";
// A server that closes every notification at once must not keep us showing the call forever.
constexpr int kMaxReshows = 50;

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

struct MainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

// libnotify's state is process-wide and its bus proxy delivers to the context of the thread it
// was made on, so every provider of the process uses it from this one thread.
class Worker {
 public:
  Worker() : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Worker() {
    post([this] {
      if (notify_is_initted()) notify_uninit();
      g_main_loop_quit(loop_.get());
    });
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(std::function<void()> task, int priority = G_PRIORITY_DEFAULT) {
    base::glib::postTask(context_.get(), std::move(task), priority);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "notifications");
    g_main_context_push_thread_default(context_.get());
    g_main_loop_run(loop_.get());
    // GLib's own deferred clean-ups (signal unsubscriptions, the proxy's last calls) end here.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }

  GMainContextPtr context_;
  std::unique_ptr<GMainLoop, MainLoopUnref> loop_;
  std::thread thread_;  // last: starts once the rest is built
};

// Creation and the final join happen under this lock, so a new worker never starts libnotify
// while an old one is still letting it go.
std::mutex& workerMutex() {
  static std::mutex mutex;
  return mutex;
}
std::weak_ptr<Worker>& sharedWorker() {
  static std::weak_ptr<Worker> worker;
  return worker;
}

std::shared_ptr<Worker> acquireWorker() {
  std::lock_guard lock(workerMutex());
  auto worker = sharedWorker().lock();
  if (!worker) {
    worker = std::make_shared<Worker>();
    sharedWorker() = worker;
  }
  return worker;
}

void releaseWorker(std::shared_ptr<Worker> worker) {
  std::lock_guard lock(workerMutex());
  worker.reset();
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

enum class RequestKind { Answer, End };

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
      : mainLoop_(mainLoop), settings_(std::move(settings)), worker_(acquireWorker()) {}
  ~Core() = default;

  // Any thread. False once the worker has been let go: the task was not taken.
  bool post(std::function<void()> task, int priority = G_PRIORITY_DEFAULT) {
    std::lock_guard lock(mutex_);
    if (!worker_) return false;
    worker_->post(std::move(task), priority);
    return true;
  }

  // Runs `task` on the worker and returns once it has; false when the worker was let go.
  bool runAndWait(const std::function<void()>& task) {
    std::promise<void> done;
    auto finished = done.get_future();
    if (!post([&] {
          task();
          done.set_value();
        })) {
      return false;
    }
    finished.wait();
    return true;
  }

  void start() {
    post([self = shared_from_this()] { self->watchServer(); });
  }

  // From the factory's thread: withdraws everything, then lets the worker go.
  void shutdown() {
    runAndWait([this] { closeAll(); });
    std::shared_ptr<Worker> worker;
    {
      std::lock_guard lock(mutex_);
      worker = std::move(worker_);
    }
    // Outside our lock: tasks still queued on the worker may post and find it gone.
    releaseWorker(std::move(worker));
  }

  void waitIdle() {
    // What the server sent before answering this question is queued on the worker before the
    // answer wakes us, so a task posted after it runs after those.
    std::promise<void> done;
    auto finished = done.get_future();
    auto self = shared_from_this();
    const bool taken = post([self, &done] {
      self->askServer();
      if (!self->post([&done] { done.set_value(); })) done.set_value();
    });
    if (taken) finished.wait();
  }

  std::uint64_t nextProviderId() { return ++providerIds_; }

  // Everything below runs on the worker.

  void addProvider(std::uint64_t id, const ProviderConfiguration& configuration,
                   std::shared_ptr<Link> link) {
    if (closed_) return;
    providers_.emplace(id, Provider{configuration, std::move(link), {}, false});
  }

  // The handle is gone: so are its calls, without a word to anyone.
  void releaseProvider(std::uint64_t id) {
    auto found = providers_.find(id);
    if (found == providers_.end()) return;
    for (auto& [uuid, call] : found->second.calls) withdraw(call);
    providers_.erase(found);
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
      if (shown.calls.count(uuid) != 0) {
        return completion(error(kAlreadyShown,
                                "a call with the UUID " + uuid.uuidString() + " is already shown"));
      }
    }
    const auto limit =
        static_cast<std::size_t>(std::max(0, provider.configuration.maximumCallGroups));
    if (provider.calls.size() >= limit) {
      return completion(error(kTooManyCalls, "at most " + std::to_string(limit) +
                                                 " calls can be shown at once, and " +
                                                 std::to_string(provider.calls.size()) + " are"));
    }
    Call call;
    call.uuid = uuid;
    call.update = update;
    if (auto failed = show(id, provider, call)) return completion(std::move(failed));
    provider.calls.emplace(uuid, std::move(call));
    completion(std::nullopt);
  }

  void ended(std::uint64_t id, const Uuid& uuid) {
    auto* provider = providerOf(id);
    if (provider == nullptr) return;
    auto found = provider->calls.find(uuid);
    if (found == provider->calls.end()) return;
    withdraw(found->second);
    provider->calls.erase(found);
    deactivateAudioIfDone(*provider);
  }

 private:
  enum class Phase { Ringing, Answering, Ongoing, Ending };

  struct Call {
    Uuid uuid;
    CallUpdate update;
    Phase phase = Phase::Ringing;
    Phase before = Phase::Ringing;  // what an end request that is not carried out returns to
    GObjectPtr<NotifyNotification> notification;  // the one the server shows, if any
    std::uint64_t serial = 0;                     // which showing the notification is
    bool followsAction = false;  // the server may close a notification right after an action
    int reshows = 0;
  };

  struct Provider {
    ProviderConfiguration configuration;
    std::shared_ptr<Link> link;
    std::map<Uuid, Call> calls;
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

  Call* callOf(std::uint64_t id, const Uuid& uuid, std::uint64_t serial) {
    auto* provider = providerOf(id);
    if (provider == nullptr) return nullptr;
    auto found = provider->calls.find(uuid);
    if (found == provider->calls.end() || found->second.serial != serial) return nullptr;
    return &found->second;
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

  GObjectPtr<NotifyNotification> build(const Provider& provider, const Call& call) {
    const bool ongoing = call.phase == Phase::Ongoing;
    const std::string handle = call.update.remoteHandle ? call.update.remoteHandle->value : "";
    std::string name = call.update.localizedCallerName.value_or("");
    if (name.empty()) name = handle;
    if (name.empty()) name = "Unknown caller";
    std::string body = ongoing ? "Ongoing call" : "Incoming call";
    if (!handle.empty() && handle != name) {
      if (bodyMarkup()) {
        g_autofree char* escaped = g_markup_escape_text(handle.c_str(), -1);
        body += std::string("\n") + escaped;
      } else {
        body += "\n" + handle;
      }
    }
    GObjectPtr<NotifyNotification> notification(
        notify_notification_new(name.c_str(), body.c_str(), kIcon));
    NotifyNotification* n = notification.get();
    if (!provider.configuration.localizedName.empty()) {
      notify_notification_set_app_name(n, provider.configuration.localizedName.c_str());
    }
    notify_notification_set_timeout(n, NOTIFY_EXPIRES_NEVER);
    // libnotify sends the urgency as a byte, the only form every server reads.
    notify_notification_set_urgency(n, ongoing ? NOTIFY_URGENCY_NORMAL : NOTIFY_URGENCY_CRITICAL);
    notify_notification_set_category(n, ongoing ? "call" : "call.incoming");
    notify_notification_set_hint(n, "resident", g_variant_new_boolean(TRUE));
    if (!settings_.desktopEntry.empty()) {
      notify_notification_set_hint(n, "desktop-entry",
                                   g_variant_new_string(settings_.desktopEntry.c_str()));
    }
    return notification;
  }

  // Shows the call's notification for its phase, in place of the one shown when there is one.
  Failure show(std::uint64_t id, Provider& provider, Call& call) {
    ensureInit(provider);
    auto notification = build(provider, call);
    NotifyNotification* n = notification.get();
    const std::uint64_t serial = ++serials_;
    auto* target = new Target{this, id, call.uuid, serial};
    g_object_set_data_full(G_OBJECT(n), kTargetKey, target,
                           [](gpointer data) { delete static_cast<Target*>(data); });
    auto action = NOTIFY_ACTION_CALLBACK(&Core::onAction);
    if (call.phase == Phase::Ongoing) {
      notify_notification_add_action(n, "hangup", "Hang up", action, target, nullptr);
    } else {
      notify_notification_add_action(n, "answer", "Answer", action, target, nullptr);
      notify_notification_add_action(n, "decline", "Decline", action, target, nullptr);
    }
    // Some servers draw no buttons: a click then brings up the window on the call rather than
    // answering it blind.
    notify_notification_add_action(n, "default", "Show", action, target, nullptr);
    g_signal_connect(n, "closed", G_CALLBACK(&Core::onClosed), target);
    if (call.notification) {
      gint shownId = 0;
      g_object_get(call.notification.get(), "id", &shownId, nullptr);
      if (shownId != 0) g_object_set(n, "id", shownId, nullptr);
    }
    GError* failure = nullptr;
    if (!notify_notification_show(n, &failure)) {
      forget(notification);
      return error(kShowFailed,
                   "the notification server did not show the call: " + takeMessage(failure));
    }
    forget(call.notification);
    call.notification = std::move(notification);
    call.serial = serial;
    call.followsAction = false;
    return std::nullopt;
  }

  // Drops our hold on a notification without asking the server anything.
  static void forget(GObjectPtr<NotifyNotification>& notification) {
    if (!notification) return;
    g_signal_handlers_disconnect_matched(notification.get(), G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&Core::onClosed), nullptr);
    notification.reset();
  }

  void withdraw(Call& call) {
    if (!call.notification) return;
    GError* failure = nullptr;
    // A server that is gone has closed it already.
    if (!notify_notification_close(call.notification.get(), &failure)) g_clear_error(&failure);
    forget(call.notification);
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
    Call* call = callOf(id, uuid, serial);
    if (call == nullptr) return;
    call->followsAction = true;
    Provider& provider = *providerOf(id);
    if (key == "default") {
      if (settings_.raiseWindow) {
        mainLoop_.dispatchAsync([raise = settings_.raiseWindow, token] { raise(token); });
      }
    } else if (key == "answer" && call->phase == Phase::Ringing) {
      call->phase = Phase::Answering;
      ask(id, provider, uuid, RequestKind::Answer);
    } else if ((key == "decline" && call->phase == Phase::Ringing) ||
               (key == "hangup" && call->phase == Phase::Ongoing)) {
      call->before = call->phase;
      call->phase = Phase::Ending;
      ask(id, provider, uuid, RequestKind::End);
    }
  }

  void closedByServer(std::uint64_t id, const Uuid& uuid, std::uint64_t serial, int reason) {
    Call* call = callOf(id, uuid, serial);
    if (call == nullptr) return;
    Provider& provider = *providerOf(id);
    forget(call->notification);
    const bool followsAction = std::exchange(call->followsAction, false);
    if (call->phase == Phase::Ringing && reason == NOTIFY_CLOSED_REASON_DISMISSED &&
        !followsAction) {
      // The person put the ringing call away.
      call->before = Phase::Ringing;
      call->phase = Phase::Ending;
      ask(id, provider, uuid, RequestKind::End);
      return;
    }
    // Expired, or closed after an action while the call goes on: it is still there to act on.
    // While a request is out, its outcome decides what is shown.
    if (call->phase == Phase::Ringing || call->phase == Phase::Ongoing) reshow(id, provider, *call);
  }

  void reshow(std::uint64_t id, Provider& provider, Call& call) {
    if (call.reshows >= kMaxReshows) return;
    ++call.reshows;
    show(id, provider, call);  // failing, the server is away: it gets the call when it is back
  }

  // Hands the request to the delegate on its loop; its outcome comes back here.
  void ask(std::uint64_t id, Provider& provider, const Uuid& uuid, RequestKind kind) {
    const Link::Target target = provider.link->target();
    auto self = shared_from_this();
    if (target.queue == nullptr) {
      post([self, id, uuid, kind] { self->requestDone(id, uuid, kind, false); });
      return;
    }
    target.queue->dispatchAsync([self, target, id, uuid, kind] {
      bool fulfilled = false;
      {
        auto to = target.delegate.lock();
        auto provider = target.handle.lock();
        if (to && provider) {
          if (kind == RequestKind::Answer) {
            Request<AnswerCallAction> request(uuid);
            to->performAnswerCallAction(*provider, request);
            fulfilled = request.fulfilled();
          } else {
            Request<EndCallAction> request(uuid);
            to->performEndCallAction(*provider, request);
            fulfilled = request.fulfilled();
          }
        }
      }
      self->post(
          [self, id, uuid, kind, fulfilled] { self->requestDone(id, uuid, kind, fulfilled); });
    });
  }

  void requestDone(std::uint64_t id, const Uuid& uuid, RequestKind kind, bool fulfilled) {
    auto* provider = providerOf(id);
    if (provider == nullptr) return;
    auto found = provider->calls.find(uuid);
    if (found == provider->calls.end()) return;  // ended meanwhile
    Call& call = found->second;
    const Phase waiting = kind == RequestKind::Answer ? Phase::Answering : Phase::Ending;
    if (call.phase != waiting) return;
    if (!fulfilled) {
      // Nobody carried it out: the call is as it was, still there to act on.
      call.phase = kind == RequestKind::Answer ? Phase::Ringing : call.before;
      if (!call.notification) show(id, *provider, call);
      return;
    }
    if (kind == RequestKind::Answer) {
      call.phase = Phase::Ongoing;
      call.reshows = 0;
      show(id, *provider, call);
      activateAudio(*provider);
      return;
    }
    withdraw(call);
    provider->calls.erase(found);
    deactivateAudioIfDone(*provider);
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

  void activateAudio(Provider& provider) {
    if (provider.audioActive) return;
    provider.audioActive = true;
    // The call's streams are phone streams: servers pause or duck other audio for them.
    if (settings_.soundServer) settings_.soundServer->setMediaRole("phone");
    toDelegate(provider, &CallProviderDelegate::didActivateAudioSession);
  }

  void deactivateAudioIfDone(Provider& provider) {
    if (!provider.audioActive) return;
    for (const auto& [uuid, call] : provider.calls) {
      if (call.phase == Phase::Ongoing ||
          (call.phase == Phase::Ending && call.before == Phase::Ongoing)) {
        return;
      }
    }
    provider.audioActive = false;
    toDelegate(provider, &CallProviderDelegate::didDeactivateAudioSession);
  }

  void watchServer() {
    if (closed_) return;
    GError* failure = nullptr;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
    if (!bus_) {
      g_clear_error(&failure);  // every report will say why
      return;
    }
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

  void serverAppeared(const std::string& owner) {
    if (owner == serverOwner_) return;
    serverOwner_ = owner;
    bodyMarkup_.reset();
    // Low priority: libnotify's proxy learns of the new owner from the same signal first.
    post([self = shared_from_this()] { self->showAgain(); }, G_PRIORITY_LOW);
  }

  void serverVanished() {
    serverOwner_.clear();
    bodyMarkup_.reset();
    // What it showed went with it.
    for (auto& [id, provider] : providers_) {
      for (auto& [uuid, call] : provider.calls) forget(call.notification);
    }
  }

  void showAgain() {
    if (closed_) return;
    for (auto& [id, provider] : providers_) {
      for (auto& [uuid, call] : provider.calls) {
        if (call.notification) continue;
        if (call.phase != Phase::Ringing && call.phase != Phase::Ongoing) continue;
        call.reshows = 0;
        show(id, provider, call);
      }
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
      for (auto& [uuid, call] : provider.calls) withdraw(call);
    }
    providers_.clear();
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (bus_) {
      // The watch's first question to the bus may still be out, and its answer would keep the
      // shared connection alive past us. The bus answers in order: once this is answered, that
      // one is in, queued here for the worker's last round.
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
  std::shared_ptr<Worker> worker_;  // null once let go

  // The worker's own.
  bool closed_ = false;
  std::map<std::uint64_t, Provider> providers_;
  std::uint64_t serials_ = 0;
  GObjectPtr<GDBusConnection> bus_;
  guint watch_ = 0;
  std::string serverOwner_;
  std::optional<bool> bodyMarkup_;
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

  void reportCallEnded(const Uuid& uuid, CallEndedReason) override {
    core_->post([core = core_, id = id_, uuid] { core->ended(id, uuid); });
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
