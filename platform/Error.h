#pragma once
#include <optional>
#include <string>

namespace platform {

// An error a platform service reports; callers show its localized description.
struct Error {
  std::string domain;
  long code = 0;
  std::string localizedDescription;
};

// Empty on success.
using Failure = std::optional<Error>;

}  // namespace platform
