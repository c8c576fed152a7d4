#pragma once
// The shell's process-wide delegate proxies: the application forwards opened URLs, continued
// user activities and orientation questions to them and keeps nothing itself. Main thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

namespace shell::webview {

// Opaque platform objects the proxies may be handed; the application passes none of them.
struct Scene;
struct Application;
struct Window;

// The activity type of a web link continued in the application.
inline constexpr const char* kActivityTypeBrowsingWeb = "browsing-web";

struct UserActivity {
  std::string activityType;
  std::string webpageURL;
};

class SceneDelegateProxy {
 public:
  // Told of every URL the shell accepts, with the scene it came with.
  using Observer = std::function<void(const std::string& url, const Scene* scene)>;
  // URLs kept while nobody observes; the oldest go first beyond this.
  static constexpr std::size_t kMaxWaitingUrls = 100;

  static SceneDelegateProxy& shared();

  void openURL(const std::string& url, const Scene* scene);
  // A web-browsing activity passes its page URL on like an opened URL; other kinds are ignored.
  void continueUserActivity(const UserActivity& activity, const Scene* scene);

  // URLs that arrived while nobody observed go, in order, to the first observer added.
  std::uint64_t addObserver(Observer observer);
  void removeObserver(std::uint64_t token);

  // Back to a fresh process (tests).
  void reset();

 private:
  void deliver(const std::string& url, const Scene* scene);

  struct Waiting {
    std::string url;
    const Scene* scene;
  };
  std::deque<Waiting> waiting_;
  std::map<std::uint64_t, Observer> observers_;
  std::uint64_t nextToken_ = 1;
};

// Bit mask of supported interface orientations.
enum InterfaceOrientationMask : unsigned {
  kOrientationPortrait = 1u << 1,
  kOrientationPortraitUpsideDown = 1u << 2,
  kOrientationLandscapeLeft = 1u << 3,
  kOrientationLandscapeRight = 1u << 4,
  kOrientationLandscape = kOrientationLandscapeLeft | kOrientationLandscapeRight,
  kOrientationAll = kOrientationPortrait | kOrientationPortraitUpsideDown | kOrientationLandscape,
};

class ApplicationDelegateProxy {
 public:
  static ApplicationDelegateProxy& shared();

  unsigned supportedInterfaceOrientations(const Application* application,
                                          const Window* window) const;
  // What the shell answers from now on (its configuration; tests).
  void setSupportedInterfaceOrientations(unsigned mask) { mask_ = mask; }

 private:
  unsigned mask_ = kOrientationAll;
};

}  // namespace shell::webview
