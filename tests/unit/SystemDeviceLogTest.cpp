// The real device log: one plain line per entry, and a real run's failures reach it.
#include "platform/linux/SystemDeviceLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/CliProcess.h"
#include "tests/support/TempDir.h"

namespace {

using platform::linux_log::SystemDeviceLog;

TEST(SystemDeviceLog, EveryEntryStaysOnePlainLine) {
  // The nul case gives its length, 8, because a plain literal would end at "nul". Each control
  // character turns into one space, so the length of the text stays the same.
  const std::pair<std::string, std::string> cases[] = {
      {"Brevora audio session configuration failed: busy",
       "Brevora audio session configuration failed: busy"},
      {"two\nlines", "two lines"},
      {"tab\tand\rreturn", "tab and return"},
      {"100% %s %n", "100% %s %n"},  // not a format
      {std::string("nul\0byte", 8), "nul byte"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SystemDeviceLog::oneLine(in), out);
}

TEST(SystemDeviceLog, ARealRunWritesItsFailuresToStandardErrorUnderItsProfilesName) {
  namespace fs = std::filesystem;
  const brevora::test::TempDir dir("brevora-log");
  const fs::path store = dir.path() / "store.sqlite3";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the process starts.
  std::ofstream(store) << std::string(4096, '#');  // not a database
  // Two runs on the same broken store: without a profile the entries carry "brevora", with profile
  // b they carry "brevora@b".
  for (const auto& [args, name] : {std::pair<std::vector<std::string>, std::string>{{}, "brevora"},
                                   {{"--profile", "b"}, "brevora@b"}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--store", store.string()});
    brevora::test::CliProcess cli(all);
    // With no commands to read, the process ends by itself; exit code 0 shows that a store that
    // cannot be opened does not stop the run.
    cli.closeInput();
    EXPECT_EQ(cli.wait(), 0);
    const std::string err = cli.stderrText();
    EXPECT_NE(err.find("Z " + name + ": Brevora store open failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("real services: log"), std::string::npos) << err;
  }
}

}  // namespace
