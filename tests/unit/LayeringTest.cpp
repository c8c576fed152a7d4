// The layers of docs/architecture.md, checked on the real #include lines of the tree and the real
// link lists of our libraries: which folder may include which, which folders never reach a
// toolkit's header (through our own headers either), and that a library links what it includes
// rather than getting it through another of ours.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Headers of the toolkits and services the plugin and the shell's core must not see: GUI, web
// view, media, GLib's loop and D-Bus, storage, sound, notifications, feedback.
const std::vector<std::string> kToolkitHeaders = {
    "gtk/",          "gdk/",     "webkit/",     "jsc/",          "gst/",      "glib.h",
    "glib-object.h", "glib/",    "glib-unix.h", "gio/",          "gobject/",  "dbus/",
    "sqlite3.h",     "libsoup/", "pulse/",      "libfeedback.h", "libnotify/"};

struct FolderRule {
  std::string folder;  // the longest folder that matches a file decides
  std::vector<std::string> may;
  std::vector<std::string> mayNot;  // within `may`
  bool noToolkit = false;           // through our headers too
  std::string says;                 // the rule in words, for the message
};

const std::vector<FolderRule>& folderRules() {
  static const std::vector<FolderRule> rules = {
      {"App/",
       {"App/", "base/", "shell/", "BrevoraRtcPlugin/", "platform/", "engine/"},
       {},
       false,
       "App/ is the composition root: it uses every layer, and nothing of tools/ or the tests"},
      {"base/",
       {"base/"},
       {"base/glib/"},
       false,
       "base/ stands on nothing of ours, and its core not on base/glib/"},
      {"base/glib/", {"base/"}, {}, false, "base/glib/ stands on nothing of ours but base/"},
      {"shell/",
       {"shell/", "base/"},
       {"shell/webview/"},
       true,
       "shell/'s core knows nothing of Brevora, platform/ or the web view, and no toolkit"},
      {"shell/webview/",
       {"shell/", "base/"},
       {},
       false,
       "shell/ knows nothing of Brevora or platform/"},
      // The shell's plugin base and what its methods take; never the bridge that hosts it.
      {"BrevoraRtcPlugin/",
       {"BrevoraRtcPlugin/", "platform/", "shell/Plugin.h", "shell/PluginCall.h", "shell/Value.h",
        "shell/Error.h"},
       {"platform/sim/", "platform/linux/", "platform/unavailable/"},
       true,
       "BrevoraRtcPlugin/ sees only platform/'s interfaces and the shell's plugin base, and no "
       "GTK, WebKit, GStreamer, GLib, D-Bus or SQLite header"},
      {"platform/",
       {"platform/", "base/"},
       {"platform/sim/", "platform/linux/"},
       false,
       "platform/'s interfaces stand on base/ only, never on an implementation, nothing of shell/"},
      {"platform/sim/",
       {"platform/", "base/"},
       {"platform/linux/", "platform/unavailable/"},
       false,
       "platform/sim/ implements platform/'s interfaces on base/; nothing of shell/ or the real "
       "services"},
      {"platform/unavailable/",
       {"platform/", "base/"},
       {"platform/linux/", "platform/sim/"},
       false,
       "platform/unavailable/ implements platform/'s interfaces; nothing of shell/ or the other "
       "implementations"},
      {"platform/linux/",
       {"platform/", "base/"},
       {"platform/sim/"},
       false,
       "platform/linux/ implements platform/'s interfaces on base/; nothing of shell/ or the "
       "doubles"},
      {"engine/",
       {"engine/", "platform/", "base/"},
       {"platform/sim/", "platform/unavailable/"},
       false,
       "engine/ implements platform/VoiceEngine on platform/ and base/; nothing of App/, shell/ "
       "or the plugin"},
      {"tools/",
       {"tools/", "base/", "platform/"},
       {"platform/sim/", "platform/unavailable/"},
       false,
       "tools/ are programs of their own: nothing of App/, shell/, the plugin or engine/"},
      {"tests/",
       {"App/", "base/", "shell/", "BrevoraRtcPlugin/", "platform/", "engine/", "tools/", "tests/"},
       {},
       false,
       "tests/ may use everything but bench/"},
      {"bench/",
       {"App/", "base/", "shell/", "BrevoraRtcPlugin/", "platform/", "engine/", "tools/", "tests/",
        "bench/"},
       {},
       false,
       "bench/ may use everything"},
  };
  return rules;
}

// Our libraries, the folders they are built from, and what stands for each kind of header in a
// link list.
struct Library {
  std::string target;
  std::string folder;
  std::vector<std::string> notIn;  // sub-folders built into another library
};

const std::vector<Library>& libraries() {
  static const std::vector<Library> list = {
      {"brevora_base", "base/", {"base/glib/"}},
      {"brevora_base_glib", "base/glib/", {}},
      {"brevora_shell_core", "shell/", {"shell/webview/"}},
      {"brevora_shell_webview", "shell/webview/", {}},
      {"brevora_platform", "platform/", {"platform/sim/", "platform/linux/"}},
      {"brevora_sim", "platform/sim/", {}},
      {"brevora_linux", "platform/linux/", {}},
      {"brevora_engine", "engine/", {}},
      {"brevora_plugin", "BrevoraRtcPlugin/", {}},
  };
  return list;
}

struct Family {
  std::string header;  // a folder ("gst/") or a file ("glib.h")
  std::vector<std::string> links;
};

const std::vector<Family>& families() {
  // GLib comes with GIO: GIO's module is GLib's and GObject's too.
  static const std::vector<std::string> glib = {"PkgConfig::GLIB", "PkgConfig::GIO"};
  static const std::vector<Family> list = {
      {"glib.h", glib},
      {"glib-object.h", glib},
      {"glib-unix.h", glib},
      {"glib/", glib},
      {"gobject/", glib},
      {"gio/", {"PkgConfig::GIO"}},
      {"gst/webrtc/", {"PkgConfig::GST_WEBRTC"}},
      {"gst/sdp/", {"PkgConfig::GST_WEBRTC"}},
      {"gst/base/", {"PkgConfig::GST_WEBRTC"}},
      {"gst/", {"PkgConfig::GST"}},
      {"libsoup/", {"PkgConfig::SOUP"}},
      {"nlohmann/", {"nlohmann_json::nlohmann_json"}},
      {"sqlite3.h", {"PkgConfig::SQLITE3"}},
      {"pulse/", {"PkgConfig::PULSE"}},
      {"libfeedback.h", {"PkgConfig::FEEDBACK"}},
      {"libnotify/", {"PkgConfig::LIBNOTIFY"}},
      {"uuid/", {"PkgConfig::UUID"}},
      {"openssl/", {"OpenSSL::Crypto", "OpenSSL::SSL"}},
      {"gtk/", {"PkgConfig::GTK4"}},
      {"webkit/", {"PkgConfig::WEBKIT"}},
      {"pthread.h", {"Threads::Threads"}},
  };
  return list;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// "gst/" matches a folder, "glib.h" the file alone.
bool matchesHeader(const std::string& header, const std::string& pattern) {
  return pattern.back() == '/' ? startsWith(header, pattern) : header == pattern;
}

struct Include {
  int line;
  std::string name;      // as written
  std::string resolved;  // our file it names, relative to the root; empty for a system header
};

using Tree = std::map<std::string, std::vector<Include>>;  // file -> its includes

bool isSource(const fs::path& path) {
  static const std::set<std::string> extensions = {".cpp", ".h", ".hpp", ".cc", ".c"};
  return extensions.count(path.extension().string()) > 0;
}

// The header an `#include "name"` or `#include <name>` line names (spaces allowed around the
// '#'), with its opening quote; none for any other line.
std::optional<std::pair<char, std::string>> includeOf(const std::string& line) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return std::nullopt;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return std::nullopt;
  at = line.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos || (line[at] != '"' && line[at] != '<')) return std::nullopt;
  const char open = line[at];
  const std::size_t end = line.find(open == '"' ? '"' : '>', at + 1);
  if (end == std::string::npos || end == at + 1) return std::nullopt;
  return std::make_pair(open, line.substr(at + 1, end - at - 1));
}

// Every #include of every C++ file of the tree but build folders and hidden ones. A quoted name is
// ours when it names a file from the root or beside the includer (a relative include); anything
// else is a system or generated header.
Tree readTree(const fs::path& root) {
  Tree tree;
  for (auto entry = fs::recursive_directory_iterator(root); entry != fs::end(entry); ++entry) {
    const fs::path& path = entry->path();
    if (entry->is_directory() &&
        (path.filename().string().front() == '.' || fs::exists(path / "CMakeCache.txt"))) {
      entry.disable_recursion_pending();
      continue;
    }
    if (!entry->is_regular_file() || !isSource(path)) continue;
    const std::string file = fs::relative(path, root).generic_string();
    auto& includes = tree[file];
    std::ifstream in(path);
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
      const auto found = includeOf(text);
      if (!found) continue;
      Include include{line, found->second, {}};
      if (found->first == '"') {
        const fs::path beside = (path.parent_path() / include.name).lexically_normal();
        if (fs::is_regular_file(root / include.name)) {
          include.resolved = fs::path(include.name).lexically_normal().generic_string();
        } else if (fs::is_regular_file(beside)) {
          include.resolved = fs::relative(beside, root).generic_string();
        }
      }
      includes.push_back(include);
    }
  }
  return tree;
}

const FolderRule* ruleFor(const std::string& file) {
  const FolderRule* best = nullptr;
  for (const auto& rule : folderRules()) {
    if (startsWith(file, rule.folder) && (!best || rule.folder.size() > best->folder.size())) {
      best = &rule;
    }
  }
  return best;
}

bool allowed(const FolderRule& rule, const std::string& header) {
  auto under = [&](const std::string& prefix) { return startsWith(header, prefix); };
  return std::any_of(rule.may.begin(), rule.may.end(), under) &&
         std::none_of(rule.mayNot.begin(), rule.mayNot.end(), under);
}

std::string where(const std::string& file, int line) {
  return file + ":" + std::to_string(line);
}

// The shortest way from `file` through our headers to each toolkit header it reaches.
std::vector<std::string> toolkitReached(const Tree& tree, const std::string& file,
                                        const FolderRule& rule) {
  std::vector<std::string> found;
  std::set<std::string> reported;
  std::map<std::string, std::string> path;  // our file -> the chain of include sites to it
  std::queue<std::string> next;
  path[file] = "";
  next.push(file);
  while (!next.empty()) {
    const std::string at = next.front();
    next.pop();
    const auto includes = tree.find(at);
    if (includes == tree.end()) continue;
    for (const auto& include : includes->second) {
      const std::string site = path[at] + where(at, include.line);
      if (!include.resolved.empty()) {
        if (path.emplace(include.resolved, site + " -> ").second) next.push(include.resolved);
        continue;
      }
      const bool toolkit = std::any_of(
          kToolkitHeaders.begin(), kToolkitHeaders.end(),
          [&](const std::string& pattern) { return matchesHeader(include.name, pattern); });
      if (toolkit && reported.insert(include.name).second) {
        found.push_back(site + ": reaches <" + include.name + ">: " + rule.says);
      }
    }
  }
  return found;
}

const Library* libraryOf(const std::string& file) {
  const Library* best = nullptr;
  for (const auto& library : libraries()) {
    const bool elsewhere =
        std::any_of(library.notIn.begin(), library.notIn.end(),
                    [&](const std::string& sub) { return startsWith(file, sub); });
    if (startsWith(file, library.folder) && !elsewhere &&
        (!best || library.folder.size() > best->folder.size())) {
      best = &library;
    }
  }
  return best;
}

// "target item;item;..." per line, as the build wrote it.
using Links = std::map<std::string, std::set<std::string>>;

Links readLinks(const fs::path& file) {
  Links links;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string target;
    std::string items;
    fields >> target;
    std::getline(fields >> std::ws, items);
    auto& set = links[target];
    std::istringstream list(items);
    for (std::string item; std::getline(list, item, ';');) {
      if (!item.empty()) set.insert(item);
    }
  }
  return links;
}

// Each breach as "file:line: what: the rule".
std::vector<std::string> checkLayering(const fs::path& root, const Links& links) {
  const Tree tree = readTree(root);
  std::vector<std::string> breaches;
  for (const auto& [file, includes] : tree) {
    const FolderRule* rule = ruleFor(file);
    if (rule == nullptr) {
      breaches.push_back(file + ": a folder without a layering rule: give it one");
      continue;
    }
    for (const auto& include : includes) {
      if (!include.resolved.empty() && !allowed(*rule, include.resolved)) {
        breaches.push_back(where(file, include.line) + ": includes \"" + include.name +
                           "\": " + rule->says);
      }
    }
    if (rule->noToolkit) {
      for (auto& found : toolkitReached(tree, file, *rule)) breaches.push_back(found);
    }
    const Library* library = libraryOf(file);
    if (library == nullptr) continue;
    const auto listed = links.find(library->target);
    if (listed == links.end()) continue;  // not built in this configuration
    for (const auto& include : includes) {
      std::vector<std::string> stands;
      std::string kind;
      if (!include.resolved.empty()) {
        const Library* provider = libraryOf(include.resolved);
        if (provider == nullptr || provider == library) continue;
        stands = {provider->target};
      } else {
        for (const auto& family : families()) {
          if (matchesHeader(include.name, family.header)) {
            stands = family.links;
            break;
          }
        }
      }
      const bool linked = std::any_of(stands.begin(), stands.end(), [&](const std::string& item) {
        return listed->second.count(item) > 0;
      });
      if (!stands.empty() && !linked) {
        breaches.push_back(where(file, include.line) + ": includes " + include.name + " but " +
                           library->target + " does not link " + stands.front() +
                           ": a library links what it includes, not through another of ours");
      }
    }
  }
  return breaches;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += "\n  " + line;
  return all;
}

TEST(Layering, TheTreeKeepsItsLayersAndEachLibraryLinksWhatItIncludes) {
  const Links links = readLinks(BREVORA_LAYERING_LINKS);
  ASSERT_TRUE(links.count("brevora_engine")) << "the build wrote no link lists";
  const auto breaches = checkLayering(BREVORA_SOURCE_DIR, links);
  EXPECT_TRUE(breaches.empty()) << breaches.size() << " breaches:" << joined(breaches);
}

// A tree small enough to see: one file per way of breaking the layers, and a clean neighbour for
// each, so a guard that finds nothing (or everything) fails here.
TEST(Layering, TheGuardFindsEachBreachAtItsLineAndPassesWhatIsAllowed) {
  brevora::test::TempDir dir("brevora-layers");
  auto write = [&](const std::string& file, const std::string& text) {
    fs::create_directories((dir.path() / file).parent_path());
    std::ofstream(dir.path() / file) << text;
  };
  write("App/Composition.h", "#pragma once\n");
  write("platform/VoiceEngine.h", "#pragma once\n#include <memory>\n");
  write("platform/MainLoop.h", "#pragma once\n#include \"base/Queue.h\"\n");
  write("base/Queue.h", "#pragma once\n#include <glib.h>\n");
  write("platform/linux/Sound.h", "#pragma once\n");
  write("shell/Plugin.h", "#pragma once\n");
  write("shell/webview/View.h", "#pragma once\n#include <webkit/webkit.h>\n");
  write("engine/Engine.cpp",
        "#include \"platform/VoiceEngine.h\"\n"
        "#include \"platform/linux/Sound.h\"\n"
        "  #  include \"App/Composition.h\"\n"
        "#include <gio/gio.h>\n"
        "#include <nlohmann/json.hpp>\n");
  write("shell/Bridge.h", "#pragma once\n");
  write("BrevoraRtcPlugin/Plugin.cpp",
        "#include \"shell/Plugin.h\"\n"
        "#include \"platform/linux/Sound.h\"\n"
        "#include \"shell/webview/View.h\"\n"
        "#include \"platform/MainLoop.h\"\n"
        "#include \"shell/Bridge.h\"\n");
  write("BrevoraRtcPlugin/Monitor.h", "#pragma once\n");
  write("shell/Bridge.cpp",
        "#include \"shell/Plugin.h\"\n#include \"BrevoraRtcPlugin/Monitor.h\"\n");
  write("platform/sim/Sim.cpp", "#include \"shell/Plugin.h\"\n#include \"platform/MainLoop.h\"\n");
  write("tests/unit/Case.cpp", "#include \"Fixture.h\"\n#include \"App/Composition.h\"\n");
  write("tests/unit/Fixture.h", "#pragma once\n#include \"bench/Bench.h\"\n");
  write("bench/Bench.h", "#pragma once\n");
  write("engine/README.txt", "#include \"App/Composition.h\"\n");  // not C++
  write("web/app.cpp", "\n");
  write("build/plain/CMakeCache.txt", "");
  write("build/plain/App/generated.cpp", "#include \"BrevoraRtcPlugin/Plugin.cpp\"\n");
  write(".git/hook.cpp", "#include \"App/Composition.h\"\n");

  Links links;
  links["brevora_engine"] = {"brevora_platform", "brevora_linux", "nlohmann_json::nlohmann_json"};
  links["brevora_plugin"] = {"brevora_shell_core", "brevora_platform"};
  const auto breaches = checkLayering(dir.path(), links);

  const std::vector<std::string> expected = {
      "engine/Engine.cpp:3: includes \"App/Composition.h\": engine/",
      "engine/Engine.cpp:4: includes gio/gio.h but brevora_engine does not link PkgConfig::GIO",
      "BrevoraRtcPlugin/Plugin.cpp:2: includes \"platform/linux/Sound.h\": BrevoraRtcPlugin/",
      "BrevoraRtcPlugin/Plugin.cpp:3: includes \"shell/webview/View.h\": BrevoraRtcPlugin/",
      "BrevoraRtcPlugin/Plugin.cpp:5: includes \"shell/Bridge.h\": BrevoraRtcPlugin/",
      // through our own headers, the chain named
      "BrevoraRtcPlugin/Plugin.cpp:3 -> shell/webview/View.h:2: reaches <webkit/webkit.h>",
      "BrevoraRtcPlugin/Plugin.cpp:4 -> platform/MainLoop.h:2 -> base/Queue.h:2: reaches <glib.h>",
      "BrevoraRtcPlugin/Plugin.cpp:2: includes platform/linux/Sound.h but brevora_plugin does not "
      "link brevora_linux",
      "BrevoraRtcPlugin/Plugin.cpp:3: includes shell/webview/View.h but brevora_plugin does not "
      "link brevora_shell_webview",
      "shell/Bridge.cpp:2: includes \"BrevoraRtcPlugin/Monitor.h\": shell/",
      "platform/sim/Sim.cpp:1: includes \"shell/Plugin.h\": platform/sim/",
      "tests/unit/Fixture.h:2: includes \"bench/Bench.h\": tests/",
      "web/app.cpp: a folder without a layering rule",
  };
  std::vector<std::string> unexpected = breaches;
  for (const auto& want : expected) {
    const auto hit = std::find_if(unexpected.begin(), unexpected.end(),
                                  [&](const std::string& b) { return startsWith(b, want); });
    if (hit == unexpected.end()) {
      ADD_FAILURE() << "not found: " << want << "\nfound:" << joined(breaches);
    } else {
      unexpected.erase(hit);
    }
  }
  // Everything else is allowed: the engine's platform/ and linux helpers, its linked json, the
  // plugin's shell base, a test's relative include and its App/, sim's own interfaces.
  EXPECT_TRUE(unexpected.empty()) << "also found:" << joined(unexpected);
}

}  // namespace
