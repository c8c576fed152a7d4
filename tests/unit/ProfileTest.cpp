// Profiles: what a name derives (bus name, store file, names in lines), which names are refused,
// where the choice comes from, and brevora-cli keeping each profile's store apart.
#include "App/Profile.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "platform/linux/SqliteKeyValueStore.h"
#include "tests/support/CliProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace brevora::app {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;

using brevora::test::ScopedEnv;

TEST(Profile, TheDefaultProfileIsTheApplicationAsItAlwaysWas) {
  // Pinning the data folder makes the expected paths literal and independent of the user running
  // the test.
  ScopedEnv xdg("XDG_DATA_HOME", "/data/ann");
  for (const auto& profile : {Profile(), *Profile::named("default")}) {
    EXPECT_TRUE(profile.isDefault());
    EXPECT_EQ(profile.applicationId(), "org.brevora.Brevora");
    EXPECT_EQ(profile.storePath(), fs::path("/data/ann/brevora/store.sqlite3"));
    // The profile and the store each work out the default path, and the two must agree or existing
    // data would not be found.
    EXPECT_EQ(profile.storePath(), platform::linux_sqlite::defaultStorePath());
    EXPECT_EQ(profile.logName(), "brevora");
    EXPECT_EQ(profile.logName("brevora-cli"), "brevora-cli");
    EXPECT_EQ(profile.windowTitle(), "Brevora");
  }
}

TEST(Profile, EachNameDerivesAValidBusNameAndAStoreOfItsOwn) {
  ScopedEnv xdg("XDG_DATA_HOME", "/data/ann");
  // Names that differ only in case or in '-' against '_' are different profiles all the same.
  const std::vector<std::string> names = {
      "b", "2", "B", "work-laptop", "work_laptop", "Zz9-_", std::string(kProfileNameMax, 'q')};
  // Both sets start with the default profile's values, so the inserts below fail on a clash with
  // the default as well as between two names.
  std::set<std::string> ids{"org.brevora.Brevora"};
  std::set<fs::path> stores{platform::linux_sqlite::defaultStorePath()};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string why;
    const auto profile = Profile::named(name, &why);
    // Stops the test here, since the lines below dereference the profile.
    ASSERT_TRUE(profile.has_value()) << why;
    EXPECT_EQ(profile->name(), name);
    const std::string id = profile->applicationId();
    // The "Profile_" prefix is what lets a name such as "2" work: an element of a well-known bus
    // name may not begin with a digit. The name of kProfileNameMax letters shows that the longest
    // one still fits the bus name length limit.
    EXPECT_EQ(id, "org.brevora.Brevora.Profile_" + name);
    // g_dbus_is_name also accepts unique names such as ":1.5", hence the second half.
    EXPECT_TRUE(g_dbus_is_name(id.c_str()) && !g_dbus_is_unique_name(id.c_str()));
    EXPECT_TRUE(g_application_id_is_valid(id.c_str()));
    EXPECT_EQ(profile->storePath(),
              fs::path("/data/ann/brevora/profiles") / name / "store.sqlite3");
    EXPECT_EQ(profile->logName(), "brevora@" + name);
    EXPECT_EQ(profile->logName("brevora-cli"), "brevora-cli@" + name);
    EXPECT_EQ(profile->windowTitle(), "Brevora (" + name + ")");
    EXPECT_TRUE(ids.insert(id).second);
    EXPECT_TRUE(stores.insert(profile->storePath()).second);
  }
}

// A name becomes both a folder and part of a bus name, so "a/b" and ".." must not get through. The
// row of kProfileNameMax + 1 letters sits just past the longest accepted name. The NUL row passes
// its length, 8, because the constructor would otherwise stop at "nul".
TEST(Profile, NamesThatCannotNameAProfileAreRefused) {
  for (const std::string& name :
       {std::string(), std::string("a b"), std::string("a.b"), std::string("a/b"),
        std::string(".."), std::string("-a"), std::string("_a"), std::string("a\nb"),
        std::string("caf\xc3\xa9"), std::string(kProfileNameMax + 1, 'q'),
        std::string("nul\0byte", 8)}) {
    SCOPED_TRACE(testing::PrintToString(name));
    std::string why;
    EXPECT_FALSE(Profile::named(name, &why).has_value());
    EXPECT_NE(why.find("a profile name "), std::string::npos) << why;
    // What is refused is described, never echoed back whole.
    if (name.size() > 1) {
      // The size guard keeps out the empty name, which find would report at position 0 of any
      // text.
      EXPECT_EQ(why.find(name), std::string::npos) << why;
    }
  }
}

// Only the source that wins is judged. Option "b" is taken although the variable holds "not a
// name", while a bad or empty option is refused rather than falling back to a good variable "c".
TEST(Profile, TheOptionWinsOverTheEnvironmentWhichWinsOverTheDefault) {
  struct Case {
    const char* option;
    const char* variable;
    // An empty string is the default profile's name, so "default" is expected as "", and nullopt
    // is kept for refusal.
    std::optional<std::string> chosen;  // the name; none: refused
    std::string why;
  };
  const Case cases[] = {
      {nullptr, nullptr, "", ""},
      {nullptr, "", "", ""},  // set but empty: as if unset
      {nullptr, "c", "c", ""},
      {nullptr, "default", "", ""},
      {"b", "c", "b", ""},
      {"b", "not a name", "b", ""},
      {"default", "c", "", ""},
      {nullptr, "not a name", std::nullopt, "BREVORA_PROFILE: a profile name cannot hold ' '"},
      {"not a name", "c", std::nullopt, "--profile: a profile name cannot hold ' '"},
      {"", "c", std::nullopt, "--profile: a profile name cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option ? c.option : "(no option)") + " / " +
                 (c.variable ? c.variable : "(unset)"));
    ScopedEnv variable(kProfileVariable, c.variable);
    std::string why;
    const auto profile = chooseProfile(c.option, &why);
    ASSERT_EQ(profile.has_value(), c.chosen.has_value()) << why;
    if (profile) {
      EXPECT_EQ(profile->name(), *c.chosen);
    } else {
      // rfind from position 0 matches only at the start, so the text must open with the source at
      // fault; what follows is left open.
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
  }
}

// brevora-cli with a profile: its own store file in the user's data folder, its own names.
TEST(ProfileCli, EachProfileKeepsItsOwnStoreAndSignsItsLines) {
  const test::TempDir data("brevora-profile-data");
  const std::string xdg = "XDG_DATA_HOME=" + data.path().string();
  // Every use runs a new process, so monitoring seen by a later run can only have come from the
  // store. Input is closed before waiting, as that is what lets the driver finish, and its lines
  // are taken after it has exited.
  auto monitoring = [&](std::vector<std::string> args, bool start) {
    test::CliProcess cli(std::move(args), {xdg});
    if (start) cli.call(test::method("startCallMonitor"));
    const Value state = cli.call(test::method("getCallMonitorState"))["resolved"];
    cli.closeInput();
    EXPECT_EQ(cli.wait(), 0);
    return std::make_pair(state["monitoring"].get<bool>(), cli.stderrText());
  };
  const auto [bStarted, bLines] = monitoring({"--profile", "b"}, true);
  EXPECT_TRUE(bStarted);
  EXPECT_EQ(bLines.rfind("brevora-cli@b: real mode; ", 0), 0u) << bLines;
  EXPECT_TRUE(fs::is_regular_file(data.path() / "brevora/profiles/b/store.sqlite3"));

  // Nothing is started in this run: false shows that the monitor started under "b" did not leak
  // into the default store.
  const auto [defaultSees, defaultLines] = monitoring({}, false);
  EXPECT_FALSE(defaultSees);
  EXPECT_EQ(defaultLines.rfind("brevora-cli: real mode; ", 0), 0u) << defaultLines;
  EXPECT_TRUE(fs::is_regular_file(data.path() / "brevora/store.sqlite3"));

  // The variable alone must lead to the store the option wrote, so monitoring is already true
  // without a start.
  test::CliProcess fromEnvironment({}, {xdg, "BREVORA_PROFILE=b"});
  EXPECT_EQ(fromEnvironment.call(test::method("getCallMonitorState"))["resolved"]["monitoring"],
            true);
}

// A refused name ends with status 2, a message on stderr and no answer to read. A "--profile"
// without a value gets the usage text instead.
TEST(ProfileCli, ABadNameStopsTheDriverBeforeItStarts) {
  for (const auto& [args, env, message] :
       {std::tuple<std::vector<std::string>, std::vector<std::string>, std::string>{
            {"--profile", "a/b"}, {}, "brevora-cli: --profile: a profile name cannot hold '/'"},
        {{},
         {"BREVORA_PROFILE=a b"},
         "brevora-cli: BREVORA_PROFILE: a profile name cannot hold ' '"},
        {{"--profile"}, {}, "usage: brevora-cli"}}) {
    SCOPED_TRACE(message);
    test::CliProcess cli(args, env);
    cli.closeInput();
    EXPECT_EQ(cli.wait(), 2);
    EXPECT_EQ(cli.stderrText().rfind(message, 0), 0u) << cli.stderrText();
    EXPECT_FALSE(cli.read(std::chrono::seconds(5)).has_value());
  }
}

}  // namespace
}  // namespace brevora::app
