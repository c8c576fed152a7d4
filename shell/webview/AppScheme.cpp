/*
 * Answers WebKit's requests for the app's scheme out of the GResources compiled into the process.
 * serveRequest looks up the server registered for the scheme, respond turns the URI into a status,
 * headers and bytes, and finish hands these to WebKit. respond touches no WebKit request, so it
 * can be called with a bare URI. The table of servers has no lock and belongs to the main thread.
 */
#include "shell/webview/AppScheme.h"

#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <map>

#include "base/glib/GLibPtr.h"
#include "shell/webview/NavigationPolicy.h"

namespace shell::webview {

using base::glib::adopt;

namespace {

// Compares the end of the path, case included: /a.js gives text/javascript, while /a.JS and
// /a.js.map fall through to the general binary type.
const char* contentTypeFor(const std::string& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".json", "application/json"}, {".ts", "text/plain"},      {".txt", "text/plain"},
      {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : types) {
    const std::string e = ext;
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0) {
      return type;
    }
  }
  return "application/octet-stream";
}

// Body and headers stay empty and the content type stays text/plain, which is all an error answer
// needs.
SchemeResponse status(unsigned code, const char* reason) {
  SchemeResponse response;
  response.status = code;
  response.reason = reason;
  return response;
}

// Decoded already: any dot segment, backslash, NUL or empty segment is refused, not resolved.
bool safePath(const std::string& path) {
  // The path must not be empty, or front() is undefined; respond fills in the start path before it
  // gets here. Searching for "/.." also refuses names that merely begin with two dots, such as
  // /..a.
  return path.front() == '/' && path.find("/..") == std::string::npos &&
         path.find("/./") == std::string::npos && path.find('\\') == std::string::npos &&
         path.find('\0') == std::string::npos && path.find("//") == std::string::npos;
}

}  // namespace

AppSchemeServer::AppSchemeServer(AppSchemeConfiguration configuration)
    : configuration_(std::move(configuration)) {}

SchemeResponse AppSchemeServer::respond(const std::string& uri) const {
  g_autoptr(GUri) parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return status(400, "Bad Request");
  // The navigation policy's rule, so that what it lets in is what is served.
  if (!isAppOrigin(uri, configuration_.scheme + "://" + configuration_.host)) {
    return status(404, "Not Found");
  }
  // The path comes without query or fragment, so /a.js?v=2 looks up /a.js.
  std::string path = g_uri_get_path(parsed) != nullptr ? g_uri_get_path(parsed) : "";
  if (path.empty() || path == "/") path = configuration_.startPath;
  // Applies to the start path as well, which therefore must not be empty. /docs/ becomes
  // /docs/index.html, but /docs is looked up as it stands.
  if (path.back() == '/') path += "index.html";
  if (!safePath(path)) return status(404, "Not Found");

  // The path begins with a slash and the root ends without one, so /app and /js/a.js join to
  // /app/js/a.js.
  const std::string resource = configuration_.resourceRoot + path;
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return status(404, "Not Found");
  SchemeResponse response = status(200, "OK");
  // The lookup returned a reference of our own; the shared pointer takes it over, and copies of
  // the response share the bytes.
  response.body = std::shared_ptr<GBytes>(bytes, g_bytes_unref);
  response.contentType = contentTypeFor(path);
  // frame-ancestors only works as a header: no foreign page may frame the app.
  response.headers = {
      {"Content-Security-Policy",
       configuration_.contentSecurityPolicy + "; frame-ancestors 'self'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-cache"},
  };
  return response;
}

namespace {

// Scheme -> the server answering it; WebKit's callback finds its server here.
std::map<std::string, std::shared_ptr<const AppSchemeServer>>& servers() {
  static std::map<std::string, std::shared_ptr<const AppSchemeServer>> registered;
  return registered;
}

void finish(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
  static const char empty[] = "";
  GBytes* body = answer.body.get();
  // The stream takes its own reference to the bytes, so it can be read after the answer is gone.
  auto stream = adopt(body != nullptr ? g_memory_input_stream_new_from_bytes(body)
                                      : g_memory_input_stream_new_from_data(empty, 0, nullptr));
  const auto size = body != nullptr ? static_cast<gint64>(g_bytes_get_size(body)) : 0;
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), answer.status, answer.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response.get(), answer.contentType.c_str());
  // Error answers carry no headers and keep the content type set just above.
  if (!answer.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces the response's own, content type included.
    soup_message_headers_set_content_type(headers, answer.contentType.c_str(), nullptr);
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serveRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* scheme = webkit_uri_scheme_request_get_scheme(request);
  auto it = servers().find(scheme != nullptr ? scheme : "");
  // A default response is a 404, so WebKit still gets an answer for a scheme without a server.
  if (it == servers().end()) return finish(request, SchemeResponse{});
  finish(request, it->second->respond(webkit_uri_scheme_request_get_uri(request)));
}

}  // namespace

void registerAppScheme(std::shared_ptr<const AppSchemeServer> server) {
  const std::string scheme = server->configuration().scheme;
  // Must be read before the assignment below, which adds the key and would make every scheme look
  // known.
  const bool known = servers().contains(scheme);
  servers()[scheme] = std::move(server);
  if (known) return;
  WebKitWebContext* context = webkit_web_context_get_default();
  // No server is passed as user data: the callback looks it up by scheme for each request, so a
  // replacement takes effect without registering again.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serveRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // These marks belong to the scheme in the context, not to a server, so a replacement server
  // keeps them.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace shell::webview
