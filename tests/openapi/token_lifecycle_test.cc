// The token lifecycle through the access-token middleware: when the cache is read, when a token
// is fetched, and what every failure tells the client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "openapi/service.h"
#include "openapi/token_file.h"
#include "support/harness.h"

namespace tarnwell {
namespace {

using testing::FakePlatform;
using testing::kNow;
using testing::ServerHarness;
using testing::TokenReply;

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
  std::string Call() { return harness_.CallTool("get_user_info"); }
  // The token the platform saw on the last tool request.
  std::string LastTokenSent() const {
    const auto requests = platform_.requests();
    const auto it = requests.back().headers.find("Access_token");
    return it == requests.back().headers.end() ? "" : it->second;
  }
  void WriteCache(std::string_view reply) {
    auto sealed = openapi::SealToken(harness_.settings.aes_encrypt_secret, reply);
    ASSERT_TRUE(sealed.has_value());
    std::ofstream(CachePath(), std::ios::binary) << *sealed;
  }
  std::string ErrorResult(std::string_view text) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" +
           std::string(text) + R"("}],"isError":true}})";
  }

  FakePlatform platform_;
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
  EXPECT_EQ(static_cast<std::size_t>(info.st_size), reply.size() + 28);
  auto sealed = openapi::ReadWholeFile(CachePath());
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(openapi::OpenToken(harness_.settings.aes_encrypt_secret, *sealed).value(), reply);
}

TEST_F(TokenLifecycle, RefreshesFiveMinutesBeforeTheTokenLapses) {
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
    EXPECT_EQ(openapi::ReadWholeFile(CachePath()).value(), c.file);  // left untouched
  }
  // A sealed reply that is not an envelope.
  WriteCache("not json");
  EXPECT_NE(Call().find("解析 JSON 数据失败："), std::string::npos);
  WriteCache(R"({"code":0,"data":{"expire_in":"soon"}})");
  EXPECT_NE(Call().find("解析数据字段失败："), std::string::npos);
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(TokenLifecycle, APlatformRefusalFailsTheCallAndWritesNothing) {
  platform_.Reply("POST", "/open/v1/access_token",
                  {.body = R"({"code":10001,"msg":"app_id 或 secret_key 错误"})"});
  EXPECT_EQ(Call(), ErrorResult("app_id 或 secret_key 错误"));
  EXPECT_FALSE(openapi::ReadWholeFile(CachePath()).has_value());
  // The token request's log line leaves the reply out, and no secret is logged.
  const std::string log = harness_.Log();
  EXPECT_NE(log.find("Tarnwell接口-接口返回错误"), std::string::npos);
  EXPECT_EQ(log.find("response="), std::string::npos);
  EXPECT_EQ(log.find("secret-1"), std::string::npos);
}

TEST_F(TokenLifecycle, AFailedSaveFailsTheCallAndEveryCallFetchesAgain) {
  harness_.ScriptToken("tok-1");
  harness_.settings.source_dir = harness_.dir.File("missing");
  const std::string first = Call();
  EXPECT_NE(first.find("保存 token 文件失败，请检查是否填写了 SOURCE_DIR 字段：open "),
            std::string::npos)
      << first;
  EXPECT_NE(first.find(R"("isError":true)"), std::string::npos);
  (void)Call();
  EXPECT_EQ(TokenRequests(), 2);
  EXPECT_EQ(platform_.requests().size(), 2u);  // no tool request ran
}

TEST_F(TokenLifecycle, AWrongKeyLengthFailsWhenSealing) {
  harness_.ScriptToken("tok-1");
  harness_.env.token_cache_key = std::string(20, 'k');
  EXPECT_NE(Call().find("创建 AES cipher 失败："), std::string::npos);
  EXPECT_EQ(TokenRequests(), 1);
}

TEST_F(TokenLifecycle, NoHostMeansEveryCallFailsAsAnErrorResult) {
  harness_.env.open_api_host = [] { return std::string(); };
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
