#include "tools/brevora-push/Intake.h"

#include <gio/gio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "tools/brevora-push/ChunkedBody.h"

namespace brevora_push {

namespace {

constexpr unsigned kAcceptBatch = 16;  // per wake-up, so that reads of admitted ones go between
constexpr unsigned kFirstBackoffMs = 50;
constexpr unsigned kLongestBackoffMs = 1000;
constexpr std::size_t kReservedDescriptors = 32;  // the bus, the state file, GLib's own
constexpr std::size_t kFewestConnections = 4;
constexpr int kBacklog = 128;

GQuark connectionQuark() {
  static const GQuark quark = g_quark_from_static_string("brevora-push-connection");
  return quark;
}

}  // namespace

struct Intake::Connection {
  enum class Phase { Headers, Body, Answering };

  Intake* intake = nullptr;
  std::list<Connection>::iterator self;
  GSocket* socket = nullptr;         // owned
  GSocketAddress* remote = nullptr;  // owned; what libsoup's messages find this record by
  GInputStream* input = nullptr;     // the recording stream (not owned)
  Phase phase = Phase::Headers;
  guint deadline = 0;
  bool graced = false;  // once: its bytes were waiting for us, not we for them
  bool evicted = false;
  // The bytes after the header block, for the chunked framing check.
  bool headersOver = false;
  std::size_t headerBytes = 0;
  char last[2] = {0, 0};
  bool keepBody = true;
  bool bodyTooLong = false;
  std::string body;
};

void connectionRead(Intake::Connection& c, const char* bytes, std::size_t size) {
  std::size_t at = 0;
  // The header block ends where libsoup's does: at an empty line ("\n" or "\r\n") after a line's
  // LF, with at least two bytes before it (three for "\r\n").
  while (!c.headersOver && at < size) {
    const char b = bytes[at++];
    const std::size_t index = c.headerBytes++;
    c.headersOver = b == '\n' && ((c.last[1] == '\n' && index >= 2) ||
                                  (c.last[1] == '\r' && c.last[0] == '\n' && index >= 4));
    c.last[0] = c.last[1];
    c.last[1] = b;
  }
  if (!c.keepBody || at == size) return;
  if (c.body.size() + (size - at) > c.intake->limits_.maxChunkedBytes) {
    c.bodyTooLong = true;
    c.keepBody = false;
    std::string().swap(c.body);
    return;
  }
  c.body.append(bytes + at, size - at);
}

void connectionClosed(Intake::Connection& c) {
  Intake& intake = *c.intake;
  if (c.deadline != 0) g_source_remove(c.deadline);
  if (c.evicted) --intake.evicting_;
  g_object_set_qdata(G_OBJECT(c.remote), connectionQuark(), nullptr);
  g_object_unref(c.remote);
  g_object_unref(c.socket);
  intake.connections_.erase(c.self);
  // A descriptor is free again.
  if (intake.accepting_ == nullptr && intake.listener_ != nullptr) intake.resumeAccepting();
}

}  // namespace brevora_push

// -- the recording stream: what libsoup reads of a connection passes through it, and its close
// (by libsoup, or at the latest when libsoup lets go of it) closes the socket and tells the
// intake. GObject boilerplate, hence the C names.

extern "C" {

typedef struct {
  GInputStream parent;
  GInputStream* base;                       // the socket's input stream
  GIOStream* connection;                    // the socket's connection, closed with this stream
  brevora_push::Intake::Connection* owner;  // none once closed
} BrevoraRecordingInput;

typedef struct {
  GInputStreamClass parent;
} BrevoraRecordingInputClass;

static void brevora_recording_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(BrevoraRecordingInput, brevora_recording_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              brevora_recording_input_pollable_init))

}  // extern "C"

namespace {

BrevoraRecordingInput* recordingOf(gpointer stream) {
  return G_TYPE_CHECK_INSTANCE_CAST(stream, brevora_recording_input_get_type(),
                                    BrevoraRecordingInput);
}

gssize recorded(BrevoraRecordingInput* self, const void* buffer, gssize got) {
  if (got > 0 && self->owner != nullptr) {
    brevora_push::connectionRead(*self->owner, static_cast<const char*>(buffer),
                                 static_cast<std::size_t>(got));
  }
  return got;
}

gssize readBlocking(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                    GError** error) {
  auto* self = recordingOf(stream);
  return recorded(self, buffer, g_input_stream_read(self->base, buffer, count, cancellable, error));
}

gboolean closeStream(GInputStream* stream, GCancellable* cancellable, GError** error) {
  auto* self = recordingOf(stream);
  const gboolean ok = g_io_stream_close(self->connection, cancellable, error);
  if (auto* owner = std::exchange(self->owner, nullptr)) brevora_push::connectionClosed(*owner);
  return ok;
}

void finalizeStream(GObject* object) {
  auto* self = recordingOf(object);
  g_clear_object(&self->base);
  g_clear_object(&self->connection);
  G_OBJECT_CLASS(brevora_recording_input_parent_class)->finalize(object);
}

gboolean canPoll(GPollableInputStream* stream) {
  return g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(recordingOf(stream)->base));
}

gboolean isReadable(GPollableInputStream* stream) {
  return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(recordingOf(stream)->base));
}

GSource* createSource(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* base = g_pollable_input_stream_create_source(
      G_POLLABLE_INPUT_STREAM(recordingOf(stream)->base), cancellable);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  return source;
}

gssize readNonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  auto* self = recordingOf(stream);
  return recorded(self, buffer,
                  g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base),
                                                           buffer, count, nullptr, error));
}

}  // namespace

extern "C" {

static void brevora_recording_input_class_init(BrevoraRecordingInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalizeStream;
  G_INPUT_STREAM_CLASS(klass)->read_fn = readBlocking;
  G_INPUT_STREAM_CLASS(klass)->close_fn = closeStream;
}

static void brevora_recording_input_init(BrevoraRecordingInput*) {}

static void brevora_recording_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = canPoll;
  iface->is_readable = isReadable;
  iface->create_source = createSource;
  iface->read_nonblocking = readNonblocking;
}

}  // extern "C"

namespace brevora_push {

Intake::Intake(SoupServer* server, void (*note)(const std::string&), IntakeLimits limits)
    : server_(server), note_(note), limits_(limits) {
  refreshCap();
  g_signal_connect(server_, "request-started", G_CALLBACK(onRequestStarted), this);
}

Intake::~Intake() {
  g_signal_handlers_disconnect_by_data(server_, this);
  if (accepting_ != nullptr) {
    g_source_destroy(accepting_);
    g_source_unref(accepting_);
  }
  if (retry_ != 0) g_source_remove(retry_);
  // Whatever libsoup still holds no longer reports here.
  for (auto& c : connections_) {
    recordingOf(c.input)->owner = nullptr;
    if (c.deadline != 0) g_source_remove(c.deadline);
    g_object_set_qdata(G_OBJECT(c.remote), connectionQuark(), nullptr);
    g_object_unref(c.remote);
    g_object_unref(c.socket);
  }
  if (listener_ != nullptr) {
    g_socket_close(listener_, nullptr);
    g_object_unref(listener_);
  }
}

// The cap follows the descriptor limit, read again when accept() runs out of descriptors.
void Intake::refreshCap() {
  std::size_t cap = limits_.maxConnections;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::size_t usable = limit.rlim_cur > kReservedDescriptors + kFewestConnections
                                   ? limit.rlim_cur - kReservedDescriptors
                                   : kFewestConnections;
    cap = std::min(cap, usable);
  }
  cap_ = std::max<std::size_t>(cap, 1);
}

bool Intake::listen(int port, std::string* why) {
  GError* error = nullptr;
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (socket != nullptr) {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(port));
    g_object_unref(loopback);
    g_socket_set_listen_backlog(socket, kBacklog);
    g_socket_set_blocking(socket, FALSE);
    const bool ok = g_socket_bind(socket, address, TRUE, &error) && g_socket_listen(socket, &error);
    g_object_unref(address);
    if (!ok) g_clear_object(&socket);
  }
  if (socket == nullptr) {
    *why = error->message;
    g_error_free(error);
    return false;
  }
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  port_ = local != nullptr ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)) : port;
  if (local != nullptr) g_object_unref(local);
  listener_ = socket;
  resumeAccepting();
  return true;
}

void Intake::resumeAccepting() {
  if (retry_ != 0) {
    g_source_remove(retry_);
    retry_ = 0;
  }
  if (accepting_ != nullptr) return;
  accepting_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
  g_source_set_callback(accepting_,
                        G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer self) -> gboolean {
                          return static_cast<Intake*>(self)->onAcceptable();
                        }),
                        this, nullptr);
  g_source_attach(accepting_, nullptr);
}

gboolean Intake::onAcceptable() {
  for (unsigned i = 0; i < kAcceptBatch; ++i) {
    // Those closed for newer ones still hold their descriptors until libsoup lets go of them.
    if (connections_.size() >= cap_ + kAcceptBatch) {
      pauseAccepting(kLongestBackoffMs);
      return G_SOURCE_REMOVE;
    }
    GError* error = nullptr;
    GSocket* socket = g_socket_accept(listener_, nullptr, &error);
    if (socket == nullptr) {
      const bool drained = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      if (!drained) acceptFailed(error);
      g_error_free(error);
      if (drained) break;
      return G_SOURCE_REMOVE;  // paused: acceptFailed() arranged the resumption
    }
    if (failures_ != 0) {
      note_("accepting connections again after " + std::to_string(failures_) + " failed attempt" +
            (failures_ == 1 ? "" : "s"));
      failures_ = 0;
    }
    backoffMs_ = 0;
    admit(socket);
  }
  return G_SOURCE_CONTINUE;
}

// Out of descriptors (or memory): make room among our own connections, and try again as soon as
// one closes, or after a pause that grows while the failures go on.
void Intake::acceptFailed(const GError* error) {
  if (failures_++ == 0) {
    note_(std::string("cannot accept connections: ") + error->message + "; trying again");
  }
  refreshCap();
  // Below the cap of the limit as it is now, with one to spare for the next connection.
  evictOldest();
  while (live() + 1 > cap_ && evictOldest()) {
  }
  backoffMs_ = backoffMs_ == 0 ? kFirstBackoffMs : std::min(backoffMs_ * 2, kLongestBackoffMs);
  pauseAccepting(backoffMs_);
}

// Until a connection closes (connectionClosed), or `ms` at the longest.
void Intake::pauseAccepting(unsigned ms) {
  g_source_destroy(accepting_);
  g_source_unref(accepting_);
  accepting_ = nullptr;
  retry_ = g_timeout_add(
      ms,
      +[](gpointer self) -> gboolean {
        auto* intake = static_cast<Intake*>(self);
        intake->retry_ = 0;
        intake->resumeAccepting();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Closes the oldest connection still sending its request; false when none is.
bool Intake::evictOldest() {
  for (auto& c : connections_) {
    if (c.evicted || c.phase == Connection::Phase::Answering) continue;
    evict(c);
    return true;
  }
  return false;
}

// libsoup sees the end of its input, gives up on the request and closes the connection, which
// removes the record (connectionClosed).
void Intake::evict(Connection& c) {
  if (c.evicted) return;
  c.evicted = true;
  ++evicting_;
  if (c.deadline != 0) {
    g_source_remove(c.deadline);
    c.deadline = 0;
  }
  g_socket_shutdown(c.socket, TRUE, TRUE, nullptr);
}

void Intake::admit(GSocket* socket) {
  if (live() >= cap_ && !evictOldest()) {
    if (!refusing_) {
      note_("refusing connections: all " + std::to_string(cap_) + " open ones are being answered");
      refusing_ = true;
    }
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    return;
  }
  refusing_ = false;
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
  if (local == nullptr || remote == nullptr) {  // gone already
    if (local != nullptr) g_object_unref(local);
    if (remote != nullptr) g_object_unref(remote);
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    return;
  }
  g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
  GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);

  connections_.emplace_back();
  Connection& c = connections_.back();
  c.intake = this;
  c.self = std::prev(connections_.end());
  c.socket = socket;
  c.remote = remote;
  g_object_set_qdata(G_OBJECT(remote), connectionQuark(), &c);

  auto* input = recordingOf(g_object_new(brevora_recording_input_get_type(), nullptr));
  input->base = G_INPUT_STREAM(g_object_ref(g_io_stream_get_input_stream(G_IO_STREAM(connection))));
  input->connection = G_IO_STREAM(connection);  // takes our reference
  input->owner = &c;
  c.input = G_INPUT_STREAM(input);
  GIOStream* stream = g_simple_io_stream_new(G_INPUT_STREAM(input),
                                             g_io_stream_get_output_stream(input->connection));
  g_object_unref(input);
  arm(c);
  soup_server_accept_iostream(server_, stream, local, remote, nullptr);
  g_object_unref(stream);
  g_object_unref(local);
}

void Intake::arm(Connection& c) {
  if (c.deadline != 0) g_source_remove(c.deadline);
  c.deadline = g_timeout_add(limits_.readTimeoutMs, onDeadline, &c);
}

gboolean Intake::onDeadline(gpointer data) {
  auto& c = *static_cast<Connection*>(data);
  c.deadline = 0;
  if (c.phase == Connection::Phase::Answering) return G_SOURCE_REMOVE;
  // Its request was here and we had not read it yet: ours was the delay, not the client's.
  if (!c.graced && g_socket_get_available_bytes(c.socket) > 0) {
    c.graced = true;
    c.intake->arm(c);
    return G_SOURCE_REMOVE;
  }
  c.intake->evict(c);
  return G_SOURCE_REMOVE;
}

Intake::Connection* Intake::of(SoupServerMessage* message) {
  GSocketAddress* remote = soup_server_message_get_remote_address(message);
  return remote != nullptr
             ? static_cast<Connection*>(g_object_get_qdata(G_OBJECT(remote), connectionQuark()))
             : nullptr;
}

void Intake::onRequestStarted(SoupServer*, SoupServerMessage* message, gpointer self) {
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection",
                               "close");
  g_signal_connect(message, "got-headers", G_CALLBACK(onGotHeaders), self);
  g_signal_connect(message, "got-body", G_CALLBACK(onGotBody), self);
}

void Intake::onGotHeaders(SoupServerMessage* message, gpointer self) {
  Connection* c = of(message);
  if (c == nullptr || c->evicted) return;
  c->phase = Connection::Phase::Body;
  c->graced = false;
  if (soup_message_headers_get_encoding(soup_server_message_get_request_headers(message)) !=
      SOUP_ENCODING_CHUNKED) {
    c->keepBody = false;
    std::string().swap(c->body);
  }
  static_cast<Intake*>(self)->arm(*c);
}

void Intake::onGotBody(SoupServerMessage* message, gpointer) {
  Connection* c = of(message);
  if (c == nullptr) return;
  c->phase = Connection::Phase::Answering;
  if (c->deadline != 0) {
    g_source_remove(c->deadline);
    c->deadline = 0;
  }
}

bool Intake::requestIsWhole(SoupServerMessage* message) const {
  const Connection* c = of(message);
  return c != nullptr && !c->evicted && c->headersOver;
}

bool Intake::chunkedFramingHolds(SoupServerMessage* message, const std::string& body,
                                 std::size_t limit) const {
  const Connection* c = of(message);
  if (c == nullptr || c->bodyTooLong || !c->keepBody) return false;
  const auto decoded = decodeChunked(c->body, limit);
  return decoded && *decoded == body;
}

}  // namespace brevora_push
