#include "engine/CallAudio.h"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/glib/GLibPtr.h"

namespace engine {

namespace {

constexpr const char* kName = "org.mobian_project.CallAudio";
constexpr const char* kPath = "/org/mobian_project/CallAudio";
constexpr const char* kInterface = "org.mobian_project.CallAudio";
// A daemon that does not answer must not hold up the calls behind it for long.
constexpr int kCallTimeoutMs = 1000;
constexpr guint32 kDefaultMode = 0;
constexpr guint32 kVoiceCallMode = 1;

}  // namespace

struct CallAudio::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void(GDBusConnection*)>> work;
  bool busy = false;
  bool closing = false;
  bool speaker = true;
  bool inCall = false;
  std::thread worker;

  void post(std::function<void(GDBusConnection*)> task) {
    {
      std::lock_guard lock(mutex);
      work.push_back(std::move(task));
    }
    changed.notify_all();
  }

  // A connection of our own, not GLib's shared one: a bus that goes away must not end the
  // process. None without a session bus; GLib is never let to look for or start one.
  static base::glib::GObjectPtr<GDBusConnection> connect() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return nullptr;
    GError* error = nullptr;
    base::glib::GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    g_clear_error(&error);
    if (connection) g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
  }

  void run() {
    base::glib::GObjectPtr<GDBusConnection> connection;
    bool tried = false;
    for (;;) {
      std::function<void(GDBusConnection*)> task;
      {
        std::unique_lock lock(mutex);
        busy = false;
        changed.notify_all();
        changed.wait(lock, [this] { return closing || !work.empty(); });
        if (work.empty()) return;
        task = std::move(work.front());
        work.pop_front();
        busy = true;
      }
      if (!tried || (connection && g_dbus_connection_is_closed(connection.get()))) {
        connection = connect();
        tried = true;
      }
      if (connection) task(connection.get());
    }
  }
};

namespace {

// The result does not matter: where callaudiod does not run, nothing routes and nothing fails.
void call(GDBusConnection* connection, const char* method, GVariant* arguments) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kName, kPath, kInterface, method, arguments, G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
}

}  // namespace

CallAudio::CallAudio() : state_(std::make_shared<State>()) {
  state_->worker = std::thread([state = state_] { state->run(); });
}

CallAudio::~CallAudio() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
  state_->worker.join();
}

void CallAudio::callStarted() {
  bool speaker = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->inCall = true;
    speaker = state_->speaker;
  }
  state_->post([speaker](GDBusConnection* connection) {
    call(connection, "SelectMode", g_variant_new("(u)", kVoiceCallMode));
    call(connection, "EnableSpeaker", g_variant_new("(b)", speaker));
  });
}

void CallAudio::callEnded() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->inCall) return;
    state_->inCall = false;
  }
  state_->post([](GDBusConnection* connection) {
    call(connection, "SelectMode", g_variant_new("(u)", kDefaultMode));
  });
}

void CallAudio::setSpeaker(bool on) {
  bool inCall = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->speaker = on;
    inCall = state_->inCall;
  }
  // Outside a call it only takes effect with the next one.
  if (!inCall) return;
  state_->post([on](GDBusConnection* connection) {
    call(connection, "EnableSpeaker", g_variant_new("(b)", on));
  });
}

bool CallAudio::speaker() const {
  std::lock_guard lock(state_->mutex);
  return state_->speaker;
}

void CallAudio::flush() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->work.empty() && !state_->busy; });
}

}  // namespace engine
