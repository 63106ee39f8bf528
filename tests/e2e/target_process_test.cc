// What a cross-built server must keep as the native one does, checked on every target: the bytes
// of its reply lines, a token cache under folders with non-ASCII names, calls whatever
// certificate settings the host carries, and a cache file that one build writes and another
// reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "support/child_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/target.h"
#include "support/temp_dir.h"

namespace tarnwell {
namespace {

using testing::ChildProcess;
using testing::Describe;
using testing::ParseReply;
using testing::Reply;
using testing::ServerCommand;
using testing::ToolCallLine;

constexpr std::string_view kBanner = "start tarnwell mcp server !\n";

// The native build's server, started directly.
const std::vector<std::string> kNativeServer{TARNWELL_SERVER_BINARY};

// Wine hands a Windows program the environment converted from the locale's character set, so the
// host's locale must say UTF-8 for a non-ASCII path to arrive whole; a Linux server ignores it.
const std::map<std::string, std::string> kUtf8Locale{{"LANG", "C.UTF-8"}};

class TargetProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<sandbox::Sandbox>(testing::SandboxOptions());
    const auto started = platform_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().text;
  }

  // `command` over `source_dir`, named as that command's system names it.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& command,
                                      const std::string& source_dir,
                                      std::map<std::string, std::string> extra = {}) {
    auto env = testing::ServerEnv(platform_->base_url(), source_dir, extra);
    if (command == kNativeServer) env["SOURCE_DIR"] = source_dir;
    return std::make_unique<ChildProcess>(command, env);
  }

  // get_access_token, then get_user_info through it; the token shown, "" on a failure.
  std::string UseToken(ChildProcess& server) {
    const auto shown = server.Call(ToolCallLine(++id_, "get_access_token"));
    const Reply token_reply = shown ? ParseReply(*shown) : Reply{.parse_error = "no reply line"};
    EXPECT_FALSE(token_reply.error_code || token_reply.is_error) << Describe(token_reply);
    const std::string token = testing::TokenOf(token_reply.text.value_or(""));
    EXPECT_FALSE(token.empty()) << Describe(token_reply);
    const auto used = server.Call(ToolCallLine(++id_, "get_user_info"));
    const Reply user = used ? ParseReply(*used) : Reply{.parse_error = "no reply line"};
    EXPECT_FALSE(user.error_code || user.is_error) << Describe(user);
    EXPECT_NE(user.text.value_or("").find(R"("code":0)"), std::string::npos) << Describe(user);
    tokens_.push_back(token);
    return token;
  }

  void Finish(ChildProcess& server) {
    server.CloseStdin();
    EXPECT_EQ(server.Wait(), 0) << server.Stderr();
    EXPECT_EQ(server.Stderr(), kBanner);
    testing::ExpectNoSecrets(server.Stderr(), tokens_);
  }

  std::unique_ptr<sandbox::Sandbox> platform_;
  std::vector<std::string> tokens_;
  int id_ = 0;
};

TEST(TargetStdout, EveryReplyLineEndsInALineFeedAlone) {
  // A platform reply with CR LF between its members: it goes out inside a JSON string, escaped.
  testing::FakePlatform platform;
  platform.Reply("POST", "/open/v1/access_token",
                 {.body = testing::TokenReplyBody("tok-crlf-0d0a", std::time(nullptr) + 3600)});
  platform.Reply("GET", "/open/v1/user_info",
                 {.body = "{\"code\":0,\r\n\"msg\":\"success\",\r\n\"data\":{\"name\":\"Ann\"}}\r\n"});
  testing::TempDir dir;
  ChildProcess server(ServerCommand(), testing::ServerEnv(platform.base_url(), dir.path()));
  const std::string requests[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
      ToolCallLine(4, "get_user_info"),
      R"({"jsonrpc":"2.0","id":5,"method":"no/such/method"})",
      ToolCallLine(6, "video", R"({"id":"line\r\nbreak"})"),
  };
  std::string input;
  for (const std::string& request : requests) input += request + "\n";
  ASSERT_TRUE(server.Write(input));
  server.CloseStdin();
  const auto bytes = server.ReadToEnd();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(server.Wait(), 0);

  EXPECT_EQ(bytes->find('\r'), std::string::npos) << "a carriage return on stdout";
  ASSERT_TRUE(bytes->ends_with('\n'));
  std::vector<std::string> ids;
  for (std::size_t start = 0; start < bytes->size();) {
    const std::size_t end = bytes->find('\n', start);
    const Reply reply = ParseReply(std::string_view(*bytes).substr(start, end - start));
    EXPECT_TRUE(reply.valid) << reply.parse_error;
    ids.push_back(reply.id);
    if (reply.id == "4") {
      EXPECT_NE(reply.text.value_or("").find("\r\n"), std::string::npos) << Describe(reply);
    }
    start = end + 1;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

TEST_F(TargetProcess, ASourceFolderUnderChineseNamesHoldsTheCache) {
  testing::TempDir root;
  const std::string dir = root.path() + "/数字人视频/令牌 缓存";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);  // the user's alone
  const std::string cache = dir + "/access_token.json";

  // The first server fetches a token and caches it there; the second reads it back.
  std::string first_token;
  for (const int run : {1, 2}) {
    SCOPED_TRACE(run == 1 ? "first server" : "second server");
    auto server = Start(ServerCommand(), dir, kUtf8Locale);
    const std::string token = UseToken(*server);
    if (run == 1) first_token = token;
    EXPECT_EQ(token, first_token);
    EXPECT_EQ(platform_->stats().token_requests, 1);
    EXPECT_EQ(testing::CachedToken(cache), first_token) << "no cache file at " << cache;
    Finish(*server);
  }
  EXPECT_EQ(testing::DirectoryNames(root.path()), std::vector<std::string>{"数字人视频"});
}

TEST_F(TargetProcess, TheHostsCertificateSettingsLeavePlainHttpAlone) {
  // Hosts often carry these for their own tools; a platform reached over plain HTTP needs none.
  testing::TempDir certificates;
  testing::WriteFile(certificates.File("ca.pem"), "");
  const struct {
    std::string_view variable;
    std::string value;
  } cases[] = {
      {"SSL_CERT_FILE", testing::TargetPath(certificates.File("ca.pem"))},
      {"SSL_CERT_DIR", testing::TargetPath(certificates.path())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    testing::TempDir dir;
    auto server = Start(ServerCommand(), dir.path(), {{std::string(c.variable), c.value}});
    UseToken(*server);
    Finish(*server);
  }
}

TEST_F(TargetProcess, ACacheWrittenByOneBuildIsReadByTheOther) {
  if (ServerCommand() == kNativeServer) {
    GTEST_SKIP() << "the server under test is the native build: no other build to share with";
  }
  const struct {
    std::string_view name;
    std::string key;  // TOKEN_CACHE_KEY; "" for the default, of 24 bytes
  } keys[] = {
      {"the default key (AES-192)", ""},
      {"a key of 16 bytes (AES-128)", "k16-Heron-Marsh7"},
      {"a key of 32 bytes (AES-256)", "k32-Otter-Basalt-Quill-Tundra-09"},
  };
  const struct {
    std::string_view name;
    std::vector<std::string> writer;
    std::vector<std::string> reader;
  } orders[] = {
      {"the target writes, the native build reads", ServerCommand(), kNativeServer},
      {"the native build writes, the target reads", kNativeServer, ServerCommand()},
  };
  for (const auto& key : keys) {
    for (const auto& order : orders) {
      SCOPED_TRACE(std::string(order.name) + ", " + std::string(key.name));
      testing::TempDir dir;
      std::map<std::string, std::string> extra;
      if (!key.key.empty()) extra["TOKEN_CACHE_KEY"] = key.key;
      const std::int64_t token_requests = platform_->stats().token_requests;

      auto writer = Start(order.writer, dir.path(), extra);
      const std::string written = UseToken(*writer);
      Finish(*writer);
      EXPECT_EQ(platform_->stats().token_requests, token_requests + 1);

      auto reader = Start(order.reader, dir.path(), extra);
      EXPECT_EQ(UseToken(*reader), written);
      Finish(*reader);
      EXPECT_EQ(platform_->stats().token_requests, token_requests + 1)
          << "the second build did not take the first one's cache";
    }
  }
}

}  // namespace
}  // namespace tarnwell
