#pragma once
// Everything native code sends to the web layer leaves through one Outbound channel.
#include <optional>
#include <string>
#include <variant>

#include "shell/Error.h"
#include "shell/Value.h"

namespace shell {

struct Answer {
  Value callId;  // whatever id the web layer gave the call
  bool resolved = true;
  Value data = emptyObject();  // resolved payload, always an object
  std::string message;         // rejection only
  std::string code;            // rejection only
  std::optional<Error> error;  // rejection only, when an underlying error is attached

  Value toJson() const;  // {"id", "resolved": {...}} or {"id", "rejected": {"message", "code"}}
};

struct Event {
  std::string plugin;  // the plugin's jsName
  std::string name;
  Value data = emptyObject();

  Value toJson() const;  // {"event", "data"}
};

using OutboundMessage = std::variant<Answer, Event>;

// Implementations must accept messages from any thread.
class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual void send(OutboundMessage message) = 0;
};

}  // namespace shell
