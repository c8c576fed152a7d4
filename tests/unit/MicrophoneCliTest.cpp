// The headless driver in real mode has nobody to ask: the microphone is what --microphone says,
// denied at once without it, and the option is never kept in the store.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/CliProcess.h"

namespace {

using brevora::test::CliProcess;
using brevora::test::method;
using brevora::test::TempDir;
using Value = CliProcess::Value;

struct CliCase {
  const char* name;
  std::optional<std::string> option;
  bool granted;
  friend void PrintTo(const CliCase& c, std::ostream* out) { *out << c.name; }
};

class MicrophoneCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(MicrophoneCli, RealModeAnswersFromTheOptionAtOnce) {
  const auto& c = GetParam();
  TempDir dir("brevora-cli-microphone");
  const std::string store = (dir.path() / "store.sqlite3").string();
  std::vector<std::string> args{"--store", store};
  if (c.option) args.insert(args.end(), {"--microphone", *c.option});
  {
    CliProcess cli(args);
    // Twice: a request that had to wait for somebody would never be answered here.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(cli.call(method("requestMicrophonePermission"))["resolved"],
                (Value{{"granted", c.granted}}))
          << c.name << " request " << i;
    }
    EXPECT_NE(cli.stderrText().find("real mode"), std::string::npos) << cli.stderrText();
  }
  // The option was this run's only: the next run on the store has no answer.
  CliProcess next({"--store", store});
  EXPECT_EQ(next.call(method("requestMicrophonePermission"))["resolved"],
            (Value{{"granted", false}}))
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, MicrophoneCli,
                         ::testing::Values(CliCase{"granted", "granted", true},
                                           CliCase{"denied", "denied", false},
                                           CliCase{"none", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MicrophoneCliOption, NeedsGrantedOrDenied) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--microphone"}, {"--microphone", "yes"}}) {
    CliProcess cli(args);
    EXPECT_EQ(cli.wait(), 2) << args.size();
  }
}

}  // namespace
