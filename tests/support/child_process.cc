/*
 * Starts a command on three pipes, then lets a test write to its input, read its output and watch
 * its standard error. The waits for output or for the exit run in short steps and empty stderr
 * between them, since a child whose stderr pipe is full would block and never get to what the test
 * waits for. Bytes read from stdout gather in one buffer that the reading methods share, so they
 * can be mixed freely. The destructor kills and reaps a child whose exit was not collected.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/target.h"

namespace tarnwell::testing {
namespace {

// Close-on-exec keeps the test's own pipe ends out of started programs: an inherited write end
// would hold a pipe open and hide its end of file. The child's copies made by dup2 lack the flag,
// so its standard streams survive the exec.
void Pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Setting -1 makes a second close do nothing, so the destructor may follow CloseStdin or
// CloseStdout.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// A variable that is unset here stays out of the result unless LauncherEnv sets it; one that is
// set replaces the launcher's value.
std::map<std::string, std::string> BaseEnv() {
  std::map<std::string, std::string> env = LauncherEnv();
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                           "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
#if defined(__SANITIZE_ADDRESS__)
  // A sanitized server is leak-checked when it exits, whatever the tests' own setting: a leak
  // makes its exit status non-zero, and every end-to-end test expects 0. (The last setting of a
  // flag wins.)
  std::string& asan = env["ASAN_OPTIONS"];
  // Settings are joined by colons: "detect_leaks=0" becomes "detect_leaks=0:detect_leaks=1".
  asan += asan.empty() ? "detect_leaks=1" : ":detect_leaks=1";
#endif
#if defined(__SANITIZE_THREAD__)
  // A server built with ThreadSanitizer ends at its first report, with status 66, whatever the
  // tests' own setting: a test that stops the server by a signal would miss a report printed on
  // the way, and one that reads on meets the end of its output.
  std::string& tsan = env["TSAN_OPTIONS"];
  tsan += tsan.empty() ? "halt_on_error=1:exitcode=66" : ":halt_on_error=1:exitcode=66";
#endif
  return env;
}

ChildProcess::ChildProcess(const std::vector<std::string>& command,
                           const std::map<std::string, std::string>& env) {
  if (command.empty()) throw std::invalid_argument("no command to start");
  int in[2], out[2], err[2];
  Pipe(in);
  Pipe(out);
  Pipe(err);
  // All strings are complete before pointers into them are taken, as a growing vector would move
  // them. This is done ahead of fork because the child of a threaded process should not allocate
  // memory.
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = command;
  std::vector<char*> argv;
  for (auto& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // If the exec fails, the child leaves with status 127 through _exit, which skips the test
  // program's exit handlers; Wait then returns 127.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Blocked and ignored signals are inherited through exec, so the child would otherwise start
    // with the test program's settings.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // A launcher is named as on a command line ("wine"); the test's own PATH finds it.
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

// The exited_ check keeps the kill from reaching a process that has since been given the same
// number.
ChildProcess::~ChildProcess() {
  CloseFd(in_);
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CloseFd(out_);
  CloseFd(err_);
}

// A pipe may take part of the bytes, so the rest is offered again until none is left.
bool ChildProcess::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::CloseStdin() { CloseFd(in_); }
void ChildProcess::CloseStdout() { CloseFd(out_); }

// The buffer is searched before the deadline is checked, so a line already there is returned even
// with a timeout of 0. An unfinished last line is not returned but stays for ReadToEnd.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Only the bytes not searched yet are searched, so that a line of many megabytes is found in
    // linear time.
    if (const auto nl = out_buffer_.find('\n', out_scanned_); nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      // What follows the line was not searched: "a\nbc\n" leaves "bc\n", which the next call must
      // search from its start.
      out_scanned_ = 0;
      return line;
    }
    out_scanned_ = out_buffer_.size();
    DrainStderr(false);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    // Waiting at most 100 ms at a time gets stderr emptied regularly. A time-out or an interrupted
    // poll goes round again, and the deadline ends the loop.
    if (::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    out_buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// `count` is measured against the bytes still buffered, not against all output since the start.
// New bytes land behind out_scanned_, which therefore stays right.
bool ChildProcess::WaitForStdoutBytes(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_buffer_.size() < count) {
    DrainStderr(false);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    out_buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// On time-out the bytes read so far stay buffered for a later call. After CloseStdout it returns
// what the buffer holds.
std::optional<std::string> ChildProcess::ReadToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_ >= 0) {
    DrainStderr(false);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out_buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string bytes = std::move(out_buffer_);
  out_buffer_.clear();
  out_scanned_ = 0;
  return bytes;
}

// `line` must hold no line feed of its own, or replies would no longer pair with calls.
std::optional<std::string> ChildProcess::Call(std::string_view line) {
  if (!Write(std::string(line) + "\n")) return std::nullopt;
  return ReadLine();
}

void ChildProcess::Signal(int signal_number) { ::kill(pid_, signal_number); }

// A child ended by SIGTERM (15) gives 143. Stdout is not read here, so a child with more output
// than its pipe holds must be read first.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    DrainStderr(false);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exited_ = true;
      return -1;
    }
    ::usleep(2000);
  }
  // The child is gone, so this reads to the end of the pipe, which comes once the last holder of
  // its write end has closed it.
  DrainStderr(true);
  return status_;
}

// The search covers all stderr since the start, so text that came earlier is found at once.
bool ChildProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err_buffer_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd fd{err_, POLLIN, 0};
    ::poll(&fd, 1, 50);
    DrainStderr(false);
  }
  return true;
}

std::string ChildProcess::Stderr() {
  DrainStderr(exited_);
  return err_buffer_;
}

// Without `block` the loop ends when the pipe is empty for now; with it, at end of file. Either
// way the descriptor is left non-blocking for the next call.
void ChildProcess::DrainStderr(bool block) {
  if (err_ < 0) return;
  if (block) ::fcntl(err_, F_SETFL, 0);
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n <= 0) break;
    err_buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  if (block) ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

}  // namespace tarnwell::testing
