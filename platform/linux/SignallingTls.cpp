/*
 * Judges from a URL's text alone whether it would carry plain traffic off this machine, and
 * separately replaces the certificate authorities of a session. No name is resolved and no state
 * is kept between calls.
 */
#include "platform/linux/SignallingTls.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

namespace platform::tls {

bool isLoopbackHost(std::string_view host) {
  std::string name(host);
  // The address parser takes no brackets, so "[::1]" becomes "::1"; "[]" becomes empty and is not
  // loopback.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) return false;
  for (auto& c : name) c = static_cast<char>(g_ascii_tolower(c));
  if (name == "localhost" || name == "localhost.") return true;
  // Only literal addresses parse, so any other name counts as remote, even one that would resolve
  // to 127.0.0.1.
  GInetAddress* address = g_inet_address_new_from_string(name.c_str());
  if (address == nullptr) return false;
  const bool loopback = g_inet_address_get_is_loopback(address);
  g_object_unref(address);
  return loopback;
}

std::optional<std::string> plainToRemoteHost(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string scheme = g_uri_get_scheme(uri) != nullptr ? g_uri_get_scheme(uri) : "";
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  // Copied because the URI owns the string and is released next; a missing host becomes empty,
  // which counts as remote.
  const std::string host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  if (scheme != "http" && scheme != "ws") return std::nullopt;
  if (isLoopbackHost(host)) return std::nullopt;
  return "plain " + scheme + " to " + (host.empty() ? std::string("no host") : host) +
         ", which is not this machine";
}

std::optional<std::string> trustCaFile(SoupSession* session, const std::string& caFile) {
  if (caFile.empty()) return std::nullopt;
  GError* error = nullptr;
  GTlsDatabase* database = g_tls_file_database_new(caFile.c_str(), &error);
  if (database == nullptr) {
    std::string why = "the CA file cannot be used: ";
    why += error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return why;
  }
  soup_session_set_tls_database(session, database);
  // The session holds its own reference, so ours is dropped.
  g_object_unref(database);
  return std::nullopt;
}

}  // namespace platform::tls
