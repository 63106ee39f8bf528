#include "openapi/token_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "support/file_access.h"
#include "support/reference_gcm.h"
#include "support/skip_note.h"
#include "support/temp_dir.h"

namespace tarnwell::openapi {
namespace {

namespace fs = std::filesystem;

const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdef01234567";
const std::string kKey32 = "0123456789abcdef0123456789abcdef";
const std::string kBody =
    R"({"code":0,"msg":"ok","data":{"access_token":"tok-1","expire_in":1900000000}})";

std::string AuthFailure() { return std::string(kDecryptFailed) + "message authentication failed"; }

using testing::FileAccess;
using testing::NoteSkipped;
using testing::ReferenceGcm;
using testing::TempDir;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TEST(TokenSeal, UsesTheFileLayoutForEveryKeySize) {
  const std::string binary_body = std::string("\0\xff\x01 body", 8) + std::string(70000, 'x');
  for (const std::string& key : {kKey16, kKey24, kKey32}) {
    const auto no_reference = testing::ReferenceGcmMissing(key.size());
    if (no_reference) NoteSkipped("the layout against the reference", *no_reference);
    for (const std::string& body : {kBody, std::string(), binary_body}) {
      SCOPED_TRACE(::testing::Message() << "key " << key.size() << " bytes, body " << body.size());
      const auto sealed = SealToken(key, body);
      ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
      ASSERT_EQ(sealed->size(), body.size() + 28);
      const auto opened = OpenToken(key, *sealed);
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      EXPECT_EQ(*opened, body);
      if (no_reference) continue;

      // nonce | ciphertext | tag, readable by any AES-GCM implementation.
      std::string tag = sealed->substr(sealed->size() - 16);
      const auto reference =
          ReferenceGcm(false, key, sealed->substr(0, 12), sealed->substr(12, body.size()), tag);
      ASSERT_TRUE(reference.has_value());
      EXPECT_EQ(*reference, body);
      if (!body.empty()) {
        EXPECT_NE(sealed->substr(12, body.size()), body);
      }

      // And the other way round: a file sealed elsewhere under a chosen nonce opens.
      const std::string nonce = "fixed-nonce!";
      std::string other_tag;
      const auto ciphertext = ReferenceGcm(true, key, nonce, body, other_tag);
      ASSERT_TRUE(ciphertext.has_value());
      const auto foreign = OpenToken(key, nonce + *ciphertext + other_tag);
      ASSERT_TRUE(foreign.has_value()) << foreign.error().text;
      EXPECT_EQ(*foreign, body);
    }
  }
}

TEST(TokenSeal, DrawsAFreshNonceForEverySeal) {
  const auto first = SealToken(kKey24, kBody);
  const auto second = SealToken(kKey24, kBody);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->substr(0, 12), second->substr(0, 12));
  EXPECT_NE(*first, *second);
}

TEST(TokenSeal, RejectsKeysOfTheWrongLength) {
  const auto good = SealToken(kKey24, kBody);
  ASSERT_TRUE(good.has_value());
  for (const std::size_t size : std::array<std::size_t, 8>{0, 1, 15, 20, 23, 31, 33, 64}) {
    SCOPED_TRACE(::testing::Message() << "key of " << size << " bytes");
    const std::string key(size, 'k');
    const std::string expected =
        std::string(kCipherFailed) + "crypto/aes: invalid key size " + std::to_string(size);
    const auto sealed = SealToken(key, kBody);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().text, expected);
    // The key is checked before the file, whatever the file holds.
    for (const std::string& file : {*good, std::string(5, 'x')}) {
      const auto opened = OpenToken(key, file);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().text, expected);
      EXPECT_FALSE(opened.error().IsNotFound());
    }
  }
}

TEST(TokenOpen, RejectsShortDamagedAndForeignFiles) {
  const auto good = SealToken(kKey24, kBody);
  ASSERT_TRUE(good.has_value());
  const auto flipped = [&](std::size_t at) {
    std::string bytes = *good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  const std::string nonce_missing(kNonceMissing);
  const struct {
    const char* name;
    std::string key;
    std::string file;
    std::string error;
  } cases[] = {
      {"empty file", kKey24, "", nonce_missing},
      {"11 bytes", kKey24, good->substr(0, 11), nonce_missing},
      {"12 bytes", kKey24, good->substr(0, 12), AuthFailure()},
      {"20 bytes", kKey24, good->substr(0, 20), AuthFailure()},
      {"27 bytes", kKey24, good->substr(0, 27), AuthFailure()},
      {"one byte short", kKey24, good->substr(0, good->size() - 1), AuthFailure()},
      {"one byte extra", kKey24, *good + "x", AuthFailure()},
      {"nonce damaged", kKey24, flipped(3), AuthFailure()},
      {"ciphertext damaged", kKey24, flipped(12 + 5), AuthFailure()},
      {"tag damaged", kKey24, flipped(good->size() - 1), AuthFailure()},
      {"other key", "76543210fedcba9876543210", *good, AuthFailure()},
      {"other key size", kKey32, *good, AuthFailure()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = OpenToken(c.key, c.file);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text, c.error);
    EXPECT_FALSE(opened.error().IsNotFound());
  }
}

std::set<std::string> Entries(const std::string& directory) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Expects a file error's text to end in ": WHY". Where WHY is the system's own words
// (`system_words`), Windows words them in its own language and version: there only that it says
// something is. Gives what comes before, or nothing when the text has no ": ".
std::optional<std::string> ExpectWhy(const std::string& text, std::string_view why,
                                     bool system_words) {
  const std::size_t colon = text.rfind(": ");
  if (colon == std::string::npos) {
    ADD_FAILURE() << "no \": \" in " << text;
    return std::nullopt;
  }
  if (kWindows && system_words) {
    EXPECT_GT(text.size(), colon + 2) << text;
  } else {
    EXPECT_EQ(text.substr(colon + 2), why);
  }
  return text.substr(0, colon);
}

// Expects a file error's text to be "WHERE: WHY", as ExpectWhy reads WHY.
void ExpectFileError(const std::string& text, const std::string& where, std::string_view why,
                     bool system_words) {
  EXPECT_EQ(ExpectWhy(text, why, system_words), where);
}

// Expects the file at `path` to be the user's alone, where the system shows who may open a file.
void ExpectOwnerOnly(const std::string& path) {
  static const std::optional<std::string> unknown = testing::FileAccessUnknown();
  if (unknown) {
    NoteSkipped("who may open " + path, *unknown);
    return;
  }
  EXPECT_EQ(FileAccess(path), testing::OwnerOnlyAccess()) << path;
}

// A device among the files: reading it never ends, or ends at once.
#ifdef _WIN32
const std::string kNullDevice = "NUL";
const std::string kEndlessDevice = "NUL";
#else
const std::string kNullDevice = "/dev/null";
const std::string kEndlessDevice = "/dev/zero";
#endif

TEST(ReadCacheFile, ReadsEveryByteAndTellsMissingFromOtherFailures) {
  TempDir dir;
  const std::string bytes = std::string("\0\x01\xfe\n", 4) + std::string(10000, 'z');
  Put(dir.File("file"), bytes);
  ASSERT_TRUE(fs::create_directory(dir.File("sub")));

  const auto read = ReadCacheFile(dir.File("file"));
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, bytes);

  const struct {
    const char* name;
    std::string path;
    std::string why;
    bool system_words;
    bool not_found;
  } cases[] = {
      {"missing file", dir.File("absent"), "no such file or directory", true, true},
      {"missing directory", dir.File("absent/access_token.json"), "no such file or directory", true,
       true},
      {"a directory", dir.File("sub"), "not a regular file", false, false},
      // Windows says a file on the path is a missing folder, as it says of one that is missing.
      {"a file on the path", dir.File("file/x"), "not a directory", true, kWindows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failed = ReadCacheFile(c.path);
    ASSERT_FALSE(failed.has_value());
    ExpectFileError(failed.error().text, "open " + c.path, c.why, c.system_words);
    EXPECT_EQ(failed.error().IsNotFound(), c.not_found);
  }
}

TEST(ReadCacheFile, PermissionDeniedIsNotMissing) {
  TempDir dir;
  const std::string path = dir.File("access_token.json");
  Put(path, "sealed");
  ASSERT_TRUE(testing::DenyAllAccess(path));
  if (std::ifstream(path).is_open()) {
    GTEST_SKIP() << "this process reads files whatever they allow (root on Linux; Wine checks no "
                    "access lists)";
  }
  const auto failed = ReadCacheFile(path);
  ASSERT_FALSE(failed.has_value());
  ExpectFileError(failed.error().text, "open " + path, "permission denied", true);
  EXPECT_FALSE(failed.error().IsNotFound());
}

TEST(ReadCacheFile, ReadsARegularFileAloneNeverThroughALinkAndNeverWaiting) {
  TempDir dir;
  const std::string at_bound(kMaxCacheFileBytes, 'b');
  Put(dir.File("file"), kBody);
  Put(dir.File("at the bound"), at_bound);
  Put(dir.File("past the bound"), at_bound + "x");
  ASSERT_TRUE(fs::create_directory(dir.File("sub")));

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> content;  // or else the error:
    std::string where{};
    std::string why{};
    bool system_words = false;
    bool not_found = false;
  };
  const auto open_error = [](const char* name, const std::string& path, std::string why,
                             bool system_words = false, bool not_found = false) {
    return Case{name, path, std::nullopt, "open " + path, std::move(why), system_words, not_found};
  };
  std::vector<Case> cases = {
      {"a file", dir.File("file"), kBody},
      {"a file at the bound", dir.File("at the bound"), at_bound},
      {"a file past the bound", dir.File("past the bound"), std::nullopt,
       "read " + dir.File("past the bound"), "file too large"},
      open_error("missing file", dir.File("absent"), "no such file or directory", true, true),
      open_error("missing directory", dir.File("absent/access_token.json"),
                 "no such file or directory", true, true),
      open_error("a file on the path", dir.File("file/x"), "not a directory", true, kWindows),
      open_error("a directory", dir.File("sub"), "not a regular file"),
      open_error("a device", kNullDevice, "not a regular file"),
  };
  // Windows has no FIFOs among its files.
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);  // no writer: opening it would wait
  cases.push_back(open_error("a FIFO", dir.File("fifo"), "not a regular file"));
#endif
  const struct {
    const char* name;
    std::string target;
    std::string link;
  } links[] = {
      {"a link to a file", dir.File("file"), dir.File("link to a file")},
      {"a link to a device", kEndlessDevice, dir.File("link to a device")},
      {"a dangling link", dir.File("outside"), dir.File("dangling link")},
  };
  for (const auto& link : links) {
    if (const auto linked = testing::MakeSymlink(link.target, link.link); !linked) {
      ASSERT_TRUE(kWindows) << link.name << ": " << linked.error().text;
      NoteSkipped(link.name, linked.error().text);
      continue;
    }
    cases.push_back(open_error(link.name, link.link, "too many levels of symbolic links"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = ReadCacheFile(c.path);
    if (c.content) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, *c.content);
      continue;
    }
    ASSERT_FALSE(read.has_value());
    ExpectFileError(read.error().text, c.where, c.why, c.system_words);
    EXPECT_EQ(read.error().IsNotFound(), c.not_found);
  }
  EXPECT_FALSE(fs::exists(dir.File("outside")));
}

TEST(WriteFileAtomically, CreatesAnOwnerOnlyFileAndReplacesByRename) {
  TempDir dir;
  const std::string path = dir.File("access_token.json");
#ifndef _WIN32
  const mode_t old_mask = ::umask(0);  // the mode must not depend on a permissive umask
#endif

  const auto created = WriteFileAtomically(path, "first");
  EXPECT_TRUE(created.has_value()) << created.error().text;
  EXPECT_EQ(Slurp(path), "first");
  ExpectOwnerOnly(path);

  // The old content stays reachable under a second name: a rename puts a new file in place,
  // where a rewrite in place would change what the second name shows too.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  fs::create_hard_link(path, dir.File("old"));
  const std::string second = std::string("\0second\xff", 8);
  const auto replaced = WriteFileAtomically(path, second);
#ifndef _WIN32
  ::umask(old_mask);
#endif
  EXPECT_TRUE(replaced.has_value()) << replaced.error().text;
  EXPECT_EQ(Slurp(path), second);
  ExpectOwnerOnly(path);
  EXPECT_EQ(Slurp(dir.File("old")), "first");
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"access_token.json", "old"}));
}

TEST(WriteFileAtomically, WritesABareNameInTheWorkingDirectory) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto written = WriteFileAtomically("access_token.json", "bare");
  fs::current_path(previous);
  EXPECT_TRUE(written.has_value()) << written.error().text;
  EXPECT_EQ(Slurp(dir.File("access_token.json")), "bare");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"access_token.json"});
}

TEST(WriteFileAtomically, FailsWithoutLeavingATemporaryFile) {
  TempDir dir;
  ASSERT_TRUE(fs::create_directory(dir.File("access_token.json")));  // rename cannot replace it
  const struct {
    const char* name;
    std::string path;
    std::string prefix;  // of the text: the temporary file's name ends in random characters
    std::string where;   // what follows them, up to the system's words
    std::string why;
  } cases[] = {
      {"missing directory", dir.File("missing/access_token.json"),
       "open " + dir.File("missing/.access_token.json.XXXXXX"), "", "no such file or directory"},
      {"directory in the way", dir.File("access_token.json"),
       "rename " + dir.File(".access_token.json."), " " + dir.File("access_token.json"),
       "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = WriteFileAtomically(c.path, kBody);
    ASSERT_FALSE(written.has_value());
    const Error& error = written.error();
    EXPECT_TRUE(error.text.starts_with(c.prefix)) << error.text;
    const auto where = ExpectWhy(error.text, c.why, true);
    EXPECT_TRUE(where.value_or("").ends_with(c.where)) << error.text;
    EXPECT_FALSE(error.IsNotFound());
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"access_token.json"});
    EXPECT_TRUE(Entries(dir.File("access_token.json")).empty());
  }
}

// A small file system of its own needs a mount namespace: Linux's.
#ifndef _WIN32
// Runs `body` in a child process and returns what it wrote to the pipe.
template <class Body>
std::string InChild(Body body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "skip: no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string report = body();
    const bool sent =
        ::write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string report;
  std::array<char, 4096> buffer{};
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer.data(), buffer.size())) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    report.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "child failed: " + report;
  }
  return report;
}

TEST(WriteFileAtomically, FullDiskKeepsThePreviousFile) {
  TempDir dir;
  const std::string path = dir.File("access_token.json");
  const std::string previous(100, 'p');
  // A 16 KiB tmpfs, mounted in a mount namespace of a child process so it vanishes with it.
  const std::string report = InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16k") != 0) {
      return "skip: mount: " + std::string(std::strerror(errno));
    }
    const auto first = WriteFileAtomically(path, previous);
    if (!first) return "first write failed: " + first.error().text;
    const auto full = WriteFileAtomically(path, std::string(64 * 1024, 'n'));
    std::string names;
    for (const auto& name : Entries(dir.path())) names += name + ";";
    return (full ? "no error" : full.error().text) + "\n" +
           (Slurp(path) == previous ? "intact" : "changed") + "\n" + names;
  });
  if (report.starts_with("skip: ")) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << report.substr(6) << ")";
  }
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3U) << report;
  EXPECT_TRUE(lines[0].starts_with("write " + dir.File(".access_token.json."))) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": no space left on device")) << lines[0];
  EXPECT_EQ(lines[1], "intact");
  EXPECT_EQ(lines[2], "access_token.json;");
}

#endif  // _WIN32

TEST(TokenFileLock, ExcludesASecondHolderUntilReleased) {
  TempDir dir;
  const std::string path = dir.File("access_token.json");
  const std::string lock_path = path + ".lock";

  // A second open of the file competes, in this process too: flock belongs to the open file
  // description, LockFileEx to the handle.
  const auto try_lock = [&lock_path] {
    auto file = platform::OpenForReading(lock_path);
    return file.has_value() && file->Lock(std::chrono::milliseconds(0));
  };
  {
    const TokenFileLock lock(path, std::chrono::seconds(5));
    ASSERT_TRUE(lock.held());
    ExpectOwnerOnly(lock_path);
    EXPECT_FALSE(try_lock());
    // A child started while the lock is held must not inherit it. Checked where /proc lists the
    // descriptors; a Windows handle is inherited only when made inheritable.
#ifndef _WIN32
    int descriptors = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (fs::read_symlink(entry.path(), error) != lock_path) continue;
      ++descriptors;
      const int fd = std::stoi(entry.path().filename().string());
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(descriptors, 1);
#endif
  }
  EXPECT_TRUE(try_lock());
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"access_token.json.lock"});

  const TokenFileLock nowhere(dir.File("missing/access_token.json"), std::chrono::seconds(5));
  EXPECT_FALSE(nowhere.held());
}

TEST(TokenFileLock, GivesUpWhenAnotherHolderKeepsItPastTheWait) {
  TempDir dir;
  const std::string path = dir.File("access_token.json");
  const TokenFileLock first(path, std::chrono::seconds(5));
  ASSERT_TRUE(first.held());
  const auto start = std::chrono::steady_clock::now();
  const TokenFileLock second(path, std::chrono::milliseconds(200));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(second.held());
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

// A wait that the call's end cuts short (a stop, its cancellation) ends at the next try, however
// long it could have lasted; a free lock is taken without asking.
TEST(TokenFileLock, EndsItsWaitWhenTheCallIsToEnd) {
  TempDir dir;
  const std::string path = dir.File("access_token.json");
  int asked = 0;
  const std::function<bool()> third_time = [&asked] { return ++asked == 3; };
  {
    const TokenFileLock first(path, std::chrono::seconds(5), third_time);
    ASSERT_TRUE(first.held());
    EXPECT_EQ(asked, 0);
    const TokenFileLock second(path, std::chrono::seconds(20), third_time);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.ended());
    EXPECT_EQ(asked, 3);
  }
  const TokenFileLock again(path, std::chrono::hours(1), third_time);
  EXPECT_TRUE(again.held());
  EXPECT_FALSE(again.ended());
}

}  // namespace
}  // namespace tarnwell::openapi
