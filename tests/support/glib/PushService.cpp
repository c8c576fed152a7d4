/*
 * Runs the program at BREVORA_PUSH_PATH, either as a long-lived child that a PushService owns or
 * once to its end through run(). The constructor returns only after the child has printed a first
 * line with its port, so a test can connect at once. Standard error goes to a file named after the
 * state file, which log() rereads at each call and which explains a failed start.
 */
#include "tests/support/glib/PushService.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brevora::test {

namespace {

base::glib::GObjectPtr<GSubprocessLauncher> launcher(const std::string& busAddress,
                                                     GSubprocessFlags flags) {
  base::glib::GObjectPtr<GSubprocessLauncher> made(g_subprocess_launcher_new(flags));
  // Sets the variable for the child alone; the test's own environment stays as it is.
  g_subprocess_launcher_setenv(made.get(), "DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), TRUE);
  return made;
}

// The pointers borrow from `arguments`, which must stay alive and unchanged until the spawn. The
// closing null ends the list for GLib.
std::vector<const char*> argv(const std::vector<std::string>& arguments) {
  std::vector<const char*> out{BREVORA_PUSH_PATH};
  for (const auto& a : arguments) out.push_back(a.c_str());
  out.push_back(nullptr);
  return out;
}

}  // namespace

PushService::PushService(const std::string& busAddress, const std::filesystem::path& state,
                         std::vector<std::string> arguments, unsigned descriptorLimit)
    : logPath_(state.string() + ".log") {
  arguments.insert(arguments.begin(), {"--state", state.string()});
  auto made = launcher(busAddress, G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  if (descriptorLimit != 0) {
    // The setup function runs in the child between fork and exec, so the test process keeps its
    // own limit. The number travels inside the pointer value, leaving nothing to free. Soft and
    // hard limits are both set, so an unprivileged child cannot raise its limit again.
    g_subprocess_launcher_set_child_setup(
        made.get(),
        [](gpointer limit) {
          const rlimit wanted{GPOINTER_TO_UINT(limit), GPOINTER_TO_UINT(limit)};
          setrlimit(RLIMIT_NOFILE, &wanted);
        },
        GUINT_TO_POINTER(descriptorLimit), nullptr);
  }
  g_subprocess_launcher_set_stderr_file_path(made.get(), logPath_.c_str());
  auto args = argv(arguments);
  GError* error = nullptr;
  process_.reset(g_subprocess_launcher_spawnv(made.get(), args.data(), &error));
  if (!process_) {
    std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot start brevora-push: " + why);
  }
  base::glib::GObjectPtr<GDataInputStream> lines(
      g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_.get())));
  // Blocks until the child prints a line or closes its output. The latter gives null, treated as
  // an empty line, which ends in the exception below.
  char* line = g_data_input_stream_read_line_utf8(lines.get(), nullptr, nullptr, nullptr);
  const std::string first = line != nullptr ? line : "";
  g_free(line);
  const auto at = first.find("127.0.0.1:");
  if (at == std::string::npos) throw std::runtime_error("brevora-push did not start: " + log());
  port_ = std::stoi(first.substr(at + 10));
}

PushService::~PushService() {
  stop();
}

// Waits for the exit, without a time limit. A second call, such as the destructor's after an
// explicit stop, finds no process and returns 0. A child that SIGTERM kills outright, instead of
// exiting by itself, gives -1.
int PushService::stop() {
  if (!process_) return 0;
  g_subprocess_send_signal(process_.get(), SIGTERM);
  g_subprocess_wait(process_.get(), nullptr, nullptr);
  const int status = g_subprocess_get_if_exited(process_.get())
                         ? g_subprocess_get_exit_status(process_.get())
                         : -1;
  process_.reset();
  return status;
}

int PushService::pid() const {
  // The identifier is also null when the child has exited by itself, so the answer is 0 then too.
  const char* id = process_ ? g_subprocess_get_identifier(process_.get()) : nullptr;
  return id != nullptr ? std::atoi(id) : 0;
}

bool PushService::running() const {
  // GLib reaps the child as it exits, and it then has no identifier any more.
  return process_ && g_subprocess_get_identifier(process_.get()) != nullptr;
}

std::string PushService::log() const {
  std::ifstream in(logPath_);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string PushService::run(const std::string& busAddress, std::vector<std::string> arguments,
                             int* status) {
  auto made =
      launcher(busAddress, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                         G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  auto args = argv(arguments);
  base::glib::GObjectPtr<GSubprocess> process(
      g_subprocess_launcher_spawnv(made.get(), args.data(), nullptr));
  if (!process) throw std::runtime_error("cannot run brevora-push");
  char* out = nullptr;
  // Reads the output to its end and waits for the exit, which the status queries below require.
  // Standard error is discarded.
  g_subprocess_communicate_utf8(process.get(), nullptr, nullptr, &out, nullptr, nullptr);
  std::string text = out != nullptr ? out : "";
  g_free(out);
  if (status != nullptr) {
    *status = g_subprocess_get_if_exited(process.get())
                  ? g_subprocess_get_exit_status(process.get())
                  : -1;
  }
  return text;
}

}  // namespace brevora::test
