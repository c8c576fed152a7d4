#pragma once
// The system call screen: reporting incoming calls to it and the requests the user makes there.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/Error.h"
#include "platform/MainLoop.h"
#include "platform/Uuid.h"

namespace platform {

// Raw values are the platform's.
enum class HandleType : int { Generic = 1, PhoneNumber = 2, EmailAddress = 3 };

enum class CallEndedReason : int {
  Failed = 1,
  RemoteEnded = 2,
  Unanswered = 3,
  AnsweredElsewhere = 4,
  DeclinedElsewhere = 5,
};

struct ProviderConfiguration {
  explicit ProviderConfiguration(std::string name) : localizedName(std::move(name)) {}

  std::string localizedName;
  bool supportsVideo = false;
  int maximumCallsPerCallGroup = 5;
  int maximumCallGroups = 2;
  std::set<HandleType> supportedHandleTypes;
  bool includesCallsInRecents = true;
};

struct Handle {
  HandleType type = HandleType::Generic;
  std::string value;
};

struct CallUpdate {
  std::optional<Handle> remoteHandle;
  std::optional<std::string> localizedCallerName;
  bool hasVideo = false;
  bool supportsHolding = false;
  bool supportsDTMF = false;
  bool supportsGrouping = false;
  bool supportsUngrouping = false;
};

// A request the user made on the call screen. The provider carries it out once fulfilled.
class CallAction {
 public:
  virtual ~CallAction() = default;
  virtual Uuid callUUID() const = 0;
  virtual void fulfill() = 0;
};
class AnswerCallAction : public CallAction {};
class EndCallAction : public CallAction {};

class CallProvider;

// Callbacks arrive on the thread of the queue given with the delegate.
class CallProviderDelegate {
 public:
  virtual ~CallProviderDelegate() = default;
  virtual void providerDidReset(CallProvider& provider) = 0;
  virtual void performAnswerCallAction(CallProvider& provider, AnswerCallAction& action) = 0;
  virtual void performEndCallAction(CallProvider& provider, EndCallAction& action) = 0;
  virtual void didActivateAudioSession(CallProvider& provider) = 0;
  virtual void didDeactivateAudioSession(CallProvider& provider) = 0;
};

class CallProvider {
 public:
  virtual ~CallProvider() = default;
  // Held weakly, as a delegate is.
  virtual void setDelegate(std::weak_ptr<CallProviderDelegate> delegate, MainLoop& queue) = 0;
  // Offers the call on the call screen. `completion` runs exactly once, on a thread the platform
  // chooses (possibly before this returns), with an error when the call was refused.
  virtual void reportNewIncomingCall(const Uuid& uuid, const CallUpdate& update,
                                     std::function<void(Failure error)> completion) = 0;
  // The call leaves the call screen (no end date: now). A call still ringing that ends
  // unanswered or by its caller (reasons 3 and 2) leaves a missed-call notice in its place.
  virtual void reportCallEnded(const Uuid& uuid, CallEndedReason reason) = 0;
  // A call that never rang here (its push came too late) is shown as missed, and only so.
  virtual void reportMissedCall(const Uuid& uuid, const CallUpdate& update) = 0;
  // Answers the ringing call as the person would on the call screen: the delegate is asked to
  // perform the answer, and the call goes on as one answered there. Nothing for another call.
  virtual void answerCall(const Uuid& uuid) = 0;
};

class CallProviderFactory {
 public:
  virtual ~CallProviderFactory() = default;
  virtual std::shared_ptr<CallProvider> initWithConfiguration(
      const ProviderConfiguration& configuration) = 0;
};

}  // namespace platform
