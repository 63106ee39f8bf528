// The token store of a folder shared by many calls at once, and the pair of files it remembers.
#include "openapi/token_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "openapi/service.h"
#include "openapi/token_file.h"
#include "openapi/url.h"
#include "platform/platform.h"
#include "support/file_access.h"
#include "support/harness.h"

namespace tarnwell {
namespace {

using testing::kNow;
using testing::TokenReply;

constexpr std::string_view kOk = R"({"code":0,"msg":"ok","data":null})";

class TokenStoreTest : public ::testing::Test {
 protected:
  TokenStoreTest() { platform_.Reply("GET", "/open/v1/user_info", {.body = std::string(kOk)}); }

  int TokenRequests() const {
    int count = 0;
    for (const auto& request : platform_.requests()) count += request.path == openapi::kTokenPath;
    return count;
  }
  std::string CachePath() const { return harness_.dir.File("access_token.json"); }
  std::string BindingPath() const { return CachePath() + std::string(openapi::kBindingSuffix); }
  // The token the platform saw on the last tool request; "" when the last request was no tool's.
  std::string LastTokenSent() const {
    const auto requests = platform_.requests();
    if (requests.empty() || requests.back().path == openapi::kTokenPath) return "";
    return requests.back().Header("access_token");
  }
  // Seals `token` for `app_id` at this platform and puts both files in place as a refresh of
  // another process does: each a new file renamed over the old one.
  void Store(std::string_view token, std::string_view app_id = testing::kAppId) {
    const std::string& key = harness_.settings.aes_encrypt_secret;
    auto sealed = openapi::SealToken(key, TokenReply(token, kNow + 3600));
    ASSERT_TRUE(sealed.has_value());
    auto binding =
        openapi::BindToken(key, app_id, openapi::OriginOf(platform_.base_url()), *sealed);
    ASSERT_TRUE(binding.has_value());
    ASSERT_TRUE(openapi::WriteFileAtomically(CachePath(), *sealed).has_value());
    ASSERT_TRUE(openapi::WriteFileAtomically(BindingPath(), *binding).has_value());
  }
  // How often the harness folder's store read its files afresh.
  std::uint64_t FilesRead() const {
    return harness_.env.token_stores.For(harness_.settings.source_dir)->files_read();
  }

  testing::FakePlatform platform_;
  testing::ServerHarness harness_{platform_};
};

TEST_F(TokenStoreTest, ThirtyTwoCallsAtOnceShareOneTokenRequest) {
  // The platform holds its token reply until each of the calls has either asked for a token or
  // begun to wait for another's refresh (a waiting call asks whether it is to end as it begins),
  // so every call found the cache empty before any token arrived. Without a usable lock file the
  // calls of one process still fetch once.
  constexpr int kCalls = 32;
  const struct {
    std::string_view name;
    bool lock_file;
  } cases[] = {
      {"with the folder's lock file", true},
      {"with a folder where the lock file goes", false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = harness_.dir.File("folder-" + std::to_string(++row));
    ASSERT_TRUE(platform::MakePrivateFolder(folder).has_value());
    if (!c.lock_file) {
      ASSERT_TRUE(std::filesystem::create_directory(folder + "/access_token.json.lock"));
    }

    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    std::set<int> waiting;
    bool released = false;
    platform_.Handle("POST", std::string(openapi::kTokenPath),
                     [&](const testing::RecordedRequest&) {
                       std::unique_lock lock(mutex);
                       ++asked;
                       changed.notify_all();
                       // A generous bound: a broken store never gets every call this far.
                       (void)changed.wait_for(lock, std::chrono::seconds(10), [&] {
                         return released || asked + static_cast<int>(waiting.size()) >= kCalls;
                       });
                       released = true;
                       return testing::ScriptedReply{
                           .body = TokenReply("tok-" + std::to_string(asked), kNow + 3600)};
                     });
    platform_.ClearRequests();

    std::vector<openapi::TokenResult> results(kCalls);
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        openapi::TarnwellOpenApiService service(harness_.env, platform_.base_url());
        service.app_id = testing::kAppId;
        service.app_secret_key = testing::kAppSecret;
        service.source_dir = folder;
        service.end_requested = [&, i] {
          {
            const std::lock_guard lock(mutex);
            waiting.insert(i);
          }
          changed.notify_all();
          return false;
        };
        results[i] = service.GetAccessTokenStdio();
      });
    }
    for (std::thread& call : calls) call.join();

    EXPECT_EQ(TokenRequests(), 1);
    EXPECT_EQ(waiting.size(), static_cast<std::size_t>(kCalls - 1));
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(results[i].error) << results[i].error->text;
      EXPECT_EQ(results[i].data.access_token, "tok-1");
    }
  }
}

TEST_F(TokenStoreTest, AWaitForAnotherCallsRefreshEndsWhenTheCallIsToEndOrTheWaitRunsOut) {
  // One call's refresh holds the turn (the platform holds its token reply) while another call of
  // the same folder needs a token. The folder's lock file cannot be had, so the turn alone is
  // in play.
  const struct {
    std::string_view name;
    std::chrono::milliseconds lock_wait;
    bool ends;
    std::string_view error;  // the waiting call's, or "" when it fetches on its own
  } cases[] = {
      {"the call is to end", std::chrono::seconds(60), true, "context canceled"},
      {"the wait runs out", std::chrono::milliseconds(0), false, ""},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = harness_.dir.File("waits-" + std::to_string(++row));
    ASSERT_TRUE(platform::MakePrivateFolder(folder).has_value());
    ASSERT_TRUE(std::filesystem::create_directory(folder + "/access_token.json.lock"));
    harness_.env.token_lock_wait = c.lock_wait;  // taken when the folder's store is made

    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    bool released = false;
    platform_.Handle(
        "POST", std::string(openapi::kTokenPath), [&](const testing::RecordedRequest&) {
          std::unique_lock lock(mutex);
          const int number = ++asked;
          changed.notify_all();
          if (number == 1) {
            (void)changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
          }
          return testing::ScriptedReply{
              .body = TokenReply("tok-" + std::to_string(number), kNow + 3600)};
        });
    platform_.ClearRequests();
    // The waiting call sends its token request through an HTTP client of its own (the process's
    // client takes one request at a time), with the same store.
    openapi::HttpClient other_http(openapi::HttpSettings{5});
    openapi::ClientEnv other_env;
    other_env.http = &other_http;
    other_env.logger = &harness_.logger;
    const auto service = [&](const openapi::ClientEnv& env, bool ends) {
      openapi::TarnwellOpenApiService made(env, platform_.base_url());
      made.app_id = testing::kAppId;
      made.app_secret_key = testing::kAppSecret;
      made.source_dir = folder;
      made.token_store = harness_.env.token_stores.For(folder);
      made.end_requested = [ends] { return ends; };
      return made;
    };
    openapi::TokenResult first;
    std::thread refresh([&] { first = service(harness_.env, false).GetAccessTokenStdio(); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return asked == 1; }));
    }

    const openapi::TokenResult waiting = service(other_env, c.ends).GetAccessTokenStdio();
    {
      const std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    refresh.join();

    EXPECT_FALSE(first.error);
    EXPECT_EQ(first.data.access_token, "tok-1");
    if (c.error.empty()) {
      EXPECT_FALSE(waiting.error) << waiting.error->text;
      EXPECT_EQ(waiting.data.access_token, "tok-2");
    } else {
      ASSERT_TRUE(waiting.error);
      EXPECT_EQ(waiting.error->text, c.error);
      EXPECT_EQ(waiting.error->kind, Error::Kind::kStopped);
    }
    EXPECT_EQ(TokenRequests(), c.error.empty() ? 2 : 1);
  }
}

TEST_F(TokenStoreTest, ARememberedPairOfFilesIsReadAfreshOnlyWhenEitherFileChanged) {
  // One call after another in one process, each row changing the files (or not) before its call.
  harness_.ScriptToken("tok-fetched");
  const struct {
    std::string_view name;
    std::function<void()> change;
    bool read_afresh;
    std::string sent;  // the token the tool request carried; "" when refused
    bool fetched = false;
  } steps[] = {
      {"the first call", [this] { Store("tok-a"); }, true, "tok-a"},
      {"unchanged", [] {}, false, "tok-a"},
      {"unchanged again", [] {}, false, "tok-a"},
      {"both replaced by another process", [this] { Store("tok-b"); }, true, "tok-b"},
      {"unchanged after the replacement", [] {}, false, "tok-b"},
      {"made writable by others",
       [this] { ASSERT_TRUE(testing::LetOthersWrite(CachePath(), false).has_value()); }, true, ""},
      {"mended",
       [this] {
         std::filesystem::permissions(CachePath(), std::filesystem::perms::others_write,
                                      std::filesystem::perm_options::remove);
       },
       true, "tok-b"},
      {"its companion replaced alone, for another app",
       [this] {
         auto sealed = openapi::ReadCacheFile(CachePath());
         ASSERT_TRUE(sealed.has_value());
         auto binding = openapi::BindToken(harness_.settings.aes_encrypt_secret, "app-2",
                                           openapi::OriginOf(platform_.base_url()), *sealed);
         ASSERT_TRUE(binding.has_value());
         ASSERT_TRUE(openapi::WriteFileAtomically(BindingPath(), *binding).has_value());
       },
       true, "tok-fetched", true},
      // The files this process saved are read once more, for their identities.
      {"after the refresh", [] {}, true, "tok-fetched"},
      {"unchanged after the refresh", [] {}, false, "tok-fetched"},
      {"the cache file rewritten in place",
       [this] {
         auto sealed = openapi::SealToken(harness_.settings.aes_encrypt_secret,
                                          TokenReply("tok-longer", kNow + 3600));
         ASSERT_TRUE(sealed.has_value());
         std::ofstream(CachePath(), std::ios::binary | std::ios::trunc) << *sealed;
       },
       true, "tok-fetched", true},  // the companion no longer vouches for it
      {"after the second refresh", [] {}, true, "tok-fetched"},
      {"asked for by another app, files unchanged", [this] { harness_.account->app_id = "app-2"; },
       true, "tok-fetched", true},
      {"removed", [this] { std::filesystem::remove(CachePath()); }, true, "tok-fetched", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    platform_.ClearRequests();
    const std::uint64_t before = FilesRead();
    const std::string reply = harness_.CallTool("get_user_info");
    EXPECT_EQ(FilesRead() > before, step.read_afresh);
    EXPECT_EQ(TokenRequests(), step.fetched ? 1 : 0);
    EXPECT_EQ(LastTokenSent(), step.sent);
    if (step.sent.empty()) {
      EXPECT_NE(reply.find(R"("text":"refused: )" + CachePath() + " can be written by others"),
                std::string::npos)
          << reply;
    }
  }
}

}  // namespace
}  // namespace tarnwell
