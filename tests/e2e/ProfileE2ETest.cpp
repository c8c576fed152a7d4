// Profiles: a second window on one machine. Each profile is an application instance of its own on
// the session bus, with its own store and its own name in its lines; the default profile is the
// application as it always was (its id, its store file). A bad profile name stops the program
// before it registers anything.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "WindowProcess.h"
#include "base/glib/GLibPtr.h"
#include "platform/linux/SqliteKeyValueStore.h"

namespace brevora::e2e {
namespace {

using Json = WindowProcess::Json;
using namespace std::chrono_literals;

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the application `brevora` with `args` (and `env` over ours) to its end.
Finished runApp(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  auto launcher = base::glib::adopt(g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  for (const auto& entry : env) {
    const auto eq = entry.find('=');
    g_subprocess_launcher_setenv(launcher.get(), entry.substr(0, eq).c_str(),
                                 entry.substr(eq + 1).c_str(), TRUE);
  }
  std::vector<const char*> argv{BREVORA_APP_PATH};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error);
  Finished done;
  if (child == nullptr) {
    done.err = error != nullptr ? error->message : "spawn failed";
    g_clear_error(&error);
    return done;
  }
  auto owned = base::glib::adopt(child);
  char* out = nullptr;
  char* err = nullptr;
  if (g_subprocess_communicate_utf8(child, nullptr, nullptr, &out, &err, &error)) {
    done.status = g_subprocess_get_if_exited(child) ? g_subprocess_get_exit_status(child) : -1;
  }
  g_clear_error(&error);
  done.out = out != nullptr ? out : "";
  done.err = err != nullptr ? err : "";
  g_free(out);
  g_free(err);
  return done;
}

struct BadName {
  const char* label;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string message;  // the first line of standard error
  friend void PrintTo(const BadName& c, std::ostream* out) { *out << c.label; }
};

class BadProfileNameE2E : public testing::TestWithParam<BadName> {};

TEST_P(BadProfileNameE2E, IsRefusedClearlyBeforeAnythingStarts) {
  const auto& c = GetParam();
  const Finished run = runApp(c.args, c.env);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message);
  // No services line: the application never started, so it took no name and opened no store.
  EXPECT_EQ(run.out, "");
}

const std::string kRule =
    " (1 to 32 letters, digits, '-' and '_', starting with a letter or digit)";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadProfileNameE2E,
    testing::Values(
        BadName{"empty",
                {"--profile="},
                {},
                "brevora: --profile: a profile name cannot be empty" + kRule},
        BadName{"space",
                {"--profile", "two words"},
                {},
                "brevora: --profile: a profile name cannot hold ' '" + kRule},
        // A dot would be a new element of the bus name; a slash a path out of the store folder.
        BadName{"dot",
                {"--profile=a.b"},
                {},
                "brevora: --profile: a profile name cannot hold '.'" + kRule},
        BadName{"leading dash",
                {"--profile=-b"},
                {},
                "brevora: --profile: a profile name must start with a letter or digit" + kRule},
        BadName{"too long",
                {"--profile=" + std::string(33, 'a')},
                {},
                "brevora: --profile: a profile name cannot be longer than 32 characters" + kRule},
        BadName{"non-ASCII",
                {"--profile=caf\xc3\xa9"},
                {},
                "brevora: --profile: a profile name cannot hold control characters or non-ASCII "
                "ones" +
                    kRule},
        BadName{"from the environment",
                {},
                {"BREVORA_PROFILE=../elsewhere"},
                "brevora: BREVORA_PROFILE: a profile name cannot hold '.'" + kRule}));

// The process that owns `name` on the session bus, or 0 when nobody does.
pid_t ownerOf(const std::string& name) {
  GError* error = nullptr;
  auto bus = base::glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  g_clear_error(&error);
  if (!bus) return 0;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_clear_error(&error);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// The default profile's store file, opened as the application opens it.
struct StoreFile {
  struct Lines final : platform::DeviceLog {
    void line(const std::string& text) override { ADD_FAILURE() << text; }
  } log;
  platform::linux_sqlite::OpenedStore opened =
      platform::linux_sqlite::openKeyValueStore(platform::linux_sqlite::defaultStorePath(), log);
};

constexpr const char* kMonitoringKey = "brevora.ios.pushMonitoringEnabled";

constexpr const char* kListen = R"JS(
  window.opened = [];
  await Shell.plugins.App.addListener("appUrlOpen", (d) => window.opened.push(d.url));
  return true;)JS";
constexpr const char* kMonitoring =
    "return (await Shell.plugins.BrevoraRtc.getCallMonitorState()).monitoring;";

TEST(ProfileE2E, TwoProfilesRunAtOnceAsTwoPrimaryInstancesEachWithItsOwnStore) {
  namespace fs = std::filesystem;
  // A store the default profile kept before profiles existed: the monitoring switch is on.
  const fs::path defaultStore = platform::linux_sqlite::defaultStorePath();
  {
    StoreFile file;
    ASSERT_TRUE(file.opened.inFile);
    file.opened.store->setBool(kMonitoringKey, true);
  }

  // Real mode, as scripts/run starts them: one without a profile, one with BREVORA_PROFILE.
  WindowProcess first({});
  WindowProcess second({}, {"BREVORA_PROFILE=b"});
  const auto firstLine = first.waitForLine("real mode");
  const auto secondLine = second.waitForLine("real mode");
  ASSERT_TRUE(firstLine && secondLine) << first.errors() << "\n----\n" << second.errors();
  EXPECT_EQ(firstLine->rfind("brevora: real mode; ", 0), 0u) << *firstLine;
  EXPECT_EQ(secondLine->rfind("brevora@b: real mode; ", 0), 0u) << *secondLine;
  ASSERT_EQ(first.js(kListen), true) << first.errors();
  ASSERT_EQ(second.js(kListen), true) << second.errors();

  // Both primary, each under its own name on the one session bus.
  EXPECT_EQ(ownerOf("org.brevora.Brevora"), first.pid());
  EXPECT_EQ(ownerOf("org.brevora.Brevora.Profile_b"), second.pid());

  // Each its own store: the default one is the file it always was.
  EXPECT_EQ(first.js(kMonitoring), true);
  EXPECT_EQ(second.js(kMonitoring), false);
  EXPECT_EQ(second.js("return (await Shell.plugins.BrevoraRtc.startCallMonitor()).monitoring;"),
            true);
  EXPECT_EQ(
      first.js("await Shell.plugins.BrevoraRtc.stopCallMonitor();" + std::string(kMonitoring)),
      false);
  EXPECT_EQ(second.js(kMonitoring), true);
  EXPECT_TRUE(fs::is_regular_file(defaultStore.parent_path() / "profiles" / "b" / "store.sqlite3"));

  // A launch reaches the window of its own profile, whichever way it names it, and only that one.
  const Finished toSecond = runApp({"--profile", "b", "brevora://call/b"});
  EXPECT_EQ(toSecond.status, 0) << toSecond.err;
  EXPECT_NE(toSecond.err.find("brevora@b: handed over to the window of this profile that already "
                              "runs (org.brevora.Brevora.Profile_b)"),
            std::string::npos)
      << toSecond.err;
  const Finished toFirst = runApp({"brevora://call/first"});
  EXPECT_EQ(toFirst.status, 0) << toFirst.err;
  ASSERT_TRUE(second.jsUntil("return window.opened.length > 0;"));
  ASSERT_TRUE(first.jsUntil("return window.opened.length > 0;"));
  EXPECT_EQ(second.js("return window.opened;"), Json::array({"brevora://call/b"}));
  EXPECT_EQ(first.js("return window.opened;"), Json::array({"brevora://call/first"}));

  // What each stored is its own in its next run.
  EXPECT_EQ(second.quit(), 0) << second.errors();
  WindowProcess again({"--profile", "b"});
  EXPECT_EQ(again.js(kMonitoring), true) << again.errors();
  EXPECT_EQ(first.quit(), 0) << first.errors();
  StoreFile file;
  EXPECT_FALSE(file.opened.store->boolForKey(kMonitoringKey));
}

// The call screen's form as the page shows it (the name and the channel), once the page has set
// it up, and a person filling it in: the page keeps both in its localStorage.
constexpr const char* kForm = R"JS(
  while (document.documentElement.dataset.ready !== "true") {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return [document.getElementById("callName").value,
          document.getElementById("callChannel").value];)JS";
std::string fillForm(const std::string& name, const std::string& channel) {
  return R"JS(
    while (document.documentElement.dataset.ready !== "true") {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const fill = (id, value) => {
      const field = document.getElementById(id);
      field.value = value;
      field.dispatchEvent(new Event("change"));
    };
    fill("callName", ")JS" +
         name + R"JS(");
    fill("callChannel", ")JS" +
         channel + R"JS(");
    return JSON.parse(localStorage.getItem("brevora.settings")).name;)JS";
}

// Each profile's page has web data of its own: a new profile opens with an empty form, not
// filled in with another profile's name and channel, and each finds its own in its next run. The
// default profile's stays in WebKit's default place, where it always was; a named profile's is
// in its folder, for its user only.
TEST(ProfileE2E, EachProfilesPageHasItsOwnWebData) {
  namespace fs = std::filesystem;
  {
    WindowProcess first({"--simulated"});
    ASSERT_EQ(first.js(fillForm("Ann", "standup")), "Ann") << first.errors();
    WindowProcess second({"--simulated", "--profile", "b"});
    EXPECT_EQ(second.js(kForm), Json::array({"", ""})) << second.errors();
    ASSERT_EQ(second.js(fillForm("Bob", "retro")), "Bob") << second.errors();
    EXPECT_EQ(first.js(kForm), Json::array({"Ann", "standup"}));
    EXPECT_EQ(second.quit(), 0) << second.errors();
    EXPECT_EQ(first.quit(), 0) << first.errors();
  }
  WindowProcess second({"--simulated", "--profile", "b"});
  EXPECT_EQ(second.js(kForm), Json::array({"Bob", "retro"})) << second.errors();
  WindowProcess first({"--simulated"});
  EXPECT_EQ(first.js(kForm), Json::array({"Ann", "standup"})) << first.errors();

  const fs::path profiles = platform::linux_sqlite::defaultStorePath().parent_path() / "profiles";
  for (const char* folder : {"web-data", "web-cache"}) {
    const fs::path path = profiles / "b" / folder;
    ASSERT_TRUE(fs::is_directory(path)) << path;
    EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << path;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(profiles), fs::directory_iterator()), 1)
      << "the default profile's web data went into a profile's folder";
}

}  // namespace
}  // namespace brevora::e2e
