// A browser and Brevora in one call: headless Chromium on the client host runs Janus's own
// JavaScript client (Debian's janus.js and adapter.js) in a page the test serves on 127.0.0.1; the
// page asks the reference room service for a token and joins the room the service made, on a
// Janus that takes signed tokens only. A Brevora engine joins the same channel with its own
// token. Chromium's microphone is a file of one tone, the engine's another: each hears the other's
// and not its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/glib/Worker.h"
#include "engine/JanusEngine.h"
#include "platform/linux/SoundServer.h"
#include "tests/janus/EngineSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/janus/JanusNet.h"

namespace brevora::test {
namespace {

using Json = nlohmann::json;

// The token, the engine's join and the page's URL all take the app id and channel from these two
// constants, so both parties are sent to the same room.
constexpr const char* kAppId = "brevora-browser";
constexpr const char* kChannel = "with-a-browser";
// The two tones must differ: each side is checked for the other's tone being present and its own
// being absent.
constexpr int kEngineTone = 440;
constexpr int kBrowserTone = 660;
// The limits are a factor of ten (20 dB) apart; a level between them, such as 0.01, counts neither
// as heard nor as absent, so a faint leak of a party's own tone fails the test.
constexpr double kHeard = 0.03;
constexpr double kFloor = 0.003;

// The path is copied so that GLib's allocation can be freed here; nullopt means no such executable
// was found.
std::optional<std::string> onPath(const std::string& program) {
  gchar* found = g_find_program_in_path(program.c_str());
  if (found == nullptr) return std::nullopt;
  std::string out = found;
  g_free(found);
  return out;
}

// A file that cannot be opened gives an empty string rather than an error, so the test's failure
// message can include Chromium's log even if none was written.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A steady tone as 16-bit mono 48 kHz WAV: 2 s, a whole number of periods, so it loops cleanly.
void writeTone(const std::string& path, int frequency) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint32_t kSamples = kRate * 2;
  std::string data;
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    // The peak is 0.3 * 32767, about 9830, well within 16 bits. The product is a double from its
    // first factor on, so frequency * i cannot overflow an integer.
    const auto v =
        static_cast<std::int16_t>(0.3 * 32767 * std::sin(2 * M_PI * frequency * i / kRate));
    // WAV samples are little-endian, low byte first. Masking keeps the two's complement bits of
    // negative values: -2 becomes fe ff.
    data += static_cast<char>(v & 0xff);
    data += static_cast<char>((v >> 8) & 0xff);
  }
  // Writes the lowest `bytes` bytes of v, least significant first: le(48000, 4) gives 80 bb 00 00.
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  std::ofstream out(path, std::ios::binary);
  // The 36 counts the header bytes after the RIFF size field: 4 for "WAVE", 24 for the fmt chunk
  // and 8 for the data chunk's header. With 96000 samples the data is 192000 bytes and the RIFF
  // size 192036. The fmt fields are PCM, one channel, the rate, 96000 bytes a second, 2 bytes a
  // frame and 16 bits.
  out << "RIFF" << le(36 + static_cast<std::uint32_t>(data.size()), 4) << "WAVEfmt " << le(16, 4)
      << le(1, 2) << le(1, 2) << le(kRate, 4) << le(kRate * 2, 4) << le(2, 2) << le(16, 2) << "data"
      << le(static_cast<std::uint32_t>(data.size()), 4) << data;
}

// The page and the files it loads, on 127.0.0.1 of the client host, and what the page reports.
class PageServer {
 public:
  // Set-up runs on the worker because libsoup serves a listener from the main context of the
  // thread that opened it. The constructor waits for it, so port_ and why_ are settled before the
  // test reads them without the lock.
  PageServer() : worker_("test-pages") {
    worker_.runAndWait([this] {
      server_ = soup_server_new(nullptr, nullptr);
      soup_server_add_handler(server_, nullptr, &PageServer::handle, this, nullptr);
      GError* error = nullptr;
      // Port 0 lets the kernel pick a free port, which is read back below. On failure port_ stays
      // 0 and why_ is set, so why() must be checked before origin() is used.
      if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        why_ = error->message;
        g_clear_error(&error);
        return;
      }
      GSList* uris = soup_server_get_uris(server_);
      if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    });
  }
  // The server goes on the thread that serves it, and before any member is destroyed: a request
  // still being handled would otherwise use mutex_ and report_ after their end.
  ~PageServer() {
    worker_.runAndWait([this] {
      soup_server_disconnect(server_);
      g_object_unref(server_);
    });
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& why() const { return why_; }
  // Returns a copy, since the worker may replace the report while the test is polling it.
  Json report() const {
    std::lock_guard lock(mutex_);
    return report_;
  }

 private:
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                     gpointer data) {
    auto* self = static_cast<PageServer*>(data);
    const std::string route = path;
    if (route == "/report") {
      SoupMessageBody* body = soup_server_message_get_request_body(message);
      // With exceptions off, malformed JSON gives a discarded value, which is not an object. The
      // previous report then stays, and no exception passes through libsoup's C frames.
      auto report = Json::parse(body->data, body->data + body->length, nullptr, false);
      if (report.is_object()) {
        std::lock_guard lock(self->mutex_);
        self->report_ = std::move(report);
      }
      soup_server_message_set_status(message, 204, nullptr);
      return;
    }
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"/call.html", std::string(BREVORA_BROWSER_PAGES) + "/call.html"},
        {"/call.js", std::string(BREVORA_BROWSER_PAGES) + "/call.js"},
        {"/janus.js", "/usr/share/javascript/janus-gateway/janus.js"},
        {"/adapter.js", "/usr/share/javascript/webrtc-adapter/adapter.js"},
    };
    // Only exact names from the table are served, so a request path is never used as a file name.
    // The page's query string does not matter here, as libsoup passes it apart from the path.
    for (const auto& [name, file] : files) {
      if (route != name) continue;
      const std::string text = readFile(file);
      const char* type = name.ends_with(".html") ? "text/html" : "text/javascript";
      soup_server_message_set_status(message, 200, nullptr);
      // libsoup has to copy the text, which is a local that ends before the response is sent.
      soup_server_message_set_response(message, type, SOUP_MEMORY_COPY, text.data(), text.size());
      return;
    }
    soup_server_message_set_status(message, 404, nullptr);
  }

  base::glib::Worker worker_;
  SoupServer* server_ = nullptr;
  guint port_ = 0;
  std::string why_;
  mutable std::mutex mutex_;
  Json report_ = Json::object();
};

// Headless Chromium in a process group of its own, gone with the object.
class Browser {
 public:
  Browser(const std::string& program, const std::string& url, const std::string& microphone,
          const std::string& home) {
    // Nobody is there to click: the fake UI flag grants the microphone without a prompt, the
    // capture file stands in for the device, and the autoplay policy lets the page play sound
    // without a gesture.
    std::vector<std::string> args = {
        program, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-dev-shm-usage", "--user-data-dir=" + home + "/profile",
        "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
        "--use-file-for-fake-audio-capture=" + microphone,
        "--autoplay-policy=no-user-gesture-required",
        // Host candidates as addresses: Janus ignores mDNS names.
        "--disable-features=WebRtcHideLocalIpsWithMdns"};
    // Chromium's sandbox does not start as root; its users are not root.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back(url);
    const std::string log = home + "/chromium.log";
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Child and parent both set the group, so it exists whichever runs first and the
      // destructor's kill of the group finds it.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl. If it died before, the child
      // has already been given another parent, and leaves here.
      if (getppid() != parent) _exit(127);
      // The close-on-exec flag is not carried over by dup2, so Chromium keeps only descriptors 1
      // and 2 on the log. If the log cannot be opened, it writes to the inherited output.
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      setenv("HOME", home.c_str(), 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
      execv(argv[0], argv.data());
      // Reached only when execv fails; _exit leaves the parent's exit handlers and buffered output
      // alone in this copy of the process.
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~Browser() {
    // After a failed fork pid_ is -1, and kill(-pid_) would signal process 1.
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    // Killing the group takes Chromium's helper processes too; the wait reaps the main one and is
    // repeated when a signal interrupts it.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // A copy would kill and reap the same process id a second time.
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(BrowserCall, JanussJavaScriptClientJoinsARoomTheServiceMadeAndTalksWithBrevora) {
  if (auto why = janusNetUnavailable()) GTEST_SKIP() << *why;
  ASSERT_NE(currentNet(), nullptr);
  const auto chromium = onPath("chromium");
  if (!chromium) GTEST_SKIP() << "no chromium (scripts/setup installs it)";
  for (const char* file : {"/usr/share/javascript/janus-gateway/janus.js",
                           "/usr/share/javascript/webrtc-adapter/adapter.js"}) {
    if (!g_file_test(file, G_FILE_TEST_EXISTS)) GTEST_SKIP() << "no " << file;
  }
  if (auto missing = engine::JanusEngineFactory::missingElements()) {
    FAIL() << "the engine cannot run here: " << *missing;
  }

  JanusServer janus(*currentNet(), {.index = 0, .apiSecret = {}, .adminKey = {}},
                    {.tokenSecret = randomHex(), .tls = nullptr});
  PageServer pages;
  ASSERT_TRUE(pages.why().empty()) << pages.why();
  // The page calls the service from another origin, so its origin has to be allowed. That origin
  // includes the port, which is why the page server comes up first.
  RoomService rooms({&janus}, {.origins = {pages.origin()}, .extraArgs = {}});

  // Brevora: an engine holding no key, with the service's token for its user.
  HeardAudio heard;
  auto delegate = std::make_shared<RecordingDelegate>();
  engine::EngineSettings settings;
  settings.janusUrls = {janus.url()};
  settings.allowInsecure = true;  // plain HTTP inside the test network
  settings.sourceDescription =
      "audiotestsrc is-live=true wave=sine freq=" + std::to_string(kEngineTone) + " volume=0.3";
  settings.sinkDescription = heard.sinkDescription();
  engine::JanusEngineFactory kit(
      std::move(settings),
      std::make_shared<platform::linux_audio::SoundServer>("unix:/nonexistent/brevora-browser"));
  platform::RtcEngineConfig config;
  config.setAppId(kAppId);
  auto engine = kit.sharedEngineWithConfig(config, delegate);
  engine->enableLocalAudio(true);  // the microphone allowed, as the plugin does on a grant
  const std::string token = rooms.issue(kAppId, kChannel, "brevora")["token"];
  ASSERT_EQ(engine->joinChannelByToken(token, kChannel, "brevora", {}), 0);

  // The browser, with a microphone of its own tone.
  TempDir home("brevora-chromium");
  const std::string microphone = (home.path() / "tone.wav").string();
  writeTone(microphone, kBrowserTone);
  // Both URLs travel as query values, so their reserved characters are escaped: "://" becomes
  // %3A%2F%2F.
  char* escapedJanus = g_uri_escape_string(janus.url().c_str(), nullptr, FALSE);
  char* escapedRooms = g_uri_escape_string(rooms.url().c_str(), nullptr, FALSE);
  const std::string url = pages.origin() + "/call.html?janus=" + escapedJanus +
                          "&rooms=" + escapedRooms + "&appId=" + kAppId + "&channel=" + kChannel +
                          "&user=browser&tones=" + std::to_string(kEngineTone) + "," +
                          std::to_string(kBrowserTone);
  g_free(escapedJanus);
  g_free(escapedRooms);
  // Declared after the temporary directory, so Chromium is killed before its profile and log are
  // removed.
  Browser browser(*chromium, url, microphone, home.path().string());

  const auto engineTone = std::to_string(kEngineTone);
  const auto browserTone = std::to_string(kBrowserTone);
  const auto browserHears = [&] {
    const Json report = pages.report();
    // Before the first report there are no levels and this is null. The defaults below make a
    // missing tone fail as well: 0.0 is not heard, and 1.0 is not below the floor.
    const Json levels = report.value("levels", Json());
    return levels.is_object() && levels.value(engineTone, 0.0) > kHeard &&
           levels.value(browserTone, 1.0) < kFloor;
  };
  const auto brevoraHears = [&] {
    const auto window = heard.last();
    // A level is taken only from a full window; until enough samples have come the answer is no,
    // and the poll goes on.
    return window.size() >= HeardAudio::kWindow &&
           toneLevel(window, kBrowserTone, HeardAudio::kRate) > kHeard &&
           toneLevel(window, kEngineTone, HeardAudio::kRate) < kFloor;
  };
  // Both directions must hold in the same poll, not one after the other.
  EXPECT_TRUE(eventually([&] { return browserHears() && brevoraHears(); }))
      << "browser: " << pages.report().dump() << "\nbrevora heard " << heard.samples()
      << " samples, the browser's tone " << heard.level(kBrowserTone) << ", its own "
      << heard.level(kEngineTone) << "; " << delegate->describe()
      << "\nchromium: " << readFile(home.path().string() + "/chromium.log").substr(0, 4000)
      << "\nrooms: " << rooms.log();
  EXPECT_TRUE(pages.report().value("errors", Json::array()).empty()) << pages.report().dump();
  kit.destroy();
}

}  // namespace
}  // namespace brevora::test
