/*
 * Turns permission requests from other threads into GTK dialogs and passes each choice back
 * through the request's callback. A request is queued under a mutex, then a task on the main
 * context drains the queue and builds one dialog per answer. The answer then belongs to its
 * window, where a button click or the window's destruction takes it out, whichever comes first.
 * Queued tasks, dialogs and the callables given out hold the shared state only weakly, so they may
 * outlast the prompt.
 */
#include "App/gtk/MicrophonePrompt.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/glib/GLibPtr.h"

namespace brevora::app::gtk {

namespace {
using Answer = std::function<void(bool)>;
constexpr const char* kDialogKey = "brevora-microphone-dialog";
constexpr const char* kChoiceKey = "brevora-microphone-choice";
}  // namespace

struct MicrophonePrompt::Shared {
  std::function<GtkWindow*()> parent;
  // Guards `pending` alone; the other members are used without it.
  std::mutex mutex;
  std::vector<Answer> pending;   // asked from another thread, not shown yet
  std::vector<GtkWindow*> open;  // main thread only

  struct Dialog {
    Answer answer;  // empty once used: a choice, or the dialog went without one
    std::weak_ptr<Shared> owner;
  };

  // Takes the whole queue in one swap, so dialogs are built with the mutex free. If two requests
  // arrive before the first task runs, that task shows both and the second finds an empty queue.
  static void showPending(const std::shared_ptr<Shared>& self) {
    std::vector<Answer> answers;
    {
      std::lock_guard lock(self->mutex);
      answers.swap(self->pending);
    }
    for (auto& answer : answers) show(self, std::move(answer));
  }

  static void show(const std::shared_ptr<Shared>& self, Answer answer) {
    GtkWindow* parent = self->parent ? self->parent() : nullptr;
    GtkWidget* window = gtk_window_new();
    auto* dialog = GTK_WINDOW(window);
    gtk_widget_set_name(window, kMicrophoneDialogName);
    gtk_window_set_title(dialog, kMicrophoneQuestion);
    gtk_window_set_modal(dialog, TRUE);
    gtk_window_set_resizable(dialog, FALSE);
    // Closing the application's window closes the question with it.
    gtk_window_set_destroy_with_parent(dialog, TRUE);
    if (parent != nullptr) gtk_window_set_transient_for(dialog, parent);
    gtk_accessible_update_property(GTK_ACCESSIBLE(window), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   kMicrophoneQuestion, -1);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
    gtk_widget_set_margin_top(content, 24);
    gtk_widget_set_margin_bottom(content, 18);
    gtk_widget_set_margin_start(content, 24);
    gtk_widget_set_margin_end(content, 24);
    GtkWidget* label = gtk_label_new(kMicrophoneQuestion);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_box_append(GTK_BOX(content), label);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    struct Choice {
      const char* name;
      const char* text;
      bool granted;
    };
    for (const Choice& choice : {Choice{kMicrophoneDenyName, "Don't Allow", false},
                                 Choice{kMicrophoneAllowName, "Allow", true}}) {
      GtkWidget* button = gtk_button_new_with_label(choice.text);
      gtk_widget_set_name(button, choice.name);
      gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                     choice.text, -1);
      // Allow stores 1 and Don't Allow stores 0, which is a null pointer; onChoice therefore reads
      // a non-null value as granted and null as denied.
      g_object_set_data(G_OBJECT(button), kChoiceKey, GINT_TO_POINTER(choice.granted ? 1 : 0));
      g_signal_connect(button, "clicked", G_CALLBACK(onChoice), window);
      gtk_box_append(GTK_BOX(buttons), button);
    }
    gtk_box_append(GTK_BOX(content), buttons);
    gtk_window_set_child(dialog, content);

    // Escape closes the question as the window's close button does: without a choice.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, static_cast<GdkModifierType>(0)),
                         gtk_named_action_new("window.close")));
    gtk_widget_add_controller(window, keys);

    // The window owns the record from here on, and takeBack serves as its destroy notify. Both
    // signal handlers find the answer through this key.
    g_object_set_data_full(G_OBJECT(window), kDialogKey,
                           base::glib::handOver(std::make_unique<Dialog>(
                               Dialog{std::move(answer), std::weak_ptr<Shared>(self)})),
                           base::glib::takeBack<Dialog>);
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), nullptr);
    // Listed so that closeAll can reach the dialog; onDestroy removes it again.
    self->open.push_back(dialog);
    gtk_window_present(dialog);
  }

  static void onChoice(GtkButton* button, gpointer window) {
    auto* dialog = static_cast<Dialog*>(g_object_get_data(G_OBJECT(window), kDialogKey));
    // An empty answer means the question was already settled, so a further click does nothing.
    if (dialog == nullptr || !dialog->answer) return;
    Answer answer = std::move(dialog->answer);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly. The
    // destroy below then reaches onDestroy with nothing left to drop, and the request is answered
    // once.
    dialog->answer = nullptr;
    answer(g_object_get_data(G_OBJECT(button), kChoiceKey) != nullptr);
    gtk_window_destroy(GTK_WINDOW(window));
  }

  // However the dialog goes, its question is closed: without a choice unless one was made.
  static void onDestroy(GtkWidget* window, gpointer) {
    auto* dialog = static_cast<Dialog*>(g_object_get_data(G_OBJECT(window), kDialogKey));
    if (dialog == nullptr) return;
    // After a choice this is already empty. Otherwise it holds the last step of an unanswered
    // question, kept in a local so that it is released only after the window has left `open`.
    Answer unanswered = std::move(dialog->answer);
    dialog->answer = nullptr;
    // The lock fails once the shared state is gone, and then there is no list to update.
    if (auto owner = dialog->owner.lock()) {
      std::erase(owner->open, GTK_WINDOW(window));
    }
    // `unanswered` goes here, outside every lock: the waiting requests are answered denied.
  }
};

MicrophonePrompt::MicrophonePrompt(std::function<GtkWindow*()> parent)
    : shared_(std::make_shared<Shared>()) {
  shared_->parent = std::move(parent);
}

// Runs while shared_ is still held, so each dialog's onDestroy can still lock its owner.
MicrophonePrompt::~MicrophonePrompt() {
  closeAll();
}

platform::linux_audio::PermissionPrompt MicrophonePrompt::prompt() const {
  std::weak_ptr<Shared> weak = shared_;
  return [weak](Answer answer) {
    auto shared = weak.lock();
    if (!shared) return;  // nobody left to ask: `answer` goes unanswered
    {
      std::lock_guard lock(shared->mutex);
      // Queued before the task is posted, so the task cannot run too early and miss this answer.
      shared->pending.push_back(std::move(answer));
    }
    // The request arrives on the call queue; GTK is only touched on the main thread.
    base::glib::postTask(nullptr, [weak] {
      if (auto live = weak.lock()) Shared::showPending(live);
    });
  };
}

// Must run on the main thread, since it reads `open` and destroys windows. The queue is emptied
// first: a task already posted for those requests then finds nothing to show.
void MicrophonePrompt::closeAll() {
  std::vector<Answer> pending;
  {
    std::lock_guard lock(shared_->mutex);
    pending.swap(shared_->pending);
  }
  // Dropping the answers may run their owners' code, so it happens after the mutex is released.
  pending.clear();
  // Each dialog's destroy handler closes its question and leaves `open`.
  const auto open = shared_->open;
  // Walks a copy, because each destroy makes onDestroy erase from the original list, which would
  // invalidate the iteration.
  for (GtkWindow* window : open) gtk_window_destroy(window);
}

}  // namespace brevora::app::gtk
