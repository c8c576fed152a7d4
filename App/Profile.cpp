/*
 * Turns a profile name into the names and paths a run uses. chooseProfile takes the name from the
 * option or the environment and passes it to Profile::named, which checks it. The other methods
 * derive their results from that one checked string, where empty stands for the default profile.
 */
#include "App/Profile.h"

#include <cstdlib>

#include "platform/linux/SqliteKeyValueStore.h"

namespace brevora::app {

namespace {
// Compares ASCII ranges by hand, so the answer does not change with the locale and a byte of UTF-8
// is no match.
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

std::optional<Profile> Profile::named(std::string_view name, std::string* why) {
  auto refuse = [&](const std::string& problem) -> std::optional<Profile> {
    if (why != nullptr) *why = problem;
    return std::nullopt;
  };
  // Tested before the rules, so "default" yields the empty name and never a folder called default.
  if (name == kDefaultProfileName) return Profile();
  const std::string rule = " (1 to " + std::to_string(kProfileNameMax) +
                           " letters, digits, '-' and '_', starting with a letter or digit)";
  if (name.empty()) return refuse("a profile name cannot be empty" + rule);
  if (name.size() > kProfileNameMax) {
    return refuse("a profile name cannot be longer than " + std::to_string(kProfileNameMax) +
                  " characters" + rule);
  }
  // The name becomes a path component and part of a bus name, so '/' and '.' must not pass: "a/b"
  // is refused at the slash, which the reason quotes.
  for (char c : name) {
    if (alnum(c) || c == '-' || c == '_') continue;
    // Printable characters are named; others (a newline, a byte of UTF-8) only described.
    const bool printable = c >= 0x20 && c < 0x7f;
    return refuse("a profile name cannot hold " +
                  (printable ? "'" + std::string(1, c) + "'"
                             : std::string("control characters or non-ASCII ones")) +
                  rule);
  }
  if (!alnum(name.front()))
    return refuse("a profile name must start with a letter or digit" + rule);
  return Profile(std::string(name));
}

std::string Profile::applicationId() const {
  if (isDefault()) return kApplicationId;
  return std::string(kApplicationId) + ".Profile_" + name_;
}

std::filesystem::path Profile::storePath() const {
  const auto fallback = platform::linux_sqlite::defaultStorePath();
  if (isDefault()) return fallback;
  return fallback.parent_path() / "profiles" / name_ / fallback.filename();
}

// Follows the profile's own store path; a file given with --store does not move it.
std::optional<std::filesystem::path> Profile::webDataFolder() const {
  if (isDefault()) return std::nullopt;
  return storePath().parent_path() / "web-data";
}

std::optional<std::filesystem::path> Profile::webCacheFolder() const {
  if (isDefault()) return std::nullopt;
  return storePath().parent_path() / "web-cache";
}

std::string Profile::logName(std::string_view program) const {
  std::string out(program);
  if (!isDefault()) out += "@" + name_;
  return out;
}

std::string Profile::windowTitle() const {
  return isDefault() ? std::string("Brevora") : "Brevora (" + name_ + ")";
}

std::optional<Profile> chooseProfile(const char* option, std::string* why) {
  std::string problem;
  // A given option decides alone: a bad or empty one is refused without a look at the variable,
  // while an empty variable counts as unset.
  if (option != nullptr) {
    auto profile = Profile::named(option, &problem);
    if (!profile && why != nullptr) *why = "--profile: " + problem;
    return profile;
  }
  const char* variable = std::getenv(kProfileVariable);
  if (variable == nullptr || variable[0] == '\0') return Profile();
  auto profile = Profile::named(variable, &problem);
  if (!profile && why != nullptr) *why = std::string(kProfileVariable) + ": " + problem;
  return profile;
}

}  // namespace brevora::app
