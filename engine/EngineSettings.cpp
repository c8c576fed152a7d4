#include "engine/EngineSettings.h"

#include <glib.h>

#include <cstdlib>
#include <functional>
#include <string_view>

#include "engine/JanusTransport.h"
#include "platform/linux/SignallingTls.h"

namespace engine {

namespace {

std::string trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(g_ascii_tolower(c));
  return text;
}

bool hasScheme(const std::string& url, std::initializer_list<const char*> schemes) {
  const std::string low = lower(url);
  for (const char* scheme : schemes) {
    const std::string prefix = std::string(scheme) + "://";
    if (low.rfind(prefix, 0) == 0 && low.size() > prefix.size()) return true;
  }
  return false;
}

std::string unescaped(const std::string& text, bool& ok) {
  char* out = g_uri_unescape_string(text.c_str(), nullptr);
  ok = out != nullptr;
  std::string value = out != nullptr ? out : "";
  g_free(out);
  return value;
}

std::string escaped(const std::string& text) {
  char* out = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string value = out;
  g_free(out);
  return value;
}

// A yes/no variable: none when unset or empty, else its value (a problem when it is neither).
std::optional<bool> flag(const char* name, const std::function<void(std::string)>& problem) {
  const auto text = variable(name);
  if (!text) return std::nullopt;
  const std::string value = lower(trimmed(*text));
  if (value == "1" || value == "true" || value == "yes") return true;
  if (value == "0" || value == "false" || value == "no") return false;
  if (!value.empty()) problem(std::string(name) + " is not 1, true, yes, 0, false or no");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> EngineSettings::unusableUrl() const {
  for (std::size_t i = 0; i < janusUrls.size(); ++i) {
    const std::string entry = "Janus URL " + std::to_string(i + 1);
    if (!janusSchemeOf(janusUrls[i])) return entry + " is neither http(s) nor ws(s)";
    if (allowInsecure) continue;
    if (auto why = platform::tls::plainToRemoteHost(janusUrls[i])) {
      return entry + " is " + *why +
             ": use https or wss, or BREVORA_JANUS_ALLOW_INSECURE=1 on a test network";
    }
  }
  return std::nullopt;
}

std::string TurnServer::uri() const {
  return "turn://" + escaped(user) + ":" + escaped(password) + "@" + host + ":" +
         std::to_string(port);
}

std::optional<TurnServer> parseTurnUrl(const std::string& url) {
  if (lower(url.substr(0, 7)) != "turn://") return std::nullopt;
  const std::string rest = url.substr(7);
  const auto at = rest.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  const std::string credentials = rest.substr(0, at);
  std::string address = rest.substr(at + 1);
  while (!address.empty() && address.back() == '/') address.pop_back();
  const auto colon = credentials.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  TurnServer turn;
  bool userOk = false;
  bool passwordOk = false;
  turn.user = unescaped(credentials.substr(0, colon), userOk);
  turn.password = unescaped(credentials.substr(colon + 1), passwordOk);
  if (!userOk || !passwordOk) return std::nullopt;
  // host, host:port, [v6] or [v6]:port
  std::optional<std::string> portText;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos) return std::nullopt;
    turn.host = address.substr(0, close + 1);
    if (close + 1 < address.size()) {
      if (address[close + 1] != ':') return std::nullopt;
      portText = address.substr(close + 2);
    }
  } else {
    const auto portColon = address.rfind(':');
    turn.host = address.substr(0, portColon);
    if (portColon != std::string::npos) portText = address.substr(portColon + 1);
  }
  if (turn.host.empty() || turn.host == "[]") return std::nullopt;
  if (portText) {
    if (portText->empty() || portText->size() > 5 ||
        portText->find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    turn.port = std::stoi(*portText);
    if (turn.port < 1 || turn.port > 65535) return std::nullopt;
  }
  return turn;
}

EngineSettings EngineSettings::fromEnvironment(std::vector<std::string>* problems) {
  const std::function<void(std::string)> problem = [problems](std::string text) {
    if (problems != nullptr) problems->push_back(std::move(text));
  };
  EngineSettings settings;
  settings.allowInsecure = flag("BREVORA_JANUS_ALLOW_INSECURE", problem).value_or(false);
  if (auto urls = variable("BREVORA_JANUS_URLS")) {
    std::string_view list = *urls;
    int position = 0;
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string url = trimmed(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      ++position;
      if (url.empty()) continue;
      // One spelling per server: both ends of a call rank the same strings.
      while (url.size() > 1 && url.back() == '/') url.pop_back();
      if (!hasScheme(url, {"http", "https", "ws", "wss"})) {
        problem("BREVORA_JANUS_URLS: entry " + std::to_string(position) +
                " is not an http(s) or ws(s) URL");
        continue;
      }
      if (auto why = platform::tls::plainToRemoteHost(url); why && !settings.allowInsecure) {
        problem("BREVORA_JANUS_URLS: entry " + std::to_string(position) + " is " + *why +
                ": calls are refused; use https or wss (BREVORA_JANUS_CA_FILE for a private CA), "
                "or BREVORA_JANUS_ALLOW_INSECURE=1 on a test network");
      }
      settings.janusUrls.push_back(std::move(url));
    }
  }
  settings.apiSecret = variable("BREVORA_JANUS_API_SECRET").value_or("");
  settings.roomKey = variable("BREVORA_JANUS_ROOM_KEY").value_or("");
  settings.caFile = trimmed(variable("BREVORA_JANUS_CA_FILE").value_or(""));
  // Kept when unreadable: falling back to the system's authorities is not what was asked for.
  if (!settings.caFile.empty() && !g_file_test(settings.caFile.c_str(), G_FILE_TEST_IS_REGULAR)) {
    problem("BREVORA_JANUS_CA_FILE is not a readable file: https and wss calls will fail");
  }
  if (auto turn = variable("BREVORA_TURN_URL"); turn && !trimmed(*turn).empty()) {
    settings.turn = parseTurnUrl(trimmed(*turn));
    // The value holds a password: the problem names the variable only.
    if (!settings.turn) problem("BREVORA_TURN_URL is not turn://user:password@host:port");
  }
  settings.turnOnly = flag("BREVORA_TURN_ONLY", problem).value_or(false);
  // Kept on: relay-only is asked for privacy, and a call that cannot start is the safe side.
  if (settings.turnOnly && !settings.turn) {
    problem("BREVORA_TURN_ONLY is set without a usable BREVORA_TURN_URL: no call can start");
  }
  if (auto jitter = variable("BREVORA_JITTER_MS")) {
    const std::string value = trimmed(*jitter);
    if (!value.empty() && value.size() <= 4 &&
        value.find_first_not_of("0123456789") == std::string::npos && std::stoi(value) >= 1 &&
        std::stoi(value) <= 1000) {
      settings.jitterMs = std::stoi(value);
    } else {
      problem("BREVORA_JITTER_MS is not a whole number of milliseconds from 1 to 1000");
    }
  }
  settings.audioSource = trimmed(variable("BREVORA_AUDIO_SOURCE").value_or(""));
  settings.audioSink = trimmed(variable("BREVORA_AUDIO_SINK").value_or(""));
  return settings;
}

}  // namespace engine
