#include "engine/JanusWebSocket.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <deque>
#include <optional>

#include "base/glib/GLibPtr.h"
#include "engine/JanusProtocol.h"
#include "platform/linux/SignallingTls.h"

namespace engine {

namespace {

using base::glib::GObjectPtr;

// Janus's answers are small; an SDP with many candidates stays far below this.
constexpr guint64 kLargestMessage = janus::kLargestBody;
// How long a closing socket waits for the server's closing frame before it is dropped: a server
// that answers at all does within milliseconds, and one that does not would hold the socket for
// libsoup's own several seconds.
constexpr guint kClosingWithinMs = 500;

JanusAnswer failed(const std::string& why) {
  JanusAnswer answer;
  answer.failure = why;
  return answer;
}

}  // namespace

struct JanusWebSocket::Impl : std::enable_shared_from_this<Impl> {
  std::string url;
  std::string apiSecret;
  std::string token;  // Janus's core token; never logged
  base::glib::GMainContextPtr context{g_main_context_ref_thread_default()};
  GObjectPtr<SoupSession> session{soup_session_new_with_options("user-agent", "Brevora", nullptr)};
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  // Open or closing; counted in inFlight until its "closed".
  SoupWebsocketConnection* socket = nullptr;
  bool socketLive = false;
  bool closed = false;
  std::optional<std::string> broken;  // why no request can be answered any more
  std::string lastError;              // the socket's, for `broken`
  // The connection being made and the socket; outlives the client for their callbacks.
  std::shared_ptr<int> inFlight = std::make_shared<int>(0);

  struct Request {
    std::string transaction;
    nlohmann::json body;  // dropped once sent
    Done done;
    std::chrono::milliseconds timeout{transport_detail::kRequestTimeout};
  };
  std::deque<Request> queue;       // not sent yet
  std::optional<Request> pending;  // sent, its answer awaited
  GSource* deadline = nullptr;     // for the oldest request waiting
  GSource* closing = nullptr;      // for the closing handshake

  struct Listening {
    std::uint64_t session;
    Event event;
    Lost lost;
  };
  std::optional<Listening> listening;

  struct Connecting {
    std::weak_ptr<Impl> owner;
    std::shared_ptr<int> inFlight;
    GObjectPtr<SoupMessage> message;
  };

  ~Impl() {
    stopDeadline();
    stopClosing();
    if (socket == nullptr) return;
    g_signal_handlers_disconnect_by_data(socket, this);
    // Let go in a later iteration: this may run inside one of the socket's own signals. Dropped
    // unrun with the context, the task still lets go.
    std::shared_ptr<SoupWebsocketConnection> last(socket, [](SoupWebsocketConnection* s) {
      if (soup_websocket_connection_get_state(s) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(s, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      }
      g_object_unref(s);
    });
    base::glib::postTask(context.get(), [last] {});
  }

  void connect() {
    auto op = std::make_unique<Connecting>();
    op->owner = weak_from_this();
    op->inFlight = inFlight;
    op->message.reset(soup_message_new(SOUP_METHOD_GET, url.c_str()));
    if (!op->message) {
      broken = "not a usable URL";
      return;
    }
    ++*inFlight;
    static const char* protocols[] = {"janus-protocol", nullptr};
    SoupMessage* message = op->message.get();
    soup_session_websocket_connect_async(session.get(), message, nullptr,
                                         const_cast<char**>(protocols), G_PRIORITY_DEFAULT,
                                         cancellable.get(), &Impl::connected, op.release());
  }

  static void connected(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Connecting> op(static_cast<Connecting*>(data));
    --*op->inFlight;
    GError* error = nullptr;
    SoupWebsocketConnection* made =
        soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    const std::string why = error != nullptr ? error->message : "";
    g_clear_error(&error);
    auto self = op->owner.lock();
    if (!self || self->closed) {
      // Closed while connecting: the socket goes as it came.
      if (made != nullptr) {
        soup_websocket_connection_close(made, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
        g_object_unref(made);
      }
      return;
    }
    if (made == nullptr) {
      self->breakWith(why.empty() ? "the WebSocket did not open" : why);
      return;
    }
    self->socket = made;
    self->socketLive = true;
    ++*self->inFlight;
    soup_websocket_connection_set_max_incoming_payload_size(made, kLargestMessage);
    g_signal_connect(made, "message", G_CALLBACK(&Impl::onMessage), self.get());
    g_signal_connect(made, "error", G_CALLBACK(&Impl::onError), self.get());
    g_signal_connect(made, "closed", G_CALLBACK(&Impl::onClosed), self.get());
    self->sendNext();
  }

  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto self = static_cast<Impl*>(data)->shared_from_this();
    if (self->closed || type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(message, &size));
    std::string why;
    auto body = janus::parseBody(std::string_view(text, size), &why);
    // A server that sends what cannot be read cannot be followed any more.
    if (!body) {
      self->breakWith(why);
      return;
    }
    if (body->is_object()) self->received(std::move(*body));
  }

  static void onError(SoupWebsocketConnection*, GError* error, gpointer data) {
    static_cast<Impl*>(data)->lastError = error->message;
  }

  static void onClosed(SoupWebsocketConnection*, gpointer data) {
    auto self = static_cast<Impl*>(data)->shared_from_this();
    self->stopClosing();
    if (self->socketLive) {
      self->socketLive = false;
      --*self->inFlight;
    }
    if (self->closed) return;
    self->breakWith(self->lastError.empty() ? "the WebSocket closed" : self->lastError);
  }

  void received(nlohmann::json body) {
    const std::string kind = body.value("janus", "");
    const auto transaction = body.find("transaction");
    // A request's own answer carries its transaction; so may an event it causes later (or, from
    // another of the server's threads, even before the answer), which is an event all the same.
    if (pending && kind != "event" && transaction != body.end() && transaction->is_string() &&
        transaction->get<std::string>() == pending->transaction) {
      Done done = std::move(pending->done);
      pending.reset();
      stopDeadline();
      // The next request goes out before this answer is handled, as over HTTP.
      sendNext();
      if (!pending && !queue.empty()) startDeadline(queue.front().timeout);
      if (done) {
        JanusAnswer answer;
        answer.reached = true;
        answer.body = std::move(body);
        done(std::move(answer));
      }
      return;
    }
    if (!listening) return;
    const Event event = listening->event;
    event(body);
  }

  void sendNext() {
    if (closed || broken || pending || queue.empty() || !socketLive ||
        soup_websocket_connection_get_state(socket) != SOUP_WEBSOCKET_STATE_OPEN) {
      return;
    }
    pending = std::move(queue.front());
    queue.pop_front();
    const std::string text = pending->body.dump();
    pending->body = nullptr;
    // The deadline of a request waiting for the socket runs on; a fresh one for this answer.
    stopDeadline();
    startDeadline(pending->timeout);
    soup_websocket_connection_send_text(socket, text.c_str());
  }

  // Runs while a request waits (for the socket, or for its answer): a server that never answers
  // breaks the transport, as an HTTP request times out.
  void startDeadline(std::chrono::milliseconds timeout) {
    if (deadline != nullptr) return;
    deadline = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        deadline,
        [](gpointer data) -> gboolean {
          auto self = static_cast<Impl*>(data)->shared_from_this();
          self->stopDeadline();
          self->breakWith("no answer in time");
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(deadline, context.get());
  }

  // Sends our closing frame; the socket goes with the server's answer, or after a while.
  void closeSocket(gushort code) {
    if (!socketLive || soup_websocket_connection_get_state(socket) != SOUP_WEBSOCKET_STATE_OPEN) {
      return;
    }
    soup_websocket_connection_close(socket, code, nullptr);
    if (closing != nullptr) return;
    closing = g_timeout_source_new(kClosingWithinMs);
    g_source_set_callback(
        closing,
        [](gpointer data) -> gboolean {
          auto self = static_cast<Impl*>(data)->shared_from_this();
          self->stopClosing();
          if (self->socketLive) {
            g_io_stream_close(soup_websocket_connection_get_io_stream(self->socket), nullptr,
                              nullptr);
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(closing, context.get());
  }

  void stopClosing() {
    if (closing == nullptr) return;
    g_source_destroy(closing);
    g_source_unref(closing);
    closing = nullptr;
  }

  void stopDeadline() {
    if (deadline == nullptr) return;
    g_source_destroy(deadline);
    g_source_unref(deadline);
    deadline = nullptr;
  }

  // Every request waiting fails and the listener is lost; later requests fail at once.
  void breakWith(const std::string& why) {
    if (broken || closed) return;
    broken = why;
    stopDeadline();
    closeSocket(SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
    std::deque<Request> waiting;
    if (pending) waiting.push_back(std::move(*pending));
    pending.reset();
    for (auto& request : queue) waiting.push_back(std::move(request));
    queue.clear();
    // A callback may close the transport or stop listening: each is checked again.
    for (auto& request : waiting) {
      if (closed) return;
      if (request.done) request.done(failed(why));
    }
    if (closed || !listening) return;
    Lost lost = std::move(listening->lost);
    listening.reset();
    if (lost) lost(why);
  }

  // A failure handed over after the current call returns.
  void later(std::function<void()> task) {
    std::weak_ptr<Impl> weak = weak_from_this();
    base::glib::postTask(context.get(), [weak, task = std::move(task)] {
      auto self = weak.lock();
      if (self && !self->closed) task();
    });
  }
};

JanusWebSocket::JanusWebSocket(std::string url, std::string apiSecret, const std::string& caFile)
    : impl_(std::make_shared<Impl>()) {
  impl_->url = std::move(url);
  impl_->apiSecret = std::move(apiSecret);
  if (auto why = platform::tls::trustCaFile(impl_->session.get(), caFile)) {
    impl_->broken = *why;
    return;
  }
  impl_->connect();
}

JanusWebSocket::~JanusWebSocket() {
  close();
}

void JanusWebSocket::request(std::uint64_t session, std::uint64_t handle, nlohmann::json body,
                             Done done, std::chrono::milliseconds timeout) {
  if (impl_->closed) return;
  if (impl_->broken) {
    if (done) {
      impl_->later([done = std::move(done), why = *impl_->broken] { done(failed(why)); });
    }
    return;
  }
  const std::string transaction = transport_detail::freshTransaction();
  body["transaction"] = transaction;
  if (!impl_->apiSecret.empty()) body["apisecret"] = impl_->apiSecret;
  if (!impl_->token.empty()) body["token"] = impl_->token;
  if (session != 0) body["session_id"] = session;
  if (handle != 0) body["handle_id"] = handle;
  impl_->queue.push_back({transaction, std::move(body), std::move(done), timeout});
  impl_->startDeadline(timeout);
  impl_->sendNext();
}

void JanusWebSocket::listen(std::uint64_t session, Event event, Lost lost) {
  if (impl_->closed) return;
  impl_->listening = Impl::Listening{session, std::move(event), std::move(lost)};
  if (!impl_->broken) return;
  // Already broken: lost, after this call returns, unless listening stopped meanwhile.
  std::weak_ptr<Impl> weak = impl_;
  impl_->later([weak, why = *impl_->broken] {
    auto self = weak.lock();
    if (!self || !self->listening) return;
    Lost gone = std::move(self->listening->lost);
    self->listening.reset();
    if (gone) gone(why);
  });
}

void JanusWebSocket::stopListening() {
  impl_->listening.reset();
}

void JanusWebSocket::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->queue.clear();
  impl_->pending.reset();
  impl_->listening.reset();
  impl_->stopDeadline();
  g_cancellable_cancel(impl_->cancellable.get());
  impl_->closeSocket(SOUP_WEBSOCKET_CLOSE_NORMAL);
}

void JanusWebSocket::setToken(std::string token) {
  impl_->token = std::move(token);
}

int JanusWebSocket::inFlight() const {
  return *impl_->inFlight;
}

}  // namespace engine
