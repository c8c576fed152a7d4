#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/CallQueue.h"
#include "shell/Outbound.h"
#include "shell/Plugin.h"

namespace shell {

// One web-layer call, addressed by plugin jsName and method name.
struct CallMessage {
  Value id;
  std::string plugin;
  std::string method;
  Value options = emptyObject();
};

// A message's text as it came, and the id its answer goes to.
struct TextMessage {
  Value id;
  std::string text;
};

struct PluginClass {
  std::string className;
  std::function<std::shared_ptr<Plugin>()> create;
};

// Rejection codes of the bridge itself.
inline constexpr const char* kInvalidMessage = "invalid_message";
inline constexpr const char* kUnknownPlugin = "unknown_plugin";
inline constexpr const char* kUnknownMethod = "unknown_method";

// The plugin registry and the serial call queue. Calls run on the queue, one at a time and in
// arrival order, never on the caller's thread; answers and events leave through `outbound`.
class Bridge final {
 public:
  explicit Bridge(Outbound& outbound);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Creates each listed class once (a name listed twice is created once), attaches it and calls
  // its load hook, all on the calling thread.
  void registerPlugins(const std::vector<PluginClass>& classes);

  // Never throws; every call is answered exactly once, also when it names nothing known.
  void dispatch(CallMessage message);
  // Parses one JSON message {"id", "plugin", "method", "options"}; `plugin` falls back to
  // defaultPlugin when absent. Malformed input, nesting past kMaxMessageDepth included, is
  // rejected with kInvalidMessage, answering to the message's id where it could be read.
  void dispatchJson(std::string_view text, std::string_view defaultPlugin = {});
  static std::variant<CallMessage, Answer> parse(std::string_view text,
                                                 std::string_view defaultPlugin);
  // As dispatchJson for each text in turn, answering to each one's `id` whatever its text names,
  // with the parsing done on the call queue, in one task for the whole batch: the caller's thread
  // (the view's main thread, which also carries every answer back to the page) only hands the
  // texts over, and wakes the queue once for all of them. `ran`, where given, is called on the
  // queue once every call of the batch has run: what they answered at once has been sent by then.
  // Never throws.
  void dispatchJsonBatch(std::vector<TextMessage> batch, std::function<void()> ran = {});

  std::shared_ptr<Plugin> plugin(std::string_view jsName) const;
  std::vector<std::shared_ptr<Plugin>> plugins() const;
  base::CallQueue& callQueue() { return callQueue_; }

 private:
  PluginCallPtr makeCall(CallMessage message);
  void run(const PluginCallPtr& call);
  void runListenerMethod(Plugin& plugin, const PluginCallPtr& call);

  // The one way out for answers and events. Calls and plugins may outlive the bridge (a
  // permission prompt holding a call, an engine thread raising an event); once the bridge has
  // closed the relay their messages go nowhere, and a message on its way holds the close back
  // until it has left, so nothing reaches an outbound channel that is gone.
  class Relay final : public PluginHost {
   public:
    explicit Relay(Outbound& outbound) : outbound_(&outbound) {}
    void send(OutboundMessage message);
    void sendEvent(Event event) override { send(std::move(event)); }
    void close();

   private:
    std::mutex mutex_;
    Outbound* outbound_;
  };

  std::shared_ptr<Relay> relay_;
  mutable std::mutex pluginsMutex_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::vector<std::string> classNames_;
  std::uint64_t nextListenerId_ = 1;  // touched on the call queue only
  base::CallQueue callQueue_;         // last member: stopped before the plugins are released
};

}  // namespace shell
