// brevora-rooms: the reference of what an app's server does for Brevora calls, for development and
// tests. A small HTTP service on 127.0.0.1 that holds the Janus servers' AudioBridge admin key and
// token secret (read from files), makes each channel's room on demand with a secret only it knows,
// and answers a token request with a token for one user in one channel and its expiry; renews and
// revokes them, and removes participants whose token expired or was revoked. Anyone who can reach
// the port gets tokens: a real server first checks who asks. Tokens, keys and secrets never go to
// its log; it keeps no state on disk.
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/glib/GLibPtr.h"
#include "base/glib/Worker.h"
#include "platform/RoomAccess.h"
#include "platform/linux/SignallingTls.h"
#include "tools/brevora-rooms/Rooms.h"

namespace {

using nlohmann::json;

// The limit applies to the declared length and to the bytes that arrive. The refusals spell out
// 4096, and 256 for kMaxName, so text and constant change together.
constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kMaxName = 256;  // bytes of an app ID, channel or user
constexpr int kDefaultPort = 8090;
constexpr auto kSweepEvery = std::chrono::seconds(1);
// The name under which onEarly() hangs the Upload on a message and onRequest() finds it again.
constexpr const char* kUploadKey = "brevora-rooms-upload";

// Also serves as the Rooms log, so it is called from the worker as well as from the main thread;
// each line is one fprintf call.
void note(const std::string& line) {
  std::fprintf(stderr, "brevora-rooms: %s\n", line.c_str());
  std::fflush(stderr);
}

// Shared by two threads: port and origins belong to the main loop's side, rooms and sweep to the
// worker. Callbacks hold its address, so it stays in main() for the whole run.
struct Service {
  int port = kDefaultPort;
  std::set<std::string> origins{"brevora-app://app"};
  std::unique_ptr<base::glib::Worker> worker;  // where every Janus request is made
  std::unique_ptr<rooms::Rooms> rooms;         // used on the worker only
  base::glib::Timeout sweep;                   // on the worker
};

// Belongs to its message and is deleted with it. Once tooLarge is set, body is empty and stays so.
struct Upload {
  std::string body;
  bool tooLarge = false;
};

// The text is a local, so the response has to copy it. For a paused message this must be called
// before it is unpaused.
void answer(SoupServerMessage* message, const rooms::Outcome& outcome) {
  soup_server_message_set_status(message, outcome.status, nullptr);
  const std::string text = outcome.body.dump() + "\n";
  soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, text.data(),
                                   text.size());
}

void refuse(SoupServerMessage* message, unsigned status, const std::string& why) {
  answer(message, {status, {{"error", why}}});
}

// Null when the header is absent. The text belongs to the message, so it must not be freed or kept
// longer than the message.
const char* header(SoupServerMessage* message, const char* name) {
  return soup_message_headers_get_one(soup_server_message_get_request_headers(message), name);
}

// Only pages of the origins allowed may read answers, and only this machine's names reach the
// service (a page elsewhere renaming itself to 127.0.0.1 included). Refused here: nothing more to
// do. Allowed answers carry the origin's CORS header.
bool admitted(const Service& service, SoupServerMessage* message) {
  const char* host = header(message, "Host");
  std::string name = host != nullptr ? host : "";
  const auto colon = name.find(':');
  const bool portOk =
      colon == std::string::npos || name.substr(colon + 1) == std::to_string(service.port);
  name = name.substr(0, colon);
  if (!portOk || (name != "127.0.0.1" && name != "localhost")) {
    refuse(message, SOUP_STATUS_FORBIDDEN, "this service answers 127.0.0.1 only");
    return false;
  }
  const char* origin = header(message, "Origin");
  if (origin == nullptr) return true;  // not a web page: a program on this machine
  if (service.origins.count(origin) == 0) {
    refuse(message, SOUP_STATUS_FORBIDDEN, "pages of this origin may not ask for tokens");
    return false;
  }
  SoupMessageHeaders* out = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(out, "Access-Control-Allow-Origin", origin);
  // The answer differs by Origin, so a cache must not hand one origin's copy to another. Both
  // headers are set before the later checks, so a page can read their refusals too.
  soup_message_headers_replace(out, "Vary", "Origin");
  return true;
}

// Refuses early what it can, and keeps the body itself (at most kMaxBody) instead of letting the
// server hold all of it.
void onEarly(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  // Runs when the headers are in and the body is not yet read. A declared length of 4097 is
  // refused at once; a chunked request declares none and is measured as it arrives.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) > static_cast<goffset>(kMaxBody)) {
    refuse(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "a request carries at most 4096 bytes");
    return;
  }
  // With accumulation off, libsoup drops each chunk after the signal, so the Upload holds the only
  // copy of the body.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
  g_object_set_data_full(G_OBJECT(message), kUploadKey, new Upload,
                         [](gpointer upload) { delete static_cast<Upload*>(upload); });
  g_signal_connect(message, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk) {
                     auto* upload =
                         static_cast<Upload*>(g_object_get_data(G_OBJECT(m), kUploadKey));
                     if (upload == nullptr || upload->tooLarge) return;
                     gsize size = 0;
                     const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
                     // Checked before appending, so the body never passes the limit: with 4000
                     // bytes held, a chunk of 96 fits and one of 97 sets the flag. The request is
                     // read to its end and onRequest() answers 413.
                     if (upload->body.size() + size > kMaxBody) {
                       upload->tooLarge = true;
                       upload->body.clear();
                       return;
                     }
                     upload->body.append(bytes, size);
                   }),
                   nullptr);
}

// A non-empty string of at most kMaxName bytes under `key`.
std::optional<std::string> name(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  // Counts bytes, not characters, so a name in UTF-8 with two-byte letters reaches the limit at
  // 128 of them.
  if (value.empty() || value.size() > kMaxName) return std::nullopt;
  return value;
}

// Runs on the main loop and never waits for Janus. Checks go from route to body, each refusal
// ending the request there; what passes becomes a `work` function for the worker, whose outcome
// returns to this thread to be sent.
void onRequest(SoupServer* server, SoupServerMessage* message, const char* path, GHashTable*,
               gpointer data) {
  auto& service = *static_cast<Service*>(data);
  const std::string route = path;
  if (route != "/token" && route != "/renew" && route != "/revoke") {
    refuse(message, SOUP_STATUS_NOT_FOUND, "no such endpoint");
    return;
  }
  if (!admitted(service, message)) return;
  const std::string method = soup_server_message_get_method(message);
  // Answered after admitted(), so it carries the allowed origin, and before the method check,
  // which would refuse it. Browsers send it because a JSON content type needs permission across
  // origins.
  if (method == SOUP_METHOD_OPTIONS) {  // a page's preflight
    SoupMessageHeaders* out = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(out, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_replace(out, "Access-Control-Allow-Headers", "Content-Type");
    soup_message_headers_replace(out, "Access-Control-Max-Age", "600");
    soup_server_message_set_status(message, SOUP_STATUS_NO_CONTENT, nullptr);
    return;
  }
  if (method != SOUP_METHOD_POST) {
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow",
                                 "POST, OPTIONS");
    refuse(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "requests are POSTed");
    return;
  }
  // JSON only: a page of another origin cannot send it without asking first (CORS).
  const char* type = header(message, "Content-Type");
  // The name is 16 characters long, so after a match type[16] is either the end or the next
  // character: "application/json; charset=utf-8" passes, "application/jsonp" does not.
  if (type == nullptr || g_ascii_strncasecmp(type, "application/json", 16) != 0 ||
      (type[16] != '\0' && type[16] != ';')) {
    refuse(message, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, "the body is application/json");
    return;
  }
  auto* upload = static_cast<Upload*>(g_object_get_data(G_OBJECT(message), kUploadKey));
  if (upload == nullptr || upload->tooLarge) {
    refuse(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "a request carries at most 4096 bytes");
    return;
  }
  // Parsing without exceptions gives a discarded value for malformed or empty text. That is not an
  // object either, so one check covers both.
  const json body = json::parse(upload->body, nullptr, false);
  if (!body.is_object()) {
    refuse(message, SOUP_STATUS_BAD_REQUEST, "the body is not a JSON object");
    return;
  }
  std::optional<std::int64_t> ttl;
  if (body.contains("ttl")) {
    // 60.0 and "60" are refused because they are not integers. An integer too large for 64 signed
    // bits, such as 18446744073709551615, turns into -1 here and fails the lower bound.
    if (!body["ttl"].is_number_integer() || body["ttl"].get<std::int64_t>() < 1 ||
        body["ttl"].get<std::int64_t>() > rooms::kLongestTtlSeconds) {
      refuse(message, SOUP_STATUS_BAD_REQUEST, "ttl is a whole number of seconds, 1 to 86400");
      return;
    }
    ttl = body["ttl"].get<std::int64_t>();
  }
  // The lambdas below hold copies, because `body` is gone by the time the worker runs them. An
  // absent ttl stays empty and Rooms::issue() puts in the default.
  std::function<rooms::Outcome(rooms::Rooms&)> work;
  if (route == "/renew") {
    const auto it = body.find("token");
    if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
      refuse(message, SOUP_STATUS_BAD_REQUEST, "token is required");
      return;
    }
    // Only the presence of the token is checked here; signature, expiry and revocation are left to
    // Rooms::renew() on the worker.
    work = [token = it->get<std::string>(), ttl](rooms::Rooms& r) { return r.renew(token, ttl); };
  } else {
    const auto appId = name(body, "appId");
    const auto channel = name(body, "channel");
    const auto user = name(body, "user");
    if (!appId || !channel || !user) {
      refuse(message, SOUP_STATUS_BAD_REQUEST,
             "appId, channel and user are required: strings of 1 to 256 bytes");
      return;
    }
    // Token and revocation requests take the room from the same two names, so a revocation reaches
    // the room the token was issued for.
    const std::uint64_t room = platform::rooms::roomOf(*appId, *channel);
    if (route == "/token") {
      work = [room, user = *user, ttl](rooms::Rooms& r) { return r.issue(room, user, ttl); };
    } else {
      work = [room, user = *user](rooms::Rooms& r) { return r.revoke(room, user); };
    }
  }
  // Answered once the servers have: from the worker back to this thread.
  soup_server_message_pause(message);
  // The client may leave while the worker is busy; the references keep both objects alive until
  // the reply task releases them. So reply must run exactly once for each request.
  g_object_ref(message);
  g_object_ref(server);
  const auto reply = [message, server](rooms::Outcome outcome) {
    base::glib::postTask(nullptr, [message, server, outcome = std::move(outcome)] {
      answer(message, outcome);
      soup_server_message_unpause(message);
      g_object_unref(message);
      g_object_unref(server);
    });
  };
  const bool posted = service.worker->post([&service, work = std::move(work), reply] {
    rooms::Outcome outcome;
    // Rooms can throw, for instance when no random numbers are to be had. Caught here, the
    // exception becomes a 500 and the paused message still gets its reply.
    try {
      outcome = work(*service.rooms);
    } catch (const std::exception& e) {
      outcome = {SOUP_STATUS_INTERNAL_SERVER_ERROR, {{"error", e.what()}}};
    }
    reply(std::move(outcome));
  });
  // Nothing will run on the worker in this case, so the reply is made here. It takes the same way,
  // which also unpauses the message and releases the references.
  if (!posted) reply({SOUP_STATUS_SERVICE_UNAVAILABLE, {{"error", "the service is stopping"}}});
}

// The key in `path`: its first line. Refused when others than its owner may read it.
std::optional<std::string> readKey(const std::string& path, std::string& why) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    why = path + " is not a readable file";
    return std::nullopt;
  }
  // Any permission bit for group or others is enough to refuse: 0640 leaves 040 after the mask,
  // while 0600 and 0400 leave 0.
  if ((info.st_mode & 077) != 0) {
    why = path + " can be read by others: chmod 600 it";
    return std::nullopt;
  }
  gchar* contents = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) {
    why = path + " cannot be read";
    return std::nullopt;
  }
  std::string key = contents;
  g_free(contents);
  // Without a line end find_first_of gives npos and the whole text is the key. "abc\r\n" gives
  // "abc", so an editor's final newline does not become part of it.
  key = key.substr(0, key.find_first_of("\r\n"));
  if (key.empty()) {
    why = path + " holds no key";
    return std::nullopt;
  }
  return key;
}

// The exit status 2 means a wrong command line; main() returns 1 when keys, URLs or the port stand
// in the way.
int usage() {
  std::fprintf(stderr,
               "usage: brevora-rooms --janus URL[,URL...] --admin-key-file FILE "
               "--token-secret-file FILE\n"
               "                     [--api-secret-file FILE] [--janus-ca FILE] "
               "[--allow-insecure]\n"
               "                     [--port PORT] [--allow-origin ORIGIN]... [--ttl SECONDS]\n");
  return 2;
}

}  // namespace

// Reads options and keys, checks every URL, and only then starts the worker and the server, so a
// wrong setting ends the program before any request is made.
int main(int argc, char** argv) {
  Service service;
  std::vector<std::string> urls;
  std::string adminKeyFile, tokenSecretFile, apiSecretFile, caFile;
  bool allowInsecure = false;
  std::int64_t ttl = rooms::kDefaultTtlSeconds;
  bool originsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, or gives null at the end. That is why
    // --allow-insecure, which has no value, is handled before the call.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--allow-insecure") {
      allowInsecure = true;
      continue;
    }
    if ((v = value()) == nullptr) return usage();
    if (arg == "--janus") {
      gchar** parts = g_strsplit(v, ",", -1);
      for (gchar** part = parts; *part != nullptr; ++part) {
        std::string url = g_strstrip(*part);
        while (url.size() > 1 && url.back() == '/') url.pop_back();
        if (!url.empty()) urls.push_back(url);
      }
      g_strfreev(parts);
    } else if (arg == "--admin-key-file") {
      adminKeyFile = v;
    } else if (arg == "--token-secret-file") {
      tokenSecretFile = v;
    } else if (arg == "--api-secret-file") {
      apiSecretFile = v;
    } else if (arg == "--janus-ca") {
      caFile = v;
    } else if (arg == "--allow-origin") {
      // The first origin given replaces the built-in one and later ones add to it. To keep the
      // default beside others it has to be named too.
      if (!originsGiven) service.origins.clear();
      originsGiven = true;
      service.origins.insert(v);
    } else if (arg == "--port" || arg == "--ttl") {
      char* end = nullptr;
      const long long n = std::strtoll(v, &end, 10);
      // "80x" stops at the x and is refused. A number too large for long long comes back as its
      // limit and fails the range checks below.
      if (*end != '\0') return usage();
      if (arg == "--port") {
        if (n < 0 || n > 65535) return usage();
        service.port = static_cast<int>(n);
      } else {
        if (n < 1 || n > rooms::kLongestTtlSeconds) return usage();
        ttl = n;
      }
    } else {
      return usage();
    }
  }
  if (urls.empty() || adminKeyFile.empty() || tokenSecretFile.empty()) return usage();
  std::string why;
  const auto adminKey = readKey(adminKeyFile, why);
  // Each key is read only if the one before it succeeded, so `why` still holds the first failure.
  // An API secret that was not asked for counts as an empty one, not as an error.
  const auto tokenSecret = adminKey ? readKey(tokenSecretFile, why) : std::nullopt;
  const auto apiSecret = apiSecretFile.empty() || !tokenSecret ? std::optional<std::string>("")
                                                               : readKey(apiSecretFile, why);
  if (!adminKey || !tokenSecret || !apiSecret) {
    note(why);
    return 1;
  }
  rooms::Settings settings;
  for (const auto& url : urls) {
    if (g_ascii_strncasecmp(url.c_str(), "http://", 7) != 0 &&
        g_ascii_strncasecmp(url.c_str(), "https://", 8) != 0) {
      note("a Janus URL is not http(s): " + url);
      return 1;
    }
    // The admin key travels inside the requests, so a plain URL to a remote host stops the start
    // unless --allow-insecure was given.
    if (auto plain = platform::tls::plainToRemoteHost(url); plain && !allowInsecure) {
      note(url + " is " + *plain +
           ": the admin key would cross the network in clear; use "
           "https, or --allow-insecure on a test network");
      return 1;
    }
    // Filled by position in the order of JanusAccess: url, apiSecret, tokenSecret, caFile. All are
    // strings, so a swapped pair would still compile.
    settings.servers.push_back({url, *apiSecret, *tokenSecret, caFile});
  }
  settings.adminKey = *adminKey;
  settings.tokenSecret = *tokenSecret;
  settings.defaultTtl = ttl;
  settings.log = note;

  service.worker = std::make_unique<base::glib::Worker>("brevora-rooms");
  // Rooms is made on the thread that will use it. Waiting keeps the captured locals valid and has
  // service.rooms set before a request can arrive. Sweeps and requests share this thread, so they
  // take turns and need no lock, but a slow server holds up both.
  service.worker->runAndWait([&] {
    service.rooms = std::make_unique<rooms::Rooms>(std::move(settings));
    service.sweep.start(service.worker->context(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(kSweepEvery),
                        [&service] {
                          service.rooms->sweep();
                          return true;
                        });
  });

  SoupServer* server = soup_server_new("server-header", "brevora-rooms", nullptr);
  soup_server_add_early_handler(server, nullptr, onEarly, &service, nullptr);
  soup_server_add_handler(server, nullptr, onRequest, &service, nullptr);
  // Binds the IPv4 loopback address only, so other machines cannot connect to the port.
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(service.port));
  g_object_unref(loopback);
  GError* error = nullptr;
  const bool listening =
      soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(address);
  if (!listening) {
    note("cannot listen on 127.0.0.1:" + std::to_string(service.port) + ": " + error->message);
    g_error_free(error);
    return 1;
  }
  GSList* uris = soup_server_get_uris(server);
  // With --port 0 the system chooses the port. The real one must be stored before the loop runs,
  // since admitted() compares the Host header with it.
  if (uris != nullptr) service.port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  std::printf("brevora-rooms: listening on http://127.0.0.1:%d/ for %zu Janus server(s)\n",
              service.port, urls.size());
  // Flushed because stdout into a pipe is buffered, and a program waiting for this line to learn
  // the port would not see it.
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto quit = +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  };
  // GLib runs these callbacks from the main loop, not inside a signal handler, so quitting the
  // loop here is allowed.
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  // The timer and Rooms end on the thread that used them, while it still runs. The timer goes
  // first because its callback uses service.rooms.
  service.worker->runAndWait([&] {
    service.sweep.stop();
    service.rooms.reset();
  });
  service.worker->stop();
  soup_server_disconnect(server);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
