// Several accounts in one process: each call runs as the account it names (the first when it
// names none), against that account's platform with that account's token from its own folder;
// the naming never reaches a platform, an unknown name is refused, and list_accounts shows names
// and addresses but no secret. With one account the listing and the calls are as without a file.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mcp/session.h"
#include "openapi/account_book.h"
#include "openapi/client_env.h"
#include "openapi/transport.h"
#include "server/bootstrap.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/log.h"

namespace tarnwell {
namespace {

namespace bj = boost::json;

// A platform that gives each application a token named after it and this platform, and answers
// the calls the tests make.
void ScriptPlatform(testing::FakePlatform& platform, std::string_view label) {
  platform.Handle("POST", "/open/v1/access_token",
                  [label = std::string(label)](const testing::RecordedRequest& request) {
                    const auto body = json::Parse(request.body);
                    const std::string app(body->at("app_id").get_string());
                    return testing::ScriptedReply{
                        .body = testing::TokenReply("tok-" + app + "-at-" + label, 4'000'000'000)};
                  });
  const std::string ok = R"({"code":0,"msg":"ok","data":{"platform":")" + std::string(label) + "\"}}";
  for (const char* path : {"/open/v1/user_info", "/open/v1/video"}) {
    platform.Reply("GET", path, {.body = ok});
  }
  platform.Reply("POST", "/open/v1/video_list", {.body = ok});
  platform.Reply("POST", "/open/v1/delete_video",
                 {.body = R"({"code":0,"msg":"ok","data":")" + std::string(label) + "\"}"});
}

std::string CallLine(std::string_view tool, std::string_view arguments) {
  std::string line = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":")" +
                     std::string(tool) + "\"";
  if (!arguments.empty()) line += R"(,"arguments":)" + std::string(arguments);
  return line + "}}";
}

// The result object of a reply line.
bj::object ResultOf(const std::string& line) {
  const auto reply = json::Parse(line);
  EXPECT_TRUE(reply && reply->is_object() && reply->as_object().contains("result")) << line;
  if (!reply || !reply->is_object() || !reply->as_object().contains("result")) return {};
  return reply->at("result").as_object();
}
std::string TextOf(const bj::object& result) {
  return std::string(result.at("content").at(0).at("text").as_string());
}
bool IsError(const bj::object& result) {
  const bj::value* flag = result.if_contains("isError");
  return flag != nullptr && flag->as_bool();
}

// Two accounts, "own" on platform A and "client" on platform B, whose address carries a user
// name and password; each keeps its token in a folder of its own.
class Accounts : public ::testing::Test {
 protected:
  Accounts() {
    ScriptPlatform(a_, "A");
    ScriptPlatform(b_, "B");
    settings_.extended = true;
    settings_.aes_encrypt_secret = std::string(config::kDefaultTokenCacheKey);
    settings_.accounts = {
        {"own", "app-own", "Secret-Own-Quokka", a_.base_url(), dir_.File("own")},
        {"client", "app-client", "Secret-Client-Numbat", ClientAddress(), dir_.File("client")}};
    server_ = std::make_unique<mcp::Server>(server::AssembleServer(settings_, env_));
    session_ = std::make_unique<mcp::Session>(
        *server_, mcp::Principal(server::StdioAccounts(settings_, env_)));
  }

  std::string ClientAddress() const {
    return "http://ops:Proxy-Pw-Dingo@127.0.0.1:" + std::to_string(b_.port());
  }

  std::string Handle(std::string_view line) { return session_->HandleLine(line, {}).Joined(); }
  bj::object Call(std::string_view tool, std::string_view arguments = "") {
    return ResultOf(Handle(CallLine(tool, arguments)));
  }

  testing::FakePlatform a_;
  testing::FakePlatform b_;
  testing::TempDir dir_;
  openapi::HttpClient http_{openapi::HttpSettings{5}};
  Logger logger_{[this](std::string_view line) { log_ += line; }};
  std::string log_;
  openapi::ClientEnv env_{.http = &http_,
                          .logger = &logger_,
                          .now = [] { return testing::kNow; },
                          .token_cache_key = std::string(config::kDefaultTokenCacheKey)};
  config::Config settings_;
  std::unique_ptr<mcp::Server> server_;
  std::unique_ptr<mcp::Session> session_;
};

TEST_F(Accounts, CallsLandOnTheNamedAccountsPlatformAndTokensNeverCross) {
  struct Row {
    std::string_view arguments;
    std::string_view lands_on;  // "A" or "B"
  };
  const std::vector<Row> rows = {
      {"", "A"},
      {R"({"account":"client"})", "B"},
      {R"({"account":"own"})", "A"},
      {R"({"account":"client"})", "B"},
      {R"({"account":null})", "A"},
      {"{}", "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments);
    const std::size_t before_a = a_.requests().size();
    const std::size_t before_b = b_.requests().size();
    const bj::object result = Call("get_user_info", row.arguments);
    ASSERT_FALSE(IsError(result)) << TextOf(result);
    EXPECT_NE(TextOf(result).find("\"platform\":\"" + std::string(row.lands_on) + "\""),
              std::string::npos)
        << TextOf(result);
    // The other platform heard nothing of it.
    EXPECT_EQ((row.lands_on == "A" ? b_ : a_).requests().size(),
              row.lands_on == "A" ? before_b : before_a);
  }

  // Each platform signed in its own application once, with its own secret, and was sent only
  // the token it issued, which its folder's cache holds.
  testing::ExpectOneApplication(a_.requests(), "app-own", "Secret-Own-Quokka", "tok-app-own-at-A",
                                dir_.File("own"));
  testing::ExpectOneApplication(b_.requests(), "app-client", "Secret-Client-Numbat",
                                "tok-app-client-at-B", dir_.File("client"));
  for (std::string_view secret : {"Secret-Own-Quokka", "Secret-Client-Numbat", "Proxy-Pw-Dingo"}) {
    EXPECT_EQ(log_.find(secret), std::string::npos) << log_;
  }
}

TEST_F(Accounts, TheAccountArgumentNeverReachesThePlatform) {
  struct Row {
    std::string_view tool;
    std::string_view arguments;
    std::string_view path;
    std::string_view sent;  // what the platform must receive: the query, or the JSON body
  };
  const std::vector<Row> rows = {
      // A query (GET), a body (POST), a call whose only argument names the account, and the
      // extended mode's own wait, which makes the request itself.
      {"video", R"({"account":"client","id":"v-1"})", "/open/v1/video", "id=v-1"},
      {"video_list", R"({"page":2,"account":"client","size":5})", "/open/v1/video_list",
       R"({"page":2,"size":5})"},
      {"delete_video", R"({"account":"client"})", "/open/v1/delete_video", "{}"},
      {"wait_for_task", R"({"kind":"video","id":"v-2","account":"client","timeout_seconds":0})",
       "/open/v1/video", "id=v-2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool);
    b_.ClearRequests();
    const bj::object result = Call(row.tool, row.arguments);
    ASSERT_FALSE(IsError(result)) << TextOf(result);
    const std::vector<testing::RecordedRequest> requests = b_.requests();
    ASSERT_FALSE(requests.empty());
    const testing::RecordedRequest& request = requests.back();
    EXPECT_EQ(request.path, row.path);
    EXPECT_EQ(request.method == "GET" ? request.raw_query : request.body, row.sent);
    EXPECT_EQ(request.target.find("account"), std::string::npos) << request.target;
  }
  EXPECT_TRUE(a_.requests().empty());
}

TEST_F(Accounts, AnUnknownAccountIsRefusedNamingTheKnownOnes) {
  struct Row {
    std::string_view arguments;
    std::string_view text;
  };
  const std::vector<Row> rows = {
      {R"({"account":"nobody"})", R"(no account is named "nobody"; the accounts are "own", "client")"},
      {R"({"account":"Own"})", R"(no account is named "Own"; the accounts are "own", "client")"},
      {R"({"account":5})", R"("account" must name an account as a string)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments);
    const bj::object result = Call("get_user_info", row.arguments);
    EXPECT_TRUE(IsError(result));
    EXPECT_EQ(TextOf(result), row.text);
  }
  EXPECT_TRUE(a_.requests().empty());
  EXPECT_TRUE(b_.requests().empty());
}

TEST_F(Accounts, ListingOffersTheAccountsAndListAccountsShowsNoSecret) {
  const auto listing = json::Parse(Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  ASSERT_TRUE(listing.has_value());
  const bj::array& tools = listing->at("result").at("tools").as_array();
  bool listed = false;
  for (const bj::value& tool : tools) {
    const std::string name(tool.at("name").as_string());
    SCOPED_TRACE(name);
    const bj::object& properties = tool.at("inputSchema").at("properties").as_object();
    if (name == "list_accounts") {
      listed = true;
      EXPECT_FALSE(properties.contains("account"));
      EXPECT_EQ(tool.at("annotations").at("readOnlyHint"), true);
      continue;
    }
    ASSERT_TRUE(properties.contains("account"));
    const bj::object& account = properties.at("account").as_object();
    EXPECT_EQ(account.at("type"), "string");
    EXPECT_EQ(account.at("enum"), (bj::array{"own", "client"}));
    EXPECT_EQ(account.at("default"), "own");
    EXPECT_TRUE(account.at("description").is_string());
    // Optional: a call that names none runs as the first.
    const bj::value* required = tool.at("inputSchema").as_object().if_contains("required");
    if (required != nullptr) {
      for (const bj::value& entry : required->as_array()) EXPECT_NE(entry, "account");
    }
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(tools.size(), 23u + 3u + 1u);

  // A typed session gets the same answer as structured content.
  Handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})");
  const std::string line = Handle(CallLine("list_accounts", ""));
  const bj::object result = ResultOf(line);
  ASSERT_FALSE(IsError(result)) << line;
  const std::string expected =
      R"({"accounts":[{"default":true,"name":"own","platform":")" + a_.base_url() +
      R"("},{"default":false,"name":"client","platform":"http://***@127.0.0.1:)" +
      std::to_string(b_.port()) + R"("}]})";
  EXPECT_EQ(TextOf(result), expected);
  EXPECT_EQ(json::Write(result.at("structuredContent")), expected);
  for (std::string_view secret : {"Secret-Own-Quokka", "Secret-Client-Numbat", "Proxy-Pw-Dingo"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_TRUE(a_.requests().empty());
  EXPECT_TRUE(b_.requests().empty());
}

// One account from a file serves as the environment's one does: the same listing, and a call's
// "account" goes on to the platform as any other argument does.
TEST_F(Accounts, OneAccountListsAndCallsAsWithoutAFile) {
  config::Config without;
  without.extended = true;
  without.aes_encrypt_secret = env_.token_cache_key;
  config::Config with = without;
  with.accounts = {settings_.accounts.front()};

  constexpr std::string_view kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const mcp::Server plain = server::AssembleServer(without, env_);
  const mcp::Server filed = server::AssembleServer(with, env_);
  mcp::Session plain_session(plain, mcp::Principal(server::StdioAccounts(without, env_)));
  mcp::Session filed_session(filed, mcp::Principal(server::StdioAccounts(with, env_)));
  const std::string listing = plain_session.HandleLine(kList, {}).Joined();
  EXPECT_EQ(filed_session.HandleLine(kList, {}).Joined(), listing);
  EXPECT_EQ(listing.find("\"account\""), std::string::npos);

  const bj::object result = ResultOf(
      filed_session.HandleLine(CallLine("video", R"({"account":"own","id":"v-1"})"), {}).Joined());
  ASSERT_FALSE(IsError(result)) << TextOf(result);
  EXPECT_EQ(a_.requests().back().raw_query, "account=own&id=v-1");
}

}  // namespace
}  // namespace tarnwell
