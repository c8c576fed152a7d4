#pragma once
// Reads the services line ("real mode; real services: a, b; simulated services: none; ...") back
// into what each service was wired to, so tests need not depend on which services this machine
// can run for real.
#include <map>
#include <sstream>
#include <string>

namespace brevora::test {

// Service name -> "real", "simulated" or "unavailable". `text` may hold more than the line.
inline std::map<std::string, std::string> servicesOf(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const char* kind : {"real", "simulated", "unavailable"}) {
    const std::string label = std::string(kind) + " services: ";
    const auto at = text.find(label);
    if (at == std::string::npos) continue;
    const auto begin = at + label.size();
    const auto end = text.find_first_of(";\n", begin);
    std::stringstream names(text.substr(begin, end == std::string::npos ? end : end - begin));
    for (std::string name; std::getline(names, name, ',');) {
      name.erase(0, name.find_first_not_of(' '));
      if (!name.empty() && name != "none") out[name] = kind;
    }
  }
  return out;
}

}  // namespace brevora::test
