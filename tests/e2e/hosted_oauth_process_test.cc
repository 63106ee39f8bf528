// The sign-in of the hosted mode in the real binary over real sockets, against the sandbox: what
// a host does from the first 401 to a tool call, then refresh and revoke; an API key beside it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <regex>

#include "hosted/oauth/crypto.h"
#include "hosted/oauth/web.h"
#include "hosted/tenants.h"
#include "support/child_process.h"
#include "support/target.h"
#include "support/temp_dir.h"

namespace tarnwell {
namespace {

using hosted::oauth::FormEncode;
using testing::BaseEnv;
using testing::ChildProcess;

// The tenant's API key. The tenants file gets its digest alone, and the test sends the key as a
// bearer token beside the signed-in one.
constexpr std::string_view kKey = "oauth-e2e-key-Numbat-12";
constexpr std::string_view kCacheKey = "hosted-oauth-key-0123456789abcdX";  // 32 bytes
// The PKCE verifier: 45 characters, within the 43 to 128 that PKCE allows. Its hash goes out with
// the authorization request, the text itself with the code at /token.
constexpr std::string_view kVerifier = "e2e-verifier-0123456789-0123456789-0123456789";
// Nothing has to answer here: the test reads the code from the Location header and does not follow
// it.
constexpr std::string_view kRedirect = "http://127.0.0.1:1/callback";

// A port nothing listens on now, for the server to take: the public address it is told before
// it starts.
int FreePort() {
  // The zeroed address asks for port 0, so the kernel picks a free port at bind. getsockname
  // writes the choice back into the same struct, and closing the socket frees the port for the
  // server.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A failed request is parsed as empty text, which is not JSON, so it gives the same empty object
// as a body that is no JSON object. The caller's check of a field then fails, and no null result
// is dereferenced.
boost::json::object JsonOf(const httplib::Result& result) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(result ? result->body : "", error);
  return !error && value.is_object() ? value.as_object() : boost::json::object();
}

// A missing key and a value that is not a string both give "", so a comparison or an ASSERT on the
// text reports either.
std::string TextOf(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "";
}

// The last member of "params": the text before it ends in a comma, and the caller closes the
// params and the request with "}}".
constexpr std::string_view kStatelessMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// Every test gets a sandbox, a server and a client of its own, so registrations, tokens and
// attempt counts do not carry over from one test to the next.
class HostedSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::TargetIsAnotherBuild()) GTEST_SKIP() << "the hosted mode is this build's own server's";
    // The sandbox picks its own port and prints its base URL as its first line. That URL goes into
    // both the tenant's entry and OPENAPI_HOST.
    sandbox_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{TARNWELL_SANDBOX_BINARY, "--port", "0"}, BaseEnv());
    const std::string platform = sandbox_->ReadLine().value_or("");
    ASSERT_FALSE(platform.empty());
    const std::string tenants = dir_.File("tenants.json");
    // The stream is a temporary, so the file is flushed and closed before its mode is set and the
    // server reads it.
    std::ofstream(tenants)
        << R"({"tenants":[{"id":"team-a","key_sha256":")" << hosted::HexOf(hosted::DigestOf(kKey))
        << R"(","app_id":"sandbox-app","app_secret":"sandbox-secret","platform":")" << platform
        << "\"}]}";
    ::chmod(tenants.c_str(), 0600);
    // The port is chosen before the start, unlike "--http 0", because the public URL in the
    // environment has to contain it.
    port_ = FreePort();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    auto env = BaseEnv();
    env["TOKEN_CACHE_KEY"] = std::string(kCacheKey);
    env["TARNWELL_TENANTS"] = tenants;
    env["SOURCE_DIR"] = dir_.path();
    env["OPENAPI_HOST"] = platform;
    // Given with a slash at the end, while the test expects the issuer and the resource without a
    // doubled one: the server has to trim it.
    env["TARNWELL_PUBLIC_URL"] = origin_ + "/";
    server_ = std::make_unique<ChildProcess>(
        testing::ServerCommand({"--http", std::to_string(port_)}), env);
    // The first request may go out only once the server listens; before that the connection would
    // be refused.
    ASSERT_TRUE(server_->WaitForStderr("listening on http://")) << server_->Stderr();
    client_ = std::make_unique<httplib::Client>(origin_);
  }

  httplib::Result Form(const std::string& path, const std::string& body,
                       httplib::Headers headers = {}) {
    return client_->Post(path, headers, body, "application/x-www-form-urlencoded");
  }
  // Sends one stateless request. The method, and the tool's name if there is one, stand in headers
  // as well as in the body, and the two have to agree. An empty authorization leaves the header
  // out, which is how the 401 is provoked.
  httplib::Result Mcp(std::string_view authorization, std::string_view method,
                      const std::string& body, std::string_view name = {}) {
    httplib::Headers headers{{"MCP-Protocol-Version", "2026-07-28"},
                             {"Mcp-Method", std::string(method)},
                             {"Accept", "application/json, text/event-stream"}};
    if (!name.empty()) headers.emplace("Mcp-Name", std::string(name));
    if (!authorization.empty()) headers.emplace("Authorization", std::string(authorization));
    return client_->Post("/mcp", headers, body, "application/json");
  }
  httplib::Result CallDuration(std::string_view authorization) {
    return Mcp(
        authorization, "tools/call",
        std::string(
            R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_user_duration","arguments":{},)") +
            std::string(kStatelessMeta) + "}}",
        "get_user_duration");
  }

  // Members are destroyed from the last to the first: the client, the server, the sandbox it talks
  // to, and then the folder both the tenants file and the server's files lie in.
  testing::TempDir dir_;
  std::unique_ptr<ChildProcess> sandbox_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
  std::string origin_;
};

TEST_F(HostedSignIn, HostSignsInCallsRefreshesAndRevokes) {
  // Discovery from the first 401.
  const auto unauthenticated = CallDuration("");
  ASSERT_TRUE(unauthenticated);
  EXPECT_EQ(unauthenticated->status, 401);
  // The challenge is where a host starts: it names the metadata document that the next request
  // fetches.
  EXPECT_EQ(unauthenticated->get_header_value("WWW-Authenticate"),
            "Bearer resource_metadata=\"" + origin_ +
                "/.well-known/oauth-protected-resource\", scope=\"mcp\"");
  const auto resource = JsonOf(client_->Get("/.well-known/oauth-protected-resource"));
  EXPECT_EQ(TextOf(resource, "resource"), origin_ + "/mcp");
  const auto metadata = JsonOf(client_->Get("/.well-known/oauth-authorization-server"));
  EXPECT_EQ(TextOf(metadata, "issuer"), origin_);

  // Registration, the page, the form.
  const auto registered = client_->Post(
      "/register",
      R"({"client_name":"E2E host","redirect_uris":[")" + std::string(kRedirect) + R"("]})",
      "application/json");
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->status, 201) << registered->body;
  const std::string client_id = TextOf(JsonOf(registered), "client_id");
  // One query serves both the GET of the page and the POST of its form. The challenge in it is the
  // base64url form of the verifier's SHA-256, which the server can check against the verifier sent
  // to /token.
  const std::string query =
      FormEncode({{"response_type", "code"},
                  {"client_id", client_id},
                  {"redirect_uri", kRedirect},
                  {"code_challenge", hosted::oauth::Base64Url(hosted::oauth::Sha256(kVerifier))},
                  {"code_challenge_method", "S256"},
                  {"state", "s1"},
                  {"resource", origin_ + "/mcp"}});
  const auto page = client_->Get("/authorize?" + query, {{"Accept-Language", "zh-CN"}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find("E2E host"), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  std::smatch csrf;
  // The form's token is new with the page, so it has to be read from this answer; the raw string's
  // "re" delimiter lets the pattern hold quotes and parentheses.
  ASSERT_TRUE(
      std::regex_search(page->body, csrf, std::regex(R"re(name="csrf" value="([^"]*)")re")));
  // Origin and Sec-Fetch-Site are what a browser adds when the page posts its own form.
  const auto sent = Form(
      "/authorize?" + query,
      FormEncode(
          {{"csrf", csrf[1].str()}, {"app_id", "sandbox-app"}, {"app_secret", "sandbox-secret"}}),
      {{"Origin", origin_}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(sent);
  // A 303 makes a browser follow with a GET, so the app secret in the form is not posted on to the
  // redirect address.
  ASSERT_EQ(sent->status, 303) << sent->body;
  const std::string location = sent->get_header_value("Location");
  // The answer's parameters are what follows the "?" of the Location, in the same encoding as a
  // form body.
  auto redirect = hosted::oauth::ParseForm(location.substr(location.find('?') + 1));
  ASSERT_TRUE(redirect.has_value()) << location;
  EXPECT_EQ((*redirect)["iss"], origin_);
  EXPECT_EQ((*redirect)["state"], "s1");

  // Tokens, and a call that reaches the platform as the signed-in account.
  const auto tokens = JsonOf(Form("/token", FormEncode({{"grant_type", "authorization_code"},
                                                        {"code", (*redirect)["code"]},
                                                        {"client_id", client_id},
                                                        {"redirect_uri", kRedirect},
                                                        {"code_verifier", kVerifier}})));
  const std::string access = TextOf(tokens, "access_token");
  ASSERT_FALSE(access.empty());
  const auto called = CallDuration("Bearer " + access);
  ASSERT_TRUE(called);
  EXPECT_EQ(called->status, 200) << called->body;
  // The quotes are escaped because the platform's reply is JSON text inside a string of the tool
  // result.
  EXPECT_NE(called->body.find(R"(\"code\":0)"), std::string::npos) << called->body;
  // The API key works on the same endpoint.
  const auto by_key = CallDuration("Bearer " + std::string(kKey));
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->status, 200) << by_key->body;

  // Refresh, then revoke: the access token is refused from then on.
  const auto refreshed =
      JsonOf(Form("/token", FormEncode({{"grant_type", "refresh_token"},
                                        {"refresh_token", TextOf(tokens, "refresh_token")},
                                        {"client_id", client_id}})));
  const std::string access2 = TextOf(refreshed, "access_token");
  ASSERT_FALSE(access2.empty());
  // The new token is shown to work first, so the 401 further down can only come from the
  // revocation.
  EXPECT_EQ(CallDuration("Bearer " + access2)->status, 200);
  // The refresh token is what gets revoked, and the access token issued with it has to stop
  // working too.
  const auto revoked =
      Form("/revoke",
           FormEncode({{"token", TextOf(refreshed, "refresh_token")}, {"client_id", client_id}}));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 200);
  const auto after = CallDuration("Bearer " + access2);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
  EXPECT_NE(after->get_header_value("WWW-Authenticate").find("error=\"invalid_token\""),
            std::string::npos);

  // Nothing secret in the log.
  const std::string log = server_->Stderr();
  // An empty entry would be found at position 0 of the log and fail, so a token that was never
  // issued cannot pass here unnoticed.
  for (const std::string& secret :
       {std::string("sandbox-secret"), access, access2, (*redirect)["code"],
        TextOf(tokens, "refresh_token"), std::string(kVerifier), std::string(kKey)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

// Sign-in attempts are counted per client; behind a proxy on the same machine, per the address it
// forwards.
TEST_F(HostedSignIn, CountsAttemptsPerForwardedAddress) {
  const httplib::Headers first{{"X-Forwarded-For", "198.51.100.1, 203.0.113.5"}};
  // Ten empty forms are refused as bad requests and still counted; the eleventh meets the limit
  // and gets 429 before its content matters.
  for (int i = 0; i < 10; ++i) {
    const auto refused = Form("/authorize", "", first);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
  }
  EXPECT_EQ(Form("/authorize", "", first)->status, 429);
  // The same client over the same loopback address, but with another forwarded one: it starts a
  // count of its own and is back at 400.
  EXPECT_EQ(Form("/authorize", "", {{"X-Forwarded-For", "203.0.113.6"}})->status, 400);
}

}  // namespace
}  // namespace tarnwell
