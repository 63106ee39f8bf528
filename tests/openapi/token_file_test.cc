#include "openapi/token_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>


namespace tarnwell::openapi {
namespace {

namespace fs = std::filesystem;

const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdef01234567";
const std::string kKey32 = "0123456789abcdef0123456789abcdef";
const std::string kBody =
    R"({"code":0,"msg":"ok","data":{"access_token":"tok-1","expire_in":1900000000}})";

std::string AuthFailure() { return std::string(kDecryptFailed) + "message authentication failed"; }

// AES-GCM straight from OpenSSL, independent of the code under test: encrypts `in` (filling
// `tag`) or decrypts it (checking `tag`). Empty on any failure.
std::optional<std::string> ReferenceGcm(bool encrypt, std::string_view key, std::string_view nonce,
                                        std::string_view in, std::string& tag) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const auto u = [](std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  std::string out(in.size(), '\0');
  int length = 0;
  tag.resize(16);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce), encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, u(in),
                       static_cast<int>(in.size())) != 1) {
    return std::nullopt;
  }
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) {
    return std::nullopt;
  }
  unsigned char last[16];
  if (EVP_CipherFinal_ex(ctx.get(), last, &length) != 1) return std::nullopt;
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

TEST(TokenSeal, UsesTheFileLayoutForEveryKeySize) {
  const std::string binary_body = std::string("\0\xff\x01 body", 8) + std::string(70000, 'x');
  for (const std::string& key : {kKey16, kKey24, kKey32}) {
    for (const std::string& body : {kBody, std::string(), binary_body}) {
      SCOPED_TRACE(testing::Message() << "key " << key.size() << " bytes, body " << body.size());
      const auto sealed = SealToken(key, body);
      ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
      ASSERT_EQ(sealed->size(), body.size() + 28);

      // nonce | ciphertext | tag, readable by any AES-GCM implementation.
      std::string tag = sealed->substr(sealed->size() - 16);
      const auto reference =
          ReferenceGcm(false, key, sealed->substr(0, 12), sealed->substr(12, body.size()), tag);
      ASSERT_TRUE(reference.has_value());
      EXPECT_EQ(*reference, body);
      if (!body.empty()) {
        EXPECT_NE(sealed->substr(12, body.size()), body);
      }

      const auto opened = OpenToken(key, *sealed);
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      EXPECT_EQ(*opened, body);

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
    SCOPED_TRACE(testing::Message() << "key of " << size << " bytes");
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

// A fresh directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "token_file_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

 private:
  std::string path_;
};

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

unsigned Mode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777U;
}

TEST(ReadCacheFile, ReadsEveryByteAndTellsMissingFromOtherFailures) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string bytes = std::string("\0\x01\xfe\n", 4) + std::string(10000, 'z');
  Put(dir / "file", bytes);
  ASSERT_TRUE(fs::create_directory(dir / "sub"));

  const auto read = ReadCacheFile(dir / "file");
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, bytes);

  const struct {
    const char* name;
    std::string path;
    std::string error;
    bool not_found;
  } cases[] = {
      {"missing file", dir / "absent", "open " + (dir / "absent") + ": no such file or directory",
       true},
      {"missing directory", dir / "absent/access_token.json",
       "open " + (dir / "absent/access_token.json") + ": no such file or directory", true},
      {"a directory", dir / "sub", "open " + (dir / "sub") + ": not a regular file", false},
      {"a file on the path", dir / "file/x", "open " + (dir / "file/x") + ": not a directory",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failed = ReadCacheFile(c.path);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, c.error);
    EXPECT_EQ(failed.error().IsNotFound(), c.not_found);
  }
}

TEST(ReadCacheFile, PermissionDeniedIsNotMissing) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "access_token.json";
  Put(path, "sealed");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "this process reads files whatever their mode (running as root)";
  }
  const auto failed = ReadCacheFile(path);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "open " + path + ": permission denied");
  EXPECT_FALSE(failed.error().IsNotFound());
}

TEST(ReadCacheFile, ReadsARegularFileAloneNeverThroughALinkAndNeverWaiting) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string at_bound(kMaxCacheFileBytes, 'b');
  Put(dir / "file", kBody);
  Put(dir / "at the bound", at_bound);
  Put(dir / "past the bound", at_bound + "x");
  ASSERT_TRUE(fs::create_directory(dir / "sub"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: opening it would wait
  fs::create_symlink(dir / "file", dir / "link to a file");
  fs::create_symlink("/dev/zero", dir / "link to the zero device");
  fs::create_symlink(dir / "outside", dir / "dangling link");

  const auto open_error = [](const std::string& path, std::string_view why) {
    return "open " + path + ": " + std::string(why);
  };
  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> content;  // or else the error:
    std::string error{};
    bool not_found = false;
  } cases[] = {
      {"a file", dir / "file", kBody},
      {"a file at the bound", dir / "at the bound", at_bound},
      {"a file past the bound", dir / "past the bound", std::nullopt,
       "read " + (dir / "past the bound") + ": file too large"},
      {"missing file", dir / "absent", std::nullopt,
       open_error(dir / "absent", "no such file or directory"), true},
      {"missing directory", dir / "absent/access_token.json", std::nullopt,
       open_error(dir / "absent/access_token.json", "no such file or directory"), true},
      {"a file on the path", dir / "file/x", std::nullopt,
       open_error(dir / "file/x", "not a directory")},
      {"a directory", dir / "sub", std::nullopt, open_error(dir / "sub", "not a regular file")},
      {"a FIFO", dir / "fifo", std::nullopt, open_error(dir / "fifo", "not a regular file")},
      {"a device", "/dev/null", std::nullopt, open_error("/dev/null", "not a regular file")},
      {"a link to a file", dir / "link to a file", std::nullopt,
       open_error(dir / "link to a file", "too many levels of symbolic links")},
      {"a link to /dev/zero", dir / "link to the zero device", std::nullopt,
       open_error(dir / "link to the zero device", "too many levels of symbolic links")},
      {"a dangling link", dir / "dangling link", std::nullopt,
       open_error(dir / "dangling link", "too many levels of symbolic links")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = ReadCacheFile(c.path);
    if (c.content) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, *c.content);
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, c.error);
    EXPECT_EQ(read.error().IsNotFound(), c.not_found);
  }
  EXPECT_FALSE(fs::exists(dir / "outside"));
}

TEST(WriteFileAtomically, CreatesAnOwnerOnlyFileAndReplacesByRename) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "access_token.json";
  const mode_t old_mask = ::umask(0);  // the mode must not depend on a permissive umask

  const auto created = WriteFileAtomically(path, "first");
  EXPECT_FALSE(created.has_value()) << created->text;
  EXPECT_EQ(Slurp(path), "first");
  EXPECT_EQ(Mode(path), 0600U);

  // The old content stays reachable under a second name: a rename puts a new file in place,
  // where a rewrite in place would change what the second name shows too.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::link(path.c_str(), (dir / "old").c_str()), 0);
  const std::string second = std::string("\0second\xff", 8);
  const auto replaced = WriteFileAtomically(path, second);
  ::umask(old_mask);
  EXPECT_FALSE(replaced.has_value()) << replaced->text;
  EXPECT_EQ(Slurp(path), second);
  EXPECT_EQ(Mode(path), 0600U);
  EXPECT_EQ(Slurp(dir / "old"), "first");
  EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"access_token.json", "old"}));
}

TEST(WriteFileAtomically, WritesABareNameInTheWorkingDirectory) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto written = WriteFileAtomically("access_token.json", "bare");
  fs::current_path(previous);
  EXPECT_FALSE(written.has_value()) << written->text;
  EXPECT_EQ(Slurp(dir / "access_token.json"), "bare");
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"access_token.json"});
}

TEST(WriteFileAtomically, FailsWithoutLeavingATemporaryFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(fs::create_directory(dir / "access_token.json"));  // rename cannot replace it
  const struct {
    const char* name;
    std::string path;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {"missing directory", dir / "missing/access_token.json",
       "open " + (dir / "missing/.access_token.json.XXXXXX"), ": no such file or directory"},
      {"directory in the way", dir / "access_token.json", "rename " + (dir / ".access_token.json."),
       " " + (dir / "access_token.json") + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = WriteFileAtomically(c.path, kBody);
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->text.starts_with(c.prefix)) << error->text;
    EXPECT_TRUE(error->text.ends_with(c.suffix)) << error->text;
    EXPECT_FALSE(error->IsNotFound());
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"access_token.json"});
    EXPECT_TRUE(Entries(dir / "access_token.json").empty());
  }
}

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
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "access_token.json";
  const std::string previous(100, 'p');
  // A 16 KiB tmpfs, mounted in a mount namespace of a child process so it vanishes with it.
  const std::string report = InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16k") != 0) {
      return "skip: mount: " + std::string(std::strerror(errno));
    }
    const auto first = WriteFileAtomically(path, previous);
    if (first) return "first write failed: " + first->text;
    const auto full = WriteFileAtomically(path, std::string(64 * 1024, 'n'));
    std::string names;
    for (const auto& name : Entries(dir.path())) names += name + ";";
    return (full ? full->text : "no error") + "\n" +
           (Slurp(path) == previous ? "intact" : "changed") + "\n" + names;
  });
  if (report.starts_with("skip: ")) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << report.substr(6) << ")";
  }
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3U) << report;
  EXPECT_TRUE(lines[0].starts_with("write " + dir / ".access_token.json.")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": no space left on device")) << lines[0];
  EXPECT_EQ(lines[1], "intact");
  EXPECT_EQ(lines[2], "access_token.json;");
}

TEST(TokenFileLock, ExcludesASecondHolderUntilReleased) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "access_token.json";
  const std::string lock_path = path + ".lock";

  // flock belongs to the open file description, so a second open in this process competes.
  const auto try_lock = [&lock_path] {
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
  };
  {
    const TokenFileLock lock(path, std::chrono::seconds(5));
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(Mode(lock_path), 0600U);
    EXPECT_FALSE(try_lock());
    // A child started while the lock is held must not inherit it.
    int descriptors = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (fs::read_symlink(entry.path(), error) != lock_path) continue;
      ++descriptors;
      const int fd = std::stoi(entry.path().filename().string());
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(descriptors, 1);
  }
  EXPECT_TRUE(try_lock());
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"access_token.json.lock"});

  const TokenFileLock nowhere(dir / "missing/access_token.json", std::chrono::seconds(5));
  EXPECT_FALSE(nowhere.held());
}

TEST(TokenFileLock, GivesUpWhenAnotherHolderKeepsItPastTheWait) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "access_token.json";
  const TokenFileLock first(path, std::chrono::seconds(5));
  ASSERT_TRUE(first.held());
  const auto start = std::chrono::steady_clock::now();
  const TokenFileLock second(path, std::chrono::milliseconds(200));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(second.held());
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarnwell::openapi
