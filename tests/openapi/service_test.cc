// The request envelope: URLs, queries, bodies, headers, reply decoding and the log lines.
#include "openapi/service.h"

#include <gtest/gtest.h>

#include "model/records.h"
#include "openapi/url.h"
#include "util/json.h"
#ifndef _WIN32
#include "support/harness.h"
#include "support/scoped_env.h"
#endif

namespace tarnwell::openapi {
namespace {

TEST(JoinUrlPath, KeepsTheBasePathAndCleansTheJoin) {
  const struct {
    std::string_view base;
    std::string_view path;
    std::string_view url;
  } cases[] = {
      {"https://api.example.com", "/open/v1/video", "https://api.example.com/open/v1/video"},
      {"https://api.example.com/base/", "/open/v1/video", "https://api.example.com/base/open/v1/video"},
      {"http://127.0.0.1:8080/a/./b/..//c", "open/v1/x/", "http://127.0.0.1:8080/a/c/open/v1/x/"},
      {"http://h/base/../..", "/../open/v1/x", "http://h/open/v1/x"},
      {"", "/open/v1/user_info", "open/v1/user_info"},
      {"api.example.com", "/open/v1/user_info", "api.example.com/open/v1/user_info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(JoinUrlPath(c.base, c.path).value(), c.url);
  }
  for (std::string_view bad : {"http://h:port", "http://h/\x01", "http://h/%zz", ":nothing"}) {
    SCOPED_TRACE(bad);
    auto joined = JoinUrlPath(bad, "/x");
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().text.rfind("parse \"", 0), 0u);
  }
}

TEST(OriginOf, SchemeHostAndPortWithDefaultsFilledIn) {
  const struct {
    std::string_view url;
    std::string_view origin;
  } cases[] = {
      {"https://Open.Example.COM/open/v1", "https://open.example.com:443"},
      {"HTTPS://open.example.com:443", "https://open.example.com:443"},
      {"http://127.0.0.1:8080/a?b", "http://127.0.0.1:8080"},
      {"http://user:pw@127.0.0.2", "http://127.0.0.2:80"},
      {"http://h:0080#x", "http://h:80"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"http://[::1]/x", "http://[::1]:80"},
      {"ftp://h/x", ""},
      {"open/v1/user_info", ""},
      {"http:///path", ""},
      {"http://h:port/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(OriginOf(c.url), c.origin);
  }
}

TEST(RedactUrl, MasksWhateverStandsBeforeTheLastAtOfTheAuthority) {
  const struct {
    std::string_view url;
    std::string_view shown;
  } cases[] = {
      {"https://alice:s3cret@proxy.example/open", "https://***@proxy.example/open"},
      {"http://token@h", "http://***@h"},
      {"https://open.example", "https://open.example"},
      {"http://h:99999/a", "http://h:99999/a"},
      // A password may hold any of "/?#" unencoded, and a setting may be mistyped any way: the
      // last "@" after the scheme ends what is masked.
      {"http://alice:pw/x@h", "http://***@h"},
      {"http://alice:p@w#x?y@h/p", "http://***@h/p"},
      {"https://alice:s3cret@proxy.example/open?x=@", "https://***@"},
      {" \thttp://alice:pw@h ", " \thttp://***@h "},
      {"alice:pw@h", "***@h"},
      {"http:/alice:pw@h", "http:/***@h"},
      {"http:\\\\alice:pw@h", "http:\\\\***@h"},
      {"//alice:pw@h", "//***@h"},
      {"htp://alice:pw@h", "htp://***@h"},
      {"not a url @ all", "***@ all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactUrl(c.url), c.shown);
  }
}

TEST(RedactUrl, OthersTextsShowTheSettingMasked) {
  const struct {
    std::string_view url;
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"http://alice:pw@h:99999", "Unsupported proxy syntax in 'http://alice:pw@h:99999'",
       "Unsupported proxy syntax in 'http://***@h:99999'"},
      {"alice:pw@h:1", "proxy 'http://alice:pw@h:1' refused", "proxy 'http://***@h:1' refused"},
      {"http://alice:2/pw@h", "Failed to connect to alice port 2 after 0 ms",
       "Failed to connect to *** port *** after 0 ms"},
      // Pieces count as whole words only.
      {"http://al:pw/x@h", "malformed, palace", "malformed, palace"},
      {"http://h:1", "Failed to connect to h port 1", "Failed to connect to h port 1"},
      {"", "any text", "any text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactUrlIn(std::string(c.text), c.url), c.shown);
  }
  // A quoted part of a URL is shown only when none of it is secret.
  const std::string_view url = "http://alice:pw/x@h:8x";
  EXPECT_EQ(RedactUrlPart(url, url.substr(12, 3)), "***");    // ":pw"
  EXPECT_EQ(RedactUrlPart(url, url.substr(0, 4)), "http");    // the scheme
  EXPECT_EQ(RedactUrlPart(url, url.substr(19, 3)), ":8x");    // the port after the "@"
}

TEST(ParseParam, SortsEncodesAndSkipsEmptyTexts) {
  const ClientEnv env;
  const TarnwellOpenApiService service(env, "");
  const struct {
    std::string_view arguments;
    std::string_view query;
  } cases[] = {
      {R"({"size":10,"page":1,"keyword":""})", "page=1&size=10"},
      {R"({"name":"a b&c.mp4"})", "name=a%20b%26c.mp4"},
      {R"({"id":null})", "id="},
      {R"({"f":2.5,"b":true,"big":1e21,"tiny":1e-7})", "b=true&big=1000000000000000000000&f=2.5&tiny=0.0000001"},
      {R"({"list":[1,"x"],"map":{"b":1,"a":"<"}})",
       "list=%5B1%2C%22x%22%5D&map=%7B%22a%22%3A%22%5Cu003c%22%2C%22b%22%3A1%7D"},
      {R"({"名":"视频~_-."})", "%E5%90%8D=%E8%A7%86%E9%A2%91~_-."},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto arguments = json::Parse(c.arguments);
    EXPECT_EQ(service.ParseParam(&arguments->get_object()), c.query);
  }
  EXPECT_EQ(service.ParseParam(nullptr), "");
}

// The requests go to the platform stand-in, a POSIX socket server; the Windows server sends them
// in the end-to-end suite.
#ifndef _WIN32
using testing::FakePlatform;
using testing::ServerHarness;

class ServiceRequest : public ::testing::Test {
 protected:
  TarnwellOpenApiService Service(std::string token = "") {
    TarnwellOpenApiService service(harness_.env, platform_.base_url());
    service.access_token = std::move(token);
    return service;
  }

  FakePlatform platform_;
  ServerHarness harness_{platform_};
};

TEST_F(ServiceRequest, SendsBodiesQueriesAndHeadersAsTheMethodSays) {
  platform_.Reply("POST", "/x", {.body = R"({"code":0})"});
  platform_.Reply("post", "/x", {.body = R"({"code":0})"});
  platform_.Reply("GET", "/x", {.body = R"({"code":0})"});
  const auto arguments = json::Parse(R"({"b":1,"a":"x"})");

  EXPECT_FALSE(Service().Request("POST", "/x", nullptr, nullptr).error);
  EXPECT_FALSE(Service("tok").Request("post", "/x", &arguments->get_object(), nullptr).error);
  EXPECT_FALSE(Service().Request("GET", "/x", &arguments->get_object(), nullptr).error);

  const auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, "null");
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(requests[0].headers.count("Access_token"), 0u);  // no token held, no header at all
  EXPECT_EQ(requests[1].method, "post");                     // not treated as "POST"
  EXPECT_EQ(requests[1].raw_query, "a=x&b=1");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].headers.count("Content-Type"), 0u);
  EXPECT_EQ(requests[1].headers.find("Access_token")->second, "tok");
  EXPECT_EQ(requests[2].raw_query, "a=x&b=1");
}

TEST_F(ServiceRequest, ReadsTheEnvelopeAndLogsEachFailureOnce) {
  const struct {
    std::string_view name;
    std::string_view reply;
    std::string_view error;     // "" = success
    std::string_view log_line;  // how the log line starts after the time, "" = none
  } cases[] = {
      {"success", R"({"trace_id":"t","code":0,"msg":"ok","data":{"task_id":"t1"}})", "", ""},
      {"no data", R"({"code":0})", "", ""},
      {"refusal", R"({"code":7,"msg":"额度不足"})", "额度不足",
       R"(Tarnwell接口-接口返回错误 url=")"},
      {"refusal without msg", R"({"code":7})", "", R"(Tarnwell接口-接口返回错误 url=")"},
      {"not JSON", "<html>502</html>", "the reply is not JSON: ",
       R"(Tarnwell接口-解析接口返回失败 error=")"},
      {"code as text", R"({"code":"0"})", "BaseResp.code: expected a 32-bit integer, got string",
       R"(Tarnwell接口-解析接口返回失败 error=")"},
      {"data misfit", R"({"code":0,"data":{"task_id":5}})",
       "CreateAudioTaskData.task_id: expected a string, got number 5",
       R"(Tarnwell接口-解析接口返回失败 url=")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Reply("POST", "/open/v1/create_audio_task", {.body = std::string(c.reply)});
    const std::string log_before = harness_.Log();
    RequestResult result =
        Service().Request("POST", "/open/v1/create_audio_task", nullptr, &model::kCreateAudioTaskData);
    EXPECT_EQ(result.body, c.reply);  // the body comes back on every path
    const std::string logged = harness_.Log().substr(log_before.size());
    if (c.error.empty() && c.log_line.empty()) {
      EXPECT_FALSE(result.error.has_value());
      EXPECT_EQ(logged, "");
      continue;
    }
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->text.rfind(c.error, 0), 0u) << result.error->text;
    ASSERT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_EQ(logged.substr(20, c.log_line.size()), c.log_line) << logged;
    EXPECT_NE(logged.find("response="), std::string::npos);
  }
}

TEST_F(ServiceRequest, AnUnreachablePlatformIsLineAWithNoBody) {
  TarnwellOpenApiService service(harness_.env, "http://127.0.0.1:1");
  RequestResult result = service.Request("GET", "/open/v1/video", nullptr, nullptr);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.body, "");
  EXPECT_NE(harness_.Log().find(R"(Tarnwell接口-请求接口失败 url="http://127.0.0.1:1/open/v1/video?" error=")"),
            std::string::npos)
      << harness_.Log();
}

// A setting that holds a password, mistyped in any of the ways libcurl or our own parser cannot
// take, shows it in no error text and no log line of the token request every tool call makes.
TEST(SettingSecrets, NoErrorTextOrLogLineShowsThePassword) {
  const HttpGlobal curl;
  FakePlatform platform;
  const struct {
    std::string_view variable;  // a proxy variable, or "" for OPENAPI_HOST
    std::string value;
    std::string host;  // OPENAPI_HOST
    std::string_view shown;
    std::vector<std::string_view> secrets = {"alice", "Pa55", "w0rd"};
  } cases[] = {
      {"HTTP_PROXY", "http://alice:Pa55w0rd@127.0.0.1:99999", "http://platform.test",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:99999'"},
      {"https_proxy", "http://alice:Pa55w0rd@127.0.0.1:8080 ", "https://platform.test",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:8080 '"},
      {"HTTPS_PROXY", "htp://alice:Pa55w0rd@127.0.0.1:8080", "https://platform.test",
       "Unsupported proxy scheme for 'htp://***@127.0.0.1:8080'"},
      {"http_proxy", "http://alice:Pa55/w0rd@127.0.0.1:8080", "http://platform.test",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:8080'"},
      // libcurl ends the authority at the "/" and names the host it took from the user name.
      {"http_proxy", "http://localhost:2/Pa55w0rd@127.0.0.1:8080", "http://platform.test",
       "Failed to connect to *** port *** after",
       {"localhost", "Pa55w0rd"}},
      {"", "", " http://alice:Pa55w0rd@127.0.0.1:1",
       R"(Post " http:/***@127.0.0.1:1/open/v1/access_token": unsupported protocol scheme "")"},
      {"", "", "alice:Pa55w0rd@127.0.0.1:1",
       R"(Post "***@127.0.0.1:1/open/v1/access_token": unsupported protocol scheme "***")"},
      {"", "", "http:/alice:Pa55w0rd@127.0.0.1:1",
       R"(Post "http:/***@127.0.0.1:1/open/v1/access_token": http: no Host in request URL)"},
      {"", "", R"(http:\\alice:Pa55w0rd@127.0.0.1:1)",
       R"(Post "http:\\***@127.0.0.1:1/open/v1/access_token": http: no Host in request URL)"},
      {"", "", "http://alice:Pa55/w0rd@127.0.0.1:1",
       R"(parse "http://***@127.0.0.1:1": invalid port "***" after host)"},
      {"", "", "http://alice:Pa55#w0rd@127.0.0.1:1",
       R"(parse "http://***@127.0.0.1:1": invalid port "***" after host)"},
      {"", "", "http://alice:Pa55?w0rd@127.0.0.1:1",
       R"(parse "http://***@127.0.0.1:1": invalid port "***" after host)"},
      {"", "", "http://alice:Pa55%w0rd@127.0.0.1:1",
       R"(parse "http://***@127.0.0.1:1": invalid URL escape "***")"},
      {"", "", "http://alice:Pa55w0rd@127.0.0.1:99999",
       R"(Post "http://***@127.0.0.1:99999/open/v1/access_token": URL using bad/illegal format)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value + " OPENAPI_HOST=" + c.host);
    testing::ScopedEnv env;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                             "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      env.Unset(name);
    }
    if (!c.variable.empty()) env.Set(std::string(c.variable), c.value);
    ServerHarness harness(platform, c.host);
    TarnwellOpenApiService service = NewTarnwellOpenApiService(harness.env, *harness.account);
    const TokenResult token = service.GetAccessTokenStdio();
    ASSERT_TRUE(token.error.has_value());
    EXPECT_NE(token.error->text.find(c.shown), std::string::npos) << token.error->text;
    for (const std::string_view secret : c.secrets) {
      EXPECT_EQ(token.error->text.find(secret), std::string::npos) << token.error->text;
      EXPECT_EQ(harness.Log().find(secret), std::string::npos) << harness.Log();
    }
  }
}
#endif  // _WIN32

}  // namespace
}  // namespace tarnwell::openapi
