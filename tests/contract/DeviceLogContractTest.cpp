// What every device log keeps: lines written from many threads at once come out whole, each
// once, in the order each thread wrote them; whatever a line's text holds, it stays one entry
// and its printable text comes out as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DeviceLog.h"
#include "platform/linux/SystemDeviceLog.h"
#include "platform/sim/SimAudio.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {
namespace {

class DeviceLogDriver {
 public:
  virtual ~DeviceLogDriver() = default;
  virtual platform::DeviceLog& log() = 0;
  // Every entry written since the driver was made, in the order written, each as its text
  // alone: what the log adds around it (a time stamp, say) is checked and taken off here.
  virtual std::vector<std::string> entries() = 0;
};

class SimDeviceLogDriver final : public DeviceLogDriver {
 public:
  platform::DeviceLog& log() override { return log_; }
  std::vector<std::string> entries() override { return log_.lines(); }

 private:
  platform::sim::CallRecorder recorder_;
  platform::sim::SimDeviceLog log_{recorder_};
};

// Standard error goes to a temporary file while the driver lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(STDERR_FILENO);
    if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), STDERR_FILENO) < 0) {
      ADD_FAILURE() << "cannot capture standard error";
    }
  }
  ~StandardErrorCapture() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
    if (file_ != nullptr) std::fclose(file_);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  std::string text() {
    std::fflush(stderr);
    std::string out;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(fileno(file_), buffer, sizeof buffer, at);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

class SystemDeviceLogDriver final : public DeviceLogDriver {
 public:
  platform::DeviceLog& log() override { return log_; }

  // "2024-05-01T09:30:00.123Z brevora: ", where 9 stands for any digit.
  static constexpr std::string_view kStamp = "9999-99-99T99:99:99.999Z brevora: ";
  static bool stamped(const std::string& line) {
    if (line.size() < kStamp.size()) return false;
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
      const bool ok = kStamp[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                       : line[i] == kStamp[i];
      if (!ok) return false;
    }
    return true;
  }

  std::vector<std::string> entries() override {
    std::vector<std::string> out;
    const std::string text = capture_.text();
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();  // an unfinished line shows as broken
      const std::string raw = text.substr(start, end - start);
      out.push_back(stamped(raw) ? raw.substr(kStamp.size()) : "(not an entry) " + raw);
      start = end + 1;
    }
    return out;
  }

 private:
  StandardErrorCapture capture_;  // before the log exists, until after it is gone
  platform::linux_log::SystemDeviceLog log_;
};

using DeviceLogImplementation = Implementation<DeviceLogDriver>;

class DeviceLogContract : public testing::TestWithParam<DeviceLogImplementation> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }
  void TearDown() override { driver_.reset(); }

  std::unique_ptr<DeviceLogDriver> driver_;
};

// Control characters read as spaces: a log may keep them or turn them into spaces, never break
// the entry on them.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

TEST_P(DeviceLogContract, LinesFromManyThreadsComeOutWholeOnceAndInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::map<std::string, std::pair<int, int>> sent;  // text -> thread, index
  std::vector<std::vector<std::string>> texts(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // Long enough that an unguarded write would be split by the others.
      auto text = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                  std::string(300, static_cast<char>('a' + t));
      sent[text] = {t, i};
      texts[t].push_back(std::move(text));
    }
  }
  {
    std::barrier start(kThreads);
    std::vector<Joining> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back(std::thread([&, t] {
        start.arrive_and_wait();
        for (const auto& text : texts[t]) driver_->log().line(text);
      }));
    }
  }
  const auto entries = driver_->entries();
  EXPECT_EQ(entries.size(), sent.size());
  std::vector<int> next(kThreads, 0);
  for (const auto& entry : entries) {
    auto it = sent.find(entry);
    ASSERT_NE(it, sent.end()) << "not a line that was written: " << entry.substr(0, 120);
    const auto [t, i] = it->second;
    ASSERT_EQ(i, next[t]) << "thread " << t << ": a line came out twice or out of order";
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST_P(DeviceLogContract, EveryLineStaysOneEntryWithItsPrintableTextKept) {
  const std::string cases[] = {
      "Brevora audio session configuration failed: busy",
      "two\nlines",
      "ends with a newline\n",
      "tab\tand\rreturn",
      "100% %s %n %d",  // not a format
      std::string("nul\0byte", 8),
      "Grüße an 📞 Ada",  // bytes above 0x7f are text, not control characters
      "",
  };
  std::size_t written = 0;
  for (const auto& text : cases) {
    SCOPED_TRACE(printable(text));
    driver_->log().line(text);
    ++written;
    const auto entries = driver_->entries();
    ASSERT_EQ(entries.size(), written) << "the line did not come out as one entry";
    EXPECT_EQ(printable(entries.back()), printable(text));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Platform, DeviceLogContract,
    testing::Values(DeviceLogImplementation{"Sim",
                                            [] { return std::make_unique<SimDeviceLogDriver>(); }},
                    DeviceLogImplementation{
                        "System", [] { return std::make_unique<SystemDeviceLogDriver>(); }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
