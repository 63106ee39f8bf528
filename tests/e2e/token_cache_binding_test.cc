// The real server over one token cache folder shared by several applications and platforms: a
// cached token goes only to the application and the platform it was fetched for, and a folder
// only the user's own is trusted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "openapi/service.h"
#include "openapi/token_file.h"
#include "openapi/url.h"
#include "platform/platform.h"
#include "server/config.h"
#include "support/child_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/file_access.h"
#include "support/temp_dir.h"

namespace tarnwell {
namespace {

using testing::ChildProcess;
using testing::Describe;
using testing::FakePlatform;
using testing::ParseReply;
using testing::Reply;
using testing::ToolCallLine;

// The "app_id" of a token request's body, or "".
std::string AppIdOf(const testing::RecordedRequest& request) {
  boost::system::error_code error;
  const boost::json::value body = boost::json::parse(request.body, error);
  const boost::json::value* app_id =
      !error && body.is_object() ? body.as_object().if_contains("app_id") : nullptr;
  return app_id != nullptr && app_id->is_string() ? std::string(app_id->as_string()) : "";
}

// Lets `platform` sign in any application: each token request gets a new token named after the
// platform's `label`, the app id it came with and a count ("first-app-a-1"); get_user_info
// answers.
void SignInAnyApp(FakePlatform& platform, const std::string& label) {
  auto issued = std::make_shared<std::atomic<int>>(0);
  platform.Handle("POST", std::string(openapi::kTokenPath),
                  [label, issued](const testing::RecordedRequest& request) {
                    const std::string token =
                        label + "-" + AppIdOf(request) + "-" + std::to_string(++*issued);
                    return testing::ScriptedReply{
                        .body = testing::TokenReplyBody(token, std::time(nullptr) + 3600)};
                  });
  platform.Reply("GET", "/open/v1/user_info", {.body = R"({"code":0,"msg":"ok","data":null})"});
}

class TokenCacheBinding : public ::testing::Test {
 protected:
  // A server for `app_id` at `platform`, over the one folder of this test.
  std::unique_ptr<ChildProcess> Start(const FakePlatform& platform, const std::string& app_id) {
    return std::make_unique<ChildProcess>(
        testing::ServerCommand(),
        testing::ServerEnv(platform.base_url(), dir_.path(), {{"APP_ID", app_id}}));
  }

  // get_access_token, then get_user_info, through `server`, which serves `app_id` at the
  // platform labelled `label`. Expects that platform to see, in this order: one token request for
  // `app_id` when `fetches`, then the tool's request with the token get_access_token showed,
  // which must be one issued to `app_id` there. Returns that token.
  std::string Step(ChildProcess& server, FakePlatform& platform, const std::string& label,
                   const std::string& app_id, bool fetches) {
    platform.ClearRequests();
    const Reply shown = Call(server, "get_access_token");
    EXPECT_FALSE(shown.error_code || shown.is_error) << Describe(shown);
    const std::string token = testing::TokenOf(shown.text.value_or(""));
    tokens_.push_back(token);
    EXPECT_TRUE(token.starts_with(label + "-" + app_id + "-")) << token;
    const Reply used = Call(server, "get_user_info");
    EXPECT_FALSE(used.error_code || used.is_error) << Describe(used);

    const auto requests = platform.requests();
    EXPECT_EQ(requests.size(), fetches ? 2U : 1U);
    if (requests.empty()) return token;
    if (fetches) {
      EXPECT_EQ(requests.front().path, openapi::kTokenPath);
      EXPECT_EQ(AppIdOf(requests.front()), app_id);
    }
    EXPECT_EQ(requests.back().path, "/open/v1/user_info");
    EXPECT_EQ(requests.back().Header("access_token"), token);
    return token;
  }

  Reply Call(ChildProcess& server, std::string_view tool) {
    const auto line = server.Call(ToolCallLine(++id_, tool));
    return line ? ParseReply(*line) : Reply{.parse_error = "no reply line"};
  }

  void Finish(ChildProcess& server) {
    server.CloseStdin();
    EXPECT_EQ(server.Wait(), 0) << server.Stderr();
    testing::ExpectNoSecrets(server.Stderr(), tokens_);
  }

  testing::TempDir dir_;
  std::vector<std::string> tokens_;
  int id_ = 0;
};

TEST_F(TokenCacheBinding, TwoApplicationsOverOneFolderEachGetTheirOwnToken) {
  FakePlatform platform;
  SignInAnyApp(platform, "p");
  const auto first = Start(platform, "app-a");
  const auto second = Start(platform, "app-b");

  const std::string a = Step(*first, platform, "p", "app-a", true);
  EXPECT_EQ(Step(*first, platform, "p", "app-a", false), a);
  Step(*second, platform, "p", "app-b", true);
  // The file now holds the second application's token: the first fetches its own again.
  const std::string a_again = Step(*first, platform, "p", "app-a", true);
  EXPECT_NE(a_again, a);
  EXPECT_EQ(Step(*first, platform, "p", "app-a", false), a_again);
  Finish(*first);
  Finish(*second);
}

TEST_F(TokenCacheBinding, AnotherPlatformAddressGetsItsOwnTokenBeforeAnyCall) {
  // Two platforms on two ports of 127.0.0.1: two origins.
  FakePlatform first;
  FakePlatform second;
  SignInAnyApp(first, "first");
  SignInAnyApp(second, "second");
  const std::string app(testing::kE2eAppId);

  const auto on_first = Start(first, app);
  const std::string first_token = Step(*on_first, first, "first", app, true);
  Finish(*on_first);

  // OPENAPI_HOST now names the second platform, over the same folder.
  const auto on_second = Start(second, app);
  Step(*on_second, second, "second", app, true);
  for (const auto& request : second.requests()) {
    EXPECT_NE(request.Header("access_token"), first_token) << request.path;
  }
  Step(*on_second, second, "second", app, false);
  Finish(*on_second);

  // And back: the first platform is asked for a token again.
  const auto back = Start(first, app);
  EXPECT_NE(Step(*back, first, "first", app, true), first_token);
  Finish(*back);
}

TEST_F(TokenCacheBinding, AFileWithoutACompanionIsReplacedOnceAndThenReused) {
  // A valid token cached before the companion file existed: whom it was fetched for is unknown.
  FakePlatform platform;
  SignInAnyApp(platform, "p");
  const std::string app(testing::kE2eAppId);
  const std::string unbound = "tok-unbound-c0de";
  tokens_.push_back(unbound);
  testing::WriteSealedCache(dir_.path(),
                            testing::TokenReplyBody(unbound, std::time(nullptr) + 3600));

  const auto server = Start(platform, app);
  const std::string fresh = Step(*server, platform, "p", app, true);
  EXPECT_EQ(Step(*server, platform, "p", app, false), fresh);
  Finish(*server);
  const auto restarted = Start(platform, app);
  EXPECT_EQ(Step(*restarted, platform, "p", app, false), fresh);
  Finish(*restarted);
}

TEST_F(TokenCacheBinding, AFolderThatAnotherUserMadeIsRefusedAndItsTokenNeverSent) {
  FakePlatform platform;
  SignInAnyApp(platform, "p");
  // Another user made the folder first, under a parent all may write, open to all, and left a
  // token of theirs in it, sealed under the well-known default key and bound to this
  // application and this platform: both are no secret.
  const std::string folder = dir_.File("shared");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string planted = "tok-another-users-9d1e";
  tokens_.push_back(planted);
  const auto sealed = openapi::SealToken(
      config::kDefaultTokenCacheKey, testing::TokenReplyBody(planted, std::time(nullptr) + 3600));
  ASSERT_TRUE(sealed.has_value());
  const auto binding = openapi::BindToken(config::kDefaultTokenCacheKey, testing::kE2eAppId,
                                          openapi::OriginOf(platform.base_url()), *sealed);
  ASSERT_TRUE(binding.has_value());
  const std::string cache = folder + "/access_token.json";
  testing::WriteFile(cache, *sealed);
  testing::WriteFile(cache + std::string(openapi::kBindingSuffix), *binding);
  for (const std::string& path : {folder, cache, cache + std::string(openapi::kBindingSuffix)}) {
    if (const auto given = testing::GiveToAnotherUser(path); !given) {
      GTEST_SKIP() << given.error().text;
    }
  }

  const auto server = std::make_unique<ChildProcess>(
      testing::ServerCommand(), testing::ServerEnv(platform.base_url(), folder));
  for (const std::string_view tool : {"get_user_info", "get_access_token"}) {
    SCOPED_TRACE(tool);
    const Reply reply = Call(*server, tool);
    EXPECT_TRUE(reply.is_error) << Describe(reply);
    const std::string text = reply.text.value_or("");
    EXPECT_EQ(text.rfind("refused: " + testing::TargetPath(folder) + " belongs to another user", 0),
              0U)
        << text;
    EXPECT_NE(text.find(platform::kNotPrivate), std::string::npos) << text;
    EXPECT_EQ(text.find(planted), std::string::npos) << text;
  }
  // No request at all: the planted token went nowhere, and none of the user's own was asked for
  // (it would have been stored where the other user reads it).
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_EQ(testing::ReadFile(cache), *sealed);
  Finish(*server);
}

}  // namespace
}  // namespace tarnwell
