#pragma once
// The application's persistent key-value store: booleans and strings under string keys.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace platform {

// Implementations are safe to use from any thread.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // False when absent or not a boolean.
  virtual bool boolForKey(const std::string& key) = 0;
  virtual void setBool(const std::string& key, bool value) = 0;
  // None when absent or not a string.
  virtual std::optional<std::string> stringForKey(const std::string& key) = 0;
  virtual void setString(const std::string& key, const std::string& value) = 0;
};

// Lives as long as the object: the store of tests, of simulated runs and the fallback when the
// file store cannot be opened.
class InMemoryKeyValueStore final : public KeyValueStore {
 public:
  bool boolForKey(const std::string& key) override;
  void setBool(const std::string& key, bool value) override;
  std::optional<std::string> stringForKey(const std::string& key) override;
  void setString(const std::string& key, const std::string& value) override;

  bool contains(const std::string& key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::variant<bool, std::string>, std::less<>> entries_;
};

}  // namespace platform
