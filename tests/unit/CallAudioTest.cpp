// Call audio routing through callaudiod on a private session bus: voice-call mode while a call is
// up, the speaker as chosen, the default mode after; where callaudiod or the bus is missing, or
// callaudiod hangs, nothing fails and nobody waits for long.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/glib/Worker.h"
#include "engine/CallAudio.h"
#include "tests/support/glib/FeedbackBus.h"

namespace {

using brevora::test::FeedbackBus;

// Takes callaudiod's name on the bus and answers (or, hanging, swallows) its calls, noting each.
class CallAudioStandIn {
 public:
  CallAudioStandIn(const std::string& address, bool hangs) : hangs_(hangs) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << (error != nullptr ? error->message : "no connection");
      g_clear_error(&error);
      return;
    }
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // Answered on GDBus's own thread as they arrive: no main loop needed.
    g_dbus_connection_add_filter(connection_, &CallAudioStandIn::onCall, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.mobian_project.CallAudio", 4U), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error != nullptr ? error->message : "");
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
  }
  ~CallAudioStandIn() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static GDBusMessage* onCall(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    auto* self = static_cast<CallAudioStandIn*>(data);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.mobian_project.CallAudio") != 0) {
      return message;
    }
    gchar* arguments = g_variant_print(g_dbus_message_get_body(message), FALSE);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::string(g_dbus_message_get_member(message)) + arguments);
    }
    g_free(arguments);
    if (!self->hangs_) {
      GDBusMessage* reply = g_dbus_message_new_method_reply(message);
      g_dbus_message_set_body(reply, g_variant_new("(b)", TRUE));
      g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                     nullptr);
      g_object_unref(reply);
    }
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* connection_ = nullptr;
  bool hangs_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(CallAudio, ACallSelectsVoiceCallModeWithTheChosenSpeakerAndEndsInTheDefaultMode) {
  FeedbackBus bus;
  CallAudioStandIn callaudiod(bus.address(), false);
  base::glib::Worker worker("call-audio");
  engine::CallAudio audio(worker);
  audio.setSpeaker(false);  // outside a call: only remembered
  audio.flush();
  EXPECT_TRUE(callaudiod.calls().empty());
  audio.callStarted();
  audio.setSpeaker(true);
  audio.callEnded();
  audio.callEnded();  // once is enough
  audio.flush();
  EXPECT_EQ(callaudiod.calls(),
            (std::vector<std::string>{"SelectMode(1,)", "EnableSpeaker(false,)",
                                      "EnableSpeaker(true,)", "SelectMode(0,)"}));
  EXPECT_TRUE(audio.speaker());
}

TEST(CallAudio, WithoutCallaudiodOrWithoutABusTheChoiceIsRememberedAndNothingWaits) {
  enum class Where { NoDaemon, NoBus, StuckDaemon };
  for (Where where : {Where::NoDaemon, Where::NoBus, Where::StuckDaemon}) {
    SCOPED_TRACE(static_cast<int>(where));
    FeedbackBus bus;
    std::optional<CallAudioStandIn> stuck;
    if (where == Where::StuckDaemon) stuck.emplace(bus.address(), true);
    if (where == Where::NoBus) unsetenv("DBUS_SESSION_BUS_ADDRESS");
    {
      base::glib::Worker worker("call-audio");
      engine::CallAudio audio(worker);
      audio.callStarted();
      audio.setSpeaker(false);
      audio.callEnded();
      EXPECT_FALSE(audio.speaker());
      audio.flush();  // each call to a stuck daemon is given up on after a second
    }
    if (where == Where::StuckDaemon) {
      EXPECT_EQ(stuck->calls().size(), 4U);
    }
    if (where == Where::NoBus) setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  }
}

}  // namespace
