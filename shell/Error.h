#pragma once
#include <string>

namespace shell {

// The underlying error a rejection may carry; it reaches the web layer as the Error's `data`.
struct Error {
  std::string domain;
  long code = 0;
  std::string localizedDescription;
};

}  // namespace shell
