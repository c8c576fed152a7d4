/*
 * Passes opened URLs to whoever observes them and answers which interface orientations are
 * supported. Both URL entry points meet in deliver, which either calls the observers or queues the
 * URL while there are none. The first observer added drains that queue before it gets its token.
 */
#include "shell/webview/DelegateProxies.h"

#include <utility>
#include <vector>

namespace shell::webview {

SceneDelegateProxy& SceneDelegateProxy::shared() {
  static SceneDelegateProxy proxy;
  return proxy;
}

void SceneDelegateProxy::openURL(const std::string& url, const Scene* scene) {
  if (url.empty()) return;
  deliver(url, scene);
}

void SceneDelegateProxy::continueUserActivity(const UserActivity& activity, const Scene* scene) {
  if (activity.activityType != kActivityTypeBrowsingWeb || activity.webpageURL.empty()) return;
  deliver(activity.webpageURL, scene);
}

void SceneDelegateProxy::deliver(const std::string& url, const Scene* scene) {
  if (observers_.empty()) {
    // Opened before the shell's view exists (a launch URL): kept for it.
    if (waiting_.size() == kMaxWaitingUrls) waiting_.pop_front();
    // At 100 waiting URLs the oldest was just dropped, so the 101st still fits.
    waiting_.push_back({url, scene});
    return;
  }
  // Copied: an observer may add or remove observers.
  std::vector<Observer> observers;
  for (const auto& [token, observer] : observers_) observers.push_back(observer);
  // An observer removed during this loop still gets this URL; one added during it does not.
  for (const auto& observer : observers) observer(url, scene);
}

std::uint64_t SceneDelegateProxy::addObserver(Observer observer) {
  auto token = nextToken_++;
  observers_[token] = observer;
  // The queue is emptied before the calls, so no URL is replayed twice.
  for (auto waiting = std::exchange(waiting_, {}); const auto& w : waiting)
    observer(w.url, w.scene);
  return token;
}

void SceneDelegateProxy::removeObserver(std::uint64_t token) {
  observers_.erase(token);
}

void SceneDelegateProxy::reset() {
  // The token count runs on, so an old token cannot remove a later observer.
  waiting_.clear();
  observers_.clear();
}

ApplicationDelegateProxy& ApplicationDelegateProxy::shared() {
  static ApplicationDelegateProxy proxy;
  return proxy;
}

unsigned ApplicationDelegateProxy::supportedInterfaceOrientations(const Application*,
                                                                  const Window*) const {
  return mask_;
}

}  // namespace shell::webview
