// The platform layer on POSIX systems: Linux, and as written macOS and the BSDs. Calls that only
// Linux has are used where they are worth it, behind a check.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/address_list.h"
#include "platform/loopback.h"
#include "util/c_handles.h"
#include "util/path.h"

namespace tarnwell::platform {
namespace {

// The system's text for an error number, in lower case as it reads inside a longer message.
std::string ErrorText(int error_number) {
  std::string text = std::strerror(error_number);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// "CALL PATH: what went wrong", of the kind the error number is.
Error SystemError(std::string_view call, const std::string& path, int error_number) {
  Error::Kind kind = Error::Kind::kOther;
  if (error_number == ENOENT) kind = Error::Kind::kNotFound;
  if (error_number == ELOOP) kind = Error::Kind::kIsLink;
  if (error_number == EEXIST) kind = Error::Kind::kExists;
  return Error(std::string(call) + " " + path + ": " + ErrorText(error_number), kind);
}

// An owned descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes now; returns 0 or -1 with errno set, like close(2).
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// True when `fd` became readable; waits at most `timeout_ms` (-1: for ever).
bool Readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) > 0 && (entry.revents & POLLIN) != 0;
}

// The write end of the stop pipe, for the signal handler; -1 until installed.
volatile sig_atomic_t g_stop_write_fd = -1;

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // The pipe is never read: one byte keeps its read end readable for good. A full pipe (a second
  // signal) changes nothing.
  (void)!::write(g_stop_write_fd, &byte, 1);
  errno = saved;
}

int FdOf(Stream stream) { return stream == Stream::kOutput ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

// ---- The process

void PrepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != fd) {
      (void)::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct stat info {};
  if (::fstat(STDOUT_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
#if defined(F_SETPIPE_SZ)
    // A reply line of megabytes goes into the pipe 1 MiB at a time rather than 64 KiB, so it
    // takes a few wake-ups of the host, not a hundred. Not allowed: the pipe stays as it is.
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
    // Writes that cannot wait: WriteAll waits for room itself, and for the stop beside it.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags != -1) (void)::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
  }
#if defined(__GLIBC__)
  // Buffers from 256 KiB up (a reply of megabytes, its reply line) are mapped on their own and
  // unmapped when freed, so that memory returns to the system after a large reply (a reply
  // body's buffer once the BufferPool that keeps it for the next reply gives it back); left to
  // itself, glibc raises this threshold after the first large free. Up to 512 KiB of free heap is
  // kept, so that a reply of some hundred kilobytes does not fault its pages in anew each time.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 512 * 1024);
#endif
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return {argv, argv + std::max(argc, 0)};
}

std::optional<std::string> ExecutablePath() {
#if defined(__linux__)
  auto path = RealPath("/proc/self/exe");
  if (path) return *std::move(path);
#endif
  return std::nullopt;
}

std::optional<std::string> HomeFolder() {
  auto home = GetEnv("HOME");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

Status RandomBytes(std::span<unsigned char> out) {
  // getentropy gives at most 256 bytes a call.
  while (!out.empty()) {
    const std::size_t part = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), part) != 0) return Fail(Error("getentropy: " + ErrorText(errno)));
    out = out.subspan(part);
  }
  return {};
}

bool IsLoopbackAddress(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return IsLoopbackBytes({reinterpret_cast<const std::uint8_t*>(&v4), 4});
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IsLoopbackBytes(v6.s6_addr);
}

Result<std::vector<std::vector<std::uint8_t>>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* first = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &first);
  if (rc != 0) {
    return Fail("lookup " + host + ": " +
                (rc == EAI_SYSTEM ? ErrorText(errno) : ::gai_strerror(rc)));
  }
  const CHandle<addrinfo, ::freeaddrinfo> found(first);
  return AddressList<sockaddr_in, sockaddr_in6>(host, first, AF_INET, AF_INET6);
}

// ---- The stop signals

// A pipe that the signal handler writes to and that is never read (a self-pipe: portable where
// signalfd is Linux's alone).
struct StopSignal::State {
  Descriptor read_end;
  Descriptor write_end;
};

Result<std::unique_ptr<StopSignal>> StopSignal::Install() {
  int ends[2];
  if (::pipe(ends) != 0) return Fail("stop signals: pipe: " + ErrorText(errno));
  auto stop = std::unique_ptr<StopSignal>(new StopSignal());
  stop->state_ = std::make_unique<State>();
  stop->state_->read_end = Descriptor(ends[0]);
  stop->state_->write_end = Descriptor(ends[1]);
  for (const int fd : ends) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return Fail("stop signals: fcntl: " + ErrorText(errno));
    }
  }
  g_stop_write_fd = ends[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGINT, SIGTERM}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) {
      return Fail("stop signals: sigaction: " + ErrorText(errno));
    }
  }
  return stop;
}

StopSignal::~StopSignal() {
  if (state_ && g_stop_write_fd == state_->write_end.get()) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    g_stop_write_fd = -1;
  }
}

bool StopSignal::Requested() const { return Readable(state_->read_end.get(), 0); }

bool StopSignal::Wait(std::chrono::milliseconds duration) const {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, INT_MAX);
  return Readable(state_->read_end.get(), static_cast<int>(ms));
}

// ---- The reload signal

namespace {

// Set by the handler, taken by TakeReload; lock-free, so safe in a handler.
std::atomic<bool> g_reload_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnReloadSignal(int) { g_reload_requested.store(true); }

}  // namespace

Status InstallReloadSignal() {
  struct sigaction action {};
  action.sa_handler = OnReloadSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGHUP, &action, nullptr) != 0) {
    return Fail("reload signal: sigaction: " + ErrorText(errno));
  }
  return {};
}

bool TakeReload() { return g_reload_requested.exchange(false); }

// What the layer reads of a StopSignal.
struct StopAccess {
  static int Fd(const StopSignal* stop) {
    return stop != nullptr && stop->state_ ? stop->state_->read_end.get() : -1;
  }
};

// ---- The standard streams

InputRead ReadInput(std::span<char> buffer, const StopSignal* stop,
                    std::optional<std::chrono::milliseconds> wait) {
  const int stop_fd = StopAccess::Fd(stop);
  const auto outcome = [](InputRead::Status status, std::size_t size = 0) {
    InputRead read;
    read.status = status;
    read.size = size;
    return read;
  };
  const auto failed = [](const char* call) {
    InputRead read;
    read.status = InputRead::Status::kFailed;
    read.error = ErrorText(errno);
    read.call = call;
    return read;
  };
  const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int timeout_ms = -1;
    if (wait) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failed("poll");
    }
    if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) return outcome(InputRead::Status::kStopped);
    if (ready == 0) return outcome(InputRead::Status::kTimedOut);
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0) {
      // Standard input may share a non-blocking description with standard output.
      if (errno == EINTR || errno == EAGAIN) continue;
      return failed("read");
    }
    if (got == 0) return outcome(InputRead::Status::kEnd);
    return outcome(InputRead::Status::kData, static_cast<std::size_t>(got));
  }
}

Status WriteAll(Stream stream, std::string_view bytes, const StopSignal* stop) {
  const int fd = FdOf(stream);
  const int stop_fd = StopAccess::Fd(stop);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error(ErrorText(errno)));
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, stop_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
      return Fail(Error(ErrorText(errno)));
    }
    if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      return Fail(Error("stopped while the reader took nothing", Error::Kind::kStopped));
    }
  }
  return {};
}

// ---- Files

struct File::Handle {
  Descriptor fd;
};

// What the layer reads and makes of a File.
struct FileAccess {
  static File Make(Descriptor fd, std::string path) {
    File file;
    file.handle_->fd = std::move(fd);
    file.path_ = std::move(path);
    return file;
  }
  static int Fd(const File& file) { return file.handle_->fd.get(); }
};

File::File() : handle_(std::make_unique<Handle>()) {}
File::~File() = default;
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;

Result<File::Info> File::Stat() const {
  struct stat info {};
  if (::fstat(handle_->fd.get(), &info) != 0) return Fail(SystemError("stat", path_, errno));
  return Info{.regular = S_ISREG(info.st_mode), .size = static_cast<std::uint64_t>(info.st_size)};
}

Result<std::string> File::RealPath() const {
#if defined(__linux__)
  // The path the kernel gives the file the descriptor is on.
  const std::string link = "/proc/self/fd/" + std::to_string(handle_->fd.get());
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return Fail(SystemError("readlink", link, length < 0 ? errno : ENAMETOOLONG));
  }
  target.resize(static_cast<std::size_t>(length));
  return target;
#elif defined(F_GETPATH)
  std::string target(PATH_MAX, '\0');
  if (::fcntl(handle_->fd.get(), F_GETPATH, target.data()) != 0) {
    return Fail(SystemError("fcntl", path_, errno));
  }
  target.resize(std::strlen(target.c_str()));
  return target;
#else
  return Fail("the real path of an open file is not known on this system");
#endif
}

Result<std::string> File::ReadAll(std::uint64_t limit) {
  std::string content;
  for (;;) {
    const std::size_t used = content.size();
    if (used > limit) return Fail(SystemError("read", path_, EFBIG));
    // One byte past the limit at most: that byte tells a file that is too large.
    std::size_t room = std::max<std::size_t>(4096, used);
    if (limit - used < room) room = static_cast<std::size_t>(limit - used + 1);
    ssize_t got = 0;
    content.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
      got = ::read(handle_->fd.get(), data + used, room);
      return used + (got > 0 ? static_cast<std::size_t>(got) : 0);
    });
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", path_, errno));
    }
    if (got == 0) return content;
  }
}

Status File::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(handle_->fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status File::SyncAndClose() {
  if (::fsync(handle_->fd.get()) != 0) return Fail(SystemError("sync", path_, errno));
  if (handle_->fd.Close() != 0) return Fail(SystemError("close", path_, errno));
  return {};
}

bool File::Lock(std::chrono::milliseconds wait, const std::function<bool()>& give_up) {
  // flock has no time limit of its own: try without blocking, with pauses growing to 50 ms,
  // until the wait is over or the caller gives up.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int pause_ms = 1;
  for (;;) {
    if (::flock(handle_->fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (give_up && give_up())) return false;
    ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(pause_ms, left.count())));
    pause_ms = std::min(pause_ms * 2, 50);
  }
}

Result<File> OpenForReading(const std::string& path, bool create) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0);
  Descriptor fd(::open(path.c_str(), flags, 0600));
  if (!fd.valid()) return Fail(SystemError("open", path, errno));
  // Reads of a regular file never wait; a FIFO that was let in is refused by its caller.
  return FileAccess::Make(std::move(fd), path);
}

Result<FileIdentity> Identify(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return Fail(SystemError("stat", path, errno));
#if defined(__APPLE__)
  const struct timespec& modified = info.st_mtimespec;
  const struct timespec& changed = info.st_ctimespec;
#else
  const struct timespec& modified = info.st_mtim;
  const struct timespec& changed = info.st_ctim;
#endif
  const auto nanoseconds = [](const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return FileIdentity{.volume = static_cast<std::uint64_t>(info.st_dev),
                      .number = static_cast<std::uint64_t>(info.st_ino),
                      .size = static_cast<std::uint64_t>(info.st_size),
                      .modified = nanoseconds(modified),
                      .changed = nanoseconds(changed)};
}

Status CheckPrivate(const File& file) {
  struct stat info {};
  if (::fstat(FileAccess::Fd(file), &info) != 0) {
    return Fail(SystemError("stat", file.path(), errno));
  }
  const std::string& path = file.path();
  const uid_t user = ::geteuid();
  if (info.st_uid != user && info.st_uid != 0) {
    return Fail(Error("refused: " + path + " belongs to another user (uid " +
                          std::to_string(info.st_uid) + ")" + std::string(kNotPrivate) +
                          "remove it, or make it yours (as root: chown " + std::to_string(user) +
                          " " + path + ")",
                      Error::Kind::kNotPrivate));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::array<char, 8> mode{};
    std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return Fail(Error("refused: " + path + " can be written by others (mode " + mode.data() + ")" +
                          std::string(kNotPrivate) + "chmod go-w " + path,
                      Error::Kind::kNotPrivate));
  }
  return {};
}

Result<File> OpenPrivateFolder(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SystemError("open", path, errno));
  File folder = FileAccess::Make(std::move(fd), path);
  if (auto refused = CheckPrivate(folder); !refused) return Fail(std::move(refused.error()));
  return folder;
}

Result<File> CreatePrivateFile(const std::string& folder, std::string_view prefix) {
  std::string pattern = folder;
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += prefix;
  pattern += "XXXXXX";
  std::string path = pattern;
  Descriptor fd(::mkostemp(path.data(), O_CLOEXEC));  // created 0600
  if (!fd.valid()) return Fail(SystemError("open", pattern, errno));
  return FileAccess::Make(std::move(fd), path);
}

Status AddName(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  return Fail(SystemError("link " + from, to, errno));
}

Status Replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return Fail(SystemError("rename " + from, to, errno));
}

void RemoveName(const std::string& path) { ::unlink(path.c_str()); }

void SyncFolder(const std::string& folder) {
  const Descriptor fd(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

Status MakePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return Fail(SystemError("mkdir", path, errno));
}

Result<std::string> RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return Fail(SystemError("realpath", path, errno));
  }
  return std::string(resolved);
}

std::string JoinPath(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return folder + (folder.back() == '/' ? "" : "/") + std::string(name);
}

bool IsAbsolutePath(std::string_view path) { return path.starts_with('/'); }

bool IsInside(std::string_view folder, std::string_view path) {
  if (!path.starts_with(folder) || path.size() == folder.size()) return false;
  return folder.ends_with('/') || path[folder.size()] == '/';
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

JudgedPath JudgePath(std::string_view folder, std::string_view path) {
  using Verdict = JudgedPath::Verdict;
  // A NUL ends the name the system is given: what follows it would be judged but not opened.
  if (path.find('\0') != std::string_view::npos) return {Verdict::kInvalid, {}};
  std::string full = CleanPath(IsAbsolutePath(path) ? path : JoinPath(std::string(folder), path));
  if (!IsInside(folder, full)) return {Verdict::kOutside, {}};
  return {Verdict::kInside, std::move(full)};
}

}  // namespace tarnwell::platform
