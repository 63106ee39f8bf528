// Several accounts in the real binary: an accounts file of two accounts on two platforms, each
// call landing on the account it names with that account's token, and a file that cannot be used
// told at start and by every call, its secrets nowhere.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tarnwell {
namespace {

using testing::ChildProcess;
using testing::FakePlatform;

constexpr std::string_view kOwnSecret = "Own-Secret-Wallaby-52";
constexpr std::string_view kClientSecret = "Client-Secret-Echidna-93";

// A platform that gives each application a token named after it, and answers user_info and
// video_list with its own label.
void ScriptPlatform(FakePlatform& platform, std::string_view label) {
  platform.Handle("POST", "/open/v1/access_token", [](const testing::RecordedRequest& request) {
    const auto body = json::Parse(request.body);
    const std::string app(body->at("app_id").as_string());
    return testing::ScriptedReply{
        .body = testing::TokenReplyBody("tok-" + app, std::time(nullptr) + 3600)};
  });
  const std::string ok = R"({"code":0,"msg":"ok","data":{"on":")" + std::string(label) + "\"}}";
  platform.Reply("GET", "/open/v1/user_info", {.body = ok});
  platform.Reply("POST", "/open/v1/video_list", {.body = ok});
}

// A JSON string of a path as the server names it.
std::string PathJson(const std::string& host_path) {
  std::string out;
  json::AppendString(out, testing::TargetPath(host_path));
  return out;
}

class AccountsProcess : public ::testing::Test {
 protected:
  AccountsProcess() {
    ScriptPlatform(own_, "own");
    ScriptPlatform(client_, "client");
  }

  // Writes the accounts file, the user's alone, and starts the server with it, in extended mode
  // unless `extra` says otherwise.
  void Start(const std::string& accounts, const std::map<std::string, std::string>& extra = {}) {
    const std::string file = dir_.File("accounts.json");
    std::ofstream(file, std::ios::binary) << accounts;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    auto env = testing::BaseEnv();
    env["TARNWELL_MODE"] = "extended";
    env["TARNWELL_ACCOUNTS"] = testing::TargetPath(file);
    env["CLIENT_SECRET"] = std::string(kClientSecret);
    for (const auto& [name, value] : extra) env[name] = value;
    server_ = std::make_unique<ChildProcess>(testing::ServerCommand(), env);
  }

  std::string TwoAccounts() const {
    return R"([{"name":"own","app_id":"app-own","secret":")" + std::string(kOwnSecret) +
           R"(","platform":")" + own_.base_url() + R"(","token_folder":)" +
           PathJson(dir_.File("own")) + R"(},
      {"name":"client","app_id":"app-client","secret_env":"CLIENT_SECRET","platform":")" +
           client_.base_url() + R"(","token_folder":)" + PathJson(dir_.File("client")) + "}]";
  }

  testing::Reply Call(int id, std::string_view tool, std::string_view arguments = "") {
    const auto line = server_->Call(testing::ToolCallLine(id, tool, arguments));
    EXPECT_TRUE(line.has_value()) << tool;
    return testing::ParseReply(line.value_or(""));
  }

  void ExpectNoSecretsOnStderr() {
    const std::string log = server_->Stderr();
    for (std::string_view secret : {kOwnSecret, kClientSecret}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
  }

  FakePlatform own_;
  FakePlatform client_;
  testing::TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(AccountsProcess, CallsLandOnTheNamedAccountAndTokensNeverCross) {
  Start(TwoAccounts());
  struct Row {
    std::string_view tool;
    std::string_view arguments;
    std::string_view on;
  };
  const std::vector<Row> rows = {
      {"get_user_info", "", "own"},
      {"get_user_info", R"({"account":"client"})", "client"},
      {"video_list", R"({"account":"client","page":1})", "client"},
      {"video_list", R"({"account":"own","page":1})", "own"},
  };
  int id = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.tool) + " " + std::string(row.arguments));
    const testing::Reply reply = Call(id++, row.tool, row.arguments);
    ASSERT_TRUE(reply.text.has_value()) << testing::Describe(reply);
    EXPECT_FALSE(reply.is_error) << *reply.text;
    EXPECT_NE(reply.text->find("\"on\":\"" + std::string(row.on) + "\""), std::string::npos)
        << *reply.text;
  }

  testing::ExpectOneApplication(own_.requests(), "app-own", kOwnSecret, "tok-app-own",
                                dir_.File("own"));
  testing::ExpectOneApplication(client_.requests(), "app-client", kClientSecret, "tok-app-client",
                                dir_.File("client"));
  // The account's naming stayed here.
  for (const FakePlatform* platform : {&own_, &client_}) {
    for (const testing::RecordedRequest& request : platform->requests()) {
      if (request.path == "/open/v1/video_list") {
        EXPECT_EQ(request.body, R"({"page":1})");
      }
    }
  }

  const testing::Reply listed = Call(id++, "list_accounts");
  ASSERT_TRUE(listed.text.has_value()) << testing::Describe(listed);
  EXPECT_EQ(*listed.text, R"({"accounts":[{"default":true,"name":"own","platform":")" +
                              own_.base_url() +
                              R"("},{"default":false,"name":"client","platform":")" +
                              client_.base_url() + R"("}]})");
  const testing::Reply unknown = Call(id++, "get_user_info", R"({"account":"other"})");
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.text, R"(no account is named "other"; the accounts are "own", "client")");

  server_->CloseStdin();
  EXPECT_EQ(server_->Wait(), 0);
  ExpectNoSecretsOnStderr();
}

TEST_F(AccountsProcess, AFileThatCannotBeUsedIsToldAtStartAndByEveryCall) {
  // The second account lacks its app id; the first's secret is in the file.
  Start(R"([{"name":"own","app_id":"app-own","secret":")" + std::string(kOwnSecret) +
        R"(","platform":")" + own_.base_url() + R"(","token_folder":)" +
        PathJson(dir_.File("own")) + R"(},
      {"name":"client","secret_env":"CLIENT_SECRET","platform":")" + client_.base_url() +
        R"(","token_folder":)" + PathJson(dir_.File("client")) + "}]");
  const std::string why = R"(TARNWELL_ACCOUNTS: account "client" gives no "app_id")";
  EXPECT_TRUE(server_->WaitForStderr(why)) << server_->Stderr();
  for (int id = 1; id <= 2; ++id) {
    SCOPED_TRACE(id);
    const testing::Reply reply = Call(id, "get_user_info");
    EXPECT_TRUE(reply.is_error) << testing::Describe(reply);
    EXPECT_EQ(reply.text, why);
  }
  EXPECT_TRUE(own_.requests().empty());
  EXPECT_TRUE(client_.requests().empty());
  server_->CloseStdin();
  EXPECT_EQ(server_->Wait(), 0);
  ExpectNoSecretsOnStderr();
}

// The standard mode runs as the environment's one account whatever the file says, and reads it
// not at all: a file that cannot be used is not mentioned.
TEST_F(AccountsProcess, TheStandardModeKeepsTheEnvironmentsAccount) {
  FakePlatform environment;
  ScriptPlatform(environment, "environment");
  for (const std::string& accounts : {TwoAccounts(), std::string("not JSON")}) {
    SCOPED_TRACE(accounts);
    environment.ClearRequests();
    Start(accounts, {{"TARNWELL_MODE", "standard"},
                     {"APP_ID", "app-env"},
                     {"APP_SECRET", std::string(kOwnSecret)},
                     {"OPENAPI_HOST", environment.base_url()},
                     {"SOURCE_DIR", testing::TargetPath(dir_.path())}});
    const auto listing = server_->Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(listing->find("account\""), std::string::npos);
    const testing::Reply reply = Call(2, "video_list", R"({"account":"client"})");
    ASSERT_TRUE(reply.text.has_value()) << testing::Describe(reply);
    EXPECT_NE(reply.text->find(R"("on":"environment")"), std::string::npos) << *reply.text;
    // The argument goes on as any other does.
    EXPECT_EQ(environment.requests().back().body, R"({"account":"client"})");
    server_->CloseStdin();
    EXPECT_EQ(server_->Wait(), 0);
    EXPECT_EQ(server_->Stderr().find("TARNWELL_ACCOUNTS"), std::string::npos) << server_->Stderr();
  }
  EXPECT_TRUE(own_.requests().empty());
  EXPECT_TRUE(client_.requests().empty());
}

}  // namespace
}  // namespace tarnwell
