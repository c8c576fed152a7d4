#pragma once
// The voice engine's settings: which Janus servers, the keys they want, TURN, the jitter buffer
// and the audio devices. Read from the environment by the window and brevora-cli alike.
#include <optional>
#include <string>
#include <vector>

namespace engine {

struct TurnServer {
  std::string host;
  int port = 3478;
  std::string user;
  std::string password;  // never logged
  // As webrtcbin's turn-server property takes it: turn://user:pass@host:port (user and password
  // percent-encoded).
  std::string uri() const;
};

struct EngineSettings {
  // Janus API URLs (http(s)://host:port/janus, ws(s)://host:port), in the order given.
  std::vector<std::string> janusUrls;
  std::string apiSecret;  // never logged
  // The AudioBridge admin key, for development only: with it the engine makes a channel's room on
  // demand (its secret made from the key). Without it the engine only joins rooms an app's server
  // made, with the token the server gave. Never logged.
  std::string roomKey;
  // PEM file of the only certificate authorities trusted for https and wss; empty: the system's.
  std::string caFile;
  // Plain http or ws to a host that is not this machine: refused unless this is set (test
  // networks), since tokens and keys would cross the network in clear.
  bool allowInsecure = false;
  std::optional<TurnServer> turn;
  bool turnOnly = false;
  int jitterMs = 40;
  // Sound-server device names; empty: the server's defaults.
  std::string audioSource;
  std::string audioSink;
  // For tests and benchmarks only: GStreamer bin descriptions that stand in for the microphone and
  // the speaker ("audiotestsrc is-live=true freq=440", "appsink name=out"); empty: the devices.
  std::string sourceDescription;
  std::string sinkDescription;

  // Why no call may start with these servers: a URL the engine cannot speak to, or plain
  // signalling to another machine while allowInsecure is off. None when every URL is usable.
  std::optional<std::string> unusableUrl() const;

  // BREVORA_JANUS_URLS, BREVORA_JANUS_API_SECRET, BREVORA_JANUS_ROOM_KEY, BREVORA_JANUS_CA_FILE,
  // BREVORA_JANUS_ALLOW_INSECURE, BREVORA_TURN_URL, BREVORA_TURN_ONLY, BREVORA_JITTER_MS,
  // BREVORA_AUDIO_SOURCE, BREVORA_AUDIO_SINK. A value that cannot be used is left at its default
  // and described in `problems` (no secret in the text). A plain URL to another machine is kept,
  // so that both ends still rank the same list, and described: calls refuse it.
  static EngineSettings fromEnvironment(std::vector<std::string>* problems = nullptr);
};

// Parses turn://user:pass@host[:port]; none when it is not such a URL.
std::optional<TurnServer> parseTurnUrl(const std::string& url);

}  // namespace engine
