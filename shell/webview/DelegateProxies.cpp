#include "shell/webview/DelegateProxies.h"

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
  if (!contentLoaded_ && !launchUrl_) launchUrl_ = url;
  // Copied: an observer may add or remove observers.
  std::vector<Observer> observers;
  for (const auto& [token, observer] : observers_) observers.push_back(observer);
  for (const auto& observer : observers) observer(url, scene);
}

std::uint64_t SceneDelegateProxy::addObserver(Observer observer) {
  auto token = nextToken_++;
  observers_[token] = std::move(observer);
  return token;
}

void SceneDelegateProxy::removeObserver(std::uint64_t token) {
  observers_.erase(token);
}

void SceneDelegateProxy::reset() {
  launchUrl_.reset();
  contentLoaded_ = false;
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
