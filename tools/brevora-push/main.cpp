// brevora-push: a development push service for one machine. It is a UnifiedPush distributor on
// the session bus (versions 1 and 2 of the protocol) and the push server of the endpoints it
// hands out: each POST to http://127.0.0.1:PORT/push/TOKEN is forwarded to the application
// registered under TOKEN as a Message, and answered once the application took it. What it has
// registered (and its port, so that endpoints stay valid) survives a restart in a small state
// file. Tokens and endpoints never go to its log. Its connections are taken in by Intake.h, which
// bounds how many there are and how long each may take.
#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/random.h>

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/UnifiedPushProtocol.h"
#include "tools/brevora-push/Intake.h"

namespace {

using namespace platform::unifiedpush;

// Used unless --name gives another; main accepts only names under the distributor namespace there.
constexpr const char* kDefaultName = "org.unifiedpush.Distributor.brevora";
// Serves both as the path the handlers are registered on and as the length to cut off a request
// path, so that what follows it is the endpoint token.
constexpr const char* kPushPrefix = "/push/";
// The refusal texts in onEarly and onPush spell this number out as 4096, so they have to change
// along with it.
constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kMaxToken = 100;  // what the protocol allows a connector's token
// What one caller can make us keep: registrations per application (the service it names) and
// per bus connection, and in all; a description is cut to a length a person reads.
constexpr std::size_t kMaxPerCaller = 16;
constexpr std::size_t kMaxRegistrations = 512;
constexpr std::size_t kMaxDescription = 256;  // bytes
// An application started by D-Bus activation for a push may take a while to answer.
constexpr int kDeliveryTimeoutMs = 60000;

// One application's registration. An application is looked up by `token` when it calls over D-Bus
// and by `endpointToken` when a push arrives over HTTP; the two are separate, so knowing an
// endpoint does not reveal the connector's token.
struct Registration {
  std::string token;  // the connector's
  // The bus name that callbacks go to, checked with g_dbus_is_name both when registering and when
  // loading.
  std::string service;
  std::string description;
  std::string endpointToken;  // the secret part of the endpoint
  int version = 1;            // the protocol it registered with, and is called back with
  // Empty for entries read from the state file, so the count per bus connection starts from
  // nothing after a restart.
  std::string registrar;      // the bus connection that made it, in this run (not kept)
};

// Everything the D-Bus and HTTP handlers share. Both get a pointer to the one instance in main,
// and both run on the main loop, so no lock guards it; it has to outlive the loop and the server.
struct Service {
  std::string statePath;
  std::string name = kDefaultName;
  int port = 0;
  std::vector<Registration> registrations;
  GDBusConnection* bus = nullptr;
  SoupServer* server = nullptr;
  brevora_push::Intake* intake = nullptr;
  GMainLoop* loop = nullptr;
  // Counts up from 1 in each run and is not saved, so an id tells messages apart only within a
  // run.
  unsigned messageIds = 0;
};

// Writes to stderr, which keeps the log out of what --list and --endpoint print on stdout. Intake
// gets this function as a plain pointer, so its signature must match the one Intake's constructor
// takes.
void note(const std::string& line) {
  std::fprintf(stderr, "brevora-push: %s\n", line.c_str());
  std::fflush(stderr);
}

// A caller's text for the log: one line, whatever it holds.
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // The cast matters: where char is signed, the bytes of a non-ASCII character such as 0xC3 are
    // negative and would count as below 0x20, turning every accented letter into question marks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// At most `limit` bytes, cut between characters (D-Bus strings are UTF-8).
std::string cutToLength(const std::string& text, std::size_t limit) {
  // `at` always stands at the start of a character. With a limit of 256 and a two-byte character
  // at bytes 255 and 256, `next` is 257, the loop stops, and 255 bytes are kept. Half a character
  // would not be valid UTF-8, and save's JSON dump throws on that.
  std::size_t at = 0;
  while (at < text.size()) {
    const auto next = static_cast<std::size_t>(g_utf8_next_char(text.c_str() + at) - text.c_str());
    if (next > limit) break;
    at = next;
  }
  return text.substr(0, at);
}

std::string defaultStatePath() {
  return std::string(g_get_user_state_dir()) + "/brevora-push/state.json";
}

// Endpoints are never stored, only composed from the current port and the registration's secret. A
// changed port therefore changes every endpoint at once, which is why main sends them out again in
// that case.
std::string endpointOf(const Service& service, const Registration& r) {
  return "http://127.0.0.1:" + std::to_string(service.port) + kPushPrefix + r.endpointToken;
}

// 128 bits from the kernel's generator: nobody can guess an endpoint.
std::optional<std::string> randomToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for, so the loop goes on until all 16 are there;
  // an error gives no token at all rather than a partly filled one.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7", so 16 bytes make 32 characters that need no
    // escaping in a URL.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The state as it was left; a file that cannot be read counts as none.
void load(Service& service) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(service.statePath.c_str(), &contents, &length, nullptr)) return;
  // With exceptions turned off, text that does not parse gives a discarded value, which is not an
  // object and so ends in the same branch as JSON of another shape.
  auto state = nlohmann::json::parse(contents, contents + length, nullptr, false);
  g_free(contents);
  if (!state.is_object()) {
    note("ignoring a state file that is not ours: " + service.statePath);
    return;
  }
  if (state.contains("port") && state["port"].is_number_integer()) {
    service.port = state["port"].get<int>();
  }
  if (!state.contains("registrations") || !state["registrations"].is_array()) return;
  for (const auto& entry : state["registrations"]) {
    if (!entry.is_object()) continue;
    Registration r;
    // A missing key and a value that is not a string both read as empty, which the check below
    // then judges.
    auto text = [&](const char* key) {
      return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : "";
    };
    r.token = text("token");
    r.service = text("service");
    r.description = text("description");
    r.endpointToken = text("endpointToken");
    r.version = entry.value("version", 1) == 2 ? 2 : 1;
    // Incomplete entries are dropped one by one and the rest still load. An empty endpoint token
    // must not get in: it would match a request for the bare prefix, where nothing follows
    // "/push/".
    if (r.token.empty() || r.endpointToken.empty() || !g_dbus_is_name(r.service.c_str())) continue;
    service.registrations.push_back(std::move(r));
  }
}

// Written whole or not at all: a crash leaves the previous state.
bool save(const Service& service, std::string* why) {
  nlohmann::json state = {{"port", service.port}, {"registrations", nlohmann::json::array()}};
  for (const auto& r : service.registrations) {
    state["registrations"].push_back({{"token", r.token},
                                      {"service", r.service},
                                      {"description", r.description},
                                      {"endpointToken", r.endpointToken},
                                      {"version", r.version}});
  }
  const std::string text = state.dump(2) + "\n";
  // The folder and the file are for the owner only, since the file holds the tokens. The result of
  // creating the folder is not looked at, because a missing folder makes the write below fail with
  // its own message.
  gchar* folder = g_path_get_dirname(service.statePath.c_str());
  g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  GError* error = nullptr;
  const bool ok = g_file_set_contents_full(
      service.statePath.c_str(), text.data(), static_cast<gssize>(text.size()),
      static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                         G_FILE_SET_CONTENTS_DURABLE),
      0600, &error);
  if (!ok) {
    if (why != nullptr) *why = error->message;
    g_error_free(error);
  }
  return ok;
}

// The pointer points into the vector, so it holds only until a registration is added or removed.
// Don't keep it across a return to the main loop, where either may happen; this goes for
// byEndpointToken too.
Registration* byToken(Service& service, const std::string& token) {
  for (auto& r : service.registrations) {
    if (r.token == token) return &r;
  }
  return nullptr;
}

Registration* byEndpointToken(Service& service, const std::string& endpointToken) {
  for (auto& r : service.registrations) {
    if (r.endpointToken == endpointToken) return &r;
  }
  return nullptr;
}

// Builds an a{sv} from the pairs. The values' floating references are taken over by the builder,
// and the result is floating as well, for the call or tuple it is put into to own. No entries give
// an empty dictionary.
GVariant* dictionary(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

using Answered = std::function<void(GVariant* reply, GError* error)>;

// Calls a method of the application's connector in the protocol version it registered with. The
// caller builds the arguments both ways: `v1` as the complete tuple, `v2` as the bare dictionary,
// which is wrapped here. Both are consumed. `answered` may be empty; it runs once from the main
// loop and must not keep the reply or the error, which are freed right after it.
void callConnector(Service& service, const Registration& r, const char* method, GVariant* v1,
                   GVariant* v2, int timeoutMs, Answered answered) {
  const bool dictionaries = r.version == 2;
  GVariant* unused = dictionaries ? v1 : v2;
  // Nobody else will own the form that is not sent. Sinking its floating reference and dropping it
  // frees it, along with the values inside.
  g_variant_unref(g_variant_ref_sink(unused));
  g_dbus_connection_call(
      service.bus, r.service.c_str(), kConnectorPath, dictionaries ? kConnector2 : kConnector1,
      method, dictionaries ? g_variant_new("(@a{sv})", v2) : v1, nullptr, G_DBUS_CALL_FLAGS_NONE,
      timeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the function allocated below, so that it is deleted however the call ended.
        std::unique_ptr<Answered> done(static_cast<Answered*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (*done) (*done)(reply, error);
        if (reply != nullptr) g_variant_unref(reply);
        g_clear_error(&error);
      },
      new Answered(std::move(answered)));
}

void sendEndpoint(Service& service, const Registration& r) {
  const std::string endpoint = endpointOf(service, r);
  // A copy for the callback: by the time the reply comes, `r` may have moved in the vector or been
  // removed.
  const std::string who = r.service;
  callConnector(service, r, "NewEndpoint", g_variant_new("(ss)", r.token.c_str(), endpoint.c_str()),
                dictionary({{"token", g_variant_new_string(r.token.c_str())},
                            {"endpoint", g_variant_new_string(endpoint.c_str())}}),
                -1, [who](GVariant*, GError* error) {
                  if (error != nullptr) {
                    note("could not tell " + who + " its endpoint: " + error->message);
                  }
                });
}

// -- D-Bus: the distributor

struct RegisterResult {
  bool ok = false;
  std::string reason;
};

// The member pointer lets one loop count by service and by registrar, the two things the limits
// apply to.
std::size_t countOf(const Service& service, std::string Registration::*field,
                    const std::string& value) {
  std::size_t n = 0;
  for (const auto& r : service.registrations) n += r.*field == value ? 1 : 0;
  return n;
}

// Adds a registration or updates the one with the same token, and reports success only once the
// state file holds it. A new token gets a fresh endpoint, while an update keeps the endpoint
// token, so addresses already handed out go on working.
RegisterResult registerApp(Service& service, const std::string& caller, const std::string& app,
                           const std::string& token, const std::string& given, int version) {
  if (!g_dbus_is_name(app.c_str())) return {false, "the service is not a bus name"};
  if (token.empty() || token.size() > kMaxToken) return {false, "the token is empty or too long"};
  const std::string description = cutToLength(given, kMaxDescription);
  Registration* r = byToken(service, token);
  std::optional<Registration> before;
  if (r != nullptr) {
    // Nothing new to keep: the file stays as it is, and the caller hears its endpoint again.
    if (r->service == app && r->description == description && r->version == version) {
      r->registrar = caller;
      return {true, {}};
    }
    // Moving a token to another service adds one to that service's count, so the limit applies as
    // for a new one; a change of description or version alone adds nothing and is not checked.
    if (r->service != app && countOf(service, &Registration::service, app) >= kMaxPerCaller) {
      return {false, "too many registrations for " + app};
    }
    before = *r;
    r->registrar = caller;
  } else {
    // With 16 registrations already there the next is refused. Counting by bus connection as well
    // stops one caller from getting round the limit by naming a different service each time.
    if (countOf(service, &Registration::service, app) >= kMaxPerCaller ||
        countOf(service, &Registration::registrar, caller) >= kMaxPerCaller) {
      return {false, "too many registrations for " + app};
    }
    if (service.registrations.size() >= kMaxRegistrations) {
      return {false, "too many registrations"};
    }
    auto endpointToken = randomToken();
    if (!endpointToken) return {false, "no random numbers"};
    service.registrations.push_back({token, app, description, *endpointToken, version, caller});
    // push_back may have moved the whole vector, so the pointer is taken only now.
    r = &service.registrations.back();
  }
  r->service = app;
  r->description = description;
  r->version = version;
  std::string why;
  if (!save(service, &why)) {
    // Puts memory back to what the file still says. For a new registration the last element is the
    // one just added, since nothing else runs between push_back and here.
    if (before) {
      *r = *before;
    } else {
      service.registrations.pop_back();
    }
    return {false, "cannot keep the registration: " + why};
  }
  note("registered " + app + (description.empty() ? "" : " (" + printable(description) + ")"));
  return {true, {}};
}

void unregisterApp(Service& service, const std::string& token) {
  auto& all = service.registrations;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->token != token) continue;
    // Erasing destroys the element, but its service, version and token are still needed for the
    // log line and the callback.
    Registration gone = *it;
    all.erase(it);
    std::string why;
    // A failed save is only logged: the registration is gone from this run in any case, and the
    // application still gets its confirmation.
    if (!save(service, &why)) note("cannot forget the registration: " + why);
    note("unregistered " + gone.service);
    // The confirmation carries no token.
    callConnector(service, gone, "Unregistered", g_variant_new("(s)", ""), dictionary({}), -1, {});
    return;
  }
}

// Serves both protocol versions, told apart by the interface name. Version 1 passes its arguments
// by position, version 2 as one dictionary; `arg` hides the difference by taking both the key and
// the index.
void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                  gpointer data) {
  auto& service = *static_cast<Service*>(data);
  const bool v2 = g_strcmp0(interface, kDistributor2) == 0;
  GVariant* args = v2 ? g_variant_get_child_value(parameters, 0) : nullptr;
  auto arg = [&](const char* key, int index) {
    const char* value = nullptr;
    // "&s" lends a pointer into the variant, which is why the value is copied into a string here.
    // A key that is absent gives an empty string, which registerApp refuses for the service and
    // the token.
    if (v2) return g_variant_lookup(args, key, "&s", &value) ? std::string(value) : std::string();
    g_variant_get_child(parameters, index, "&s", &value);
    return std::string(value);
  };
  if (g_strcmp0(method, "Register") == 0) {
    const std::string token = arg("token", 1);
    const RegisterResult result =
        registerApp(service, sender != nullptr ? sender : "", arg("service", 0), token,
                    arg("description", 2), v2 ? 2 : 1);
    const char* outcome = result.ok ? kRegistrationSucceeded : kRegistrationFailed;
    if (v2) {
      GVariant* out = result.ok
                          ? dictionary({{"success", g_variant_new_string(outcome)}})
                          : dictionary({{"success", g_variant_new_string(outcome)},
                                        {"reason", g_variant_new_string(result.reason.c_str())}});
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{sv})", out));
    } else {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ss)", outcome, result.reason.c_str()));
    }
    // Answered first, then told its endpoint, as the protocol has it.
    if (result.ok) sendEndpoint(service, *byToken(service, token));
  } else {
    // Every method other than Register ends up here. The caller is answered whether or not the
    // token is known; for an unknown one unregisterApp does nothing.
    const std::string token = arg("token", 0);
    g_dbus_method_invocation_return_value(invocation,
                                          v2 ? g_variant_new("(@a{sv})", dictionary({})) : nullptr);
    unregisterApp(service, token);
  }
  if (args != nullptr) g_variant_unref(args);
}

// -- HTTP: the endpoints

struct Upload {
  std::string body;
  bool tooLarge = false;
};

constexpr const char* kUploadKey = "brevora-push-upload";

// The text is copied into the response (SOUP_MEMORY_COPY), so callers may pass a temporary.
void plain(SoupServerMessage* message, guint status, const std::string& text) {
  soup_server_message_set_status(message, status, nullptr);
  soup_server_message_set_response(message, "text/plain; charset=utf-8", SOUP_MEMORY_COPY,
                                   text.data(), text.size());
}

// Runs once the headers are in: refuses what it can before the body is read, and keeps the body
// itself (bounded) instead of letting the server hold all of it.
void onEarly(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
             gpointer data) {
  auto& service = *static_cast<Service*>(data);
  if (!service.intake->requestIsWhole(message)) {
    plain(message, SOUP_STATUS_BAD_REQUEST, "the request was cut short\n");
    return;
  }
  const std::string endpointToken = std::string(path).substr(std::strlen(kPushPrefix));
  // Refused before the body is read. libsoup runs the normal handler only while no status is set,
  // so a refusal in this function also means that onPush does not run for the request.
  if (byEndpointToken(service, endpointToken) == nullptr) {
    plain(message, SOUP_STATUS_NOT_FOUND, "no such endpoint\n");
    return;
  }
  if (g_strcmp0(soup_server_message_get_method(message), SOUP_METHOD_POST) != 0) {
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow",
                                 "POST");
    plain(message, SOUP_STATUS_METHOD_NOT_ALLOWED, "pushes are POSTed\n");
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  // Only a declared length can be judged this early: 4096 goes on, 4097 is refused. A chunked body
  // declares none and is measured as its chunks arrive.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) > static_cast<goffset>(kMaxBody)) {
    plain(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "a push carries at most 4096 bytes\n");
    return;
  }
  // Without this libsoup would also collect the body itself, beyond the limit kept below.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
  g_object_set_data_full(G_OBJECT(message), kUploadKey, new Upload,
                         [](gpointer upload) { delete static_cast<Upload*>(upload); });
  g_signal_connect(message, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk) {
                     auto* upload =
                         static_cast<Upload*>(g_object_get_data(G_OBJECT(m), kUploadKey));
                     if (upload == nullptr || upload->tooLarge) return;
                     gsize size = 0;
                     const auto* bytes = static_cast<const char*>(g_bytes_get_data(chunk, &size));
                     // Counted before appending, so the string never grows past the limit: 4000
                     // bytes held and a chunk of 96 fit exactly, a chunk of 97 does not. Once
                     // over, what was held is dropped and later chunks are ignored.
                     if (upload->body.size() + size > kMaxBody) {
                       upload->tooLarge = true;
                       upload->body.clear();
                       return;
                     }
                     upload->body.append(bytes, size);
                   }),
                   nullptr);
}

// Runs when the body is in. It checks again what may have changed since onEarly, sends the push to
// the application, and leaves the HTTP request paused until the application's reply decides the
// status.
void onPush(SoupServer* server, SoupServerMessage* message, const char* path, GHashTable*,
            gpointer data) {
  auto& service = *static_cast<Service*>(data);
  auto* upload = static_cast<Upload*>(g_object_get_data(G_OBJECT(message), kUploadKey));
  if (upload == nullptr) {  // not through the early handler: nothing for us
    plain(message, SOUP_STATUS_NOT_FOUND, "no such endpoint\n");
    return;
  }
  // Has to come before the framing check, which compares with the body: that was emptied when it
  // grew too large.
  if (upload->tooLarge) {
    plain(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "a push carries at most 4096 bytes\n");
    return;
  }
  // Asked a second time because Intake may have closed the connection while the body was arriving.
  // libsoup takes that for the end of the request, and half a message would be delivered as a
  // whole one.
  if (!service.intake->requestIsWhole(message)) {
    plain(message, SOUP_STATUS_BAD_REQUEST, "the request was cut short\n");
    return;
  }
  // libsoup decodes any chunk-size line to a number (one that does not parse ends the body).
  if (soup_message_headers_get_encoding(soup_server_message_get_request_headers(message)) ==
          SOUP_ENCODING_CHUNKED &&
      !service.intake->chunkedFramingHolds(message, upload->body, kMaxBody)) {
    plain(message, SOUP_STATUS_BAD_REQUEST, "the chunked body does not parse\n");
    return;
  }
  // Unregistered while the body came in?
  const Registration* r =
      byEndpointToken(service, std::string(path).substr(std::strlen(kPushPrefix)));
  if (r == nullptr) {
    plain(message, SOUP_STATUS_NOT_FOUND, "no such endpoint\n");
    return;
  }
  const std::string id = std::to_string(++service.messageIds);
  const std::string who = r->service;
  // The bytes are copied into two separate variants because the version 1 tuple and the version 2
  // dictionary each take over the one they hold, and callConnector frees the form it does not
  // send.
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, upload->body.data(), upload->body.size(), 1);
  GVariant* bytes2 =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, upload->body.data(), upload->body.size(), 1);
  // Paused, libsoup sends no response when this handler returns. The references keep the message
  // and the server alive until the callback, which has to unpause and release both on every path.
  soup_server_message_pause(message);
  g_object_ref(message);
  g_object_ref(server);
  callConnector(
      service, *r, "Message", g_variant_new("(s@ays)", r->token.c_str(), bytes, id.c_str()),
      dictionary({{"token", g_variant_new_string(r->token.c_str())},
                  {"message", bytes2},
                  {"id", g_variant_new_string(id.c_str())}}),
      kDeliveryTimeoutMs, [message, server, who](GVariant*, GError* error) {
        if (error == nullptr) {
          soup_server_message_set_status(message, SOUP_STATUS_CREATED, nullptr);
          note("push for " + who + ": delivered");
        } else {
          const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
          // A reply that never came is reported either by the bus or by GLib's own timeout after
          // 60 seconds; both answer 504. An application that is not there gives 503, and any other
          // error 502.
          const bool late = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
          plain(message,
                absent ? SOUP_STATUS_SERVICE_UNAVAILABLE
                : late ? SOUP_STATUS_GATEWAY_TIMEOUT
                       : SOUP_STATUS_BAD_GATEWAY,
                std::string("the application did not take the push: ") + error->message + "\n");
          note("push for " + who + ": not delivered: " + error->message);
        }
        // The status and text must be set by now, since this lets libsoup send the response.
        soup_server_message_unpause(message);
        g_object_unref(message);
        g_object_unref(server);
      });
}

void onAnythingElse(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
  plain(message, SOUP_STATUS_NOT_FOUND, "no such endpoint\n");
}

// -- the program

int usage() {
  std::fprintf(stderr,
               "usage: brevora-push [--port PORT] [--state FILE] [--name BUS-NAME]\n"
               "       brevora-push --endpoint SERVICE [--state FILE]\n"
               "       brevora-push --list [--state FILE]\n");
  return 2;
}

// Answers --endpoint and --list from the state file alone, with no bus or running service needed.
// The port is the saved one. Finding nothing is a failure only when one service was asked for; an
// empty list still returns 0.
int printEndpoints(Service& service, const std::optional<std::string>& only) {
  load(service);
  int found = 0;
  for (const auto& r : service.registrations) {
    if (only && r.service != *only) continue;
    if (only) {
      std::printf("%s\n", endpointOf(service, r).c_str());
    } else {
      std::printf("%s %s\n", r.service.c_str(), endpointOf(service, r).c_str());
    }
    ++found;
  }
  if (only && found == 0) {
    std::fprintf(stderr, "brevora-push: nothing is registered for %s\n", only->c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Service service;
  service.statePath = defaultStatePath();
  // Unset is not the same as 0: --port 0 asks for any free port, while leaving the option out
  // means the port of the last run.
  std::optional<int> port;
  std::optional<std::string> endpointFor;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves `i` on to the option's value, so the loop does not read it as an option; null when the
    // command line ends first.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--port") {
      const char* v = value();
      char* end = nullptr;
      const long n = v != nullptr ? std::strtol(v, &end, 10) : -1;
      // The null test comes first because `end` is set only when there was a value to parse. For
      // "80x" `end` stops at the x, and the usage text is shown.
      if (v == nullptr || *end != '\0' || n < 0 || n > 65535) return usage();
      port = static_cast<int>(n);
    } else if (arg == "--state") {
      const char* v = value();
      if (v == nullptr) return usage();
      service.statePath = v;
    } else if (arg == "--name") {
      const char* v = value();
      if (v == nullptr || !g_dbus_is_name(v) || g_dbus_is_unique_name(v) ||
          !g_str_has_prefix(v, (std::string(kDistributorNamespace) + ".").c_str())) {
        return usage();
      }
      service.name = v;
    } else if (arg == "--endpoint") {
      const char* v = value();
      if (v == nullptr) return usage();
      endpointFor = v;
    } else if (arg == "--list") {
      list = true;
    } else {
      return usage();
    }
  }
  // Decided after the whole command line is read, so --state may come after these options. With
  // both given, --endpoint wins.
  if (endpointFor || list) return printEndpoints(service, endpointFor);

  load(service);
  const int savedPort = service.port;

  // Checked here because GLib, when the variable is unset, looks for a session bus in other ways
  // or tries to start one.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    note("no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
    return 1;
  }
  GError* error = nullptr;
  service.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (service.bus == nullptr) {
    note(std::string("cannot reach the session bus: ") + error->message);
    return 1;
  }
  // GLib ends the process by default when the shared session bus connection closes.
  g_dbus_connection_set_exit_on_close(service.bus, FALSE);

  // The endpoints first: a distributor whose name is taken must have somewhere to send pushes.
  service.server = soup_server_new("server-header", "brevora-push", nullptr);
  auto intake = std::make_unique<brevora_push::Intake>(service.server, note);
  service.intake = intake.get();
  // Both handlers sit on the same path: onEarly runs after the headers, onPush after the body. The
  // null path below catches requests that no other handler matches.
  soup_server_add_early_handler(service.server, kPushPrefix, onEarly, &service, nullptr);
  soup_server_add_handler(service.server, kPushPrefix, onPush, &service, nullptr);
  soup_server_add_handler(service.server, nullptr, onAnythingElse, &service, nullptr);
  std::string why;
  // The port of the last run keeps the endpoints it handed out valid.
  const int wanted = port ? *port : savedPort;
  if (!intake->listen(wanted, &why)) {
    // Falls back to any free port only when the saved one is taken. A port asked for with --port
    // is a demand, so failing to get it ends the program; with `wanted` at 0 any port was already
    // tried.
    if (port || wanted == 0 || !intake->listen(0, &why)) {
      note("cannot listen on 127.0.0.1:" + std::to_string(wanted) + ": " + why);
      return 1;
    }
  }
  // Set before anything can compose an endpoint, as endpointOf reads it.
  service.port = intake->port();

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kDistributorXml, nullptr);
  static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {nullptr}};
  // The objects are there before the name is asked for, so a caller that sees the name finds
  // something to talk to.
  for (GDBusInterfaceInfo** interface = node->interfaces; *interface != nullptr; ++interface) {
    g_dbus_connection_register_object(service.bus, kDistributorPath, *interface, &vtable, &service,
                                      nullptr, nullptr);
  }
  g_dbus_node_info_unref(node);
  GVariant* owned = g_dbus_connection_call_sync(
      service.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", service.name.c_str(), 4U /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 result = 0;
  if (owned != nullptr) {
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
  }
  // `result` stays 0 when the call itself failed, so this one test covers both a bus error and a
  // name owned by another process.
  if (result != 1U /* primary owner */) {
    note("cannot own " + service.name +
         (error != nullptr ? std::string(": ") + error->message : ": another distributor has it"));
    g_clear_error(&error);
    return 1;
  }

  // Comes after the name is won, so a second instance that is turned away leaves the state file
  // alone. On a first run the saved port is 0, which always differs, and the file is created here.
  if (service.port != savedPort) {
    // New endpoints for everyone registered, on the port of this run.
    if (!save(service, &why)) note("cannot keep the port: " + why);
    for (const auto& r : service.registrations) sendEndpoint(service, r);
  }

  std::printf("brevora-push: listening on http://127.0.0.1:%d/ as %s\n", service.port,
              service.name.c_str());
  // stdout is buffered when it is not a terminal, and a program waiting for this line would not
  // see it.
  std::fflush(stdout);

  service.loop = g_main_loop_new(nullptr, FALSE);
  auto quit = +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  };
  // GLib calls `quit` from the main loop and not inside a signal handler, so the loop ends between
  // events and the teardown below runs normally.
  g_unix_signal_add(SIGTERM, quit, service.loop);
  g_unix_signal_add(SIGINT, quit, service.loop);
  g_main_loop_run(service.loop);
  g_main_loop_unref(service.loop);
  soup_server_disconnect(service.server);
  // Intake holds a plain pointer to the server, so it goes while the server still exists.
  intake.reset();
  g_object_unref(service.server);
  // D-Bus messages are sent from another thread; this waits until those already queued are written
  // out.
  g_dbus_connection_flush_sync(service.bus, nullptr, nullptr);
  g_object_unref(service.bus);
  return 0;
}
