// What an app's server and the engine must agree on byte for byte (docs/server.md gives the same
// vectors, worked out apart from this code), the tokens' form, and which signalling the engine
// refuses to send in clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "engine/EngineSettings.h"
#include "engine/Rooms.h"
#include "platform/RoomAccess.h"
#include "platform/linux/SignallingTls.h"

namespace {

constexpr std::uint64_t kDemoHelloRoom = 6504408774958388;
constexpr const char* kExampleToken =
    "1767225600,janus,janus.plugin.audiobridge,brevora-room=6504408774958388,"
    "brevora-user=YWxpY2U,brevora-nonce=00112233445566778899aabbccddeeff:"
    "ZirfyluHKM/WtjdC49obr7doqKw=";

TEST(ServerContract, TheDocumentedVectorsHold) {
  EXPECT_EQ(engine::roomFor("demo", "hello"), kDemoHelloRoom);
  EXPECT_EQ(platform::rooms::roomSecret("example-admin-key", kDemoHelloRoom),
            "2b0bcc468860fecbd19230e90c0aa6115ef2289a1fca75ce7926e9cc371ae9ca");
  EXPECT_EQ(platform::rooms::signToken(
                "example-token-secret", 1767225600,
                {"janus.plugin.audiobridge", "brevora-room=6504408774958388",
                 "brevora-user=YWxpY2U", "brevora-nonce=00112233445566778899aabbccddeeff"}),
            kExampleToken);
  const auto token = platform::rooms::verifyToken("example-token-secret", kExampleToken);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->expiresAt, 1767225600);
  EXPECT_EQ(token->value("brevora-room"), "6504408774958388");
  EXPECT_EQ(platform::rooms::fromBase64Url(*token->value("brevora-user")), "alice");
  EXPECT_EQ(token->value("brevora"), std::nullopt);  // a prefix of a name is not the name
}

TEST(ServerContract, OnlyTheUntouchedTokenOfTheSecretVerifies) {
  const std::string good = kExampleToken;
  const auto changed = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string cases[] = {
      changed("1767225600", "1767229200"),                // a later expiry
      changed("brevora-room=6504", "brevora-room=7504"),  // another room
      changed("YWxpY2U", "Ym9i"),                         // another user
      changed("ZirfyluH", "ZirfyluI"),                    // the signature
      changed(",janus,", ",other,"),                      // another realm
      good + ":x",                                        // two signatures
      good.substr(0, good.find(':')),                     // none
      changed("janus.plugin.audiobridge,", ""),           // a descriptor left out
  };
  for (const auto& token : cases) {
    EXPECT_FALSE(platform::rooms::verifyToken("example-token-secret", token).has_value()) << token;
  }
  EXPECT_FALSE(platform::rooms::verifyToken("another-secret", good).has_value());
  EXPECT_THROW(platform::rooms::signToken("s", 1, {"a,b"}), std::invalid_argument);
  EXPECT_THROW(platform::rooms::signToken("s", 1, {"a:b"}), std::invalid_argument);
}

TEST(ServerContract, TheClientReadsTheExpiryOfSignedTokensOnly) {
  EXPECT_EQ(platform::rooms::tokenExpiry(kExampleToken), 1767225600);
  EXPECT_EQ(platform::rooms::tokenExpiry("5,janus:c2ln"), 5);
  // Development tokens and anything else: no expiry known, so none is warned of.
  for (const char* other :
       {"", "tok-good", "both-sides-token", "1767225600", "1767225600,janus",
        "x1767225600,janus:sig", "-5,janus:sig", "1767225600,other:sig",
        "1767225600,janus:", "1767225600,janus:a:b", "9999999999999999999,janus:sig"}) {
    EXPECT_EQ(platform::rooms::tokenExpiry(other), std::nullopt) << other;
  }
}

TEST(ServerContract, UserNamesOfAnyBytesGoThroughADescriptorAndBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (const std::string& name :
       {std::string("alice"), std::string("a,b:c=d"), std::string("Zoë 🙂"), all,
        all.substr(0, 1), all.substr(0, 2), std::string()}) {
    const std::string text = platform::rooms::base64Url(name);
    EXPECT_EQ(text.find_first_of(",:=+/"), std::string::npos) << text;
    EXPECT_EQ(platform::rooms::fromBase64Url(text), name);
  }
  // One spelling per name: padded, standard-alphabet or cut texts are not ours.
  for (const char* bad : {"YWxpY2U=", "a+b/", "Y", "YW*p"}) {
    EXPECT_EQ(platform::rooms::fromBase64Url(bad), std::nullopt) << bad;
  }
}

// Tokens and keys never cross a network in clear: only this machine may be spoken to plainly.
TEST(JanusSignalling, PlainUrlsToOtherHostsAreRefusedUnlessAllowed) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"http://10.77.0.1:8088/janus", true},   {"ws://janus.example:8188", true},
      {"HTTP://Janus.Example/janus", true},    {"http://127.0.0.1.example/janus", true},
      {"http://user@192.168.1.2/janus", true}, {"https://10.77.0.1:8089/janus", false},
      {"wss://janus.example", false},          {"http://127.0.0.1:8088/janus", false},
      {"http://127.4.5.6/janus", false},       {"ws://localhost:8188", false},
      {"ws://LocalHost.:8188", false},         {"http://[::1]:8088/janus", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    engine::EngineSettings settings;
    settings.janusUrls = {"https://first.example/janus", c.url};
    EXPECT_EQ(platform::tls::plainToRemoteHost(c.url).has_value(), c.refused);
    const auto why = settings.unusableUrl();
    EXPECT_EQ(why.has_value(), c.refused);
    if (why) {
      EXPECT_NE(why->find("Janus URL 2"), std::string::npos) << *why;
      EXPECT_NE(why->find("BREVORA_JANUS_ALLOW_INSECURE"), std::string::npos) << *why;
    }
    settings.allowInsecure = true;
    EXPECT_EQ(settings.unusableUrl(), std::nullopt);
  }
  engine::EngineSettings unknown;
  unknown.janusUrls = {"ftp://janus.example/janus"};
  unknown.allowInsecure = true;
  EXPECT_TRUE(unknown.unusableUrl().has_value());
}

class SignallingSettings : public testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name :
         {"BREVORA_JANUS_URLS", "BREVORA_JANUS_ALLOW_INSECURE", "BREVORA_JANUS_CA_FILE"}) {
      unsetenv(name);
    }
  }
  engine::EngineSettings read(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
    problems.clear();
    return engine::EngineSettings::fromEnvironment(&problems);
  }
  std::vector<std::string> problems;
};

// A plain URL to another host stays in the list, so both ends still rank the same servers, and
// is said at once; calls then refuse it.
TEST_F(SignallingSettings, APlainUrlToAnotherHostIsKeptAndDescribed) {
  auto settings = read({{"BREVORA_JANUS_URLS", "https://a.example/janus, http://10.77.0.1/janus"}});
  EXPECT_EQ(settings.janusUrls.size(), 2U);
  EXPECT_FALSE(settings.allowInsecure);
  ASSERT_EQ(problems.size(), 1U);
  EXPECT_NE(problems[0].find("entry 2"), std::string::npos) << problems[0];
  EXPECT_TRUE(settings.unusableUrl().has_value());

  settings = read({{"BREVORA_JANUS_ALLOW_INSECURE", "yes"}});
  EXPECT_TRUE(settings.allowInsecure);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(settings.unusableUrl(), std::nullopt);

  settings = read({{"BREVORA_JANUS_ALLOW_INSECURE", "perhaps"}});
  EXPECT_FALSE(settings.allowInsecure);
  ASSERT_EQ(problems.size(), 2U);  // the flag, and so the URL
}

TEST_F(SignallingSettings, ACaFileThatIsNotThereIsKeptAndDescribed) {
  const auto settings = read({{"BREVORA_JANUS_CA_FILE", " /nonexistent/brevora-ca.pem "}});
  EXPECT_EQ(settings.caFile, "/nonexistent/brevora-ca.pem");
  ASSERT_EQ(problems.size(), 1U);
  EXPECT_NE(problems[0].find("BREVORA_JANUS_CA_FILE"), std::string::npos);
}

}  // namespace
