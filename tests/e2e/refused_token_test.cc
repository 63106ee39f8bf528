// The real server when the platform forgets its tokens (a restart, a revocation): the refused
// token leaves the cache, a read-only call goes through at once with a new one, a creating call
// says it can be repeated, and servers sharing the token folder fetch one token between them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "openapi/service.h"
#include "sandbox/platform.h"
#include "sandbox/sandbox.h"
#include "support/child_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace tarnwell {
namespace {

using testing::ChildProcess;
using testing::Describe;
using testing::ParseReply;
using testing::Reply;
using testing::ToolCallLine;

constexpr std::string_view kUploadArguments = R"({"service":"customised_person","name":"a.mp4"})";

Reply Call(ChildProcess& server, int id, std::string_view tool, std::string_view arguments = "") {
  const auto line = server.Call(ToolCallLine(id, tool, arguments));
  return line ? ParseReply(*line) : Reply{.parse_error = "no reply line"};
}

void ExpectSuccess(const Reply& reply) {
  EXPECT_FALSE(reply.error_code || reply.is_error) << Describe(reply);
  EXPECT_NE(reply.text.value_or("").find(R"("code":0)"), std::string::npos) << Describe(reply);
}

TEST(RefusedTokenProcess, AReadOnlyCallFetchesOnceAndGoesThroughACreatingCallAsksToRepeat) {
  const struct {
    std::string_view name;
    std::map<std::string, std::string> env;
  } modes[] = {{"standard", {}}, {"extended", {{"TARNWELL_MODE", "extended"}}}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    sandbox::Sandbox platform(testing::SandboxOptions());
    ASSERT_TRUE(platform.Start().has_value());
    const testing::TempDir dir;
    ChildProcess server(testing::ServerCommand(),
                        testing::ServerEnv(platform.base_url(), dir.path(), mode.env));
    int id = 0;
    ExpectSuccess(Call(server, ++id, "get_user_info"));
    ASSERT_EQ(platform.stats().token_requests, 1);

    platform.platform().ForgetTokens();
    ExpectSuccess(Call(server, ++id, "get_user_info"));
    EXPECT_EQ(platform.stats().token_requests, 2);
    EXPECT_EQ(platform.stats().requests_by_path["/open/v1/user_info"], 3);

    platform.platform().ForgetTokens();
    const Reply refused = Call(server, ++id, "create_upload_url", kUploadArguments);
    // The standard mode answers a failed forwarded call as a JSON-RPC error, the extended mode
    // as an error result.
    if (mode.env.empty()) {
      EXPECT_EQ(refused.error_message, openapi::kTokenRefused) << Describe(refused);
    } else {
      EXPECT_TRUE(refused.is_error) << Describe(refused);
      EXPECT_EQ(refused.text.value_or(""), openapi::kTokenRefused) << Describe(refused);
    }
    EXPECT_EQ(platform.stats().token_requests, 2);  // not called again
    EXPECT_EQ(platform.stats().requests_by_path["/open/v1/common/create_upload_url"], 1);
    ExpectSuccess(Call(server, ++id, "create_upload_url", kUploadArguments));
    EXPECT_EQ(platform.stats().token_requests, 3);
    EXPECT_EQ(platform.stats().requests_by_path["/open/v1/common/create_upload_url"], 2);

    server.CloseStdin();
    EXPECT_EQ(server.Wait(), 0);
    testing::ExpectNoSecrets(server.Stderr(), {testing::CachedToken(dir.File("access_token.json"))});
  }
}

// A platform that issues "tok-1", "tok-2", ... and accepts the tokens issued since it last forgot.
// A refused get_user_info is answered only once `refusals_held` refusals are waiting, so that
// servers sharing a folder are all refused the same token before any of them replaces it.
class ForgetfulPlatform {
 public:
  explicit ForgetfulPlatform(int refusals_held) : refusals_held_(refusals_held) {
    platform_.Handle("POST", std::string(openapi::kTokenPath), [this](const auto&) {
      const std::lock_guard lock(mutex_);
      const std::string token = "tok-" + std::to_string(++issued_);
      accepted_.insert(token);
      return testing::ScriptedReply{
          .body = testing::TokenReplyBody(token, std::time(nullptr) + 3600)};
    });
    platform_.Handle("GET", "/open/v1/user_info", [this](const testing::RecordedRequest& request) {
      std::unique_lock lock(mutex_);
      if (accepted_.contains(request.Header("access_token"))) {
        return testing::ScriptedReply{.body = R"({"code":0,"msg":"ok","data":null})"};
      }
      ++refusals_waiting_;
      changed_.notify_all();
      // Bounded, so that a server that never comes fails the test rather than hanging it.
      changed_.wait_for(lock, std::chrono::seconds(20),
                        [this] { return refusals_waiting_ >= refusals_held_; });
      return testing::ScriptedReply{
          .status = 401, .body = R"({"code":40100,"msg":"access_token is invalid"})"};
    });
  }

  void Forget() {
    const std::lock_guard lock(mutex_);
    accepted_.clear();
  }
  int issued() {
    const std::lock_guard lock(mutex_);
    return issued_;
  }
  [[nodiscard]] std::string base_url() const { return platform_.base_url(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int issued_ = 0;
  int refusals_waiting_ = 0;
  const int refusals_held_;
  std::set<std::string> accepted_;
  testing::FakePlatform platform_;  // last member: it stops before the rest goes
};

TEST(RefusedTokenProcess, ServersSharingTheFolderFetchOneNewTokenBetweenThem) {
  ForgetfulPlatform platform(/*refusals_held=*/2);
  const testing::TempDir dir;
  ChildProcess first(testing::ServerCommand(), testing::ServerEnv(platform.base_url(), dir.path()));
  ChildProcess second(testing::ServerCommand(),
                      testing::ServerEnv(platform.base_url(), dir.path()));
  ExpectSuccess(Call(first, 1, "get_user_info"));
  ExpectSuccess(Call(second, 1, "get_user_info"));
  ASSERT_EQ(platform.issued(), 1);

  platform.Forget();
  // Both send the refused token before either hears of the refusal.
  ASSERT_TRUE(first.Write(ToolCallLine(2, "get_user_info") + "\n"));
  ASSERT_TRUE(second.Write(ToolCallLine(2, "get_user_info") + "\n"));
  for (ChildProcess* server : {&first, &second}) {
    const auto line = server->ReadLine();
    ASSERT_TRUE(line.has_value());
    ExpectSuccess(ParseReply(*line));
  }
  EXPECT_EQ(platform.issued(), 2);
  EXPECT_EQ(testing::CachedToken(dir.File("access_token.json")), "tok-2");
  for (ChildProcess* server : {&first, &second}) {
    server->CloseStdin();
    EXPECT_EQ(server->Wait(), 0);
    testing::ExpectNoSecrets(server->Stderr(), {"tok-1", "tok-2"});
  }
}

}  // namespace
}  // namespace tarnwell
