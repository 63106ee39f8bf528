// The token lifecycle through the access-token middleware: when the cache is read, when a token
// is fetched, and what every failure tells the client.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "openapi/service.h"
#include "openapi/token_file.h"
#include "openapi/url.h"
#include "platform/platform.h"
#include "support/file_access.h"
#include "support/harness.h"
#include "support/skip_note.h"

namespace tarnwell {
namespace {

using testing::FakePlatform;
using testing::kNow;
using testing::ServerHarness;
using testing::TokenReply;

// A reply with code 0 and null data is enough here: the tests look at which requests went out and
// with which token, not at what the tool makes of the data.
constexpr std::string_view kOk = R"({"code":0,"msg":"ok","data":null})";

class TokenLifecycle : public ::testing::Test {
 protected:
  TokenLifecycle() { platform_.Reply("GET", "/open/v1/user_info", {.body = std::string(kOk)}); }

  int TokenRequests() const {
    int count = 0;
    for (const auto& request : platform_.requests()) count += request.path == openapi::kTokenPath;
    return count;
  }
  std::string CachePath() const { return harness_.dir.File("access_token.json"); }
  std::string BindingPath() const { return harness_.dir.File("access_token.json.binding"); }
  std::string Call() { return harness_.CallTool("get_user_info"); }
  // The token the platform saw on the last tool request.
  std::string LastTokenSent() const {
    const auto requests = platform_.requests();
    const auto it = requests.back().headers.find("Access_token");
    return it == requests.back().headers.end() ? "" : it->second;
  }
  // Caches `reply` for this application at this platform, as a refresh would, in the harness's
  // folder or in `folder`.
  void WriteCache(std::string_view reply, const std::string& folder = "") {
    const std::string& key = harness_.settings.aes_encrypt_secret;
    auto sealed = openapi::SealToken(key, reply);
    ASSERT_TRUE(sealed.has_value());
    auto binding =
        openapi::BindToken(key, testing::kAppId, openapi::OriginOf(platform_.base_url()), *sealed);
    ASSERT_TRUE(binding.has_value());
    const std::string cache = folder.empty() ? CachePath() : folder + "/access_token.json";
    std::ofstream(cache, std::ios::binary) << *sealed;
    std::ofstream(cache + std::string(openapi::kBindingSuffix), std::ios::binary) << *binding;
  }
  std::string ErrorResult(std::string_view text) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" +
           std::string(text) + R"("}],"isError":true}})";
  }

  FakePlatform platform_;
  // Built from platform_, so it must stay declared after it; it is also destroyed first.
  ServerHarness harness_{platform_};
};

TEST_F(TokenLifecycle, FetchesOnceAndReusesTheSealedReply) {
  harness_.ScriptToken("tok-1");
  ASSERT_NE(Call().find(R"("result")"), std::string::npos);
  ASSERT_NE(Call().find(R"("result")"), std::string::npos);
  EXPECT_EQ(TokenRequests(), 1);
  EXPECT_EQ(LastTokenSent(), "tok-1");

  struct stat info{};
  ASSERT_EQ(::stat(CachePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string reply = TokenReply("tok-1", kNow + 3600);
  // Sealing adds 28 bytes to the reply: the 12-byte nonce at the front, which the binding check
  // below slices off, and 16 more.
  EXPECT_EQ(static_cast<std::size_t>(info.st_size), reply.size() + 28);
  const std::string& key = harness_.settings.aes_encrypt_secret;
  auto sealed = openapi::ReadCacheFile(CachePath());
  ASSERT_TRUE(sealed.has_value());
  // The platform's reply is cached byte for byte, not as a reduced form with just the token and
  // its expiry.
  EXPECT_EQ(openapi::OpenToken(key, *sealed).value(), reply);

  // Its companion: HMAC-SHA256 under the cache key over the label, the app id, the platform's
  // origin and the cache file's nonce, with a NUL after each but the last; 32 raw bytes.
  ASSERT_EQ(::stat(BindingPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The NULs are added as single characters because a string literal containing one would end
  // there when converted to std::string.
  const std::string message = std::string("tarnwell token cache binding 1") + '\0' + "app-1" +
                              '\0' + "http://127.0.0.1:" + std::to_string(platform_.port()) + '\0' +
                              sealed->substr(0, 12);
  unsigned char mac[32];
  unsigned int length = 0;
  ASSERT_NE(
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length),
      nullptr);
  EXPECT_EQ(openapi::ReadCacheFile(BindingPath()).value(),
            std::string(reinterpret_cast<const char*>(mac), length));
}

TEST_F(TokenLifecycle, ACachedTokenServesOnlyTheAppAndThePlatformItWasFetchedFor) {
  // In one process the platform's address is looked up at each call, and the file last opened
  // is remembered: neither may hand a token to another application or platform. Every token
  // request gets a new token; the second platform is another origin (its port).
  FakePlatform second;
  std::atomic<int> issued = 0;
  for (FakePlatform* platform : {&platform_, &second}) {
    platform->Handle(
        "POST", std::string(openapi::kTokenPath), [this, &issued](const testing::RecordedRequest&) {
          return testing::ScriptedReply{
              .body = TokenReply("tok-" + std::to_string(++issued), harness_.now + 3600)};
        });
    platform->Reply("GET", "/open/v1/user_info", {.body = std::string(kOk)});
  }
  const struct {
    std::string_view name;
    std::string app_id;
    FakePlatform* platform;
    bool fetches;
  } steps[] = {
      {"first app, first platform", "app-1", &platform_, true},
      {"the same again", "app-1", &platform_, false},
      {"second app", "app-2", &platform_, true},
      {"first app again", "app-1", &platform_, true},
      {"second platform", "app-1", &second, true},
      {"first platform again", "app-1", &platform_, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    harness_.account->app_id = step.app_id;
    harness_.account->platform = [url = step.platform->base_url()] { return url; };
    platform_.ClearRequests();
    second.ClearRequests();
    const std::string token = "tok-" + std::to_string(issued + (step.fetches ? 1 : 0));
    ASSERT_NE(Call().find(R"("result")"), std::string::npos);

    const auto requests = step.platform->requests();
    ASSERT_EQ(requests.size(), step.fetches ? 2u : 1u);
    if (step.fetches) {
      EXPECT_EQ(requests.front().path, openapi::kTokenPath);
      EXPECT_NE(requests.front().body.find(R"("app_id":")" + step.app_id + "\""), std::string::npos)
          << requests.front().body;
    }
    EXPECT_EQ(requests.back().Header("access_token"), token);
    EXPECT_TRUE((step.platform == &second ? platform_ : second).requests().empty());
  }
}

TEST_F(TokenLifecycle, RefreshesFiveMinutesBeforeTheTokenLapses) {
  // The boundary is exact: a token with 301 s left is used and one with 300 s left is replaced. A
  // cached reply that parses but lacks a usable token or expiry leads to a fetch, not to an error.
  const struct {
    std::string_view name;
    std::string cached;
    bool refetched;
  } cases[] = {
      {"301 s left", TokenReply("old", kNow + 301), false},
      {"300 s left", TokenReply("old", kNow + 300), true},
      {"lapsed", TokenReply("old", kNow - 10), true},
      {"no expire_in", R"({"code":0,"data":{"access_token":"old"}})", true},
      {"empty token", TokenReply("", kNow + 3600), true},
      {"no data", R"({"code":0})", true},
  };
  harness_.ScriptToken("new");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since a refetch in the case before has left "new" in the cache.
    WriteCache(c.cached);
    platform_.ClearRequests();
    ASSERT_NE(Call().find(R"("result")"), std::string::npos);
    EXPECT_EQ(TokenRequests(), c.refetched ? 1 : 0);
    EXPECT_EQ(LastTokenSent(), c.refetched ? "new" : "old");
  }
}

TEST_F(TokenLifecycle, AnUnreadableCacheFailsTheCallWithoutFetching) {
  harness_.ScriptToken("new");
  auto other_key = openapi::SealToken("0123456789abcdef", TokenReply("old", kNow + 3600));
  // 11 bytes are too few for the 12-byte nonce, which has its own message. 20 bytes hold a nonce
  // but no valid sealed text, and the last file is well formed but sealed under a different key.
  // None gets a companion file, and the call still fails instead of fetching.
  const struct {
    std::string_view name;
    std::string file;
    std::string message_start;
  } cases[] = {
      {"11 bytes", std::string(11, 'x'), "加密数据不完整，缺少 nonce"},
      {"20 bytes", std::string(20, 'x'), "解密失败："},
      {"another key", *other_key, "解密失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(CachePath(), std::ios::binary | std::ios::trunc) << c.file;
    platform_.ClearRequests();
    const std::string reply = Call();
    EXPECT_NE(reply.find(R"("text":")" + c.message_start), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("isError":true)"), std::string::npos) << reply;
    EXPECT_TRUE(platform_.requests().empty());
    EXPECT_EQ(openapi::ReadCacheFile(CachePath()).value(), c.file);  // left untouched
  }
  // A sealed reply that is not an envelope.
  WriteCache("not json");
  // This file opens and its binding matches, so the failure comes from parsing the reply.
  EXPECT_NE(Call().find("解析 JSON 数据失败："), std::string::npos);
  WriteCache(R"({"code":0,"data":{"expire_in":"soon"}})");
  // An expire_in of the wrong type is an error, whereas a missing one, as in the refresh test,
  // leads to a fetch.
  EXPECT_NE(Call().find("解析数据字段失败："), std::string::npos);
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(TokenLifecycle, APlatformRefusalFailsTheCallAndWritesNothing) {
  // With status 401 too: the token endpoint's refusal is a failed sign-in, no refused token.
  for (const int status : {200, 401}) {
    SCOPED_TRACE(status);
    platform_.Reply("POST", "/open/v1/access_token",
                    {.status = status, .body = R"({"code":10001,"msg":"app_id 或 secret_key 错误"})"});
    EXPECT_EQ(Call(), ErrorResult("app_id 或 secret_key 错误"));
    EXPECT_FALSE(openapi::ReadCacheFile(CachePath()).has_value());
  }
  // The token request's log line leaves the reply out, and no secret is logged.
  const std::string log = harness_.Log();
  EXPECT_NE(log.find("Tarnwell接口-接口返回错误"), std::string::npos);
  EXPECT_EQ(log.find("response="), std::string::npos);
  EXPECT_EQ(log.find("secret-1"), std::string::npos);
}

TEST_F(TokenLifecycle, ARefusedTokenLeavesTheCacheOnlyWhileTheCacheStillHoldsIt) {
  openapi::TarnwellOpenApiService service(harness_.env, platform_.base_url());
  service.app_id = testing::kAppId;
  service.source_dir = harness_.dir.path();
  // Another process sharing the folder has replaced the refused token already: it stays.
  WriteCache(TokenReply("tok-2", kNow + 3600));
  service.ForgetAccessToken("tok-1");
  EXPECT_EQ(service.ReadAccessToken().data.access_token, "tok-2");
  service.ForgetAccessToken("tok-2");
  EXPECT_FALSE(openapi::ReadCacheFile(CachePath()).has_value());
  // The next call fetches a new token.
  harness_.ScriptToken("tok-3");
  ASSERT_NE(Call().find(R"("result")"), std::string::npos);
  EXPECT_EQ(TokenRequests(), 1);
  EXPECT_EQ(LastTokenSent(), "tok-3");
}

TEST_F(TokenLifecycle, AFailedSaveFailsTheCallAndEveryCallFetchesAgain) {
  harness_.ScriptToken("tok-1");
  const std::string source_dir = harness_.settings.source_dir;
  const struct {
    std::string_view name;
    std::string source_dir;
    std::string directory_in_the_way;  // made before the calls, when not empty
    std::string cause;                 // how the file system's text begins
  } cases[] = {
      // (A missing folder is made, but not its parents.)
      {"a folder whose parent is missing", harness_.dir.File("missing/deeper"), "", "open "},
      {"a directory where the companion goes", source_dir, BindingPath(), "rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.account->token_folder = c.source_dir;
    if (!c.directory_in_the_way.empty()) {
      ASSERT_TRUE(std::filesystem::create_directory(c.directory_in_the_way));
    }
    platform_.ClearRequests();
    const std::string first = Call();
    EXPECT_NE(first.find(std::string(openapi::kSaveFailed) + c.cause), std::string::npos) << first;
    EXPECT_NE(first.find(R"("isError":true)"), std::string::npos);
    (void)Call();
    EXPECT_EQ(TokenRequests(), 2);
    EXPECT_EQ(platform_.requests().size(), 2u);  // no tool request ran
  }
}

TEST_F(TokenLifecycle, OnlyTheUsersOwnFolderAndFilesAreTrusted) {
  // Each case plants a valid token under the default key for this application and platform, as
  // anyone who knows both can, in a token folder of its own; then one of the folder, the cache
  // file, its companion or the lock file is made another user's, or writable by others.
  harness_.ScriptToken("tok-own");
  enum class Change { kOthersWrite, kGroupWrites, kAnotherOwner };
  const struct {
    std::string_view name;
    std::string_view file;  // in the folder, or "" for the folder itself
    Change change;
    std::string_view why;
  } cases[] = {
      {"another user's folder", "", Change::kAnotherOwner, " belongs to another user"},
      {"a folder that everyone may write", "", Change::kOthersWrite, " can be written by others"},
      {"a group-writable folder", "", Change::kGroupWrites, " can be written by others"},
      {"another user's cache file", "access_token.json", Change::kAnotherOwner,
       " belongs to another user"},
      {"a cache file that everyone may write", "access_token.json", Change::kOthersWrite,
       " can be written by others"},
      {"another user's companion", "access_token.json.binding", Change::kAnotherOwner,
       " belongs to another user"},
      {"a group-writable companion", "access_token.json.binding", Change::kGroupWrites,
       " can be written by others"},
      {"another user's lock file", "access_token.json.lock", Change::kAnotherOwner,
       " belongs to another user"},
      {"a lock file that everyone may write", "access_token.json.lock", Change::kOthersWrite,
       " can be written by others"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = harness_.dir.File("folder-" + std::to_string(++row));
    ASSERT_TRUE(platform::MakePrivateFolder(folder).has_value());
    harness_.account->token_folder = folder;
    const std::string target = c.file.empty() ? folder : folder + "/" + std::string(c.file);
    if (c.file.ends_with(".lock")) {
      // The lock is taken when the token is to be fetched: no cache file yet.
      std::ofstream(target).flush();
    } else {
      WriteCache(TokenReply("tok-planted", kNow + 3600), folder);
    }
    const auto changed = c.change == Change::kAnotherOwner
                             ? testing::GiveToAnotherUser(target)
                             : testing::LetOthersWrite(target, c.change == Change::kGroupWrites);
    if (!changed) {
      testing::NoteSkipped(c.name, changed.error().text);
      continue;
    }
    platform_.ClearRequests();
    const std::string reply = Call();
    EXPECT_NE(reply.find(R"("isError":true)"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("text":"refused: )" + target + std::string(c.why)), std::string::npos)
        << reply;
    EXPECT_NE(reply.find(platform::kNotPrivate), std::string::npos) << reply;
    // Nothing reached the platform: neither the planted token nor a request for one of ours.
    EXPECT_TRUE(platform_.requests().empty());

    // Mended as the message says (the user vouches for the file now), the call goes through.
    if (c.change == Change::kAnotherOwner) {
      ASSERT_TRUE(testing::GiveToAnotherUser(target, /*back=*/true).has_value());
    } else {
      std::filesystem::permissions(target,
                                   std::filesystem::perms::group_write |
                                       std::filesystem::perms::others_write,
                                   std::filesystem::perm_options::remove);
    }
    EXPECT_NE(Call().find(R"("result")"), std::string::npos);
    EXPECT_EQ(LastTokenSent(), c.file.ends_with(".lock") ? "tok-own" : "tok-planted");
  }
}

TEST_F(TokenLifecycle, AWrongKeyLengthFailsWhenSealing) {
  harness_.ScriptToken("tok-1");
  // AES takes keys of 16, 24 or 32 bytes, so 20 cannot work. With no cache file to open, the key
  // is first needed after the fetch, hence the one token request below.
  harness_.env.token_cache_key = std::string(20, 'k');
  EXPECT_NE(Call().find("创建 AES cipher 失败："), std::string::npos);
  EXPECT_EQ(TokenRequests(), 1);
}

TEST_F(TokenLifecycle, NoHostMeansEveryCallFailsAsAnErrorResult) {
  harness_.account->platform = [] { return std::string(); };
  const std::string reply = Call();
  EXPECT_NE(reply.find(R"("isError":true)"), std::string::npos) << reply;
  EXPECT_NE(reply.find("unsupported protocol scheme"), std::string::npos) << reply;
  EXPECT_TRUE(platform_.requests().empty());
  EXPECT_NE(harness_.Log().find("Tarnwell接口-请求接口失败 url=\"open/v1/access_token\""),
            std::string::npos)
      << harness_.Log();
}

}  // namespace
}  // namespace tarnwell
