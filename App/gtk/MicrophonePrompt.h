#pragma once
// The microphone question in the window: a small modal dialog over the application's window,
// "Allow Brevora to use the microphone?" with "Allow" and "Don't Allow". Closing it without a
// choice, the window going and the application quitting all close the question without one (the
// request is answered denied and asked again next time).
#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "platform/linux/MicrophonePermission.h"

namespace brevora::app::gtk {

// Names of the dialog's widgets, for tests and accessibility tools.
inline constexpr const char* kMicrophoneDialogName = "microphone-permission-dialog";
inline constexpr const char* kMicrophoneAllowName = "microphone-permission-allow";
inline constexpr const char* kMicrophoneDenyName = "microphone-permission-deny";
inline constexpr const char* kMicrophoneQuestion = "Allow Brevora to use the microphone?";

// Lives on the main thread; its prompt may be called from any thread and may outlive it.
class MicrophonePrompt {
 public:
  // `parent` gives the window the dialog belongs to, looked up when asking (null: none yet).
  explicit MicrophonePrompt(std::function<GtkWindow*()> parent);
  ~MicrophonePrompt();  // closes every open question
  MicrophonePrompt(const MicrophonePrompt&) = delete;
  MicrophonePrompt& operator=(const MicrophonePrompt&) = delete;

  // Shows the dialog on the default main context's thread. Once this object is gone it closes
  // each question at once without a choice.
  platform::linux_audio::PermissionPrompt prompt() const;
  // Closes every question, shown or still on its way to the main thread, without a choice.
  void closeAll();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace brevora::app::gtk
