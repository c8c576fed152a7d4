#pragma once
// The window's only content: hosts the shell's bridge view controller.
#include <memory>

#include "shell/webview/BridgeViewController.h"

namespace brevora::app::gtk {

struct ShellView {
  std::unique_ptr<shell::webview::BridgeViewController> makeViewController() const {
    return std::make_unique<shell::webview::BridgeViewController>();
  }
  void updateViewController(shell::webview::BridgeViewController&) const {}
};

}  // namespace brevora::app::gtk
