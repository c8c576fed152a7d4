/*
 * Keeps booleans and strings in one map under one mutex, which each method holds while it touches
 * the map. A key has a single value, so writing it as the other type replaces it.
 */
#include "platform/KeyValueStore.h"

namespace platform {

bool InMemoryKeyValueStore::boolForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  // get_if gives null when the key holds a string, so a wrong type reads as false, like a missing
  // key.
  const bool* value = std::get_if<bool>(&it->second);
  return value && *value;
}

void InMemoryKeyValueStore::setBool(const std::string& key, bool value) {
  std::lock_guard lock(mutex_);
  entries_[key] = value;
}

std::optional<std::string> InMemoryKeyValueStore::stringForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const std::string* value = std::get_if<std::string>(&it->second);
  if (!value) return std::nullopt;
  return *value;
}

void InMemoryKeyValueStore::setString(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  entries_[key] = value;
}

bool InMemoryKeyValueStore::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return entries_.find(key) != entries_.end();
}

std::size_t InMemoryKeyValueStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace platform
