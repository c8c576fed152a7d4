#pragma once
// What a test's child process is started with, built before fork: the child of a threaded parent
// should only exec.
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brevora::test {

// The test's entries first (of two entries of one name, the first is the one a child reads),
// then each inherited entry whose name is neither among them nor in `withheld` ("NAME=").
inline std::vector<std::string> childEnvironment(
    std::vector<std::string> mine, std::initializer_list<std::string_view> withheld = {}) {
  auto taken = [&](std::string_view entry) {
    const auto name = entry.substr(0, entry.find('=') + 1);
    for (std::string_view w : withheld) {
      if (name == w) return true;
    }
    for (const auto& e : mine) {
      if (std::string_view(e).rfind(name, 0) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!taken(*e)) mine.emplace_back(*e);
  }
  return mine;
}

// argv- or envp-style pointers into `strings`, ending in a null; valid while `strings` is.
inline std::vector<char*> pointersInto(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace brevora::test
