#pragma once
// Where a channel's call takes place: one AudioBridge room per (appId, channel), on one server of
// the list chosen by rendezvous hashing, so both ends of a call meet and rooms spread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

// Packets of 20 ms the AudioBridge queues from each participant before it mixes them, in the
// rooms the engine creates: enough to ride out a late packet, and every one of them is 20 ms of
// mouth-to-ear. None gives silence.
constexpr int kRoomPrebuffering = 2;

// The room id of a channel: the same pair always the same id, different pairs (as far as a 53-bit
// hash tells) never. Below 2^53, so JSON carries it exactly; never 0.
std::uint64_t roomFor(const std::string& appId, const std::string& channel);

// The servers' indexes in the order a channel tries them: highest rendezvous weight first. A
// server's removal moves only the channels that ranked it first, to their next one.
std::vector<std::size_t> serverRanking(const std::vector<std::string>& servers,
                                       const std::string& appId, const std::string& channel);

}  // namespace engine
