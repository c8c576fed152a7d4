// Signalling to Janus over https and wss, with a certificate authority made for the test (OpenSSL,
// nothing of it kept) and given to the engine as its only trusted one; and what the engine does
// with plain or untrusted signalling to a host that is not this machine: nothing.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/JanusEngine.h"
#include "engine/JanusHttp.h"
#include "engine/JanusWebSocket.h"
#include "platform/DeviceLog.h"
#include "platform/linux/SoundServer.h"
#include "tests/janus/EngineSupport.h"
#include "tests/support/janus/JanusNet.h"

namespace brevora::test {
namespace {

constexpr const char* kAppId = "brevora-tls";

class Lines : public platform::DeviceLog {
 public:
  void line(const std::string& text) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(text);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Party {
  double tone = 0;
  HeardAudio heard;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  Lines log;
  std::unique_ptr<engine::JanusEngineFactory> kit;
  std::shared_ptr<platform::VoiceEngine> engine;
  ~Party() {
    if (kit) kit->destroy();
  }
  bool hears(double other) const {
    const auto window = heard.last();
    return window.size() >= HeardAudio::kWindow &&
           toneLevel(window, other, HeardAudio::kRate) > 0.03 &&
           toneLevel(window, tone, HeardAudio::kRate) < 0.003;
  }
};

class JanusTlsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = janusNetUnavailable()) GTEST_SKIP() << *why;
    ASSERT_NE(currentNet(), nullptr);
    certificates_ = std::make_unique<TestCertificates>(currentNet()->serverAddress);
    janus_ = std::make_unique<JanusServer>(
        *currentNet(), JanusServer::Options{.index = 0, .apiSecret = {}, .adminKey = {}},
        JanusServer::Access{.tokenSecret = {}, .tls = certificates_.get()});
  }

  // An engine whose only trusted authority is the test's, which refuses plain signalling to
  // other hosts (the default).
  Party& party(const std::string& url, double tone) {
    auto p = std::make_unique<Party>();
    p->tone = tone;
    engine::EngineSettings s;
    s.janusUrls = {url};
    s.caFile = certificates_->caFile().string();
    s.roomKey = janus_->adminKey();
    s.sourceDescription =
        "audiotestsrc is-live=true wave=sine freq=" + std::to_string(static_cast<int>(tone)) +
        " volume=0.3";
    s.sinkDescription = p->heard.sinkDescription();
    p->kit = std::make_unique<engine::JanusEngineFactory>(
        std::move(s),
        std::make_shared<platform::linux_audio::SoundServer>("unix:/nonexistent/brevora-tls"),
        &p->log);
    platform::RtcEngineConfig config;
    config.setAppId(kAppId);
    p->engine = p->kit->sharedEngineWithConfig(config, p->delegate);
    p->engine->enableLocalAudio(true);  // the microphone allowed, as the plugin does on a grant
    parties_.push_back(std::move(p));
    return *parties_.back();
  }

  std::unique_ptr<TestCertificates> certificates_;
  std::unique_ptr<JanusServer> janus_;
  std::vector<std::unique_ptr<Party>> parties_;
};

TEST_F(JanusTlsTest, TwoEnginesTalkOverHttpsAndOverWss) {
  for (const std::string& url : {janus_->secureUrl(), janus_->secureWsUrl()}) {
    SCOPED_TRACE(url);
    auto& alice = party(url, 440);
    auto& bob = party(url, 880);
    const std::string channel = "tls-" + url.substr(0, url.find(':'));
    ASSERT_EQ(alice.engine->joinChannelByToken("tok", channel, "alice", {}), 0);
    ASSERT_EQ(bob.engine->joinChannelByToken("tok", channel, "bob", {}), 0);
    ASSERT_TRUE(eventually([&] { return alice.hears(880) && bob.hears(440); }))
        << alice.delegate->describe() << " | " << bob.delegate->describe();
  }
}

// Plain signalling to the server host (not this machine) is refused before anything is sent,
// and said in the device log.
TEST_F(JanusTlsTest, PlainSignallingToAnotherHostIsRefused) {
  for (const std::string& url : {janus_->url(), janus_->wsUrl()}) {
    SCOPED_TRACE(url);
    auto& p = party(url, 440);
    EXPECT_EQ(p.engine->joinChannelByToken("tok", "plain", "alice", {}), -2);
    const auto lines = p.log.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("BREVORA_JANUS_ALLOW_INSECURE"), std::string::npos) << lines[0];
    EXPECT_EQ(p.delegate->count(), 0U) << p.delegate->describe();
  }
}

// A server certificate from an authority other than the one given (or, with none given, the
// system's, which do not know the test's) is not spoken to: the first request already fails.
TEST_F(JanusTlsTest, AServerCertificateOfAnotherAuthorityIsNotTrusted) {
  TestCertificates other(currentNet()->serverAddress);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  for (const std::string& caFile : {other.caFile().string(), std::string()}) {
    for (const bool overWebSocket : {false, true}) {
      SCOPED_TRACE((overWebSocket ? "wss, CA " : "https, CA ") +
                   (caFile.empty() ? std::string("of the system") : caFile));
      std::unique_ptr<engine::JanusTransport> transport;
      if (overWebSocket) {
        transport = std::make_unique<engine::JanusWebSocket>(janus_->secureWsUrl(), "", caFile);
      } else {
        transport = std::make_unique<engine::JanusHttp>(janus_->secureUrl(), "", caFile);
      }
      std::optional<engine::JanusAnswer> answer;
      transport->request(0, 0, {{"janus", "create"}},
                         [&](engine::JanusAnswer a) { answer = std::move(a); });
      const auto deadline = std::chrono::steady_clock::now() + kJanusDeadline;
      while (!answer && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(context, TRUE);
      }
      ASSERT_TRUE(answer.has_value());
      EXPECT_FALSE(answer->reached) << answer->body.dump();
      transport->close();
      while (transport->inFlight() > 0) g_main_context_iteration(context, TRUE);
    }
  }
  // The authority the server's certificate comes from: answered.
  engine::JanusHttp trusted(janus_->secureUrl(), "", certificates_->caFile().string());
  std::optional<engine::JanusAnswer> answer;
  trusted.request(0, 0, {{"janus", "create"}},
                  [&](engine::JanusAnswer a) { answer = std::move(a); });
  while (!answer) g_main_context_iteration(context, TRUE);
  EXPECT_TRUE(answer->reached) << answer->failure;
  EXPECT_EQ(answer->body.value("janus", ""), "success") << answer->body.dump();
  trusted.close();
  while (trusted.inFlight() > 0) g_main_context_iteration(context, TRUE);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace brevora::test
