// The sign-in of the hosted mode, in process through OAuthServer::Handle: the whole flow against
// the sandbox platform, and each hostile request refused with its error and nothing kept.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <regex>
#include <set>

#include "hosted/oauth/crypto.h"
#include "hosted/oauth/oauth_server.h"
#include "hosted/state.h"
#include "sandbox/sandbox.h"
#include "support/fake_platform.h"
#include "support/scoped_env.h"
#include "util/base64.h"
#include "util/json.h"

namespace tarnwell::hosted::oauth {
namespace {

namespace bj = boost::json;

// The resource that clients ask for is this address plus "/mcp". Token checks compare against it,
// so a test that changes the server's issuer has to change issuer_ in the fixture too.
constexpr std::string_view kIssuer = "https://mcp.test";
constexpr std::string_view kRedirect = "http://127.0.0.1:33418/callback";
// A distinctive text, so that finding it in a log line or a stored value can only mean that the
// secret leaked there.
constexpr std::string_view kSecret = "oauth-Secret-Marmot-51c2e9";
constexpr std::string_view kAppId = "oauth-app";
// The verifier is 52 characters, within the 43 to 128 that PKCE allows, so an exchange that uses
// it is never refused for its length.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk-verifier";
constexpr std::string_view kPeer = "198.51.100.7";
const std::string kCacheKey(32, 'k');

// The S256 method of PKCE: the authorization request carries this hash, and the verifier itself is
// shown only later, at the token endpoint.
std::string Challenge(std::string_view verifier) { return Base64Url(Sha256(verifier)); }

// The real memory state, with the keys ever set noted, so a test can list what it holds now.
class WatchedState final : public StateStore {
 public:
  // The clock is passed on to the real state. It has to be the clock the server runs on, or
  // entries would not lapse when a test moves the time.
  explicit WatchedState(MemoryState::Clock now) : inner_(std::move(now)) {}
  Result<std::optional<std::string>> Get(std::string_view key) override { return inner_.Get(key); }
  // The key is noted before the write and whatever its result. A note for a failed write does no
  // harm, because Live asks the inner state again for each key.
  Status Set(std::string_view key, std::string_view value, std::chrono::milliseconds ttl) override {
    Note(key);
    return inner_.Set(key, value, ttl);
  }
  Result<bool> SetIfAbsent(std::string_view key, std::string_view value,
                           std::chrono::milliseconds ttl) override {
    Note(key);
    return inner_.SetIfAbsent(key, value, ttl);
  }
  // A deletion leaves the note in place. Live drops the key by itself, since Get no longer finds a
  // value for it.
  Result<bool> DeleteIfEqual(std::string_view key, std::string_view value) override {
    return inner_.DeleteIfEqual(key, value);
  }
  Result<std::int64_t> Increment(std::string_view key, std::chrono::milliseconds ttl) override {
    Note(key);
    return inner_.Increment(key, ttl);
  }
  Result<std::int64_t> Decrement(std::string_view key) override { return inner_.Decrement(key); }
  Status Ping() override { return {}; }

  // The keys under `prefix` that hold a value now.
  std::set<std::string> Live(std::string_view prefix) {
    std::set<std::string> keys;
    {
      // The set is copied under the lock and read after its release, so no call into the inner
      // state is made while mutex_ is held.
      const std::lock_guard lock(mutex_);
      keys = keys_;
    }
    std::set<std::string> live;
    for (const auto& key : keys) {
      auto value = inner_.Get(key);
      // `value` says that the lookup succeeded and `*value` that something is stored. A stored
      // empty string still counts as live, because the optional is tested and not the text.
      if (key.starts_with(prefix) && value && *value) live.insert(key);
    }
    return live;
  }

 private:
  void Note(std::string_view key) {
    const std::lock_guard lock(mutex_);
    keys_.emplace(key);
  }
  MemoryState inner_;
  std::mutex mutex_;
  // Grows for the length of a test and is never trimmed: these are the keys ever written, not
  // those that exist now.
  std::set<std::string> keys_;
};

std::map<std::string, std::string> QueryOf(std::string_view location) {
  const std::size_t question = location.find('?');
  if (question == std::string_view::npos) return {};
  auto form = ParseForm(location.substr(question + 1));
  return form ? *form : std::map<std::string, std::string>{};
}

// Gives "" when the page has no such field, as an error page does; tests that need the value check
// for that. The result is a copy, so it may be taken from a page that is a temporary.
std::string CsrfOf(std::string_view page) {
  static const std::regex kCsrf(R"re(name="csrf" value="([^"]*)")re");
  std::match_results<std::string_view::const_iterator> match;
  return std::regex_search(page.begin(), page.end(), match, kCsrf) ? match[1].str() : "";
}

// A body that is not a JSON object becomes an empty object, so a check on a field fails with a
// readable mismatch instead of a crash.
bj::object JsonOf(const WebResponse& response) {
  auto parsed = json::Parse(response.body);
  return parsed && parsed->is_object() ? parsed->as_object() : bj::object();
}

// A missing field, and one that is not a string, both read as "". Comparing with "" is therefore
// how tests state that a reply carries no such field.
std::string TextOf(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "";
}

// The sandbox gets this one pair of id and secret, the same that PostForm sends unless told
// otherwise. A different secret stands for a wrong guess.
sandbox::Options PlatformOptions() {
  sandbox::Options options;
  options.app_id = std::string(kAppId);
  options.app_secret = std::string(kSecret);
  return options;
}

// Runs a server, the sandbox platform and the store in one process on one clock, with helpers for
// each step a client or browser takes. The usual order is Register, SignIn with AuthorizeQuery,
// Exchange, then Check. Each helper sends a valid request by default, so a test changes one thing
// and knows what the refusal is for. The members are public because tables of lambdas in the tests
// call them through a reference.
class OAuthFlow : public ::testing::Test {
 public:
  // The sandbox starts and env_ is filled before Make, which hands env_ to the server. The checks
  // are EXPECT because ASSERT returns from its function, which a constructor does not allow.
  OAuthFlow() {
    EXPECT_TRUE(sandbox_.Start().has_value());
    env_.http = &http_;
    env_.logger = &logger_;
    env_.now = [this] { return now_.load(); };
    env_.token_cache_key = kCacheKey;
    server_ = Make(std::string(kIssuer));
  }

  // Servers made here share the store and the key and differ only in issuer and client options.
  // That is what lets a test show that a token is bound to its address and not merely to the key.
  std::unique_ptr<OAuthServer> Make(std::string issuer, ClientOptions clients = {}) {
    // The platform's address is asked for through a callable on each use, so it is the one the
    // running sandbox has at that time.
    OAuthOptions options{.issuer = std::move(issuer),
                         .cache_key = kCacheKey,
                         .platform = [this] { return sandbox_.base_url(); },
                         .now = [this] { return now_.load(); },
                         .clients = std::move(clients)};
    auto made = OAuthServer::Make(std::move(options), state_, env_, logger_);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  // Sends to whatever server_ points at now and from the address in peer_. Tests switch deployment
  // or caller by changing those two members, not by passing arguments.
  WebResponse Call(std::string method, std::string path, std::string body = {},
                   std::map<std::string, std::string> query = {},
                   std::map<std::string, std::string> headers = {}) {
    return server_->Handle({.method = std::move(method),
                            .path = std::move(path),
                            .query = std::move(query),
                            .headers = std::move(headers),
                            .body = std::move(body),
                            .peer = peer_});
  }

  // The name has angle brackets so that the sign-in page can be checked for escaping. The redirect
  // goes into the JSON text as it is, so it must hold no quotes or backslashes.
  std::string Register(std::string_view redirect = kRedirect) {
    const WebResponse reply = Call("POST", "/register",
                                   R"({"client_name":"Test <Assistant>","redirect_uris":[")" +
                                       std::string(redirect) + R"("]})");
    EXPECT_EQ(reply.status, 201) << reply.body;
    return TextOf(JsonOf(reply), "client_id");
  }

  // A request with every parameter right. The refusal tests overwrite or erase one entry of this
  // map, and the state differs between two requests where a test needs them told apart.
  std::map<std::string, std::string> AuthorizeQuery(const std::string& client_id,
                                                    std::string state = "st-1") {
    return {{"response_type", "code"},
            {"client_id", client_id},
            {"redirect_uri", std::string(kRedirect)},
            {"code_challenge", Challenge(kVerifier)},
            {"code_challenge_method", "S256"},
            {"state", std::move(state)},
            {"scope", "mcp"},
            {"resource", issuer_ + "/mcp"}};
  }

  // Sends the form as a browser would from the server's own page: the query of the page goes along
  // again, and both headers name the same origin. Leaving out the id and secret sends the pair
  // that the sandbox accepts.
  WebResponse PostForm(const std::map<std::string, std::string>& query, std::string_view csrf,
                       std::string_view app_id = kAppId, std::string_view secret = kSecret) {
    return Call("POST", "/authorize",
                FormEncode({{"csrf", csrf}, {"app_id", app_id}, {"app_secret", secret}}), query,
                {{"origin", issuer_}, {"sec-fetch-site", "same-origin"}});
  }

  // Shows the page and sends it with the platform's pair: the redirect's parameters.
  std::map<std::string, std::string> SignIn(const std::map<std::string, std::string>& query) {
    // The page has to be fetched first, because the form's csrf value is made for this very query
    // and is read out of the page.
    const WebResponse page = Call("GET", "/authorize", {}, query);
    EXPECT_EQ(page.status, 200) << page.body;
    const WebResponse sent = PostForm(query, CsrfOf(page.body));
    EXPECT_EQ(sent.status, 303) << sent.body;
    return QueryOf(sent.Header("Location"));
  }

  // The defaults repeat what AuthorizeQuery asked for, since the server compares client, redirect,
  // verifier and resource with the request that the code was given for.
  WebResponse Exchange(const std::string& code, const std::string& client_id,
                       std::string_view verifier = kVerifier,
                       std::string_view redirect = kRedirect) {
    return Call("POST", "/token",
                FormEncode({{"grant_type", "authorization_code"},
                            {"code", code},
                            {"client_id", client_id},
                            {"redirect_uri", redirect},
                            {"code_verifier", verifier},
                            {"resource", issuer_ + "/mcp"}}));
  }

  // Names no resource, unlike Exchange; a refresh without one is accepted.
  WebResponse RefreshWith(const std::string& token, const std::string& client_id) {
    return Call(
        "POST", "/token",
        FormEncode(
            {{"grant_type", "refresh_token"}, {"refresh_token", token}, {"client_id", client_id}}));
  }

  // Calls Authenticate directly, so it tests the token alone and does not run a request on /mcp.
  Authenticated Check(const std::string& access_token) {
    return server_->Authenticate({.method = "POST",
                                  .path = "/mcp",
                                  .headers = {{"authorization", "Bearer " + access_token}}});
  }

  // A signed-in client's tokens.
  struct Tokens {
    std::string client_id{}, access{}, refresh{};
  };
  // Registers a new client each time. It goes through server_ and issuer_, so with both switched
  // it returns tokens of another deployment.
  Tokens SignedIn() {
    Tokens tokens{.client_id = Register()};
    const auto redirect = SignIn(AuthorizeQuery(tokens.client_id));
    const bj::object reply = JsonOf(Exchange(redirect.at("code"), tokens.client_id));
    tokens.access = TextOf(reply, "access_token");
    tokens.refresh = TextOf(reply, "refresh_token");
    return tokens;
  }

  // Returns a copy taken under the lock that the logger writes under, so callers can walk the
  // lines while more are being logged.
  std::vector<std::string> Lines() {
    const std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  // No log line holds the secret or any of `values`.
  void ExpectQuietLog(const std::vector<std::string>& values) {
    for (const auto& line : Lines()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      for (const auto& value : values) {
        // An empty text is found at position 0 of any line, so without this test one value that
        // was never issued would fail the check on every line.
        if (!value.empty()) {
          EXPECT_EQ(line.find(value), std::string::npos) << line;
        }
      }
    }
  }

  // Unix seconds, read by the server and by env_, and by the store after conversion. Adding 61
  // here ages codes, tokens and stored entries together.
  std::atomic<std::int64_t> now_{1'800'000'000};
  // The issuer AuthorizeQuery, PostForm and Exchange name, and the address requests come from.
  std::string issuer_{kIssuer};
  std::string peer_{kPeer};
  sandbox::Sandbox sandbox_{PlatformOptions()};
  openapi::HttpClient http_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  // The lambda uses lines_mutex_ and lines_, so both are declared before the logger and outlive
  // it.
  Logger logger_{[this](std::string_view line) {
    const std::lock_guard lock(lines_mutex_);
    lines_.emplace_back(line);
  }};
  openapi::ClientEnv env_;
  // The store counts in milliseconds and the server in seconds, hence the factor: 1'800'000'000 s
  // becomes 1'800'000'000'000 ms. Without it, entries would outlast their time a thousandfold.
  std::shared_ptr<WatchedState> state_ =
      std::make_shared<WatchedState>([this] { return now_.load() * 1000; });
  // Declared last and so destroyed first, while the store, logger, HTTP client and sandbox it was
  // made with still exist.
  std::unique_ptr<OAuthServer> server_;
};

// Follows one grant from registration to its end by replay, then a second one to its end by
// revocation, and looks at the store after each step to see that what ended is really deleted.
TEST_F(OAuthFlow, SignsInRefreshesRotatesAndRevokes) {
  const std::string client_id = Register();
  const auto query = AuthorizeQuery(client_id);
  const WebResponse page = Call("GET", "/authorize", {}, query);
  ASSERT_EQ(page.status, 200);
  // The registered name is text from a stranger, so it must appear escaped and not as markup.
  EXPECT_NE(page.body.find("Test &lt;Assistant&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("127.0.0.1:33418"), std::string::npos);
  EXPECT_NE(page.body.find(client_id), std::string::npos);

  // The sandbox counts over its whole life, so the count is taken before the form is sent and
  // compared with the one after it.
  const std::int64_t token_requests = sandbox_.stats().token_requests;
  const WebResponse sent = PostForm(query, CsrfOf(page.body));
  ASSERT_EQ(sent.status, 303) << sent.body;
  // Exactly one token request: the server tries the id and secret on the platform before it gives
  // out a code.
  EXPECT_EQ(sandbox_.stats().token_requests, token_requests + 1);
  const std::string location = sent.Header("Location");
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?")) << location;
  const auto redirect = QueryOf(location);
  EXPECT_EQ(redirect.at("state"), "st-1");
  // The issuer goes back with the code, so a client that uses several servers can tell which one
  // answered.
  EXPECT_EQ(redirect.at("iss"), kIssuer);
  const std::string code = redirect.at("code");

  const WebResponse exchanged = Exchange(code, client_id);
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  EXPECT_EQ(exchanged.Header("Cache-Control"), "no-store");
  const bj::object tokens = JsonOf(exchanged);
  EXPECT_EQ(TextOf(tokens, "token_type"), "Bearer");
  // One hour in seconds. The "expired" row further down moves the clock by the same 3600, so the
  // two numbers must change together.
  EXPECT_EQ(tokens.at("expires_in").as_int64(), 3600);
  const std::string access = TextOf(tokens, "access_token");
  const std::string refresh = TextOf(tokens, "refresh_token");

  auto grant = Check(access);
  ASSERT_TRUE(grant.has_value()) << grant.error().body;
  EXPECT_EQ(grant->client_id, client_id);
  EXPECT_EQ(grant->app_id, kAppId);
  EXPECT_EQ(grant->scope, "mcp");
  // A grant carries no secret. AccountOf fetches the sealed one from the store and opens it, which
  // is why it fails once the grant has been revoked.
  auto account = server_->AccountOf(*grant);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->app_id, kAppId);
  EXPECT_EQ(account->app_secret, kSecret);
  EXPECT_EQ(account->platform(), sandbox_.base_url());
  // At rest the secret is sealed: no stored value shows it.
  for (const auto& key : state_->Live("oauth:")) {
    EXPECT_EQ(state_->Get(key)->value_or("").find(kSecret), std::string::npos) << key;
  }

  const WebResponse rotated = RefreshWith(refresh, client_id);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string access2 = TextOf(JsonOf(rotated), "access_token");
  const std::string refresh2 = TextOf(JsonOf(rotated), "refresh_token");
  EXPECT_NE(refresh2, refresh);
  EXPECT_TRUE(Check(access2).has_value());
  // One live refresh token after the rotation means that the old one was replaced, not kept beside
  // the new one.
  EXPECT_EQ(state_->Live("oauth:refresh:").size(), 1u);

  // The old refresh token again: refused, and the grant is gone with its secret.
  const WebResponse replayed = RefreshWith(refresh, client_id);
  EXPECT_EQ(replayed.status, 400);
  EXPECT_EQ(TextOf(JsonOf(replayed), "error"), "invalid_grant");
  // The access token from the rotation has not expired, yet it is refused: access is tied to the
  // grant, and the replay ended the grant.
  EXPECT_FALSE(Check(access2).has_value());
  // The newest refresh token goes too. On a replay the server cannot know which holder is the
  // rightful one, so both have to sign in again.
  EXPECT_EQ(TextOf(JsonOf(RefreshWith(refresh2, client_id)), "error"), "invalid_grant");
  EXPECT_TRUE(state_->Live("oauth:secret:").empty());
  EXPECT_TRUE(state_->Live("oauth:grant:").empty());
  EXPECT_TRUE(state_->Live("oauth:refresh:").empty());

  // A second sign-in, revoked by the client: its secret is deleted.
  const Tokens second = SignedIn();
  ASSERT_TRUE(Check(second.access).has_value());
  // Exactly one, because the secret of the first sign-in was deleted with its grant.
  EXPECT_EQ(state_->Live("oauth:secret:").size(), 1u);
  // Only the refresh token is named here, but the access token given with it must stop working as
  // well, as the check below shows.
  const WebResponse revoked = Call(
      "POST", "/revoke", FormEncode({{"token", second.refresh}, {"client_id", second.client_id}}));
  EXPECT_EQ(revoked.status, 200);
  EXPECT_TRUE(state_->Live("oauth:secret:").empty());
  EXPECT_TRUE(state_->Live("oauth:refresh:").empty());
  const auto after = Check(second.access);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().status, 401);
  EXPECT_FALSE(server_->AccountOf({.id = "x"}).has_value());

  // Comes last so that it covers the lines logged by every step above, the refused ones included.
  ExpectQuietLog({code, access, refresh, access2, refresh2, second.access, second.refresh,
                  std::string(kVerifier), CsrfOf(page.body)});
}

// The public address is an https origin; plain http only on this machine's loopback.
TEST_F(OAuthFlow, ThePublicAddressIsAnHttpsOriginOrLoopback) {
  const struct {
    const char* issuer;
    bool taken;
  } rows[] = {
      {"https://mcp.example.com", true},     {"https://mcp.example.com:8443", true},
      {"http://127.0.0.1:8080", true},       {"http://localhost:8080", true},
      {"http://[::1]:8080", true},           {"http://mcp.example.com", false},
      {"http://10.0.0.5:8080", false},       {"http://127.0.0.1.example.com", false},
      {"https://mcp.example.com/mcp", false}, {"ftp://mcp.example.com", false},
      {"mcp.example.com", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.issuer);
    // Only the issuer differs between rows, so the outcome of Make depends on that alone. No
    // request is sent to these servers.
    OAuthOptions options{.issuer = row.issuer, .cache_key = kCacheKey};
    auto made = OAuthServer::Make(std::move(options), state_, env_, logger_);
    EXPECT_EQ(made.has_value(), row.taken);
  }
}

TEST_F(OAuthFlow, MetadataNamesTheServerAndItsRules) {
  const bj::object resource = JsonOf(Call("GET", "/.well-known/oauth-protected-resource"));
  EXPECT_EQ(TextOf(resource, "resource"), "https://mcp.test/mcp");
  EXPECT_EQ(json::Write(resource.at("authorization_servers")), R"(["https://mcp.test"])");
  // Clients may look for the document with or without the path of the resource; both addresses
  // must give the same object.
  EXPECT_EQ(JsonOf(Call("GET", "/.well-known/oauth-protected-resource/mcp")), resource);

  const bj::object server = JsonOf(Call("GET", "/.well-known/oauth-authorization-server"));
  EXPECT_EQ(TextOf(server, "issuer"), kIssuer);
  EXPECT_EQ(TextOf(server, "authorization_endpoint"), "https://mcp.test/authorize");
  EXPECT_EQ(TextOf(server, "token_endpoint"), "https://mcp.test/token");
  EXPECT_EQ(TextOf(server, "registration_endpoint"), "https://mcp.test/register");
  EXPECT_EQ(TextOf(server, "revocation_endpoint"), "https://mcp.test/revoke");
  EXPECT_EQ(json::Write(server.at("code_challenge_methods_supported")), R"(["S256"])");
  EXPECT_EQ(json::Write(server.at("response_types_supported")), R"(["code"])");
  EXPECT_EQ(json::Write(server.at("grant_types_supported")),
            R"(["authorization_code","refresh_token"])");
  // "none" means that clients have no secret of their own. That is why PKCE with S256 is the only
  // way offered for the code.
  EXPECT_EQ(json::Write(server.at("token_endpoint_auth_methods_supported")), R"(["none"])");
  EXPECT_TRUE(server.at("client_id_metadata_document_supported").as_bool());
  EXPECT_TRUE(server.at("authorization_response_iss_parameter_supported").as_bool());

  const auto unauthenticated = server_->Authenticate({.method = "POST", .path = "/mcp"});
  ASSERT_FALSE(unauthenticated.has_value());
  EXPECT_EQ(unauthenticated.error().status, 401);
  // A request without any token gets no error parameter, only the pointer to the metadata and the
  // scope to ask for. The refused tokens in a later test do get error="invalid_token".
  EXPECT_EQ(
      unauthenticated.error().Header("WWW-Authenticate"),
      R"(Bearer resource_metadata="https://mcp.test/.well-known/oauth-protected-resource", scope="mcp")");
}

// Requests to /authorize that are refused: by a page where the redirect URI cannot be trusted,
// by a redirect with the error otherwise; nothing is stored and the platform is not asked.
TEST_F(OAuthFlow, RefusesBadAuthorizationRequests) {
  const std::string client_id = Register();
  struct Row {
    std::string name;
    std::string key;
    std::optional<std::string> value;  // none: left out
    int status;
    std::string error;  // the redirect's, or "" for a page
  };
  // A wrong client or redirect is answered by a page, because a redirect would send the browser to
  // an address nobody has vouched for. The other faults are found once client and redirect match,
  // so the client can be told through its own redirect.
  const std::vector<Row> rows = {
      {"plain challenge", "code_challenge_method", "plain", 302, "invalid_request"},
      {"no challenge method", "code_challenge_method", std::nullopt, 302, "invalid_request"},
      {"no challenge", "code_challenge", std::nullopt, 302, "invalid_request"},
      {"challenge not S256", "code_challenge", "short", 302, "invalid_request"},
      {"implicit", "response_type", "token", 302, "unsupported_response_type"},
      {"other resource", "resource", "https://other.test/mcp", 302, "invalid_target"},
      {"unknown scope", "scope", "admin", 302, "invalid_scope"},
      {"redirect one character off", "redirect_uri", "http://127.0.0.1:33418/callbacK", 400, ""},
      {"redirect not registered", "redirect_uri", "https://evil.test/cb", 400, ""},
      {"unknown client", "client_id", "no-such-client", 400, ""},
      {"no client", "client_id", std::nullopt, 400, ""},
  };
  const std::int64_t token_requests = sandbox_.stats().token_requests;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    peer_ = "198.51.100." + std::to_string(&row - rows.data());
    auto query = AuthorizeQuery(client_id);
    if (row.value) {
      query[row.key] = *row.value;
    } else {
      query.erase(row.key);
    }
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      // The csrf value "x" is not valid either, yet the expected answer is the one for the bad
      // request: the query is checked before the form.
      const WebResponse reply =
          method == "GET" ? Call("GET", "/authorize", {}, query) : PostForm(query, "x");
      // After a POST the redirect is 303, which makes the browser go on with a GET and not send
      // the form, with its secret, to the client. A GET is answered with 302, and the 400 of a
      // page is the same for both.
      const int status = method == "POST" && row.status == 302 ? 303 : row.status;
      EXPECT_EQ(reply.status, status);
      const auto redirect = QueryOf(reply.Header("Location"));
      if (row.error.empty()) {
        EXPECT_EQ(reply.Header("Location"), "");
        EXPECT_TRUE(reply.Header("Content-Type").starts_with("text/html"));
      } else {
        EXPECT_TRUE(reply.Header("Location").starts_with(kRedirect));
        EXPECT_EQ(redirect.count("code"), 0u);
        EXPECT_EQ(redirect.at("error"), row.error);
        EXPECT_EQ(redirect.at("state"), "st-1");
        EXPECT_EQ(redirect.at("iss"), kIssuer);
      }
    }
  }
  // The forms did carry the right id and secret, so an equal count shows that the refusal came
  // before the platform was asked.
  EXPECT_EQ(sandbox_.stats().token_requests, token_requests);
  EXPECT_TRUE(state_->Live("oauth:code").empty());
  EXPECT_TRUE(state_->Live("oauth:grant:").empty());
  EXPECT_TRUE(state_->Live("oauth:secret:").empty());
}

// Code exchanges that are refused; each leaves no grant, secret or refresh token behind, and a
// reused code also revokes what its first exchange gave.
TEST_F(OAuthFlow, RefusesBadCodeExchanges) {
  struct Row {
    // The row's function gets the fixture as a parameter, so it can move the clock, register a
    // second client or exchange twice, and it returns the reply that is to be refused.
    std::string name;
    std::function<WebResponse(OAuthFlow&, const std::string& code, const std::string& client)>
        exchange;
    std::string error;
  };
  // Replaces the final 'r' by 'X': same length, one character different, so that only a comparison
  // of the whole hash can notice it.
  const std::string altered = std::string(kVerifier.substr(0, kVerifier.size() - 1)) + "X";
  const std::vector<Row> rows = {
      {"wrong verifier",
       [](OAuthFlow& t, const std::string& code, const std::string& client) {
         // This verifier is 50 characters, within the range PKCE allows, so it is refused for not
         // matching the challenge and not for its form.
         return t.Exchange(code, client, "another-verifier-of-enough-length-0123456789abcdef");
       },
       "invalid_grant"},
      {"altered verifier",
       [&](OAuthFlow& t, const std::string& code, const std::string& client) {
         // Captures `altered` by reference, which is fine because the string and the table live in
         // the same test body.
         return t.Exchange(code, client, altered);
       },
       "invalid_grant"},
      {"no verifier",
       [](OAuthFlow& t, const std::string& code, const std::string& client) {
         return t.Exchange(code, client, "");
       },
       "invalid_grant"},
      {"redirect one character off",
       [](OAuthFlow& t, const std::string& code, const std::string& client) {
         return t.Exchange(code, client, kVerifier, "http://127.0.0.1:33418/callbacK");
       },
       "invalid_grant"},
      {"redirect left out",
       [](OAuthFlow& t, const std::string& code, const std::string& client) {
         return t.Exchange(code, client, kVerifier, "");
       },
       "invalid_grant"},
      {"another client",
       [](OAuthFlow& t, const std::string& code, const std::string&) {
         // The second client is registered and valid. It is refused only because the code was
         // given to the first.
         return t.Exchange(code, t.Register());
       },
       "invalid_grant"},
      {"expired code",
       [](OAuthFlow& t, const std::string& code, const std::string& client) {
         // The clock is not set back afterwards. Later rows register and sign in anew, so they
         // start from the later time without harm.
         t.now_ += 61;
         return t.Exchange(code, client);
       },
       "invalid_grant"},
      {"reused code",
       [](OAuthFlow& t, const std::string& code, const std::string& client) {
         // The first exchange must succeed for the row to mean anything. Its access token is then
         // checked after the second one, since a code seen twice may have been stolen and what it
         // gave is withdrawn.
         const WebResponse first = t.Exchange(code, client);
         EXPECT_EQ(first.status, 200);
         const WebResponse second = t.Exchange(code, client);
         EXPECT_FALSE(t.Check(TextOf(JsonOf(first), "access_token")).has_value());
         return second;
       },
       "invalid_grant"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string client_id = Register();
    // Reading with [] gives "" where the code is missing, and the assertion below then stops the
    // test with a clear message.
    const std::string code = SignIn(AuthorizeQuery(client_id))["code"];
    ASSERT_FALSE(code.empty());
    const WebResponse reply = row.exchange(*this, code, client_id);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(TextOf(JsonOf(reply), "error"), row.error);
    EXPECT_EQ(TextOf(JsonOf(reply), "access_token"), "");
    // The right exchange after a wrong one finds the code gone.
    EXPECT_EQ(TextOf(JsonOf(Exchange(code, client_id)), "error"), "invalid_grant");
    EXPECT_TRUE(state_->Live("oauth:grant:").empty());
    EXPECT_TRUE(state_->Live("oauth:secret:").empty());
    EXPECT_TRUE(state_->Live("oauth:refresh:").empty());
    ExpectQuietLog({code, std::string(kVerifier)});
  }
}

TEST_F(OAuthFlow, RefusesTokensThatAreNotForThisResourceNow) {
  const Tokens tokens = SignedIn();
  ASSERT_TRUE(Check(tokens.access).has_value());
  // The same key and store, another deployment's address.
  std::unique_ptr<OAuthServer> other = Make("https://other.test");
  // After the swap the helpers talk to the other deployment, and issuer_ has to follow because
  // AuthorizeQuery, PostForm and Exchange build the resource and the origin from it. Both are put
  // back before the checks, which run on the first server.
  std::swap(server_, other);
  issuer_ = "https://other.test";
  const Tokens foreign = SignedIn();
  issuer_ = kIssuer;
  std::swap(server_, other);
  ASSERT_FALSE(foreign.access.empty());

  std::string altered = tokens.access;
  // Changes one character in the middle of the token and leaves its length alone, taking 'B' where
  // an 'A' already stands so that the text is sure to differ.
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  struct Row {
    std::string name;
    std::string header;
    std::int64_t later;
    std::string description;
  };
  // The foreign token was made with the same key and its grant lies in the same store, so only the
  // audience can refuse it. The last row uses a token that passed the check above and fails just
  // 3600 seconds later.
  const std::vector<Row> rows = {
      {"another audience", "Bearer " + foreign.access, 0,
       "the access token is for another resource"},
      {"altered", "Bearer " + altered, 0, "the access token is not valid"},
      {"an API key's shape", "Bearer tw-key-0123456789", 0, "the access token is not valid"},
      {"expired", "Bearer " + tokens.access, 3600, "the access token expired"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The clock is moved for this one request and set back after it, so a row's delay cannot make
    // the next row fail for the wrong reason.
    now_ += row.later;
    const auto refused = server_->Authenticate(
        {.method = "POST", .path = "/mcp", .headers = {{"authorization", row.header}}});
    now_ -= row.later;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, 401);
    EXPECT_EQ(refused.error().Header("WWW-Authenticate"),
              "Bearer resource_metadata=\"https://mcp.test/.well-known/oauth-protected-resource\", "
              "error=\"invalid_token\", error_description=\"" +
                  row.description + "\"");
    // The body is checked for the token so that a refusal does not repeat it to whoever sees the
    // reply.
    EXPECT_EQ(refused.error().body.find(tokens.access), std::string::npos);
  }
  // Refreshing at the other deployment's token endpoint with this one's refresh token works only
  // for this one's client: the resource is bound.
  const WebResponse wrong_target = Call("POST", "/token",
                                        FormEncode({{"grant_type", "refresh_token"},
                                                    {"refresh_token", tokens.refresh},
                                                    {"client_id", tokens.client_id},
                                                    {"resource", "https://other.test/mcp"}}));
  // The request goes to the first server again, with its own client and refresh token. Only the
  // resource names the other deployment, so that alone gives invalid_target.
  EXPECT_EQ(TextOf(JsonOf(wrong_target), "error"), "invalid_target");
}

// Sign-in forms that are refused before the platform is asked, and nothing stored.
TEST_F(OAuthFlow, RefusesFormsWithoutTheirRequestsCsrfValue) {
  const std::string client_id = Register();
  const auto query = AuthorizeQuery(client_id);
  const std::string csrf = CsrfOf(Call("GET", "/authorize", {}, query).body);
  // The second request differs from the first in nothing but its state, "st-2" for "st-1". That
  // the values differ shows the csrf value is bound to the whole request and not just to the
  // client.
  const std::string other_csrf =
      CsrfOf(Call("GET", "/authorize", {}, AuthorizeQuery(client_id, "st-2")).body);
  ASSERT_FALSE(csrf.empty());
  ASSERT_NE(csrf, other_csrf);
  struct Row {
    std::string name;
    std::string body;
    std::map<std::string, std::string> headers;
    // Seconds to let pass between showing the page and sending the form; 0 for the rows that leave
    // it out.
    std::int64_t later = 0;
  };
  const std::map<std::string, std::string> same_site{{"origin", std::string(kIssuer)},
                                                     {"sec-fetch-site", "same-origin"}};
  // The id and secret are the right ones in each row, so it is the csrf value or the headers that
  // the refusal is about.
  const auto form = [](std::string_view value) {
    return FormEncode({{"csrf", value}, {"app_id", kAppId}, {"app_secret", kSecret}});
  };
  // The last two rows carry a valid csrf value and one header each, so either header alone must be
  // enough to refuse the form. The expired row sends its value 601 seconds after the page was
  // made.
  const std::vector<Row> rows = {
      {"no csrf value", FormEncode({{"app_id", kAppId}, {"app_secret", kSecret}}), same_site},
      {"another request's", form(other_csrf), same_site},
      {"altered", form(csrf.substr(0, csrf.size() - 2) + "AA"), same_site},
      {"expired", form(csrf), same_site, 601},
      {"another origin", form(csrf), {{"origin", "https://evil.test"}}},
      {"cross-site", form(csrf), {{"sec-fetch-site", "cross-site"}}},
  };
  const std::int64_t token_requests = sandbox_.stats().token_requests;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    now_ += row.later;
    const WebResponse reply = Call("POST", "/authorize", row.body, query, row.headers);
    now_ -= row.later;
    EXPECT_EQ(reply.status, 403);
    // The refusal is a plain 403 with no redirect, so a forged form cannot make the server send
    // the browser on to the client.
    EXPECT_EQ(reply.Header("Location"), "");
  }
  EXPECT_EQ(sandbox_.stats().token_requests, token_requests);
  EXPECT_TRUE(state_->Live("oauth:code").empty());
  EXPECT_TRUE(state_->Live("oauth:secret:").empty());
  // The form as it was shown still goes.
  EXPECT_EQ(PostForm(query, csrf).status, 303);
}

TEST_F(OAuthFlow, LimitsCredentialGuessingPerAddress) {
  const std::string client_id = Register();
  const auto query = AuthorizeQuery(client_id);
  const std::string csrf = CsrfOf(Call("GET", "/authorize", {}, query).body);
  // Ten wrong secrets are answered with the page again, status 200, so the person can correct
  // them. The id typed is filled in again, and the log is checked below for the guesses.
  for (int i = 0; i < 10; ++i) {
    const WebResponse reply = PostForm(query, csrf, kAppId, "guess-" + std::to_string(i));
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("did not accept"), std::string::npos);
    EXPECT_NE(reply.body.find(R"(value="oauth-app")"), std::string::npos);
  }
  // Taken after the ten guesses, so that the comparison below is about the eleventh form alone.
  const std::int64_t token_requests = sandbox_.stats().token_requests;
  // This form has the right secret and is refused all the same. If it went through, a guesser
  // would learn from the answer that a guess was right.
  const WebResponse limited = PostForm(query, csrf);
  EXPECT_EQ(limited.status, 429);
  // The clock has not moved since the first guess, so the whole window of 600 seconds is still to
  // come.
  EXPECT_EQ(limited.Header("Retry-After"), "600");
  EXPECT_EQ(sandbox_.stats().token_requests, token_requests);
  EXPECT_TRUE(state_->Live("oauth:code").empty());
  ExpectQuietLog({"guess-0", "guess-9"});
  // Another address may go on; this one again once the window has passed.
  peer_ = "198.51.100.8";
  // The same csrf value works from another address, so it is tied to the request and not to the
  // caller.
  EXPECT_EQ(PostForm(query, csrf).status, 303);
  peer_ = kPeer;
  now_ += 601;
  // The page is fetched again because 601 seconds have also outlived the old csrf value; with that
  // one the answer would be 403 and say nothing about the limit.
  EXPECT_EQ(PostForm(query, CsrfOf(Call("GET", "/authorize", {}, query).body)).status, 303);
}

TEST_F(OAuthFlow, RegistrationTakesPublicClientsWithSafeRedirects) {
  struct Row {
    std::string name;
    std::string body;
    std::string error;  // "" for a registration
  };
  // The javascript row needs the raw-string delimiter `json`, since its text contains a
  // parenthesis followed by a quote, which would end a plain raw string early. The client that
  // asks for client_secret_post is not refused but registered without a secret, and the reply says
  // "none".
  const std::vector<Row> rows = {
      {"loopback http", R"({"redirect_uris":["http://localhost:8000/cb"]})", ""},
      {"https", R"({"redirect_uris":["https://app.example/cb"],"client_name":"App"})", ""},
      {"remote http", R"({"redirect_uris":["http://app.example/cb"]})", "invalid_redirect_uri"},
      {"fragment", R"({"redirect_uris":["https://app.example/cb#x"]})", "invalid_redirect_uri"},
      {"javascript", R"json({"redirect_uris":["javascript:alert(1)"]})json",
       "invalid_redirect_uri"},
      {"none", R"({"client_name":"App"})", "invalid_redirect_uri"},
      {"confidential, registered as public",
       R"({"redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":"client_secret_post"})",
       ""},
      {"implicit", R"({"redirect_uris":["https://a.example/cb"],"response_types":["token"]})",
       "invalid_client_metadata"},
      {"not JSON", "redirect_uris=x", "invalid_client_metadata"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clients from earlier rows stay in the store, so each row compares with what was there just
    // before it: one more after a registration, the very same set after a refusal.
    const auto before = state_->Live("oauth:client:");
    const WebResponse reply = Call("POST", "/register", row.body);
    const bj::object body = JsonOf(reply);
    if (row.error.empty()) {
      EXPECT_EQ(reply.status, 201);
      EXPECT_EQ(TextOf(body, "token_endpoint_auth_method"), "none");
      EXPECT_EQ(state_->Live("oauth:client:").size(), before.size() + 1);
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(TextOf(body, "error"), row.error);
      EXPECT_EQ(state_->Live("oauth:client:"), before);
    }
  }
}

// Clients known by the URL of their metadata document: fetched under the download rules, checked,
// kept for a while. The local server plays a client's host; only the rows that need its answer
// list 127.0.0.1 among the hosts reached whatever their addresses.
TEST_F(OAuthFlow, FetchesMetadataDocumentsUnderTheDownloadRules) {
  testing::FakePlatform host{testing::Tls{}};
  testing::ScopedEnv env;
  // OpenSSL reads this variable for the certificates it trusts. Without it the test host's own
  // certificate would be refused, and the rows that expect a fetch would fail at the handshake.
  env.Set("SSL_CERT_FILE", host.cert_file());
  const std::string base = host.base_url();
  // Builds a document that is valid as long as the id passed in is the URL it is served from,
  // which is the rule the "another client_id" row breaks.
  const auto document = [&](std::string_view client_id) {
    return R"({"client_id":")" + std::string(client_id) + R"(","client_name":"Doc Client",)" +
           R"("redirect_uris":[")" + std::string(kRedirect) + R"("]})";
  };
  host.Reply("GET", "/good.json", {.body = document(base + "/good.json")});
  host.Reply("GET", "/other-id.json", {.body = document("https://elsewhere.test/c.json")});
  // 1024 spaces sent 70 times make 71,680 bytes, just past the limit of 65,536, so the size and
  // not the content is what stops it.
  host.Reply("GET", "/big.json", {.body = std::string(1024, ' '), .body_copies = 70});
  // The answer comes after 3 seconds while the servers below wait 1, so the document is right but
  // too late.
  host.Reply("GET", "/slow.json",
             {.body = document(base + "/slow.json"), .delay = std::chrono::seconds(3)});
  host.Reply("GET", "/missing.json", {.status = 404, .body = "{}"});
  host.Reply("GET", "/keyed.json",
             {.body = R"({"client_id":")" + base +
                      R"(/keyed.json","redirect_uris":["https://a.example/cb"],)"
                      R"("token_endpoint_auth_method":"private_key_jwt"})"});
  // The same document by name instead of by number. The rule has to look at the address the name
  // resolves to, or any name pointing at loopback would get past it.
  const std::string loopback_name =
      "https://localhost:" + std::to_string(host.port()) + "/good.json";
  struct Row {
    std::string name;
    std::string client_id;
    bool trusted;         // 127.0.0.1 listed as a host reached whatever its address
    std::size_t fetches;  // requests the host sees
    std::string says;     // in the page: "" for the sign-in page
  };
  // Rows with 0 fetches must be refused before a request goes out. Plain http and a URL without a
  // path do not count as document addresses at all, so they are looked up like a registered id and
  // end as "not known".
  const std::vector<Row> rows = {
      {"loopback address", base + "/good.json", false, 0,
       "not a public address (TARNWELL_CLIENT_METADATA_HOSTS"},
      {"name of a loopback address", loopback_name, false, 0,
       "not a public address (TARNWELL_CLIENT_METADATA_HOSTS"},
      {"private address", "https://10.1.2.3/good.json", false, 0,
       "not a public address (TARNWELL_CLIENT_METADATA_HOSTS"},
      {"link-local address", "https://169.254.169.254/latest/meta-data", false, 0,
       "not a public address (TARNWELL_CLIENT_METADATA_HOSTS"},
      {"oversized", base + "/big.json", true, 1, "larger than the limit of 65536 bytes"},
      {"slow", base + "/slow.json", true, 1, "timed out after "},
      {"another client_id", base + "/other-id.json", true, 1, "another client_id"},
      {"not found", base + "/missing.json", true, 1, "answered HTTP 404"},
      {"a client with a key", base + "/keyed.json", true, 1, "only public clients are served"},
      {"plain http", "http://127.0.0.1:1/good.json", true, 0, "not known"},
      {"no path", base, true, 0, "not known"},
      {"good", base + "/good.json", true, 1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientOptions clients{.timeout_seconds = 1};
    if (row.trusted) clients.document_hosts = {"127.0.0.1"};
    // A new server for each row, because the trusted hosts and the timeout are fixed when it is
    // made. The store stays the same one throughout.
    server_ = Make(std::string(kIssuer), clients);
    // Clears the host's record so that the count below belongs to this row.
    host.ClearRequests();
    auto query = AuthorizeQuery(row.client_id);
    const WebResponse page = Call("GET", "/authorize", {}, query);
    EXPECT_EQ(host.requests().size(), row.fetches);
    if (row.says.empty()) {
      EXPECT_EQ(page.status, 200);
      EXPECT_NE(page.body.find("Doc Client"), std::string::npos);
      // Kept: a second look within the cache time fetches nothing, one after it fetches again.
      EXPECT_EQ(Call("GET", "/authorize", {}, query).status, 200);
      EXPECT_EQ(host.requests().size(), 1u);
      // 301 seconds after the fetch the kept copy has lapsed, so the next look makes the second
      // request.
      now_ += 301;
      EXPECT_EQ(Call("GET", "/authorize", {}, query).status, 200);
      EXPECT_EQ(host.requests().size(), 2u);
      // The whole flow for such a client.
      const auto redirect = SignIn(query);
      // For such a client the URL itself is the client_id, at the token endpoint as well as at
      // /authorize.
      const WebResponse tokens = Exchange(redirect.at("code"), row.client_id);
      EXPECT_EQ(tokens.status, 200) << tokens.body;
      EXPECT_TRUE(Check(TextOf(JsonOf(tokens), "access_token")).has_value());
    } else {
      EXPECT_EQ(page.status, 400);
      EXPECT_EQ(page.Header("Location"), "");
      EXPECT_NE(page.body.find(row.says), std::string::npos) << page.body;
      EXPECT_TRUE(state_->Live("oauth:code").empty());
    }
  }
}

TEST_F(OAuthFlow, PageIsSelfContainedInBothLanguages) {
  // One registered client serves all rows; only the Accept-Language header changes between them.
  const auto query = AuthorizeQuery(Register());
  struct Row {
    std::string accept_language;
    std::string lang;
    std::string title;
  };
  // Chinese is chosen where it is preferred over English. With English ahead at q=0.9 to 0.5, with
  // neither of the two, or with an empty header, the page is in English.
  const std::vector<Row> rows = {
      {"zh-CN,zh;q=0.9,en;q=0.8", "zh-CN", "登录 tarnwell-api-mcp"},
      {"en-US,en;q=0.9,zh;q=0.5", "en", "Sign in to tarnwell-api-mcp"},
      {"fr-FR", "en", "Sign in to tarnwell-api-mcp"},
      {"", "en", "Sign in to tarnwell-api-mcp"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.accept_language);
    const WebResponse page =
        Call("GET", "/authorize", {}, query, {{"accept-language", row.accept_language}});
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html lang=\"" + row.lang + "\">"), std::string::npos);
    EXPECT_NE(page.body.find("<h1>" + row.title + "</h1>"), std::string::npos);
    EXPECT_NE(
        page.body.find(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"),
        std::string::npos);
    EXPECT_EQ(page.body.find("<script"), std::string::npos);
    EXPECT_EQ(page.body.find("src="), std::string::npos);
    EXPECT_EQ(page.body.find("href="), std::string::npos);
    // No "://" anywhere also means that the client's redirect is shown by host and port, without
    // its scheme.
    EXPECT_EQ(page.body.find("://"), std::string::npos);
    // The policy's hash is the hash of the one style block.
    const std::size_t open = page.body.find("<style>") + 7;
    // Cuts out exactly what lies between the tags; the 7 above is the length of "<style>". A
    // browser hashes the same bytes, so one extra space would make it drop the style.
    const std::string style = page.body.substr(open, page.body.find("</style>") - open);
    const std::string hash = "'sha256-" + EncodeBase64(Sha256(style)) + "'";
    // Besides the page's own origin, form-action lists the redirect's, because some browsers apply
    // it to the redirect that follows the form too and would otherwise block the way back to the
    // client.
    EXPECT_EQ(page.Header("Content-Security-Policy"),
              "default-src 'none'; style-src " + hash +
                  "; form-action 'self' http://127.0.0.1:33418; frame-ancestors 'none'; "
                  "base-uri 'none'");
    EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
    // Keeps the page's address, with the client's state and challenge in its query, from being
    // sent to other sites as the referrer.
    EXPECT_EQ(page.Header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(page.Header("Cache-Control"), "no-store");
    EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  }
}

}  // namespace
}  // namespace tarnwell::hosted::oauth
