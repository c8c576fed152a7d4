// The real device log: one plain line per entry, and a real run's failures reach it.
#include "platform/linux/SystemDeviceLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/CliProcess.h"
#include "tests/support/TempDir.h"

namespace {

using platform::linux_log::SystemDeviceLog;

TEST(SystemDeviceLog, EveryEntryStaysOnePlainLine) {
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

TEST(SystemDeviceLog, ARealRunWritesItsFailuresToStandardError) {
  namespace fs = std::filesystem;
  const brevora::test::TempDir dir("brevora-log");
  const fs::path store = dir.path() / "store.sqlite3";
  std::ofstream(store) << std::string(4096, '#');  // not a database
  {
    brevora::test::CliProcess cli({"--store", store.string()});
    cli.closeInput();
    EXPECT_EQ(cli.wait(), 0);
    const std::string err = cli.stderrText();
    EXPECT_NE(err.find("brevora: Brevora store open failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("real services: log"), std::string::npos) << err;
  }
}

}  // namespace
