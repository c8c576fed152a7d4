#pragma once
// The endpoints' connections, from accept() until libsoup is done with them. brevora-push accepts
// them itself and hands each to its SoupServer (soup_server_accept_iostream) because libsoup's own
// listener stops accepting for good at the first failed accept(), and keeps no connection from
// staying open forever. Here:
// - a failed accept() (descriptors used up) pauses accepting: the oldest unfinished connections
//   are closed, and accepting starts again as one closes, or after a short, growing pause;
// - at most `maxConnections` are open (fewer under a low descriptor limit); beyond that the
//   oldest still sending its request is closed for the new one, or the new one is refused when
//   every open one is being answered;
// - a request's header block must arrive within `readTimeoutMs` of the accept and its body within
//   `readTimeoutMs` of the headers (a total per part, however slowly bytes trickle in);
// - every connection carries one request (answers say "Connection: close"): there are no idle
//   kept-alive connections to hold descriptors;
// - what libsoup reads of a chunked body is kept, for the framing check (ChunkedBody.h).
#include <glib.h>
#include <libsoup/soup.h>

#include <cstddef>
#include <list>
#include <string>

namespace brevora_push {

struct IntakeLimits {
  std::size_t maxConnections = 256;
  unsigned readTimeoutMs = 5000;
  // A chunked body's bytes, framing included, beyond which it does not count as a push.
  std::size_t maxChunkedBytes = 64 * 1024;
};

class Intake {
 public:
  Intake(SoupServer* server, void (*note)(const std::string&), IntakeLimits limits = {});
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port), with the address reusable at once after a
  // restart.
  bool listen(int port, std::string* why);
  int port() const { return port_; }

  // Whether the request's header block came whole (libsoup takes the end of the stream for the
  // end of the headers) on a connection still open: not closed here for being slow or for a
  // newer one, whose request libsoup then reads as ended.
  bool requestIsWhole(SoupServerMessage* message) const;
  // For a chunked request whose body is in: whether the bytes that framed it parse strictly and
  // decode to `body` (what libsoup made of them).
  bool chunkedFramingHolds(SoupServerMessage* message, const std::string& body,
                           std::size_t limit) const;

  struct Connection;  // one accepted connection (Intake.cpp)

 private:
  gboolean onAcceptable();
  void acceptFailed(const GError* error);
  void pauseAccepting(unsigned ms);
  void resumeAccepting();
  void admit(GSocket* socket);
  void evict(Connection& connection);
  bool evictOldest();
  void arm(Connection& connection);
  void refreshCap();
  std::size_t live() const { return connections_.size() - evicting_; }
  static Connection* of(SoupServerMessage* message);
  static void onRequestStarted(SoupServer*, SoupServerMessage* message, gpointer self);
  static void onGotHeaders(SoupServerMessage* message, gpointer self);
  static void onGotBody(SoupServerMessage* message, gpointer self);
  static gboolean onDeadline(gpointer connection);

  friend void connectionRead(Connection&, const char*, std::size_t);
  friend void connectionClosed(Connection&);

  SoupServer* server_;
  void (*note_)(const std::string&);
  IntakeLimits limits_;
  std::size_t cap_ = 0;
  GSocket* listener_ = nullptr;
  GSource* accepting_ = nullptr;  // none while paused
  guint retry_ = 0;
  unsigned backoffMs_ = 0;
  unsigned failures_ = 0;  // accept() failures since the last success
  bool refusing_ = false;  // said so once for this burst
  int port_ = 0;
  std::list<Connection> connections_;  // oldest first
  std::size_t evicting_ = 0;           // shut down, not closed by libsoup yet
};

}  // namespace brevora_push
