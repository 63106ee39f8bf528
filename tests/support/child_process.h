// A child process on real pipes, for tests that drive the built executables.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::testing {

class ChildProcess {
 public:
  // Starts `command` (a program, found on PATH unless it names a path, and its arguments) with
  // exactly the given environment (nothing inherited) and pipes on its standard streams.
  ChildProcess(const std::vector<std::string>& command,
               const std::map<std::string, std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes bytes to the child's stdin; false when the pipe is closed.
  bool Write(std::string_view bytes);
  void CloseStdin();
  void CloseStdout();
  // The next line of stdout (without its line feed), or nothing at end of output or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads stdout until at least `count` bytes of it arrived (kept for ReadLine); false at end of
  // output or time-out.
  bool WaitForStdoutBytes(std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every byte of stdout not read yet, up to its end; nothing on time-out.
  std::optional<std::string> ReadToEnd(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Writes one line and reads one reply line.
  std::optional<std::string> Call(std::string_view line);
  void Signal(int signal_number);
  // Waits for the exit; returns the exit status, or 128 + signal number when killed, or -1 on
  // time-out (the child is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until stderr holds `text`; false on time-out.
  bool WaitForStderr(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the child wrote on stderr so far (after Wait: all of it).
  std::string Stderr();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  void DrainStderr(bool block);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::size_t out_scanned_ = 0;  // bytes of out_buffer_ known to hold no line feed
  std::string err_buffer_;
  bool exited_ = false;
  int status_ = 0;
};

// The environment a test server starts with: PATH, HOME, the sanitizer settings and the launcher's
// own settings (LauncherEnv), no proxies. In a build with AddressSanitizer, leak detection is
// always on for the child; in one with ThreadSanitizer, the child ends at its first report.
std::map<std::string, std::string> BaseEnv();

}  // namespace tarnwell::testing
