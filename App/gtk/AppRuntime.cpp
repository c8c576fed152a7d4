/*
 * Builds the services and their main loop from the options, then describes them to the web shell.
 * One of two loops is created first and lent to the environment; a simulated loop is then attached
 * to the environment's own sim loop, and the sim commands are registered. shellConfiguration()
 * reads the finished environment and profile.
 */
#include "App/gtk/AppRuntime.h"

#include "App/gtk/SimulatorPlugin.h"

namespace brevora::app::gtk {

namespace {
Options simulatedOnly(bool simulated) {
  Options options;
  options.simulated = simulated;
  return options;
}
}  // namespace

AppRuntime::AppRuntime(bool simulated) : AppRuntime(simulatedOnly(simulated)) {}

AppRuntime::AppRuntime(const Options& options) : profile_(options.profile) {
  if (options.simulated) {
    // Created before the environment, which takes a raw pointer to it, and declared before it too,
    // so the environment is destroyed first. attach() has to wait, as the loop it needs belongs to
    // the environment.
    simulatedLoop_ = std::make_unique<SimulatedMainLoop>();
    environment_ = std::make_unique<Environment>(options, simulatedLoop_.get());
    simulatedLoop_->attach(environment_->sim().mainLoop);
    addAllSimCommands(simCommands_, environment_->sim());
  } else {
    glibLoop_ = std::make_unique<platform::linux_glib::GLibMainLoop>();
    environment_ = std::make_unique<Environment>(options, glibLoop_.get());
  }
}

AppRuntime::~AppRuntime() {
  // The simulated run loop lives in the environment: stop pumping it before it goes.
  if (simulatedLoop_) simulatedLoop_->detach();
}

shell::webview::ShellConfiguration AppRuntime::shellConfiguration() {
  shell::webview::ShellConfiguration config;
  config.scheme = kWebScheme;
  config.host = kWebHost;
  config.resourceRoot = kWebResourceRoot;
  config.pluginClasses = environment_->pluginClasses();
  // Each profile's page reads its own localStorage: a new profile opens empty, not filled in
  // with another's name and channel.
  if (auto data = profile_.webDataFolder()) config.webDataDirectory = data->string();
  if (auto cache = profile_.webCacheFolder()) config.webCacheDirectory = cache->string();
  if (environment_->simulated()) {
    platform::MainLoop* loop = &environment_->mainLoop();
    const SimCommands* commands = &simCommands_;
    // The factory captures raw pointers to this runtime's loop and commands, so it may run only
    // while the runtime lives.
    config.pluginClasses.push_back({"SimulatorPlugin", [loop, commands] {
                                      return std::make_shared<SimulatorPlugin>(
                                          *commands, [loop](std::function<void()> task) {
                                            loop->dispatchAsync(std::move(task));
                                          });
                                    }});
  }
  return config;
}

}  // namespace brevora::app::gtk
