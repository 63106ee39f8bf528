// The one place that speaks to the operating system. Everything above it is portable C++: it
// names files by UTF-8 paths, holds them as File objects and meets the process's streams, stop
// signals and environment only through what is declared here. One folder per family of systems
// implements it (posix/ for Linux, macOS and the BSDs); the build picks the folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tarnwell::platform {

// ---- The process

// Readies the process before anything else runs: a standard stream closed at start is put on the
// null device (input then ends at once and writes fail, as with the stream closed), the streams
// carry bytes unchanged, output to a pipe or socket is written so that a stop can end a write
// its reader does not take, a closed reader is a write error rather than the end of the process,
// and large buffers go back to the system when freed.
void PrepareProcess();

// The command line's arguments as UTF-8, the program's name first. `argc` and `argv` are main's;
// where the system passes them in another encoding, they are read afresh from the system.
[[nodiscard]] std::vector<std::string> Arguments(int argc, char** argv);

// The absolute path of this program's executable; nothing when the system does not say.
[[nodiscard]] std::optional<std::string> ExecutablePath();

// The user's home folder (HOME; on Windows USERPROFILE); nothing when it is not known.
[[nodiscard]] std::optional<std::string> HomeFolder();

// An environment variable's value as UTF-8; nothing when it is unset.
[[nodiscard]] std::optional<std::string> GetEnv(const char* name);

// The broken-down local time of `when`.
[[nodiscard]] std::tm LocalTime(std::time_t when);

// Fills `out` with random bytes from the system's generator, fit for keys and nonces; fails,
// saying why, when the system has none to give.
[[nodiscard]] Status RandomBytes(std::span<unsigned char> out);

// True when `host` is a literal loopback address (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
[[nodiscard]] bool IsLoopbackAddress(const std::string& host);

// The addresses `host` resolves to for a TCP connection, each as its bytes in network order (4
// for IPv4, 16 for IPv6), in the order the system prefers them, without repeats. A numeric
// address in any form the system reads ("127.1", "2130706433", "0x7f000001", "[::1]" without its
// brackets) gives the address it stands for; a name is looked up as the system looks names up
// (hosts file, DNS). Fails, without an address, with "lookup HOST: what went wrong".
[[nodiscard]] Result<std::vector<std::vector<std::uint8_t>>> ResolveHost(const std::string& host);

// ---- The stop signals

// The signals that ask the server to stop (SIGINT and SIGTERM; Ctrl-C, Ctrl-Break and closing
// the console where there are consoles). Once installed they no longer end the process: they are
// seen here, and stay seen.
class StopSignal {
 public:
  // Takes the signals over; fails, saying why, when they cannot be.
  [[nodiscard]] static Result<std::unique_ptr<StopSignal>> Install();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // True once a stop signal came.
  [[nodiscard]] bool Requested() const;
  // Waits up to `duration`; true as soon as a stop signal came.
  [[nodiscard]] bool Wait(std::chrono::milliseconds duration) const;

 private:
  StopSignal() = default;
  friend struct StopAccess;
  struct State;
  std::unique_ptr<State> state_;
};

// ---- The reload signal

// Takes the signal that asks a server to read its configuration again (SIGHUP; Windows has none,
// and there this does nothing) over: from then on it no longer ends the process but is kept for
// TakeReload. Fails, saying why, when it cannot be.
[[nodiscard]] Status InstallReloadSignal();
// True when the reload signal came since the last call (several count as one).
[[nodiscard]] bool TakeReload();

// ---- The standard streams

// What one read of standard input gave.
struct InputRead {
  enum class Status { kData, kEnd, kStopped, kTimedOut, kFailed };
  Status status = Status::kEnd;
  std::size_t size = 0;  // kData: the bytes read into the buffer
  std::string error;     // kFailed: what went wrong ("is a directory")
  std::string call;      // kFailed: the call that failed ("read", "poll")
};

// Waits until standard input has bytes, ends or fails, or `stop` comes (when given), then reads
// at most buffer.size() bytes. With `wait`, gives kTimedOut when none of that happened within it
// (zero: only looks).
[[nodiscard]] InputRead ReadInput(std::span<char> buffer, const StopSignal* stop,
                                  std::optional<std::chrono::milliseconds> wait = std::nullopt);

enum class Stream { kOutput, kError };

// Writes all of `bytes` to a standard stream, waiting for room while its reader is slow. A failed
// write gives the system's text ("broken pipe"); with `stop`, a wait for room ends when it comes
// (Error::Kind::kStopped).
[[nodiscard]] Status WriteAll(Stream stream, std::string_view bytes,
                              const StopSignal* stop = nullptr);

// ---- Files

// An open file; closed when it goes. Error texts name the path it was opened by.
class File {
 public:
  File();
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // Whether it is a regular file (not a directory, FIFO or device), and its size.
  struct Info {
    bool regular = false;
    std::uint64_t size = 0;
  };
  [[nodiscard]] Result<Info> Stat() const;
  // Its real path: absolute, links resolved, whatever name it was opened by.
  [[nodiscard]] Result<std::string> RealPath() const;
  // Reads from where it stands to the end; more than `limit` bytes fail with "read PATH: file too
  // large".
  [[nodiscard]] Result<std::string> ReadAll(std::uint64_t limit);
  [[nodiscard]] Status Write(std::string_view bytes);
  // Makes what was written durable, then closes, reporting either failure ("sync PATH: ...").
  [[nodiscard]] Status SyncAndClose();
  // Locks the whole file for this process, waiting at most `wait`; false when it cannot be had
  // in that time, the file system has no locks, or `give_up` (when given, asked between tries,
  // which are at most 50 ms apart) says so. Closing the file releases it.
  [[nodiscard]] bool Lock(std::chrono::milliseconds wait,
                          const std::function<bool()>& give_up = {});

 private:
  friend struct FileAccess;
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string path_;
};

// What tells one version of a file from another without reading it: which file it is (its volume
// and its number there), its size, and when its content and its metadata (owner, permissions,
// access list) last changed. A file replaced, rewritten or given other permissions has another
// identity; one left alone keeps its own.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t number = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // in the system's units: ns on POSIX, 100 ns on Windows
  std::int64_t changed = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` names, taken without following a link at its last component and
// without opening the file for reading (so without waiting for a FIFO's writer). A missing file or
// folder is Error::Kind::kNotFound; texts are "stat PATH: what went wrong".
[[nodiscard]] Result<FileIdentity> Identify(const std::string& path);

// Opens a file for reading without following a link at its last component (Error::Kind::kIsLink)
// and without waiting for a FIFO's writer; a missing file or folder is Error::Kind::kNotFound.
// With `create`, a missing file is made, readable and writable by the user alone. Texts are
// "open PATH: what went wrong".
[[nodiscard]] Result<File> OpenForReading(const std::string& path, bool create = false);

// A new file in `folder`, named `prefix` and random characters, readable and writable by the
// user alone, open for writing.
[[nodiscard]] Result<File> CreatePrivateFile(const std::string& folder, std::string_view prefix);

// Gives the file at `from` the further name `to` in the same folder, never replacing a file
// there (Error::Kind::kExists when `to` is taken).
[[nodiscard]] Status AddName(const std::string& from, const std::string& to);

// Puts the file at `from` in place of `to` in one step: a reader sees the old file or the new.
[[nodiscard]] Status Replace(const std::string& from, const std::string& to);

// Removes a name; a missing one is no error. Best effort.
void RemoveName(const std::string& path);

// Makes the folder `path`, readable and writable by the user alone; its parent must exist. A
// folder already there is no error. Texts are "mkdir PATH: what went wrong".
[[nodiscard]] Status MakePrivateFolder(const std::string& path);

// What CheckPrivate says of what it refuses, after "refused: PATH " and why ("belongs to another
// user (uid 65534)", "can be written by others (mode 0777)"), before how to put it right.
inline constexpr std::string_view kNotPrivate =
    "; only your own files and folders, which no one else can write, are trusted: ";

// Whether the open file or folder is the user's own, as ssh asks of its folder: owned by the user
// this process runs as (or by the system itself: root; on Windows SYSTEM or the Administrators)
// and writable by no one else (neither group nor others; on Windows, no entry of its access list
// lets anyone but those write). What is judged is the object open, not whatever its name leads to
// now. Else an error of Kind::kNotPrivate: "refused: PATH", why, kNotPrivate and the command that
// mends it ("chmod go-w PATH"); the system's text when it cannot tell.
[[nodiscard]] Status CheckPrivate(const File& file);

// Opens the folder `path` (a link to a folder is followed) and checks it as CheckPrivate does; the
// open folder tells its real path. A missing folder is Kind::kNotFound, anything else than a
// folder "open PATH: not a directory".
[[nodiscard]] Result<File> OpenPrivateFolder(const std::string& path);

// Makes the names in `folder` durable (after a file was added or replaced); best effort.
void SyncFolder(const std::string& folder);

// The real path of `path`: absolute, links resolved.
[[nodiscard]] Result<std::string> RealPath(const std::string& path);

// `name` inside `folder`, joined with this system's separator.
[[nodiscard]] std::string JoinPath(const std::string& folder, std::string_view name);

// Whether `path` is absolute, so that no folder goes before it ("/a"; on Windows "C:\a", "\\host\a"
// and "\a").
[[nodiscard]] bool IsAbsolutePath(std::string_view path);

// Whether the real path `path` lies below the real path `folder`.
[[nodiscard]] bool IsInside(std::string_view folder, std::string_view path);

// Where a path from a user's text leads, judged from the text and the real path of `folder`
// alone, before anything opens it: on Windows opening a name can reach another host (a share
// such as "\\host\share\x", which offers the user's credentials) or a device ("COM1", "NUL.txt",
// "\\.\pipe\x"). A relative path is taken inside `folder`; "." and ".." are resolved by the text.
struct JudgedPath {
  enum class Verdict {
    kInside,   // `full` names it: absolute, cleaned, below `folder`
    kOutside,  // it leads out of the folder, or to another host or drive
    kDevice,   // it names a device, a pipe or another namespace of the system rather than a file
    kInvalid,  // it holds what no file name on this system may: a NUL, a control character, a
               // stream or wildcard character, a name ending in a dot or blank
  };
  Verdict verdict = Verdict::kOutside;
  std::string full;
};
[[nodiscard]] JudgedPath JudgePath(std::string_view folder, std::string_view path);

// The folder part of a path, with its separator ("a/b/c" gives "a/"; "c" gives "").
[[nodiscard]] std::string FolderOf(const std::string& path);

}  // namespace tarnwell::platform
