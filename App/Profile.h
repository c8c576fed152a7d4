#pragma once
// A profile is one user's Brevora on this machine: its own application id on the session bus (so
// its window is a primary instance of its own, not a hand-over to another window), its own store
// file and its own name in the services line and the device log. The default profile is the
// application as installed: id org.brevora.Brevora, the store at the default path, "brevora".
// Two windows on one machine, say to call one from the other, are two profiles.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brevora::app {

inline constexpr const char* kApplicationId = "org.brevora.Brevora";
// Where the profile comes from when no --profile option names one.
inline constexpr const char* kProfileVariable = "BREVORA_PROFILE";
// The name that means the default profile.
inline constexpr const char* kDefaultProfileName = "default";
inline constexpr std::size_t kProfileNameMax = 32;

class Profile {
 public:
  Profile() = default;  // the default profile

  // The profile `name` names, or none with `why` set. A name is 1 to 32 ASCII letters, digits,
  // '-' and '_', starting with a letter or digit; "default" is the default profile.
  static std::optional<Profile> named(std::string_view name, std::string* why = nullptr);

  bool isDefault() const { return name_.empty(); }
  // Empty for the default profile.
  const std::string& name() const { return name_; }

  // org.brevora.Brevora, or org.brevora.Brevora.Profile_NAME: a valid D-Bus name for every
  // valid NAME (an element may not start with a digit, hence the prefix), distinct per NAME.
  std::string applicationId() const;
  // The default store file, or profiles/NAME/store.sqlite3 beside it.
  std::filesystem::path storePath() const;
  // Where the page's web data (localStorage, IndexedDB, ...) and the web cache live: for a named
  // profile the folders web-data/ and web-cache/ of profiles/NAME/; none for the default profile,
  // whose web view keeps WebKit's default places, where its data always was.
  std::optional<std::filesystem::path> webDataFolder() const;
  std::optional<std::filesystem::path> webCacheFolder() const;
  // How `program` signs its lines: "brevora", or "brevora@NAME".
  std::string logName(std::string_view program = "brevora") const;
  // "Brevora", or "Brevora (NAME)", so that two windows can be told apart.
  std::string windowTitle() const;

  bool operator==(const Profile&) const = default;

 private:
  explicit Profile(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The profile a run asks for: `option` when given (--profile), else BREVORA_PROFILE when set and
// not empty, else the default. None with `why` set, naming where the bad name came from.
std::optional<Profile> chooseProfile(const char* option, std::string* why);

}  // namespace brevora::app
