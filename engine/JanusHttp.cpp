/*
 * Sends JSON requests to a Janus server as HTTP POSTs and collects a session's events by long
 * polling, all on GLib's main loop without blocking. request() stamps and queues a body,
 * sendNext() lets one POST out at a time, and each operation runs through start(), sent(), and
 * readMore() and readSome() in turns until complete() parses the text and hands it on. Polls take
 * the same path but skip the queue, so a waiting poll holds up no request. Callbacks reach the
 * client through a weak pointer and check `closed`, so handlers fall silent after close().
 */
#include "engine/JanusHttp.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "base/glib/GLibPtr.h"
#include "engine/JanusProtocol.h"
#include "platform/linux/SignallingTls.h"

namespace engine {

namespace {

using base::glib::GObjectPtr;

// The session comes first, since a handle exists only within one: (12, 34) gives "/12/34", (12, 0)
// gives "/12". Session 0 gives "", the server's root, whatever the handle.
std::string pathOf(std::uint64_t session, std::uint64_t handle) {
  if (session == 0) return "";
  std::string path = "/" + std::to_string(session);
  if (handle != 0) path += "/" + std::to_string(handle);
  return path;
}

}  // namespace

// Shared so that callbacks can hold it weakly: an operation outliving the JanusHttp finds its
// owner gone instead of a dangling pointer.
struct JanusHttp::Impl : std::enable_shared_from_this<Impl> {
  std::string baseUrl;
  std::string apiSecret;
  std::string token;  // Janus's core token; never logged
  GObjectPtr<SoupSession> session;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  bool closed = false;
  std::optional<std::string> unusable;  // why no request can go out (the CA file)
  // Operations in flight, cancelled ones included; outlives the client for their callbacks.
  std::shared_ptr<int> inFlight = std::make_shared<int>(0);

  struct Queued {
    std::string path;
    nlohmann::json body;
    Done done;
    std::chrono::milliseconds timeout;
  };
  std::deque<Queued> queue;
  bool sending = false;

  struct Listening {
    std::uint64_t session;
    Event event;
    Lost lost;
  };
  std::optional<Listening> listening;
  std::uint64_t listenRound = 0;  // a stopped or restarted listening drops its poll's answer

  // One operation in flight: holds what its callback needs, whatever became of the client.
  struct Op {
    std::weak_ptr<Impl> owner;
    std::shared_ptr<int> inFlight;
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    GObjectPtr<GInputStream> stream;
    std::string body;
    Done done;
    bool queued = false;  // a POST of the queue (the next one follows it)
    std::chrono::milliseconds timeout{transport_detail::kRequestTimeout};
    GSource* timer = nullptr;
    bool timedOut = false;
  };
  // Cancellables of the operations in flight, cancelled by close().
  std::vector<GCancellable*> live;

  // Takes over the operation and passes it to libsoup's callback as a raw pointer; from then on
  // each callback wraps it again at once, so every way out frees it.
  void start(std::unique_ptr<Op> op) {
    op->inFlight = inFlight;
    ++*inFlight;
    live.push_back(op->cancellable.get());
    // The whole answer within the timeout: a server that trickles a byte at a time never resets
    // it, as it resets libsoup's own idle timeout.
    op->timer = g_timeout_source_new(static_cast<guint>(op->timeout.count()));
    // The timer only cancels; the pending call then ends with a cancellation error, and complete()
    // tells it from close() by `timedOut`. The source removes itself here, but the operation keeps
    // its reference until complete() drops it.
    g_source_set_callback(
        op->timer,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Op*>(data);
          self->timedOut = true;
          g_cancellable_cancel(self->cancellable.get());
          return G_SOURCE_REMOVE;
        },
        op.get(), nullptr);
    g_source_attach(op->timer, g_main_context_get_thread_default());
    // Both pointers are read before op.release(): the order in which arguments are evaluated is
    // unspecified, and a released `op` is null.
    SoupMessage* message = op->message.get();
    GCancellable* cancellable = op->cancellable.get();
    soup_session_send_async(session.get(), message, G_PRIORITY_DEFAULT, cancellable, &Impl::sent,
                            op.release());
  }

  static void sent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Op> op(static_cast<Op*>(data));
    GError* error = nullptr;
    op->stream.reset(soup_session_send_finish(SOUP_SESSION(source), result, &error));
    if (error != nullptr) {
      complete(std::move(op), error, {});
      return;
    }
    const guint status = soup_message_get_status(op->message.get());
    if (status != SOUP_STATUS_OK) {
      complete(std::move(op), nullptr, "HTTP status " + std::to_string(status));
      return;
    }
    // A chunked answer declares no length and reads as 0 here, so this check merely refuses early;
    // readSome() counts what really arrives.
    const goffset length = soup_message_headers_get_content_length(
        soup_message_get_response_headers(op->message.get()));
    if (length > static_cast<goffset>(janus::kLargestBody)) {
      complete(std::move(op), nullptr, "an answer larger than the largest taken in");
      return;
    }
    readMore(std::move(op));
  }

  static void readMore(std::unique_ptr<Op> op) {
    GInputStream* stream = op->stream.get();
    GCancellable* cancellable = op->cancellable.get();
    g_input_stream_read_bytes_async(stream, 64 * 1024, G_PRIORITY_DEFAULT, cancellable,
                                    &Impl::readSome, op.release());
  }

  static void readSome(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Op> op(static_cast<Op*>(data));
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (error != nullptr) {
      complete(std::move(op), error, {});
      return;
    }
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // An empty read without an error is the end of the stream, so the body is whole. A body that
    // stayed empty still fails later, in parseBody().
    if (size == 0) {
      g_bytes_unref(bytes);
      complete(std::move(op), nullptr, {});
      return;
    }
    op->body.append(text, size);
    g_bytes_unref(bytes);
    // Checked after each piece of at most 64 KiB, so memory is bounded at the limit plus one
    // piece: 4194304 + 65536 bytes.
    if (op->body.size() > janus::kLargestBody) {
      complete(std::move(op), nullptr, "an answer larger than the largest taken in");
      return;
    }
    readMore(std::move(op));
  }

  // The end of an operation: `error` (owned) or `failure` when it failed, otherwise its body.
  static void complete(std::unique_ptr<Op> op, GError* error, std::string failure) {
    // Counted down before anything can return, and through the operation's own pointer, so the
    // count stays right when the client is already gone.
    --*op->inFlight;
    if (op->timer != nullptr) {
      g_source_destroy(op->timer);
      g_source_unref(op->timer);
      op->timer = nullptr;
    }
    const bool cancelled =
        error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    JanusAnswer answer;
    // Asked first, because a timeout also leaves a cancellation error whose message would hide the
    // real reason.
    if (op->timedOut) {
      answer.failure = "no answer in time";
    } else if (error != nullptr) {
      answer.failure = error->message;
    } else if (!failure.empty()) {
      answer.failure = std::move(failure);
    } else if (auto body = janus::parseBody(op->body, &answer.failure)) {
      answer.body = std::move(*body);
      answer.reached = true;
    }
    g_clear_error(&error);
    // The strong reference keeps the client's state alive while `done` runs, even if that handler
    // destroys the JanusHttp.
    auto owner = op->owner.lock();
    // `live` holds plain pointers without a reference; this one must go before the operation frees
    // its cancellable, or close() would cancel freed memory.
    if (owner) std::erase(owner->live, op->cancellable.get());
    // After close() the handler is dropped uncalled. A timeout is the one cancellation that still
    // gets an answer.
    if (!owner || owner->closed || (cancelled && !op->timedOut)) return;
    if (op->queued) owner->sending = false;
    // The next request goes out before this answer is handled, so a handler that posts again
    // queues behind the ones already waiting.
    if (op->queued) owner->sendNext();
    if (op->done) op->done(std::move(answer));
  }

  GObjectPtr<SoupMessage> message(const char* method, const std::string& url) {
    return GObjectPtr<SoupMessage>(soup_message_new(method, url.c_str()));
  }

  // Does nothing while a POST is out, so it can be called after every change of the queue;
  // complete() clears `sending` and calls it again.
  void sendNext() {
    if (sending || queue.empty() || closed) return;
    Queued next = std::move(queue.front());
    queue.pop_front();
    auto op = std::make_unique<Op>();
    op->owner = weak_from_this();
    op->done = std::move(next.done);
    op->queued = true;
    op->timeout = next.timeout;
    op->message = unusable ? nullptr : message(SOUP_METHOD_POST, baseUrl + next.path);
    if (!op->message) {
      // Unusable URL: answered as an unreachable server, after this call returns.
      fail(std::move(op->done), unusable.value_or("not a usable URL"));
      // `sending` is still false here, so this goes on to the next entry. With an unusable CA file
      // the whole queue is failed this way, one posted answer for each.
      sendNext();
      return;
    }
    const std::string text = next.body.dump();
    // g_bytes_new() copies the text and the message takes its own reference, so both locals may go
    // while the request is under way.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    soup_message_set_request_body_from_bytes(op->message.get(), "application/json", bytes);
    g_bytes_unref(bytes);
    sending = true;
    start(std::move(op));
  }

  // Answers through the main loop, so a handler never runs inside the request() or listen() that
  // caused it. If the client closes in between, the answer is dropped.
  void fail(Done done, std::string why) {
    if (!done) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    base::glib::postTask(g_main_context_get_thread_default(),
                         [weak, done = std::move(done), why = std::move(why)] {
                           auto owner = weak.lock();
                           if (!owner || owner->closed) return;
                           JanusAnswer answer;
                           answer.failure = why;
                           done(std::move(answer));
                         });
  }

  // One long poll; its answer's events are handed over and the next poll follows.
  void poll() {
    if (closed || !listening) return;
    std::string url = baseUrl + pathOf(listening->session, 0) + "?maxev=5";
    // A GET has no body for the credentials, so they go into the query, escaped: a "&" in a secret
    // becomes "%26" instead of starting another parameter.
    for (const auto& [name, value] : {std::pair{"apisecret", &apiSecret}, {"token", &token}}) {
      if (value->empty()) continue;
      char* escaped = g_uri_escape_string(value->c_str(), nullptr, FALSE);
      url += std::string("&") + name + "=" + escaped;
      g_free(escaped);
    }
    const std::uint64_t round = listenRound;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto op = std::make_unique<Op>();
    op->owner = weak;
    op->queued = false;
    op->done = [weak, round](JanusAnswer answer) {
      auto self = weak.lock();
      if (!self) return;
      // True while this poll still belongs to the present listening. It is asked again after each
      // event, since a handler may close the client, stop listening or listen anew.
      const auto current = [&] {
        return !self->closed && self->listening && self->listenRound == round;
      };
      if (!current()) return;
      if (!answer.reached) {
        // Moved out and the listening ended before the call, so `lost` may itself call listen()
        // without having its new listening wiped. Nothing is retried here: one failed poll ends
        // the listening.
        Lost lost = std::move(self->listening->lost);
        self->listening.reset();
        if (lost) lost(answer.failure);
        return;
      }
      // A single event comes as a bare object; it is wrapped so that both forms go through the
      // same loop.
      const nlohmann::json events =
          answer.body.is_array() ? answer.body : nlohmann::json::array({answer.body});
      // A copy, because a handler that calls stopListening() destroys the stored function while it
      // is running.
      const Event event = self->listening->event;
      for (const auto& one : events) {
        event(one);
        if (!current()) return;
      }
      self->poll();
    };
    op->message = unusable ? nullptr : message(SOUP_METHOD_GET, url);
    if (!op->message) {
      // Takes the same handler as a failed poll, so `lost` hears of it unless the listening has
      // changed by then.
      fail(std::move(op->done), unusable.value_or("not a usable URL"));
      return;
    }
    start(std::move(op));
  }
};

// Trailing slashes go because every path begins with one: "janus//" becomes "janus", and session
// 12 then "janus/12".
JanusHttp::JanusHttp(std::string baseUrl, std::string apiSecret, const std::string& caFile)
    : impl_(std::make_shared<Impl>()) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  impl_->baseUrl = std::move(baseUrl);
  impl_->apiSecret = std::move(apiSecret);
  impl_->session.reset(soup_session_new_with_options(
      "timeout", static_cast<guint>(transport_detail::kRequestTimeout.count()), "user-agent",
      "Brevora", nullptr));
  impl_->unusable = platform::tls::trustCaFile(impl_->session.get(), caFile);
}

JanusHttp::~JanusHttp() {
  close();
}

// After close() the request is dropped and `done` never called. The token is read now, so entries
// already queued keep the old one after setToken(), while a poll reads it afresh each time.
void JanusHttp::request(std::uint64_t session, std::uint64_t handle, nlohmann::json body, Done done,
                        std::chrono::milliseconds timeout) {
  if (impl_->closed) return;
  body["transaction"] = transport_detail::freshTransaction();
  if (!impl_->apiSecret.empty()) body["apisecret"] = impl_->apiSecret;
  if (!impl_->token.empty()) body["token"] = impl_->token;
  impl_->queue.push_back({pathOf(session, handle), std::move(body), std::move(done), timeout});
  impl_->sendNext();
}

// Replaces an earlier listening. Its poll is not cancelled: it runs on to its answer or timeout,
// and the changed round makes that answer count for nothing.
void JanusHttp::listen(std::uint64_t session, Event event, Lost lost) {
  if (impl_->closed) return;
  ++impl_->listenRound;
  impl_->listening = Impl::Listening{session, std::move(event), std::move(lost)};
  impl_->poll();
}

void JanusHttp::stopListening() {
  ++impl_->listenRound;
  impl_->listening.reset();
}

// `closed` is set first so that whatever the cancelling sets off already sees it, and the loop
// walks a copy since `live` may change meanwhile. Queued requests go uncalled. Cancelled
// operations still end in their callbacks, so the main context has to keep running for inFlight()
// to reach 0.
void JanusHttp::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->queue.clear();
  impl_->listening.reset();
  g_cancellable_cancel(impl_->cancellable.get());
  for (GCancellable* op : std::vector<GCancellable*>(impl_->live)) g_cancellable_cancel(op);
  soup_session_abort(impl_->session.get());
}

void JanusHttp::setToken(std::string token) {
  impl_->token = std::move(token);
}

int JanusHttp::inFlight() const {
  return *impl_->inFlight;
}

}  // namespace engine
