// The platform layer on Windows 7 and later. The system speaks UTF-16 (paths, the environment, its
// messages); everything that crosses it is converted here, so that all above it is UTF-8.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/platform.h"

// windows.h comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>
#include <winternl.h>
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/address_list.h"
#include "platform/loopback.h"
#include "util/c_handles.h"
#include "util/path.h"

namespace tarnwell::platform {
namespace {

// ---- Text

// UTF-8 as the system takes it; an invalid sequence becomes U+FFFD.
std::wstring Wide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

// The system's UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

// The system's text for an error code, in lower case as it reads inside a longer message, without
// the period and line end it comes with. English where the system has it, so that the texts read
// as they do on other systems.
std::string ErrorText(DWORD code) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  std::array<wchar_t, 1024> message{};
  DWORD length =
      ::FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       message.data(), static_cast<DWORD>(message.size()), nullptr);
  if (length == 0) {
    length = ::FormatMessageW(kFlags, nullptr, code, 0, message.data(),
                              static_cast<DWORD>(message.size()), nullptr);
  }
  if (length == 0) return "error " + std::to_string(code);
  std::string text = Utf8({message.data(), length});
  while (!text.empty() &&
         (text.back() == '.' || text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
    text.pop_back();
  }
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// "CALL PATH: what went wrong", of the kind the error code is.
Error SystemError(std::string_view call, const std::string& path, DWORD code) {
  Error::Kind kind = Error::Kind::kOther;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = Error::Kind::kNotFound;
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) kind = Error::Kind::kExists;
  return Error(std::string(call) + " " + path + ": " + ErrorText(code), kind);
}

// What a file opened where a link was refused gives: the words POSIX systems use, so that the
// message reads alike everywhere.
Error LinkRefused(const std::string& path) {
  return Error("open " + path + ": too many levels of symbolic links", Error::Kind::kIsLink);
}

// ---- Handles

// An owned handle; the system's two ways of saying "none" are one here.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr)
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      if (handle_ != nullptr) ::CloseHandle(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != nullptr; }
  // Closes now; false with the error code set, like CloseHandle.
  bool Close() { return ::CloseHandle(std::exchange(handle_, nullptr)) != FALSE; }

 private:
  HANDLE handle_;
};

// Every open lets others read, write and remove the file, as on POSIX: a file held open here
// never keeps its name from being removed.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A manual-reset or auto-reset event, not set.
OwnedHandle NewEvent(bool manual_reset) {
  return OwnedHandle(::CreateEventW(nullptr, manual_reset ? TRUE : FALSE, FALSE, nullptr));
}

// What a thread being started is given: what to run, and the event it sets once it runs.
struct ThreadStart {
  LPTHREAD_START_ROUTINE run;
  void* argument;
  HANDLE running;
};

DWORD WINAPI RunStarted(void* start) {
  // The ThreadStart lives only until `running` is set.
  const auto [run, argument, running] = *static_cast<const ThreadStart*>(start);
  ::SetEvent(running);
  return run(argument);
}

// Starts `run(argument)` on a thread that lives as long as the process, and returns once the
// thread runs; the error code, or ERROR_SUCCESS. A Windows thread rather than std::thread:
// nothing waits for it to end, and a failure to start it is a value. It is waited for because the
// process may end right after it started the thread (when the stop came first), and under Wine a
// thread that has not begun yet is not ended with the process: it goes on to reach Wine's server
// after the process closed its connection, and ends the process itself, with status 1 or a crash.
DWORD StartThread(LPTHREAD_START_ROUTINE run, void* argument) {
  const OwnedHandle running = NewEvent(/*manual_reset=*/true);
  if (!running.valid()) return ::GetLastError();
  ThreadStart start{run, argument, running.get()};
  const OwnedHandle thread(::CreateThread(nullptr, 0, RunStarted, &start, 0, nullptr));
  if (!thread.valid()) return ::GetLastError();
  // Setting it is the thread's first act.
  if (::WaitForSingleObject(running.get(), INFINITE) == WAIT_FAILED) return ::GetLastError();
  return ERROR_SUCCESS;
}

// A duration as a time limit for the wait functions, below INFINITE.
DWORD WaitLimit(std::chrono::milliseconds duration) {
  return static_cast<DWORD>(std::clamp<std::int64_t>(duration.count(), 0, INFINITE - 1));
}

// True when `handle` is an open handle of any kind.
bool IsOpen(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

// ---- Reading and writing handles

// Reads up to `size` bytes into `data`, waiting for some: ERROR_SUCCESS with `got` zero at the
// end, or the error code. A pipe's writer going away is the end (ERROR_BROKEN_PIPE). A pipe also
// reads zero bytes when its writer wrote zero bytes: while the writer is there, that is no end,
// and the pipe is read again.
DWORD ReadSome(HANDLE handle, char* data, DWORD size, DWORD& got) {
  for (;;) {
    got = 0;
    if (::ReadFile(handle, data, size, &got, nullptr) == FALSE) {
      const DWORD error = ::GetLastError();
      return error == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : error;
    }
    if (got > 0 || ::GetFileType(handle) != FILE_TYPE_PIPE ||
        ::PeekNamedPipe(handle, nullptr, 0, nullptr, nullptr, nullptr) == FALSE) {
      return ERROR_SUCCESS;
    }
  }
}

// Writes all of `bytes`, waiting while the reader is slow; the error code, or ERROR_SUCCESS.
DWORD WriteEverything(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (::WriteFile(handle, bytes.data(), size, &written, nullptr) == FALSE) {
      return ::GetLastError();
    }
    bytes.remove_prefix(written);
  }
  return ERROR_SUCCESS;
}

// ---- Security and randomness

// The process's user into `user`: a TOKEN_USER and the SID it points into. ERROR_SUCCESS or the
// error code.
DWORD ProcessUser(std::vector<std::byte>& user) {
  HANDLE raw_token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token) == FALSE) {
    return ::GetLastError();
  }
  const OwnedHandle token(raw_token);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size) == FALSE) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

// Frees what the security calls hand out.
struct LocalFreer {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};

// A SID in its string form ("S-1-1-0"), as icacls takes it after a "*".
std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text) == FALSE) return "an unknown account";
  const std::unique_ptr<wchar_t, LocalFreer> owned(text);
  return Utf8(text);
}

// The rights that change a file or folder, its names, its access list or its owner. Reading,
// running and the attributes (a time stamp, "hidden") change nothing that is trusted.
constexpr DWORD kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                  FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                  GENERIC_WRITE | GENERIC_ALL;

// Security attributes for a new file that the user alone may open, the Windows form of mode
// 0600: a DACL with one entry, full access for the process's user, protected so that the
// folder's inheritable entries are not added to it. Refers to itself, so it stays where it is made.
class PrivateSecurity {
 public:
  PrivateSecurity() = default;
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  // Fills it in; ERROR_SUCCESS or the error code.
  [[nodiscard]] DWORD Init() {
    if (const DWORD failure = ProcessUser(user_)) return failure;
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
    acl_.resize(acl_size);
    auto* const acl = reinterpret_cast<ACL*>(acl_.data());
    if (::InitializeAcl(acl, acl_size, ACL_REVISION) == FALSE ||
        ::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) == FALSE ||
        ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) == FALSE ||
        ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) == FALSE ||
        ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ==
            FALSE) {
      return ::GetLastError();
    }
    attributes_ = {sizeof(attributes_), &descriptor_, FALSE};
    return ERROR_SUCCESS;
  }

  [[nodiscard]] SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  std::vector<std::byte> user_;  // TOKEN_USER and the SID it points into
  std::vector<std::byte> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// ---- Paths

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether `text` starts with a drive and its root folder ("C:\").
bool StartsWithDriveRoot(std::string_view text) {
  return text.size() >= 3 && IsDriveLetter(text[0]) && text[1] == ':' && text[2] == '\\';
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower;
}

// The root of an absolute path with backslashes: "C:" of "C:\a", "\\host\share" of
// "\\host\share\a"; nothing when a share lacks its host or its name.
std::optional<std::string_view> RootOf(std::string_view full) {
  if (!full.starts_with("\\\\")) return full.substr(0, 2);
  const std::size_t host_end = full.find('\\', 2);
  if (host_end == std::string_view::npos || host_end == 2) return std::nullopt;
  const std::size_t share_end = std::min(full.find('\\', host_end + 1), full.size());
  if (share_end == host_end + 1) return std::nullopt;
  return full.substr(0, share_end);
}

// The names between the backslashes of `path`, empty ones left out.
std::vector<std::string_view> NamesOf(std::string_view path) {
  std::vector<std::string_view> names;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('\\', start), path.size());
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Wine's GetFinalPathNameByHandleW has room for MAX_PATH characters alone and fails with
// ERROR_MORE_DATA past them, however much room it is given. The name of the object the handle is
// open on, asked with room for any, is then that path when it is in the namespace of the DOS
// drives ("\??\C:\a", "\??\UNC\server\share\a"): put into `wide` in the long form ("\\?\C:\a").
bool ObjectDosPath(HANDLE handle, std::wstring& wide) {
  // The most a UNICODE_STRING holds, after the structure itself.
  std::vector<std::byte> room(sizeof(UNICODE_STRING) + 0x10000);
  ULONG length = 0;
  if (!NT_SUCCESS(::NtQueryObject(handle, ObjectNameInformation, room.data(),
                                  static_cast<ULONG>(room.size()), &length))) {
    return false;
  }
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(room.data());
  const std::wstring_view text(name->Buffer, name->Length / sizeof(wchar_t));
  if (!text.starts_with(L"\\??\\")) return false;
  wide = L"\\\\?\\" + std::wstring(text.substr(4));
  return true;
}

// The path the system gives an open file (absolute, links resolved) into `path`; ERROR_SUCCESS or
// the error code. The "\\?\" that the system puts before it goes: "\\?\C:\a" gives "C:\a",
// "\\?\UNC\server\share\a" gives "\\server\share\a".
DWORD FinalPath(HANDLE handle, std::string& path) {
  std::wstring wide(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, wide.data(), static_cast<DWORD>(wide.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      const DWORD failure = ::GetLastError();
      if (failure != ERROR_MORE_DATA || !ObjectDosPath(handle, wide)) return failure;
      break;
    }
    // Too little room: the room it needs, its terminating null included.
    const bool fits = length < wide.size();
    wide.resize(length);
    if (fits) break;
  }
  std::wstring_view view = wide;
  if (view.starts_with(L"\\\\?\\UNC\\")) {
    path = "\\\\" + Utf8(view.substr(8));
  } else {
    if (view.starts_with(L"\\\\?\\")) view.remove_prefix(4);
    path = Utf8(view);
  }
  return ERROR_SUCCESS;
}

// Paths from this length on (UTF-16 units) go to the system in their long form: past it
// CreateDirectoryW fails, and past MAX_PATH every file call does, unless the program declares
// that it takes long paths (the manifest does) and the system's setting for them is on.
constexpr std::size_t kLongPathFrom = MAX_PATH - 12;

// Whether a path is in one of the system's namespaces ("\\?\", "\\.\", "\??\"), which the
// file calls take as it stands.
template <class Char>
bool InSystemNamespace(std::basic_string_view<Char> path) {
  constexpr Char kPrefixes[][4] = {
      {'\\', '\\', '?', '\\'}, {'\\', '\\', '.', '\\'}, {'\\', '?', '?', '\\'}};
  return path.size() >= 4 && std::ranges::any_of(kPrefixes, [path](const auto& prefix) {
           return std::equal(prefix, prefix + 4, path.begin());
         });
}

// `path` as the file calls take it. A long one goes in its long form ("\\?\C:\...",
// "\\?\UNC\host\share\..."), made absolute and cleaned first by the rules the system applies to
// any other path, since the long form is taken as it stands; a shorter one, or one in a namespace
// of the system already, goes unchanged.
std::wstring SystemPath(std::string_view path) {
  std::wstring wide = Wide(path);
  if (wide.size() < kLongPathFrom || InSystemNamespace(std::wstring_view(wide))) return wide;
  std::wstring full(wide.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()),
                                            full.data(), nullptr);
    if (length == 0) return wide;
    // Too little room: the room it needs, its terminating null included.
    const bool fits = length < full.size();
    full.resize(length);
    if (fits) break;
  }
  // A device: "C:\x\NUL" gives "\\.\NUL".
  if (InSystemNamespace(std::wstring_view(full))) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return full;
}

// True when the two handles are on the same file.
bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return ::GetFileInformationByHandle(a, &first) != FALSE &&
         ::GetFileInformationByHandle(b, &second) != FALSE &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// ---- The stop signals

// The event of the installed StopSignal, for the control handler; none until installed. The
// handler sets it under the lock, so that it never sets an event that is being closed.
std::mutex g_stop_mutex;
HANDLE g_stop_event = nullptr;

// How long the handler holds back the end of the process when the console is closed or the
// session ends: the process ends as soon as the handler returns, and Windows allows about 5 s.
constexpr DWORD kCloseGraceMs = 5000;

BOOL WINAPI OnControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT &&
      type != CTRL_LOGOFF_EVENT && type != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  {
    const std::lock_guard lock(g_stop_mutex);
    if (g_stop_event == nullptr) return FALSE;  // the default handling ends the process
    ::SetEvent(g_stop_event);
  }
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Waits for the process to finish its stop and end, which ends this thread with it.
    (void)::WaitForSingleObject(::GetCurrentProcess(), kCloseGraceMs);
  }
  return TRUE;
}

// ---- The standard streams

// A worker of the process: made, given its events and its thread on first use, and kept for the
// life of the process. Never freed, since its thread may still wait in ReadFile or WriteFile when
// the process ends. Nothing, with the error code, when it could not be started.
template <class Worker>
Worker* Started(DWORD& failure) {
  static const std::pair<Worker*, DWORD> started = [] {
    auto* worker = new Worker();
    DWORD code = worker->Init();
    if (code == ERROR_SUCCESS) code = StartThread(Worker::Run, worker);
    if (code == ERROR_SUCCESS) return std::pair{worker, code};
    delete worker;
    return std::pair<Worker*, DWORD>{nullptr, code};
  }();
  failure = started.second;
  return started.first;
}

// Standard input, read on a thread of its own: Windows cannot wait for a pipe to have bytes
// together with other events, so the thread blocks in ReadFile and hands each piece over, and
// ReadInput waits for a piece, the stop and a time limit at once. The piece goes back and forth
// by two events: the thread fills it and sets `ready_`; the reader of the input takes from it and,
// once it is empty, resets `ready_` and sets `taken_`. So each side touches it only while it is
// its turn. After the end or a failure the thread is done and `ready_` stays set. One caller
// takes at a time, as with any stream.
class InputReader {
 public:
  // Makes its events; ERROR_SUCCESS or the error code.
  DWORD Init() {
    ready_ = NewEvent(/*manual_reset=*/true);
    if (!ready_.valid()) return ::GetLastError();
    taken_ = NewEvent(/*manual_reset=*/false);
    return taken_.valid() ? ERROR_SUCCESS : ::GetLastError();
  }

  // The thread: reads a piece, hands it over, waits until it is taken.
  static DWORD WINAPI Run(void* self) {
    auto& reader = *static_cast<InputReader*>(self);
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
      reader.piece_.resize(kPiece);
      DWORD got = 0;
      reader.failure_ = ReadSome(input, reader.piece_.data(), kPiece, got);
      reader.piece_.resize(got);
      reader.offset_ = 0;
      const bool last = reader.failure_ != ERROR_SUCCESS || got == 0;
      ::SetEvent(reader.ready_.get());
      if (last) return 0;
      ::WaitForSingleObject(reader.taken_.get(), INFINITE);
    }
  }

  // Waits up to `limit_ms` for a piece, the end or a failure, or for the stop when there is one,
  // then takes what fits in `buffer`.
  InputRead Take(std::span<char> buffer, HANDLE stop_event, DWORD limit_ms) {
    const std::array<HANDLE, 2> events = {stop_event, ready_.get()};
    const bool with_stop = stop_event != nullptr;
    const DWORD woke = ::WaitForMultipleObjects(
        with_stop ? 2 : 1, events.data() + (with_stop ? 0 : 1), FALSE, limit_ms);
    if (woke == WAIT_TIMEOUT) return Outcome(InputRead::Status::kTimedOut);
    if (woke == WAIT_FAILED) return Failed("wait", ::GetLastError());
    if (with_stop && woke == WAIT_OBJECT_0) return Outcome(InputRead::Status::kStopped);
    // The piece is this side's until `taken_` is set.
    if (failure_ != ERROR_SUCCESS) return Failed("read", failure_);
    if (piece_.empty()) return Outcome(InputRead::Status::kEnd);
    const std::size_t size = std::min(buffer.size(), piece_.size() - offset_);
    std::memcpy(buffer.data(), piece_.data() + offset_, size);
    offset_ += size;
    if (offset_ == piece_.size()) {
      ::ResetEvent(ready_.get());
      ::SetEvent(taken_.get());
    }
    return Outcome(InputRead::Status::kData, size);
  }

  static InputRead Failed(const char* call, DWORD code) {
    InputRead read;
    read.status = InputRead::Status::kFailed;
    read.error = ErrorText(code);
    read.call = call;
    return read;
  }

 private:
  static constexpr DWORD kPiece = 64 * 1024;

  static InputRead Outcome(InputRead::Status status, std::size_t size = 0) {
    InputRead read;
    read.status = status;
    read.size = size;
    return read;
  }

  OwnedHandle ready_;  // manual reset: a piece, the end or a failure is there to take
  OwnedHandle taken_;  // auto reset: the piece was all taken
  std::vector<char> piece_;
  std::size_t offset_ = 0;  // how much of the piece was taken
  DWORD failure_ = ERROR_SUCCESS;
};

// Writes to the standard streams that a stop may end, on a thread of its own. A write to a pipe
// waits until its reader takes the bytes, and nothing but the reader or the end of the process
// ends that wait; so the thread writes a copy while the caller waits for the write or the stop.
// A write left at a stop stays with the thread until its reader takes it or the process ends,
// and holds back the writes after it.
class StopWriter {
 public:
  // Makes its events; ERROR_SUCCESS or the error code.
  DWORD Init() {
    start_ = NewEvent(/*manual_reset=*/false);
    if (!start_.valid()) return ::GetLastError();
    done_ = NewEvent(/*manual_reset=*/true);
    if (!done_.valid() || ::SetEvent(done_.get()) == FALSE) return ::GetLastError();
    return ERROR_SUCCESS;
  }

  // The thread: writes what it is handed, then says it is done.
  static DWORD WINAPI Run(void* self) {
    auto& writer = *static_cast<StopWriter*>(self);
    for (;;) {
      ::WaitForSingleObject(writer.start_.get(), INFINITE);
      writer.failure_ = WriteEverything(writer.target_, writer.bytes_);
      writer.bytes_.clear();
      writer.bytes_.shrink_to_fit();  // a reply of megabytes is not kept
      ::SetEvent(writer.done_.get());
    }
  }

  [[nodiscard]] Status Write(HANDLE target, std::string_view bytes, HANDLE stop_event) {
    const std::lock_guard lock(mutex_);
    if (!Done(stop_event)) return Fail(Stopped());
    target_ = target;
    bytes_.assign(bytes);
    ::ResetEvent(done_.get());
    ::SetEvent(start_.get());
    if (!Done(stop_event)) return Fail(Stopped());
    if (failure_ != ERROR_SUCCESS) return Fail(Error(ErrorText(failure_)));
    return {};
  }

 private:
  // How long a write may still take once the stop came. A reader that is taking bytes finishes
  // it within moments, so that a reply on its way when the stop came still goes out; one that
  // takes nothing is given up.
  static constexpr DWORD kStopGraceMs = 250;

  // True when no write is under way, waiting for that until the stop comes and a little after.
  [[nodiscard]] bool Done(HANDLE stop_event) const {
    const std::array<HANDLE, 2> events = {done_.get(), stop_event};
    if (::WaitForMultipleObjects(2, events.data(), FALSE, INFINITE) == WAIT_OBJECT_0) return true;
    return ::WaitForSingleObject(done_.get(), kStopGraceMs) == WAIT_OBJECT_0;
  }

  static Error Stopped() {
    return Error("stopped while the reader took nothing", Error::Kind::kStopped);
  }

  std::mutex mutex_;   // one write is handed over at a time
  OwnedHandle start_;  // auto reset: a write was handed over
  OwnedHandle done_;   // manual reset: no write is under way
  HANDLE target_ = nullptr;
  std::string bytes_;
  DWORD failure_ = ERROR_SUCCESS;
};

HANDLE HandleOf(Stream stream) {
  return ::GetStdHandle(stream == Stream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

// ---- The process

void PrepareProcess() {
  const std::array<std::pair<DWORD, FILE*>, 3> streams = {
      {{STD_INPUT_HANDLE, stdin}, {STD_OUTPUT_HANDLE, stdout}, {STD_ERROR_HANDLE, stderr}}};
  for (const auto& [which, stream] : streams) {
    if (IsOpen(::GetStdHandle(which))) {
      // The layer reads and writes the handle itself; this is for whatever else in the process
      // writes through the C streams, so that "\n" stays "\n".
      (void)::_setmode(::_fileno(stream), _O_BINARY);
      continue;
    }
    // Open for reading alone, as on POSIX: reads end at once and writes fail. Not closed: it is
    // the process's standard handle from now on.
    const HANDLE null_device =
        ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (null_device != INVALID_HANDLE_VALUE) ::SetStdHandle(which, null_device);
  }
  // Nothing else to do: Windows has no SIGPIPE (a closed reader is a write error), writes that a
  // stop may end go through StopWriter, and the Windows heap maps large blocks on their own and
  // returns them when freed.
}

// main's argv is in the ANSI code page, which cannot hold every name: the wide command line is
// split by the system's own rules instead.
std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* const wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + std::max(argc, 0)};
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

std::optional<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    // A path that filled the room may have been cut short: try again with more.
    if (length < path.size()) return Utf8({path.data(), length});
    if (path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

std::optional<std::string> HomeFolder() {
  auto home = GetEnv("USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wide_name = Wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too little room: the room it needs, its terminating null included.
    const bool fits = length < value.size();
    value.resize(length);
    if (fits) return Utf8(value);
  }
}

Status RandomBytes(std::span<unsigned char> out) {
  const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (BCRYPT_SUCCESS(status)) return {};
  std::array<char, 48> text{};
  std::snprintf(text.data(), text.size(), "BCryptGenRandom: status 0x%08lx",
                static_cast<unsigned long>(status));
  return Fail(Error(text.data()));
}

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  (void)::localtime_s(&local, &when);
  return local;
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
  // Winsock counts its users: this use holds it whether or not libcurl's does.
  WSADATA wsa{};
  if (const int started = ::WSAStartup(MAKEWORD(2, 2), &wsa); started != 0) {
    return Fail("lookup " + host + ": " + ErrorText(static_cast<DWORD>(started)));
  }
  struct WinsockUse {
    ~WinsockUse() { ::WSACleanup(); }
  } const in_use;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* first = nullptr;
  if (const int rc = ::GetAddrInfoW(Wide(host).c_str(), nullptr, &hints, &first); rc != 0) {
    return Fail("lookup " + host + ": " + ErrorText(static_cast<DWORD>(rc)));
  }
  const CHandle<ADDRINFOW, ::FreeAddrInfoW> found(first);
  return AddressList<sockaddr_in, sockaddr_in6>(host, first, AF_INET, AF_INET6);
}

// ---- The reload signal (Windows has none)

Status InstallReloadSignal() { return {}; }

bool TakeReload() { return false; }

// ---- The stop signals

// A manual-reset event that the control handler sets and nothing resets.
struct StopSignal::State {
  OwnedHandle event;
};

Result<std::unique_ptr<StopSignal>> StopSignal::Install() {
  auto stop = std::unique_ptr<StopSignal>(new StopSignal());
  stop->state_ = std::make_unique<State>();
  stop->state_->event = NewEvent(/*manual_reset=*/true);
  if (!stop->state_->event.valid()) {
    return Fail("stop signals: CreateEvent: " + ErrorText(::GetLastError()));
  }
  {
    const std::lock_guard lock(g_stop_mutex);
    g_stop_event = stop->state_->event.get();
  }
  if (::SetConsoleCtrlHandler(OnControl, TRUE) == FALSE) {
    return Fail("stop signals: SetConsoleCtrlHandler: " + ErrorText(::GetLastError()));
  }
  return stop;
}

StopSignal::~StopSignal() {
  bool installed = false;
  {
    const std::lock_guard lock(g_stop_mutex);
    if (state_ && g_stop_event == state_->event.get()) {
      g_stop_event = nullptr;
      installed = true;
    }
  }
  // Outside g_stop_mutex: the system calls the handlers under a lock of its own and OnControl
  // then takes g_stop_mutex, so holding it here while the handler is removed could deadlock with
  // a Ctrl-C that comes meanwhile. Such a Ctrl-C finds no event and gets the default handling.
  if (installed) ::SetConsoleCtrlHandler(OnControl, FALSE);
}

bool StopSignal::Requested() const {
  return ::WaitForSingleObject(state_->event.get(), 0) == WAIT_OBJECT_0;
}

bool StopSignal::Wait(std::chrono::milliseconds duration) const {
  return ::WaitForSingleObject(state_->event.get(), WaitLimit(duration)) == WAIT_OBJECT_0;
}

// What the layer reads of a StopSignal.
struct StopAccess {
  static HANDLE Event(const StopSignal* stop) {
    return stop != nullptr && stop->state_ ? stop->state_->event.get() : nullptr;
  }
};

// ---- The standard streams

InputRead ReadInput(std::span<char> buffer, const StopSignal* stop,
                    std::optional<std::chrono::milliseconds> wait) {
  DWORD failure = ERROR_SUCCESS;
  InputReader* const reader = Started<InputReader>(failure);
  if (reader == nullptr) return InputReader::Failed("CreateThread", failure);
  const DWORD limit_ms = wait ? WaitLimit(*wait) : INFINITE;
  return reader->Take(buffer, StopAccess::Event(stop), limit_ms);
}

Status WriteAll(Stream stream, std::string_view bytes, const StopSignal* stop) {
  const HANDLE stop_event = StopAccess::Event(stop);
  if (stop_event == nullptr) {
    if (const DWORD failure = WriteEverything(HandleOf(stream), bytes)) {
      return Fail(Error(ErrorText(failure)));
    }
    return {};
  }
  DWORD failure = ERROR_SUCCESS;
  StopWriter* const writer = Started<StopWriter>(failure);
  if (writer == nullptr) return Fail(Error("CreateThread: " + ErrorText(failure)));
  return writer->Write(HandleOf(stream), bytes, stop_event);
}

// ---- Files

struct File::Handle {
  OwnedHandle handle;
};

// What the layer reads and makes of a File.
struct FileAccess {
  static File Make(OwnedHandle handle, std::string path) {
    File file;
    file.handle_->handle = std::move(handle);
    file.path_ = std::move(path);
    return file;
  }
  static HANDLE Get(const File& file) { return file.handle_->handle.get(); }
};

File::File() : handle_(std::make_unique<Handle>()) {}
File::~File() = default;
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;

Result<File::Info> File::Stat() const {
  const HANDLE handle = handle_->handle.get();
  ::SetLastError(NO_ERROR);
  const DWORD type = ::GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
    return Fail(SystemError("stat", path_, ::GetLastError()));
  }
  if (type != FILE_TYPE_DISK) return Info{};  // a pipe, a console, the null device
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) == FALSE) {
    return Fail(SystemError("stat", path_, ::GetLastError()));
  }
  return Info{.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0,
              .size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow};
}

Result<std::string> File::RealPath() const {
  std::string real;
  if (const DWORD failure = FinalPath(handle_->handle.get(), real)) {
    return Fail(SystemError("realpath", path_, failure));
  }
  return real;
}

Result<std::string> File::ReadAll(std::uint64_t limit) {
  std::string content;
  for (;;) {
    const std::size_t used = content.size();
    if (used > limit) return Fail(Error("read " + path_ + ": file too large"));
    // One byte past the limit at most: that byte tells a file that is too large.
    std::size_t room = std::clamp<std::size_t>(used, 4096, 1U << 30);
    if (limit - used < room) room = static_cast<std::size_t>(limit - used + 1);
    DWORD got = 0;
    DWORD failure = ERROR_SUCCESS;
    content.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
      failure = ReadSome(handle_->handle.get(), data + used, static_cast<DWORD>(room), got);
      return used + got;
    });
    if (failure != ERROR_SUCCESS) return Fail(SystemError("read", path_, failure));
    if (got == 0) return content;
  }
}

Status File::Write(std::string_view bytes) {
  if (const DWORD failure = WriteEverything(handle_->handle.get(), bytes)) {
    return Fail(SystemError("write", path_, failure));
  }
  return {};
}

Status File::SyncAndClose() {
  if (::FlushFileBuffers(handle_->handle.get()) == FALSE) {
    return Fail(SystemError("sync", path_, ::GetLastError()));
  }
  if (!handle_->handle.Close()) return Fail(SystemError("close", path_, ::GetLastError()));
  return {};
}

bool File::Lock(std::chrono::milliseconds wait, const std::function<bool()>& give_up) {
  // LockFileEx has no time limit of its own: try without blocking, with pauses growing to 50 ms,
  // until the wait is over or the caller gives up. The range is the whole file, however large it
  // grows.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  DWORD pause_ms = 1;
  for (;;) {
    OVERLAPPED from_start{};
    if (::LockFileEx(handle_->handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     MAXDWORD, MAXDWORD, &from_start) != FALSE) {
      return true;
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (give_up && give_up())) return false;
    ::Sleep(static_cast<DWORD>(std::min<std::int64_t>(pause_ms, left.count())));
    pause_ms = std::min<DWORD>(pause_ms * 2, 50);
  }
}

Result<File> OpenForReading(const std::string& path, bool create) {
  PrivateSecurity security;
  if (create) {
    if (const DWORD failure = security.Init()) return Fail(SystemError("open", path, failure));
  }
  const std::wstring wide = SystemPath(path);
  // A link at the last component is opened itself, not followed; a folder opens too (its caller
  // asks Stat whether it is a file).
  OwnedHandle handle(
      ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, create ? security.get() : nullptr,
                    create ? OPEN_ALWAYS : OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return Fail(SystemError("open", path, ::GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof(tag)) ==
      FALSE) {
    return Fail(SystemError("open", path, ::GetLastError()));
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A symbolic link or a junction names another file.
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) return Fail(LinkRefused(path));
    // Other reparse points (a cloud file's placeholder, a deduplicated file) are the file itself,
    // read through the driver that owns them: opened again, following them, and refused should
    // the name meanwhile lead elsewhere.
    OwnedHandle followed(::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!followed.valid()) return Fail(SystemError("open", path, ::GetLastError()));
    if (!SameFile(handle.get(), followed.get())) return Fail(LinkRefused(path));
    handle = std::move(followed);
  }
  return FileAccess::Make(std::move(handle), path);
}

Result<FileIdentity> Identify(const std::string& path) {
  // Opened for its attributes alone, a link at the last component itself: MinGW's stat has no
  // file number (st_ino is always 0) and follows links.
  OwnedHandle handle(::CreateFileW(
      SystemPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return Fail(SystemError("stat", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO times{};
  if (::GetFileInformationByHandle(handle.get(), &info) == FALSE ||
      ::GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &times, sizeof(times)) == FALSE) {
    return Fail(SystemError("stat", path, ::GetLastError()));
  }
  return FileIdentity{.volume = info.dwVolumeSerialNumber,
                      .number = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                      .size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                      .modified = times.LastWriteTime.QuadPart,
                      .changed = times.ChangeTime.QuadPart};
}

Status CheckPrivate(const File& file) {
  const std::string& path = file.path();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD failure = ::GetSecurityInfo(FileAccess::Get(file), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                    nullptr, &dacl, nullptr, &descriptor);
  if (failure != ERROR_SUCCESS) return Fail(SystemError("security", path, failure));
  const std::unique_ptr<void, LocalFreer> owned(descriptor);
  std::vector<std::byte> user;
  if ((failure = ProcessUser(user)) != ERROR_SUCCESS) {
    return Fail(SystemError("security", path, failure));
  }
  const PSID user_sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  // The user, and those who rule the machine anyway.
  const auto trusted = [user_sid](PSID sid) {
    return ::EqualSid(sid, user_sid) != FALSE || ::IsWellKnownSid(sid, WinLocalSystemSid) != FALSE ||
           ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != FALSE;
  };
  const std::string quoted = "\"" + path + "\"";
  if (owner == nullptr || !trusted(owner)) {
    return Fail(Error("refused: " + path + " belongs to another user (" +
                          (owner == nullptr ? std::string("no owner") : SidText(owner)) + ")" +
                          std::string(kNotPrivate) + "remove it, or take it over (takeown /f " +
                          quoted + ")",
                      Error::Kind::kNotPrivate));
  }
  // No access list at all lets everyone do everything.
  PSID writer = nullptr;
  bool everyone = dacl == nullptr;
  for (DWORD i = 0; !everyone && writer == nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (::GetAce(dacl, i, &entry) == FALSE) {
      return Fail(SystemError("security", path, ::GetLastError()));
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // An entry only for what is made inside does not apply to this object itself.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;  // a denial only takes away; audits and labels grant nothing
    }
    // Both kinds begin alike: the header, the mask, then the SID.
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // CREATOR OWNER names no one once the object is made; OWNER RIGHTS is the owner, trusted.
    if ((allowed->Mask & kChangingRights) == 0 || trusted(sid) ||
        ::IsWellKnownSid(sid, WinCreatorOwnerSid) != FALSE ||
        ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid) != FALSE) {
      continue;
    }
    writer = sid;
  }
  if (everyone) {
    return Fail(Error("refused: " + path + " can be written by others (it has no access list)" +
                          std::string(kNotPrivate) + "icacls " + quoted +
                          " /inheritance:r /grant:r \"%USERNAME%:F\"",
                      Error::Kind::kNotPrivate));
  }
  if (writer != nullptr) {
    // Inherited entries become the object's own first, so that the one can be removed.
    const std::string who = SidText(writer);
    return Fail(Error("refused: " + path + " can be written by others (" + who + ")" +
                          std::string(kNotPrivate) + "icacls " + quoted +
                          " /inheritance:d, then icacls " + quoted + " /remove:g *" + who,
                      Error::Kind::kNotPrivate));
  }
  return {};
}

Result<File> OpenPrivateFolder(const std::string& path) {
  // Links are followed; READ_CONTROL reads the owner and the access list.
  OwnedHandle handle(::CreateFileW(SystemPath(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                   kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                   nullptr));
  if (!handle.valid()) return Fail(SystemError("open", path, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle.get(), &info) == FALSE) {
    return Fail(SystemError("open", path, ::GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Fail("open " + path + ": not a directory");
  }
  File folder = FileAccess::Make(std::move(handle), path);
  if (auto refused = CheckPrivate(folder); !refused) return Fail(std::move(refused.error()));
  return folder;
}

Result<File> CreatePrivateFile(const std::string& folder, std::string_view prefix) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr int kNamesTried = 100;
  std::string stem = folder;
  if (!stem.empty() && !IsSeparator(stem.back()) && stem.back() != ':') stem += '\\';
  stem += prefix;
  const std::string pattern = stem + "XXXXXX";
  PrivateSecurity security;
  if (const DWORD failure = security.Init()) return Fail(SystemError("open", pattern, failure));
  DWORD failure = ERROR_FILE_EXISTS;
  for (int tried = 0; tried < kNamesTried && failure == ERROR_FILE_EXISTS; ++tried) {
    std::array<unsigned char, 6> random{};
    if (auto made = RandomBytes(random); !made) {
      return Fail(Error("open " + pattern + ": " + made.error().text));
    }
    std::string path = stem;
    for (const unsigned char byte : random) path += kAlphabet[byte % kAlphabet.size()];
    OwnedHandle handle(::CreateFileW(SystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                     security.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.valid()) return FileAccess::Make(std::move(handle), std::move(path));
    failure = ::GetLastError();
  }
  return Fail(SystemError("open", pattern, failure));
}

Status MakePrivateFolder(const std::string& path) {
  PrivateSecurity security;
  DWORD failure = security.Init();
  if (failure == ERROR_SUCCESS) {
    if (::CreateDirectoryW(SystemPath(path).c_str(), security.get()) != FALSE) return {};
    failure = ::GetLastError();
    if (failure == ERROR_ALREADY_EXISTS) return {};
  }
  return Fail(SystemError("mkdir", path, failure));
}

Status AddName(const std::string& from, const std::string& to) {
  if (::CreateHardLinkW(SystemPath(to).c_str(), SystemPath(from).c_str(), nullptr) != FALSE) {
    return {};
  }
  const DWORD failure = ::GetLastError();
  return Fail(SystemError("link " + from, to, failure));
}

Status Replace(const std::string& from, const std::string& to) {
  // Windows refuses to replace a file that another handle has open, and a reader in another
  // process holds the file for the moment of one read: try again for up to a second, with pauses
  // growing to 50 ms, before giving up.
  const std::wstring wide_from = SystemPath(from);
  const std::wstring wide_to = SystemPath(to);
  DWORD failure = ERROR_SUCCESS;
  DWORD pause_ms = 1;
  for (DWORD waited_ms = 0;; waited_ms += pause_ms, pause_ms = std::min<DWORD>(pause_ms * 2, 50)) {
    if (::MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE) {
      return {};
    }
    failure = ::GetLastError();
    const bool in_use = failure == ERROR_ACCESS_DENIED || failure == ERROR_SHARING_VIOLATION;
    if (!in_use || waited_ms >= 1000) break;
    ::Sleep(pause_ms);
  }
  return Fail(SystemError("rename " + from, to, failure));
}

void RemoveName(const std::string& path) { (void)::DeleteFileW(SystemPath(path).c_str()); }

void SyncFolder(const std::string&) {
  // Nothing to do: Windows has no call that makes a folder's names durable, and needs none. NTFS
  // logs every change of a name in its journal, and the replace asks for its change to be written
  // through before it returns.
}

Result<std::string> RealPath(const std::string& path) {
  // CreateFileW makes a relative path absolute itself, as GetFullPathNameW would.
  const OwnedHandle handle(::CreateFileW(SystemPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                         nullptr));
  if (!handle.valid()) return Fail(SystemError("realpath", path, ::GetLastError()));
  std::string real;
  if (const DWORD failure = FinalPath(handle.get(), real)) {
    return Fail(SystemError("realpath", path, failure));
  }
  return real;
}

std::string JoinPath(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  const bool ends = IsSeparator(folder.back()) || folder.back() == ':';
  return folder + (ends ? "" : "\\") + std::string(name);
}

bool IsAbsolutePath(std::string_view path) {
  if (!path.empty() && IsSeparator(path[0])) return true;  // "\\host\share", or rooted on this drive
  return path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == ':' && IsSeparator(path[2]);
}

bool IsInside(std::string_view folder, std::string_view path) {
  // Both are real paths as the system gives them, so their case and separators agree.
  if (!path.starts_with(folder) || path.size() == folder.size()) return false;
  return IsSeparator(folder.back()) || IsSeparator(path[folder.size()]);
}

std::string FolderOf(const std::string& path) {
  const std::size_t separator = path.find_last_of("/\\");
  if (separator != std::string::npos) return path.substr(0, separator + 1);
  // "C:name" names a file in the current folder of drive C.
  const bool drive = path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':';
  return drive ? path.substr(0, 2) : "";
}

JudgedPath JudgePath(std::string_view folder, std::string_view path) {
  using Verdict = JudgedPath::Verdict;
  // A NUL would end the name the system is given, so that what follows it would be judged but
  // never opened; no name holds a control character.
  if (std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return {Verdict::kInvalid, {}};
  }
  std::string text(path);
  std::ranges::replace(text, '/', '\\');
  std::string full;
  if (InSystemNamespace(std::string_view(text))) {
    // A drive or a share in the system's namespaces is the same file as without the prefix;
    // whatever else they hold (pipes, devices, volumes by their identifier) is no file of a folder.
    const std::string_view inner = std::string_view(text).substr(4);
    if (StartsWithDriveRoot(inner)) {
      full = inner;
    } else if (AsciiLower(inner.substr(0, 4)) == "unc\\") {
      full = "\\\\" + std::string(inner.substr(4));
    } else {
      return {Verdict::kDevice, {}};
    }
  } else if (text.starts_with("\\\\") || StartsWithDriveRoot(text)) {
    full = std::move(text);
  } else if (text.starts_with('\\')) {
    // Rooted on the folder's own drive or share.
    full = std::string(RootOf(folder).value_or("")) + text;
  } else {
    full = JoinPath(std::string(folder), text);
  }
  const auto root = RootOf(full);
  if (!root) return {Verdict::kInvalid, {}};
  // "." and ".." resolved by the text, never above the root.
  std::vector<std::string_view> names;
  for (const std::string_view name : NamesOf(std::string_view(full).substr(root->size()))) {
    if (name == ".") continue;
    if (name != "..") {
      names.push_back(name);
    } else if (!names.empty()) {
      names.pop_back();
    }
  }
  std::string cleaned(*root);
  for (const std::string_view name : names) cleaned.append("\\").append(name);
  if (names.empty()) cleaned += '\\';
  // Names are the same in any letter case.
  if (!IsInside(AsciiLower(folder), AsciiLower(cleaned))) return {Verdict::kOutside, {}};
  // The names below the folder: none a device, and none that the system would read otherwise
  // than it stands (a stream after ":", a dot or blank at the end, which it drops).
  for (const std::string_view name : NamesOf(std::string_view(cleaned).substr(folder.size()))) {
    if (IsWindowsDeviceName(name)) return {Verdict::kDevice, {}};
    if (std::ranges::any_of(name, IsForbiddenInWindowsNames) || name.ends_with('.') ||
        name.ends_with(' ')) {
      return {Verdict::kInvalid, {}};
    }
  }
  return {Verdict::kInside, std::move(cleaned)};
}

}  // namespace tarnwell::platform
