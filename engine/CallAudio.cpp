#include "engine/CallAudio.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/glib/GLibPtr.h"
#include "base/glib/Worker.h"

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

// Everything but `chosen` lives on the worker's thread.
struct CallAudio::State : std::enable_shared_from_this<State> {
  base::glib::Worker* worker = nullptr;
  std::atomic<bool> chosen{true};  // the last choice, for any thread
  bool speaker = true;             // the choice in the order of the calls asked
  bool inCall = false;

  struct Call {
    const char* method;
    GVariant* arguments;  // a full reference
  };
  std::deque<Call> work;
  bool calling = false;
  bool connecting = false;
  bool connected = false;  // tried, and `connection` is what came of it
  base::glib::GObjectPtr<GDBusConnection> connection;
  std::vector<std::function<void()>> idle;  // flush() waiting

  ~State() {
    for (auto& call : work) g_variant_unref(call.arguments);
  }

  void ask(const char* method, GVariant* arguments) {
    work.push_back({method, g_variant_ref_sink(arguments)});
    pump();
  }

  void pump() {
    if (calling || connecting) return;
    if (work.empty()) {
      for (auto& done : std::exchange(idle, {})) done();
      return;
    }
    if (!connected || (connection && g_dbus_connection_is_closed(connection.get()))) {
      connect();
      return;
    }
    Call call = work.front();
    work.pop_front();
    if (!connection) {
      // No bus: nothing routes, and nothing fails.
      g_variant_unref(call.arguments);
      pump();
      return;
    }
    calling = true;
    g_dbus_connection_call(
        connection.get(), kName, kPath, kInterface, call.method, call.arguments,
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::shared_ptr<State> self(std::move(*static_cast<std::shared_ptr<State>*>(data)));
          delete static_cast<std::shared_ptr<State>*>(data);
          // The result does not matter: where callaudiod does not run, nothing routes.
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) g_variant_unref(reply);
          g_clear_error(&error);
          self->calling = false;
          self->pump();
        },
        new std::shared_ptr<State>(shared_from_this()));
    g_variant_unref(call.arguments);
  }

  // A connection of our own, not GLib's shared one: a bus that goes away must not end the
  // process. None without a session bus; GLib is never let to look for or start one.
  void connect() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
      connection.reset();
      connected = true;
      pump();
      return;
    }
    connecting = true;
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::shared_ptr<State> self(std::move(*static_cast<std::shared_ptr<State>*>(data)));
          delete static_cast<std::shared_ptr<State>*>(data);
          GError* error = nullptr;
          self->connection.reset(g_dbus_connection_new_for_address_finish(result, &error));
          g_clear_error(&error);
          if (self->connection) g_dbus_connection_set_exit_on_close(self->connection.get(), FALSE);
          self->connecting = false;
          self->connected = true;
          self->pump();
        },
        new std::shared_ptr<State>(shared_from_this()));
  }
};

namespace {
// On the worker's thread the task runs at once: the engine ends a call from there while the
// worker is stopping, when posts are refused.
void onWorker(base::glib::Worker& worker, std::function<void()> task) {
  if (worker.onThread()) {
    task();
  } else {
    worker.post(std::move(task));
  }
}
}  // namespace

CallAudio::CallAudio(base::glib::Worker& worker) : state_(std::make_shared<State>()) {
  state_->worker = &worker;
}

CallAudio::~CallAudio() = default;

void CallAudio::callStarted() {
  onWorker(*state_->worker, [state = state_] {
    state->inCall = true;
    state->ask("SelectMode", g_variant_new("(u)", kVoiceCallMode));
    state->ask("EnableSpeaker", g_variant_new("(b)", state->speaker));
  });
}

void CallAudio::callEnded() {
  onWorker(*state_->worker, [state = state_] {
    if (!state->inCall) return;
    state->inCall = false;
    state->ask("SelectMode", g_variant_new("(u)", kDefaultMode));
  });
}

void CallAudio::setSpeaker(bool on) {
  state_->chosen = on;
  onWorker(*state_->worker, [state = state_, on] {
    state->speaker = on;
    // Outside a call it only takes effect with the next one.
    if (state->inCall) state->ask("EnableSpeaker", g_variant_new("(b)", on));
  });
}

bool CallAudio::speaker() const {
  return state_->chosen;
}

void CallAudio::flush() {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!state_->worker->post([state = state_, done] {
        state->idle.push_back([done] { done->set_value(); });
        state->pump();
      })) {
    return;
  }
  try {
    future.get();
  } catch (const std::future_error&) {
    // The worker stopped with the question unanswered: nothing more goes out.
  }
}

bool CallAudio::busy() const {
  return state_->calling || state_->connecting || !state_->work.empty();
}

}  // namespace engine
