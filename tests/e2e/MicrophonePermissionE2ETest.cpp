// The microphone question in the real window (real services, the test's own store file): the
// page's first request shows the dialog, the person's choice answers it and is kept, so later
// requests, and the next start of the application, answer without asking.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "App/gtk/MicrophonePrompt.h"
#include "WebViewHarness.h"
#include "tests/support/TempDir.h"

namespace brevora::e2e {
namespace {

namespace gui = app::gtk;

// The microphone dialogs on screen now.
std::vector<GtkWindow*> microphoneDialogs() {
  std::vector<GtkWindow*> out;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(l->data)), gui::kMicrophoneDialogName) == 0) {
      out.push_back(GTK_WINDOW(l->data));
    }
  }
  g_list_free(toplevels);
  return out;
}

// The first widget under `root` (itself included) that `match` accepts.
GtkWidget* findWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (match(root)) return root;
  for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    if (GtkWidget* found = findWidget(child, match)) return found;
  }
  return nullptr;
}

GtkWidget* named(GtkWindow* dialog, const char* name) {
  return findWidget(GTK_WIDGET(dialog),
                    [&](GtkWidget* w) { return g_strcmp0(gtk_widget_get_name(w), name) == 0; });
}

// The person clicks `button` once it is on screen.
void click(GtkWidget* button) {
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(button); }, 30));
  g_signal_emit_by_name(button, "clicked");
}

// One open dialog, as the window shows it.
GtkWindow* waitForOneDialog() {
  if (!iterateUntil([] { return !microphoneDialogs().empty(); }, 30)) return nullptr;
  iterateUntil([] { return false; }, 0.2);  // a second one would have shown by now
  auto dialogs = microphoneDialogs();
  EXPECT_EQ(dialogs.size(), 1u);
  return dialogs.empty() ? nullptr : dialogs.front();
}

class MicrophoneStore {
 public:
  std::string path() const { return (dir_.path() / "store.sqlite3").string(); }

 private:
  test::TempDir dir_{"brevora-e2e-microphone"};
};

// The real application on `store`, its page loaded, with a way to ask for the microphone.
struct RealApp {
  RealApp(const char* id, const MicrophoneStore& store) : registered(id, false, store.path()) {
    g_application_activate(G_APPLICATION(registered.app.application()));
    EXPECT_TRUE(registered.waitForPage());
    registered.js("window.answers = []; return true;");
  }
  // Starts a request; its answer lands in window.answers.
  void request() {
    registered.js(R"JS(
      Shell.plugins.BrevoraRtc.requestMicrophonePermission().then(
          (a) => window.answers.push(a), (e) => window.answers.push({ rejected: String(e) }));
      return true;)JS");
  }
  Value answers() { return registered.js("return window.answers;"); }
  bool answered(std::size_t n) {
    return iterateUntil([&] { return answers().size() >= n; }, 30) && answers().size() == n;
  }
  GtkWindow* window() {
    return GTK_WINDOW(gtk_widget_get_root(registered.app.viewController()->widget()));
  }

  RegisteredApp registered;
};

struct ChoiceCase {
  const char* name;
  const char* button;
  bool granted;
  friend void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }
};

class MicrophoneDialogE2E : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(MicrophoneDialogE2E, TheChoiceAnswersTheRequestAndLaterOnesWithoutAsking) {
  const auto& c = GetParam();
  const Value expected = {{"granted", c.granted}};
  MicrophoneStore store;
  {
    RealApp first("org.brevora.Brevora.MicrophoneTest", store);
    first.request();
    GtkWindow* dialog = waitForOneDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(dialog), gui::kMicrophoneQuestion);
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_EQ(gtk_window_get_transient_for(dialog), first.window());
    GtkWidget* text = findWidget(GTK_WIDGET(dialog), [](GtkWidget* w) { return GTK_IS_LABEL(w); });
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(text)), gui::kMicrophoneQuestion);
    GtkWidget* allow = named(dialog, gui::kMicrophoneAllowName);
    GtkWidget* deny = named(dialog, gui::kMicrophoneDenyName);
    ASSERT_TRUE(allow != nullptr && deny != nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(allow)), "Allow");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(deny)), "Don't Allow");
    // A second request while the question is open waits for the same dialog.
    first.request();
    iterateUntil([] { return false; }, 0.3);
    EXPECT_EQ(first.answers(), Value::array());
    EXPECT_EQ(microphoneDialogs().size(), 1u);

    click(named(dialog, c.button));
    ASSERT_TRUE(first.answered(2)) << first.answers().dump();
    EXPECT_EQ(first.answers(), Value::array({expected, expected}));
    EXPECT_TRUE(microphoneDialogs().empty());

    // Answered from the kept choice: no dialog could have answered it.
    first.request();
    ASSERT_TRUE(first.answered(3)) << first.answers().dump();
    EXPECT_EQ(first.answers()[2], expected);
    EXPECT_TRUE(microphoneDialogs().empty());
  }
  RealApp next("org.brevora.Brevora.MicrophoneTest.Next", store);
  next.request();
  ASSERT_TRUE(next.answered(1)) << next.answers().dump();
  EXPECT_EQ(next.answers()[0], expected);
  EXPECT_TRUE(microphoneDialogs().empty());
}

INSTANTIATE_TEST_SUITE_P(Choices, MicrophoneDialogE2E,
                         ::testing::Values(ChoiceCase{"allow", gui::kMicrophoneAllowName, true},
                                           ChoiceCase{"dontAllow", gui::kMicrophoneDenyName,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Closed without a choice (the title bar's close, Escape): denied this time, asked again next.
TEST(MicrophoneDialogClosedE2E, ClosingWithoutAChoiceDeniesAndTheNextRequestAsksAgain) {
  MicrophoneStore store;
  RealApp app("org.brevora.Brevora.MicrophoneCloseTest", store);
  app.request();
  GtkWindow* dialog = waitForOneDialog();
  ASSERT_NE(dialog, nullptr);
  gtk_window_close(dialog);
  ASSERT_TRUE(app.answered(1)) << app.answers().dump();
  EXPECT_EQ(app.answers()[0], (Value{{"granted", false}}));

  app.request();
  dialog = waitForOneDialog();
  ASSERT_NE(dialog, nullptr);
  click(named(dialog, gui::kMicrophoneAllowName));
  ASSERT_TRUE(app.answered(2)) << app.answers().dump();
  EXPECT_EQ(app.answers()[1], (Value{{"granted", true}}));
}

// The application going with the question open closes it without a choice: nothing is kept, so
// the next start asks again.
TEST(MicrophoneDialogClosedE2E, TheApplicationGoingWhileAskingKeepsNoChoice) {
  MicrophoneStore store;
  {
    RealApp first("org.brevora.Brevora.MicrophoneQuitTest", store);
    first.request();
    ASSERT_NE(waitForOneDialog(), nullptr);
  }
  EXPECT_TRUE(microphoneDialogs().empty());
  RealApp next("org.brevora.Brevora.MicrophoneQuitTest.Next", store);
  next.request();
  ASSERT_NE(waitForOneDialog(), nullptr);
  EXPECT_EQ(next.answers(), Value::array());
}

// The prompt on its own: asked from another thread, shown on the main thread; questions still on
// their way when it closes, and questions after it is gone, close without a choice.
struct Question {
  // Goes with the last copy of the answer function.
  struct Token {
    explicit Token(std::atomic<bool>* g) : gone(g) {}
    ~Token() { *gone = true; }
    std::atomic<bool>* gone;
  };
  std::atomic<bool> gone{false};
  std::atomic<int> calls{0};
  std::atomic<bool> granted{false};
  std::function<void(bool)> answer() {
    return [this, token = std::make_shared<Token>(&gone)](bool g) {
      granted = g;
      ++calls;
    };
  }
};

TEST(MicrophonePromptE2E, AsksOnTheMainThreadAndClosesQuestionsNotYetShown) {
  gtk_init();
  auto prompt = std::make_unique<gui::MicrophonePrompt>([] { return nullptr; });
  Question shown;
  std::thread([&, ask = prompt->prompt()] { ask(shown.answer()); }).join();
  GtkWindow* dialog = waitForOneDialog();
  ASSERT_NE(dialog, nullptr);
  click(named(dialog, gui::kMicrophoneAllowName));
  EXPECT_EQ(shown.calls, 1);
  EXPECT_TRUE(shown.granted);
  EXPECT_TRUE(shown.gone);
  EXPECT_TRUE(microphoneDialogs().empty());

  // Asked, but the main loop has not run yet when the application closes its questions.
  Question onItsWay;
  std::thread([&, ask = prompt->prompt()] { ask(onItsWay.answer()); }).join();
  prompt->closeAll();
  EXPECT_TRUE(onItsWay.gone);
  EXPECT_EQ(onItsWay.calls, 0);
  iterateUntil([] { return false; }, 0.3);
  EXPECT_TRUE(microphoneDialogs().empty());

  auto ask = prompt->prompt();
  prompt.reset();
  Question late;
  ask(late.answer());
  EXPECT_TRUE(late.gone);
  EXPECT_EQ(late.calls, 0);
}

}  // namespace
}  // namespace brevora::e2e
