// The real server with its token cache file under faults: damaged, unreadable, unwritable, on a
// full disk, and shared by several processes. A failed write never damages the previous file,
// the client gets the fixed message, and the cache holds nothing readable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>

#include "openapi/token_file.h"
#include "sandbox/sandbox.h"
#include "server/config.h"
#include "support/child_process.h"
#include "support/e2e.h"
#include "support/temp_dir.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::Describe;
using testing::ParseReply;
using testing::RegexEscape;
using testing::Reply;
using testing::ServerEnv;
using testing::TempDir;
using testing::ToolCallLine;

constexpr std::string_view kBanner = "start tarnwell mcp server !\n";
constexpr uid_t kNobody = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kUnshare = "/usr/bin/unshare";

// Why the cases that set file modes or put Linux file kinds in the folder cannot run for a Windows
// program.
constexpr std::string_view kLinuxFilesOnly =
    "file modes, FIFOs and symbolic links of a Linux file system are not what a Windows program "
    "under Wine sees (Windows guards files with ACLs)";

// How to start the server: a command line.
using Command = std::vector<std::string>;

// The server as a user whom file modes bind: root reads and writes whatever the modes say, so as
// root the server runs as "nobody" (through setpriv); otherwise as the test's own user. Nothing
// when that is not possible here.
std::optional<Command> Unprivileged() {
  if (::geteuid() != 0) return testing::ServerCommand();
  if (::access(kSetpriv, X_OK) != 0) return std::nullopt;
  Command command{kSetpriv, "--reuid=" + std::to_string(kNobody),
                  "--regid=" + std::to_string(kNobody), "--clear-groups", "--"};
  for (std::string& word : testing::ServerCommand()) command.push_back(std::move(word));
  return command;
}

// Gives a path to the user the server runs as.
void GiveToServerUser(const std::string& path) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
}

std::string GoodCacheBody(std::string_view token) {
  return testing::TokenReplyBody(token, std::time(nullptr) + 3600);
}

class TokenCacheFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<sandbox::Sandbox>(testing::SandboxOptions());
    const auto started = platform_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().text;
  }

  std::unique_ptr<ChildProcess> Start(const std::string& source_dir,
                                      const Command& command = testing::ServerCommand()) {
    return std::make_unique<ChildProcess>(command, ServerEnv(platform_->base_url(), source_dir));
  }

  Reply Call(ChildProcess& server, std::string_view tool = "get_user_info") {
    const auto line = server.Call(ToolCallLine(++id_, tool));
    return line ? ParseReply(*line) : Reply{.parse_error = "no reply line"};
  }

  // A successful get_user_info; notes the token the cache file at `cache` holds afterwards.
  void ExpectWorks(ChildProcess& server, const std::string& cache) {
    const Reply reply = Call(server);
    EXPECT_FALSE(reply.error_code) << Describe(reply);
    EXPECT_FALSE(reply.is_error) << Describe(reply);
    EXPECT_NE(reply.text.value_or("").find(R"("code":0)"), std::string::npos) << Describe(reply);
    const std::string token = testing::CachedToken(cache);
    EXPECT_FALSE(token.empty()) << "no valid cache file at " << cache;
    // (A Windows program's files are guarded by ACLs, not by these bits.)
    if (!testing::TargetIsWindows()) {
      EXPECT_EQ(testing::FileMode(cache), 0600);
    }
    tokens_.push_back(token);
  }

  // An error result whose one text item matches `pattern`.
  void ExpectErrorResult(const Reply& reply, const std::string& pattern) {
    ASSERT_TRUE(reply.valid) << reply.parse_error;
    EXPECT_FALSE(reply.error_code) << Describe(reply);
    EXPECT_TRUE(reply.is_error) << Describe(reply);
    EXPECT_EQ(reply.content_items, 1U);
    EXPECT_TRUE(std::regex_match(reply.text.value_or(""), std::regex(pattern))) << Describe(reply);
  }

  // Ends serving: exit status 0, nothing secret on stderr and, when `quiet`, nothing there but
  // the banner.
  void Finish(ChildProcess& server, bool quiet = true) {
    server.CloseStdin();
    EXPECT_EQ(server.Wait(), 0) << server.Stderr();
    const std::string log = server.Stderr();
    if (quiet) {
      EXPECT_EQ(log, kBanner);
    } else {
      EXPECT_TRUE(log.starts_with(kBanner)) << log;
    }
    testing::ExpectNoSecrets(log, tokens_);
  }

  std::unique_ptr<sandbox::Sandbox> platform_;
  std::vector<std::string> tokens_;
  int id_ = 0;
};

TEST_F(TokenCacheFaults, DamagedOrUnreadableFileFailsTheCallAndIsLeftAlone) {
  const std::string good_token = "tok-cached-5e77";
  tokens_.push_back(good_token);
  const auto good = openapi::SealToken(config::kDefaultTokenCacheKey, GoodCacheBody(good_token));
  ASSERT_TRUE(good.has_value());
  const auto sealed = [](std::string_view plaintext) {
    return openapi::SealToken(config::kDefaultTokenCacheKey, plaintext).value_or("");
  };
  std::string flipped = *good;
  flipped[20] = static_cast<char>(flipped[20] ^ 0x40);
  const std::string decrypt_failed =
      std::string(openapi::kDecryptFailed) + "message authentication failed";
  const std::string nonce_missing(openapi::kNonceMissing);

  // What stands at the cache path when it is not a file of given bytes. None of them may make a
  // call wait: a FIFO has no writer, and /dev/zero never ends.
  enum class Other { kNone, kDirectory, kFifo, kLinkToDevZero };
  // The server names the file by its own form of path: "\\" may separate the last part on Windows.
  const std::string not_regular = "open .+[/\\\\]access_token\\.json: not a regular file";
  const struct {
    std::string_view name;
    std::string bytes;  // the file's content, when `other` is kNone
    std::string text;   // a regular expression for the error result's text
    Other other = Other::kNone;
    bool unreadable = false;  // mode 000, read by a user whom modes bind
  } cases[] = {
      {"truncated", good->substr(0, 40), RegexEscape(decrypt_failed)},
      {"truncated inside the nonce", good->substr(0, 11), RegexEscape(nonce_missing)},
      {"emptied", "", RegexEscape(nonce_missing)},
      {"corrupted", flipped, RegexEscape(decrypt_failed)},
      {"sealed text that is not JSON", sealed("{\"code\":0,"),
       RegexEscape(openapi::kJsonFailed) + ".+"},
      {"sealed reply with a bad data member", sealed(R"({"code":0,"data":{"access_token":7}})"),
       RegexEscape(openapi::kDataFailed) + ".+"},
      {"a directory at the path", "", not_regular, Other::kDirectory},
      {"a FIFO at the path", "", not_regular, Other::kFifo},
      {"a link to /dev/zero at the path", "",
       "open .+/access_token\\.json: too many levels of symbolic links", Other::kLinkToDevZero},
      {"unreadable", *good, "open .+/access_token\\.json: permission denied", Other::kNone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.unreadable || c.other == Other::kFifo || c.other == Other::kLinkToDevZero) &&
        testing::TargetIsWindows()) {
      testing::NoteSkipped(c.name, kLinuxFilesOnly);
      continue;
    }
    TempDir dir;
    const std::string cache = dir.File("access_token.json");
    Command command = testing::ServerCommand();
    if (c.unreadable) {
      const auto unprivileged = Unprivileged();
      if (!unprivileged) {
        testing::NoteSkipped(c.name, std::string("running as root without ") + kSetpriv);
        continue;
      }
      command = *unprivileged;
      GiveToServerUser(dir.path());
    }
    switch (c.other) {
      case Other::kNone:
        testing::WriteFile(cache, c.bytes);
        break;
      case Other::kDirectory:
        ASSERT_TRUE(fs::create_directory(cache));
        break;
      case Other::kFifo:
        ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0) << std::strerror(errno);
        break;
      case Other::kLinkToDevZero:
        fs::create_symlink("/dev/zero", cache);
        break;
    }
    if (c.unreadable) {
      ASSERT_EQ(::chmod(cache.c_str(), 0), 0);
    }
    const fs::file_type kind = fs::symlink_status(cache).type();
    const std::int64_t token_requests = platform_->stats().token_requests;

    auto server = Start(dir.path(), command);
    ExpectErrorResult(Call(*server), c.text);
    // Nothing was fetched and nothing written: the file is as it was, and the next call fails
    // the same way.
    EXPECT_EQ(platform_->stats().token_requests, token_requests);
    EXPECT_EQ(fs::symlink_status(cache).type(), kind);
    if (c.other == Other::kNone) {
      EXPECT_EQ(testing::ReadFile(cache), c.bytes);
    }
    ExpectErrorResult(Call(*server), c.text);

    // Once the operator removes the file, the next call fetches a token and caches it.
    fs::remove_all(cache);
    ExpectWorks(*server, cache);
    EXPECT_EQ(platform_->stats().token_requests, token_requests + 1);
    Finish(*server);
  }
}

TEST_F(TokenCacheFaults, ALockPathThatIsNoRegularFileLocksNothingAndCreatesNothing) {
  if (testing::TargetIsWindows()) GTEST_SKIP() << kLinuxFilesOnly;
  // The lock is best effort: with a FIFO or a link at its path, calls go on unlocked. Opening the
  // FIFO must not wait for a writer, and nothing may be created where the link points.
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO at the lock path" : "a dangling link out of the folder");
    TempDir dir;
    TempDir outside;
    const std::string cache = dir.File("access_token.json");
    const std::string lock = cache + ".lock";
    if (fifo) {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0) << std::strerror(errno);
    } else {
      fs::create_symlink(outside.File("access_token.json.lock"), lock);
    }
    const fs::file_type kind = fs::symlink_status(lock).type();
    const std::int64_t token_requests = platform_->stats().token_requests;

    auto server = Start(dir.path());
    ExpectWorks(*server, cache);
    ExpectWorks(*server, cache);
    EXPECT_EQ(platform_->stats().token_requests, token_requests + 1);
    EXPECT_EQ(fs::symlink_status(lock).type(), kind);
    EXPECT_EQ(testing::DirectoryNames(outside.path()), std::vector<std::string>{});
    Finish(*server);
  }
}

TEST_F(TokenCacheFaults, ReadOnlyDirectoryKeepsThePreviousFile) {
  if (testing::TargetIsWindows()) GTEST_SKIP() << kLinuxFilesOnly;
  const auto command = Unprivileged();
  if (!command) GTEST_SKIP() << "running as root without " << kSetpriv;
  TempDir dir;
  const std::string cache = dir.File("access_token.json");
  const std::string lapsed = "tok-lapsed-0a11";
  tokens_.push_back(lapsed);
  testing::WriteSealedCache(dir.path(), testing::TokenReplyBody(lapsed, std::time(nullptr) - 60));
  GiveToServerUser(dir.path());
  GiveToServerUser(cache);
  const auto previous = testing::ReadFile(cache);
  const auto names = testing::DirectoryNames(dir.path());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);

  auto server = Start(dir.path(), *command);
  ExpectErrorResult(Call(*server), RegexEscape(std::string(openapi::kSaveFailed) + "open " +
                                               dir.path() + "/.access_token.json.XXXXXX") +
                                       ": permission denied");
  EXPECT_EQ(platform_->stats().token_requests, 1);
  EXPECT_EQ(testing::ReadFile(cache), previous);
  EXPECT_EQ(testing::DirectoryNames(dir.path()), names);

  // Writable again: the next call fetches once more and replaces the file.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  ExpectWorks(*server, cache);
  EXPECT_EQ(platform_->stats().token_requests, 2);
  EXPECT_NE(testing::CachedToken(cache), lapsed);
  Finish(*server);
}

TEST_F(TokenCacheFaults, FullDiskKeepsThePreviousFile) {
  if (testing::TargetIsWindows()) {
    GTEST_SKIP() << "a mount namespace of its own is Linux's; Wine's server would not share it";
  }
  if (::geteuid() != 0 || ::access(kUnshare, X_OK) != 0) {
    GTEST_SKIP() << "a small file system needs root and " << kUnshare;
  }
  // The source folder becomes a 16 KiB tmpfs in a mount namespace of the server's own, holding
  // the lapsed file and a filler that takes every free block; the user's alone, as a token
  // folder must be (a tmpfs starts as mode 1777).
  TempDir stage;
  TempDir dir;
  const std::string lapsed = "tok-lapsed-d15c";
  tokens_.push_back(lapsed);
  testing::WriteSealedCache(stage.path(), testing::TokenReplyBody(lapsed, std::time(nullptr) - 60));
  const std::string script =
      "mount -t tmpfs -o size=16k,mode=0700 tmpfs \"$1\" || exit 77\n"
      "cp \"$2/access_token.json\" \"$1/\" || exit 77\n"
      "cat /dev/zero > \"$1/filler\" 2>/dev/null\n"
      "shift 2\n"
      "exec \"$@\"\n";
  Command command{kUnshare, "--mount", "--", "/bin/sh", "-c", script, "sh", dir.path(),
                  stage.path()};
  for (std::string& word : testing::ServerCommand()) command.push_back(std::move(word));
  auto server = Start(dir.path(), command);
  if (!server->WaitForStderr(kBanner)) {
    const int status = server->Wait();
    if (status == 77) GTEST_SKIP() << "cannot mount a small tmpfs here: " << server->Stderr();
    FAIL() << "the server did not start (" << status << "): " << server->Stderr();
  }
  // The server's view of the folder, through its own mount namespace.
  const std::string view = "/proc/" + std::to_string(server->pid()) + "/root" + dir.path();
  const std::string cache = view + "/access_token.json";
  const auto previous = testing::ReadFile(cache);
  ASSERT_TRUE(previous.has_value());

  const Reply failed = Call(*server);
  ExpectErrorResult(failed, RegexEscape(std::string(openapi::kSaveFailed) + "write " + dir.path() +
                                        "/.access_token.json.") +
                                ".{6}: no space left on device");
  EXPECT_EQ(platform_->stats().token_requests, 1);
  EXPECT_EQ(testing::ReadFile(cache), previous);
  EXPECT_EQ(testing::DirectoryNames(view),
            (std::vector<std::string>{"access_token.json", "access_token.json.lock", "filler"}));

  // Space again: the next call fetches once more and replaces the file.
  ASSERT_EQ(::unlink((view + "/filler").c_str()), 0) << std::strerror(errno);
  ExpectWorks(*server, cache);
  EXPECT_EQ(platform_->stats().token_requests, 2);
  EXPECT_NE(testing::CachedToken(cache), lapsed);
  Finish(*server);
}

TEST_F(TokenCacheFaults, ProcessesSharingTheFolderFetchALapsedTokenOnce) {
  for (const int count : {2, 8}) {
    SCOPED_TRACE(::testing::Message() << count << " processes");
    TempDir dir;
    const std::string cache = dir.File("access_token.json");
    const std::string lapsed = "tok-lapsed-5a7e";
    tokens_.push_back(lapsed);
    testing::WriteSealedCache(dir.path(), testing::TokenReplyBody(lapsed, std::time(nullptr) - 60));
    const std::int64_t token_requests = platform_->stats().token_requests;

    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (int i = 0; i < count; ++i) servers.push_back(Start(dir.path()));
    for (auto& server : servers) ASSERT_TRUE(server->WaitForStderr(kBanner));
    // Every server is asked at once; each finds the token lapsed.
    for (auto& server : servers) {
      ASSERT_TRUE(server->Write(ToolCallLine(1, "get_access_token") + "\n"));
    }
    std::vector<std::string> seen;
    for (auto& server : servers) {
      const auto line = server->ReadLine();
      ASSERT_TRUE(line.has_value());
      const Reply reply = ParseReply(*line);
      EXPECT_FALSE(reply.is_error || reply.error_code) << Describe(reply);
      seen.push_back(testing::TokenOf(reply.text.value_or("")));
    }
    const std::int64_t fetched = platform_->stats().token_requests - token_requests;
    std::printf("[ figures  ] %d processes sharing SOURCE_DIR made %lld token request(s)\n", count,
                static_cast<long long>(fetched));
    EXPECT_EQ(fetched, 1);
    // They all got the one token now in the file, and it works for each.
    const std::string token = testing::CachedToken(cache);
    ASSERT_FALSE(token.empty());
    ASSERT_NE(token, lapsed);
    tokens_.push_back(token);
    EXPECT_EQ(seen, std::vector<std::string>(servers.size(), token));
    for (auto& server : servers) {
      ExpectWorks(*server, cache);
      Finish(*server);
    }
    EXPECT_EQ(platform_->stats().token_requests - token_requests, 1);
  }
}

TEST_F(TokenCacheFaults, StalledRefreshHoldsNoSharingProcessPastTwiceTheLimit) {
  // Every token request stalls past the 1-second limit. Waiting in turn for the one holding the
  // folder's lock, the last of eight would answer after eight limits; each may wait one limit for
  // the lock and then spend one on its own request.
  constexpr int kCount = 8;
  platform_->SetFault(std::string(sandbox::kTokenPath), {.delay_ms = 4000});
  TempDir dir;
  const std::string cache = dir.File("access_token.json");
  const std::string lapsed = "tok-lapsed-57a1";
  tokens_.push_back(lapsed);
  testing::WriteSealedCache(dir.path(), testing::TokenReplyBody(lapsed, std::time(nullptr) - 60));
  const auto previous = testing::ReadFile(cache);

  std::vector<std::unique_ptr<ChildProcess>> servers;
  for (int i = 0; i < kCount; ++i) {
    servers.push_back(std::make_unique<ChildProcess>(
        testing::ServerCommand(),
        ServerEnv(platform_->base_url(), dir.path(), {{"OPENAPI_TIMEOUT_SECONDS", "1"}})));
  }
  for (auto& server : servers) ASSERT_TRUE(server->WaitForStderr(kBanner));
  const auto start = std::chrono::steady_clock::now();
  for (auto& server : servers) {
    ASSERT_TRUE(server->Write(ToolCallLine(1, "get_user_info") + "\n"));
  }
  // Nine busy processes on two cores: a starved one may still be connecting when its limit ends.
  const std::string timed_out =
      RegexEscape("Post \"" + platform_->base_url() + "/open/v1/access_token\": ") + "(" +
      testing::TimedOutPattern("0 bytes received") +
      "|Timeout was reached: Connection timed out after [0-9]+ milliseconds)";
  for (auto& server : servers) {
    const auto line = server->ReadLine();
    ASSERT_TRUE(line.has_value());
    ExpectErrorResult(ParseReply(*line), timed_out);
  }
  const auto slowest = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_LT(slowest.count(), 4000) << "the last call waited for the others' requests in turn";
  EXPECT_EQ(testing::ReadFile(cache), previous);

  // The platform recovers and the next calls work. (Whether they fetch once between them depends
  // on the holder's refresh, file sync included, ending within the 1-second wait; with the
  // usual limit they do, as the test above shows.)
  platform_->ClearFaults();
  for (auto& server : servers) {
    ASSERT_TRUE(server->Write(ToolCallLine(2, "get_access_token") + "\n"));
  }
  for (auto& server : servers) {
    const auto line = server->ReadLine();
    ASSERT_TRUE(line.has_value());
    const Reply reply = ParseReply(*line);
    EXPECT_FALSE(reply.is_error || reply.error_code) << Describe(reply);
    tokens_.push_back(testing::TokenOf(reply.text.value_or("")));
    EXPECT_FALSE(tokens_.back().empty()) << Describe(reply);
  }
  EXPECT_FALSE(testing::CachedToken(cache).empty());
  for (auto& server : servers) Finish(*server, /*quiet=*/false);
}

TEST_F(TokenCacheFaults, AnExchangeLimitBeyondRangeStillRefreshes) {
  // The refresh waits for the folder's lock as long as one exchange may take; a limit of
  // LONG_MAX seconds must not overflow on the way there.
  TempDir dir;
  const std::string cache = dir.File("access_token.json");
  const std::string lapsed = "tok-lapsed-b16a";
  tokens_.push_back(lapsed);
  testing::WriteSealedCache(dir.path(), testing::TokenReplyBody(lapsed, std::time(nullptr) - 60));
  ChildProcess server(testing::ServerCommand(),
                      ServerEnv(platform_->base_url(), dir.path(),
                                {{"OPENAPI_TIMEOUT_SECONDS", "9223372036854775807"}}));
  ExpectWorks(server, cache);
  EXPECT_NE(testing::CachedToken(cache), lapsed);
  Finish(server);
}

TEST_F(TokenCacheFaults, AMissingTokenFolderIsMadeForTheUserAloneButNotItsParents) {
  // A host's default setting names a folder that a new system does not have yet.
  TempDir dir;
  const std::string folder = dir.File(".tarnwell");
  auto server = Start(folder);
  ExpectWorks(*server, folder + "/access_token.json");
  if (!testing::TargetIsWindows()) {
    EXPECT_EQ(testing::FileMode(folder), 0700);
  }
  Finish(*server);

  const std::string deeper = dir.File("missing/.tarnwell");
  auto refused = Start(deeper);
  ExpectErrorResult(Call(*refused), RegexEscape(std::string(openapi::kSaveFailed)) + ".+");
  EXPECT_EQ(testing::DirectoryNames(dir.path()), std::vector<std::string>{".tarnwell"});
  Finish(*refused, /*quiet=*/false);
}

TEST_F(TokenCacheFaults, CacheFilesAreOwnerOnlyAndHoldNoPlaintext) {
  TempDir dir;
  const std::string cache = dir.File("access_token.json");
  // A permissive umask must not widen the file's mode.
  auto server = Start(dir.path(), testing::ServerCommandInShell("umask 000; exec \"$@\""));
  ExpectWorks(*server, cache);
  const std::string token = tokens_.back();
  const auto sealed = testing::ReadFile(cache);
  const auto plaintext = testing::OpenCacheFile(cache);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(plaintext.has_value());
  EXPECT_EQ(sealed->size(), plaintext->size() + 28);
  // The companion saying whom the token is for shows neither the application nor the platform.
  const std::string binding = cache + ".binding";
  const auto companion = testing::ReadFile(binding);
  ASSERT_TRUE(companion.has_value());
  EXPECT_EQ(companion->size(), 32U);
  const std::string host = platform_->base_url().substr(platform_->base_url().find("//") + 2);
  for (const std::string_view secret :
       {std::string_view(token), testing::kE2eSecret, testing::kE2eAppId, std::string_view(host),
        std::string_view("access_token"), std::string_view("expire_in")}) {
    EXPECT_EQ(sealed->find(secret), std::string::npos) << secret << " stands in the file";
    EXPECT_EQ(companion->find(secret), std::string::npos) << secret << " stands in the companion";
  }
  EXPECT_EQ(testing::ReadFile(cache + ".lock"), "");
  if (testing::TargetIsWindows()) {
    testing::NoteSkipped("owner-only modes", kLinuxFilesOnly);
  } else {
    for (const std::string& file : {cache, binding, cache + ".lock"}) {
      EXPECT_EQ(testing::FileMode(file), 0600) << file;
    }
  }
  EXPECT_EQ(testing::DirectoryNames(dir.path()),
            (std::vector<std::string>{"access_token.json", "access_token.json.binding",
                                      "access_token.json.lock"}));
  Finish(*server);
}

}  // namespace
}  // namespace tarnwell
