// One process, many sessions: each runs as its own account and keeps what its own client
// negotiated, with calls of different sessions running at once.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/session.h"
#include "openapi/account.h"
#include "openapi/account_book.h"
#include "openapi/client_env.h"
#include "openapi/transport.h"
#include "server/bootstrap.h"
#include "support/fake_platform.h"
#include "support/harness.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/log.h"

namespace tarnwell {
namespace {

namespace bj = boost::json;

constexpr std::string_view kListTools = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr std::string_view kUserInfo =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_user_info"}})";

std::string Initialize(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
         std::string(version) + R"(","capabilities":{}}})";
}

TEST(Sessions, EachRunsAsItsOwnAccountAndKeepsItsOwnNegotiation) {
  testing::FakePlatform platform;
  // Each application gets a token of its own, named after it.
  platform.Handle("POST", "/open/v1/access_token", [](const testing::RecordedRequest& request) {
    const auto body = json::Parse(request.body);
    const std::string app(body->at("app_id").get_string());
    return testing::ScriptedReply{.body = testing::TokenReply("tok-" + app, 4'000'000'000)};
  });
  platform.Reply("GET", "/open/v1/user_info", {.body = R"({"code":0,"msg":"ok","data":{}})"});

  testing::TempDir dir;
  openapi::HttpClient http(openapi::HttpSettings{5});
  const Logger logger([](std::string_view) {});
  const openapi::ClientEnv env{.http = &http,
                               .logger = &logger,
                               .now = [] { return testing::kNow; },
                               .token_cache_key = std::string(config::kDefaultTokenCacheKey)};
  config::Config settings;
  settings.extended = true;
  const mcp::Server server = server::AssembleServer(settings, env);

  struct Client {
    std::string app;
    std::string version;  // offered at initialize
    bool typed;           // what it gets
  };
  const std::vector<Client> clients = {
      {"app-a", "2025-06-18", true}, {"app-b", "2024-11-05", false}, {"app-c", "2025-06-18", true}};
  std::vector<std::unique_ptr<mcp::Session>> sessions;
  for (const Client& client : clients) {
    // Each account keeps its token in a folder of its own.
    const std::string folder = dir.File(client.app);
    sessions.push_back(std::make_unique<mcp::Session>(
        server, mcp::Principal(openapi::AccountBook::Of(std::make_shared<const openapi::Account>(
                    openapi::Account{.app_id = client.app,
                                     .app_secret = "secret-of-" + client.app,
                                     .platform = [&platform] { return platform.base_url(); },
                                     .token_folder = folder})))));
  }
  // Every session negotiates first, so that a negotiation leaking into another session shows.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto reply = json::Parse(sessions[i]->HandleLine(Initialize(clients[i].version), {}).Joined());
    EXPECT_EQ(reply->at("result").at("protocolVersion"),
              clients[i].typed ? "2025-06-18" : "2024-11-05");
  }
  // Twice each, from threads of their own at once: the first call of each fetches its token,
  // the second reuses it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> listings(clients.size());
    std::vector<std::string> replies(clients.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([&, i] {
        listings[i] = sessions[i]->HandleLine(kListTools, {}).Joined();
        replies[i] = sessions[i]->HandleLine(kUserInfo, {}).Joined();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(clients[i].app);
      EXPECT_EQ(listings[i].find("\"outputSchema\"") != std::string::npos, clients[i].typed);
      EXPECT_EQ(replies[i].find("\"structuredContent\"") != std::string::npos, clients[i].typed)
          << replies[i];
    }
  }

  // Each application asked for its token once, with its own secret, and sent only its own.
  std::map<std::string, int> token_requests;
  std::map<std::string, std::set<std::string>> tokens_sent;
  for (const testing::RecordedRequest& request : platform.requests()) {
    if (request.path == "/open/v1/access_token") {
      const auto body = json::Parse(request.body);
      const std::string app(body->at("app_id").get_string());
      EXPECT_EQ(body->at("secret_key").get_string(), "secret-of-" + app);
      ++token_requests[app];
    } else {
      tokens_sent[request.path].insert(request.Header("access_token"));
    }
  }
  for (const Client& client : clients) EXPECT_EQ(token_requests[client.app], 1) << client.app;
  EXPECT_EQ(tokens_sent["/open/v1/user_info"],
            (std::set<std::string>{"tok-app-a", "tok-app-b", "tok-app-c"}));
  EXPECT_EQ(platform.requests().size(), clients.size() * 3);
}

}  // namespace
}  // namespace tarnwell
