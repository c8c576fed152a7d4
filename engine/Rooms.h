#pragma once
// Where a channel's call takes place: one AudioBridge room per (appId, channel), on one server of
// the list chosen by rendezvous hashing, so both ends of a call meet and rooms spread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/RoomAccess.h"

namespace engine {

// The rooms' prebuffering, as every room made for Brevora has it (platform/RoomAccess.h).
constexpr int kRoomPrebuffering = platform::rooms::kRoomPrebuffering;

// The room id of a channel (platform::rooms::roomOf, which an app's server computes the same).
std::uint64_t roomFor(const std::string& appId, const std::string& channel);

// The servers' indexes in the order a channel tries them: highest rendezvous weight first. A
// server's removal moves only the channels that ranked it first, to their next one.
std::vector<std::size_t> serverRanking(const std::vector<std::string>& servers,
                                       const std::string& appId, const std::string& channel);

}  // namespace engine
