// What distributors send, once it is ours: the endpoint (the credential), the end of the
// registration (the invalidation) and the Messages (the pushes), delivered to the newest registry
// that wants pushes on its loop. A push that comes while none does is held for the next one.
#include <algorithm>

#include "platform/linux/UnifiedPushInternal.h"

namespace platform::linux_push {

namespace {

using Core = UnifiedPushRegistryFactory::Core;

// Pushes kept for the next registry that wants pushes; past this the oldest are dropped.
constexpr std::size_t kMaxHeldPushes = 16;

std::string text(const char* value) {
  return value != nullptr ? value : "";
}

bool validEndpoint(const std::string& endpoint) {
  GUri* uri = g_uri_parse(endpoint.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const std::string scheme = text(g_uri_get_scheme(uri));
  const bool web = (scheme == "https" || scheme == "http") && g_uri_get_host(uri) != nullptr &&
                   *g_uri_get_host(uri) != '\0';
  g_uri_unref(uri);
  return web;
}

// What a Message carries, as the monitor reads it: a JSON object, or an empty one for anything
// else (not JSON, another JSON value, invalid UTF-8, too large), so the call is still shown.
nlohmann::json payloadOf(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() > kMaxMessageBytes) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

// Runs a delivery on the registry's loop: only while it lives, still wants pushes and has a
// delegate.
template <class Deliver>
void onLoop(const std::shared_ptr<Core>& core, const std::shared_ptr<Registry>& registry,
            Deliver deliver) {
  registry->queue().dispatchAsync(
      [core, weak = std::weak_ptr<Registry>(registry), deliver = std::move(deliver)]() mutable {
        auto target = weak.lock();
        if (!target) return;
        std::shared_ptr<PushRegistryDelegate> delegate;
        {
          std::lock_guard lock(core->mutex);
          if (!core->closed && target->desired) delegate = target->delegateLocked();
        }
        if (delegate) deliver(*delegate, *target);
      });
}

}  // namespace

void Registry::setDelegate(std::weak_ptr<PushRegistryDelegate> delegate) {
  std::lock_guard lock(core_->mutex);
  delegate_ = std::move(delegate);
}

void Registry::setDesiredPushTypes(const std::set<std::string>& types) {
  core_->setDesired(*this, types.count(kPushTypeVoIP) != 0);
}

// Calls from distributors, in the order they came; each waits until we know who owns the name
// of the distributor we registered with.

void Core::receive(ConnectorCall call) {
  inbox.push_back(std::move(call));
  pump();
}

void Core::pump() {
  while (!inbox.empty()) {
    if (!distributor.empty() && !(ownerKnown && ownerOf == distributor)) {
      if (resolving) return;
      resolving = true;
      ownerOf = distributor;
      ownerKnown = false;
      owner.clear();
      const std::string name = distributor;
      call("org.freedesktop.DBus", "org.freedesktop.DBus", "GetNameOwner",
           g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
           [this, name](GVariant* reply, GError*) {
             resolving = false;
             if (ownerOf == name) {
               const char* unique = nullptr;
               if (reply != nullptr) g_variant_get(reply, "(&s)", &unique);
               owner = text(unique);
               ownerKnown = true;
             }
             pump();
           });
      return;
    }
    ConnectorCall next = std::move(inbox.front());
    inbox.pop_front();
    decide(std::move(next));
  }
}

void Core::decide(ConnectorCall call) {
  using Kind = ConnectorCall::Kind;
  if (call.kind == Kind::Unregistered && call.token.empty()) {
    call.reply->answer();  // the distributor confirms an unregistration of ours
    return;
  }
  const bool ours = !token.empty() && call.token == token && !distributor.empty() && ownerKnown &&
                    ownerOf == distributor && !owner.empty() && call.sender == owner;
  if (!ours) {
    call.reply->refuse(kDBusAccessDenied, "not a registration of this application");
    return;
  }
  switch (call.kind) {
    case Kind::Message:
      deliverPush(payloadOf(call.message), std::move(call.reply));
      return;
    case Kind::NewEndpoint:
      if (!validEndpoint(call.endpoint)) {
        call.reply->refuse(kDBusInvalidArgs, "the endpoint is not a web address");
        return;
      }
      call.reply->answer();
      deliverCredentials(call.endpoint);
      return;
    case Kind::Unregistered:
      // The distributor let us go: the registration is over, and waits for a change of ours.
      forget();
      if (state != State::Unregistered)
        enter(State::Unregistered, "unregistered by the distributor");
      call.reply->answer();
      deliverInvalidation();
      return;
  }
}

// Deliveries.

void Core::deliverCredentials(const std::string& endpoint) {
  std::shared_ptr<Registry> target;
  {
    std::lock_guard lock(mutex);
    target = newestDesiredLocked();
  }
  if (!target) return;  // the next registration sends it again
  std::vector<std::uint8_t> bytes(endpoint.begin(), endpoint.end());
  onLoop(shared_from_this(), target,
         [bytes = std::move(bytes)](PushRegistryDelegate& delegate, PushRegistry& registry) {
           delegate.didUpdatePushCredentials(registry, bytes, kPushTypeVoIP);
         });
}

void Core::deliverInvalidation() {
  std::shared_ptr<Registry> target;
  {
    std::lock_guard lock(mutex);
    target = newestDesiredLocked();
  }
  if (!target) return;
  onLoop(shared_from_this(), target, [](PushRegistryDelegate& delegate, PushRegistry& registry) {
    delegate.didInvalidatePushTokenForType(registry, kPushTypeVoIP);
  });
}

void Core::deliverPush(nlohmann::json payload, std::shared_ptr<PendingReply> reply) {
  std::shared_ptr<Registry> target;
  {
    std::lock_guard lock(mutex);
    target = newestDesiredLocked();
    if (!target) {
      // Nobody wants pushes yet (the process was started for this one, say): kept for the next
      // registry that does.
      held.push_back({std::move(payload), std::move(reply)});
      if (held.size() > kMaxHeldPushes) held.pop_front();
    }
  }
  if (target) {
    postPush(target, std::move(payload), std::move(reply));
  } else if (setup.pushWaiting) {
    setup.pushWaiting();
  }
}

void Core::postPush(const std::shared_ptr<Registry>& registry, nlohmann::json payload,
                    std::shared_ptr<PendingReply> reply) {
  onLoop(shared_from_this(), registry,
         [payload = std::move(payload), reply = std::move(reply)](PushRegistryDelegate& delegate,
                                                                  PushRegistry& target) {
           delegate.didReceiveIncomingPush(target, payload, kPushTypeVoIP,
                                           [reply] { reply->answer(); });
         });
}

UnifiedPushRegistryFactory::UnifiedPushRegistryFactory(
    std::shared_ptr<UnifiedPushConnector> connector, KeyValueStore& store, DeviceLog& log,
    RegistrySetup setup)
    : core_(std::make_shared<Core>(std::move(connector), store, log, std::move(setup))) {
  core_->start();
}

UnifiedPushRegistryFactory::~UnifiedPushRegistryFactory() {
  core_->shutdown();
}

std::shared_ptr<PushRegistry> UnifiedPushRegistryFactory::initWithQueue(MainLoop& queue) {
  auto registry = std::make_shared<Registry>(core_, queue);
  std::lock_guard lock(core_->mutex);
  auto& all = core_->registries;
  all.erase(std::remove_if(all.begin(), all.end(), [](const auto& r) { return r.expired(); }),
            all.end());
  all.push_back(registry);
  return registry;
}

void UnifiedPushRegistryFactory::waitUntilSettled() {
  std::unique_lock lock(core_->mutex);
  core_->settled.wait(
      lock, [this] { return core_->changesSettled >= core_->changesAsked || core_->closed; });
}

}  // namespace platform::linux_push
