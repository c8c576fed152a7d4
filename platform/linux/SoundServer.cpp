#include "platform/linux/SoundServer.h"

#include <algorithm>

namespace platform::linux_audio {

SoundServer::SoundServer(std::string server) : server_(std::move(server)) {}
SoundServer::~SoundServer() = default;

std::optional<std::string> SoundServer::unreachable() {
  return std::string("no sound server: not checked yet");
}

void SoundServer::setMediaRole(std::string role) {
  std::lock_guard lock(mutex_);
  role_ = std::move(role);
}

std::string SoundServer::mediaRole() const {
  std::lock_guard lock(mutex_);
  return role_;
}

SoundServer::StreamId SoundServer::addStream(std::function<void()> release) {
  std::lock_guard lock(mutex_);
  streams_.emplace_back(next_, std::move(release));
  return next_++;
}

void SoundServer::removeStream(StreamId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(streams_, [id](const auto& s) { return s.first == id; });
}

void SoundServer::releaseStreams() {
  std::vector<std::pair<StreamId, std::function<void()>>> streams;
  {
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
  }
  // Outside the lock: a release removes its stream again.
  for (auto& [id, release] : streams) release();
}

}  // namespace platform::linux_audio
