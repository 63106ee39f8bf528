/*
 * Runs an OAuth authorization server and checks the bearer tokens it issues. GET /authorize checks
 * the request and shows a form; its POST proves the app id and secret at the platform, then leaves
 * a grant, the sealed secret and a one-time code in the shared store. /token trades the code, and
 * later each refresh token, for a new pair of tokens. Access tokens are sealed claims, so
 * Authenticate reads them without the store and asks it just whether the grant still exists, with
 * alive_ (guarded by mutex_) sparing repeated looks. Revoking a grant deletes its records, which
 * ends its tokens.
 */
#include "hosted/oauth/oauth_server.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "openapi/service.h"
#include "platform/platform.h"
#include "util/json.h"

namespace tarnwell::hosted::oauth {
namespace {

namespace bj = boost::json;

// Labels of the keys derived from the cache key, one per use.
constexpr std::string_view kAccessLabel = "tarnwell oauth access token 1";
constexpr std::string_view kFormLabel = "tarnwell oauth sign-in form 1";
constexpr std::string_view kSecretLabel = "tarnwell oauth app secret 1";

// Store keys, each followed by the SHA-256 hex of the value it stands for.
constexpr std::string_view kCodeKey = "oauth:code:";
// The two "used" keys hold a bare grant id, so that a second use of a spent code or refresh token
// still leads to the grant to revoke.
constexpr std::string_view kUsedCodeKey = "oauth:code-used:";
constexpr std::string_view kRefreshKey = "oauth:refresh:";
constexpr std::string_view kUsedRefreshKey = "oauth:refresh-used:";
constexpr std::string_view kGrantKey = "oauth:grant:";
// Holds the app id and app secret as JSON sealed by secrets_, under the digest of the grant id.
constexpr std::string_view kSecretKey = "oauth:secret:";
// Unlike the keys above, this one is followed by a bucket and the peer as they are, for example
// "oauth:tries:sign-in:" and then the peer.
constexpr std::string_view kTriesKey = "oauth:tries:";

constexpr std::size_t kMaxRegistrationBytes = 16 * 1024;
// Past this many grants known alive, the look at the store starts afresh for each.
constexpr std::size_t kMostGrantsKept = 100000;
// How long a used code is remembered, so that its second use revokes what it gave.
constexpr std::chrono::milliseconds kUsedCodeTtl = std::chrono::minutes(10);

// The digest cannot be turned back, so the store's keys show neither the codes nor the tokens a
// client holds.
std::string KeyOf(std::string_view prefix, std::string_view value) {
  return std::string(prefix) + Sha256Hex(value);
}

std::chrono::milliseconds Ms(std::int64_t seconds) { return std::chrono::seconds(seconds); }

// A parameter left out and one sent empty read the same here, and the handlers treat both as not
// given.
std::string Get(const std::map<std::string, std::string>& map, const std::string& name) {
  const auto found = map.find(name);
  return found == map.end() ? std::string() : found->second;
}

// A missing key or a value of another type reads as empty text instead of throwing, so a damaged
// record is met by the ordinary comparisons.
std::string Text(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Zero stands for a missing or non-integer value. Read as an expiry time it lies in the past, so a
// record without one counts as expired.
std::int64_t Number(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr && value->is_int64() ? value->as_int64() : 0;
}

bool Flag(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// None for text that does not parse and also for valid JSON of another kind, such as "[1]".
std::optional<bj::object> ParseObject(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

// Token answers are written here, hence no-store. The open origin header lets clients that run in
// a browser on another site read the answer.
WebResponse Json(int status, const bj::value& body) {
  return {status,
          {{"Content-Type", "application/json"},
           {"Cache-Control", "no-store"},
           {"Access-Control-Allow-Origin", "*"}},
          json::Write(body)};
}

// "scheme://authority" of a redirect URI, and its authority.
std::string OriginOfUri(std::string_view uri) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // The search starts past "://" so that the scheme's own slashes do not end it. Without a path,
  // query or fragment, end is npos and substr takes the whole text.
  const std::size_t end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, end));
}
std::string AuthorityOfUri(std::string_view uri) {
  // A text without "://" has an empty origin and so an empty authority. A port stays part of the
  // result.
  const std::string origin = OriginOfUri(uri);
  const std::size_t at = origin.find("://");
  return at == std::string::npos ? origin : origin.substr(at + 3);
}

WebResponse RedirectTo(std::string_view uri,
                       const std::vector<std::pair<std::string_view, std::string_view>>& params,
                       int status) {
  std::string location(uri);
  // A redirect URI may carry a query of its own, which is kept: "cb?x=1" goes on as
  // "cb?x=1&code=...", while "cb" becomes "cb?code=...". The no-referrer policy below keeps the
  // sign-in's own address, with its parameters, from reaching the redirect target as a Referer.
  location += location.find('?') == std::string::npos ? '?' : '&';
  location += FormEncode(params);
  return {
      status,
      {{"Location", location}, {"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}},
      {}};
}

// A PKCE verifier's form: 43 to 128 unreserved characters.
bool VerifierForm(std::string_view verifier) {
  return verifier.size() >= 43 && verifier.size() <= 128 &&
         std::ranges::all_of(verifier, [](char c) {
           // std::isalnum is defined for unsigned char values alone; without the cast a byte above
           // 127 could arrive as a negative number and make the call undefined.
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
                  c == '~';
         });
}

// The scope a request asks for, as granted: kScope; none when it names another.
std::optional<std::string> GrantedScope(std::string_view asked) {
  while (!asked.empty()) {
    const std::size_t blank = asked.find(' ');
    const std::string_view item = asked.substr(0, blank);
    asked = blank == std::string_view::npos ? std::string_view() : asked.substr(blank + 1);
    // Doubled blanks give empty items, which are skipped. "offline_access" is accepted but not
    // granted as such: kScope alone, kScope with it, or no scope at all each end as kScope, while
    // one foreign item refuses the whole request.
    if (!item.empty() && item != kScope && item != "offline_access") return std::nullopt;
  }
  return std::string(kScope);
}

bool HasScope(std::string_view scopes, std::string_view wanted) {
  while (!scopes.empty()) {
    const std::size_t blank = scopes.find(' ');
    // Compares whole items, so a longer scope that merely begins with the wanted one does not
    // count.
    if (scopes.substr(0, blank) == wanted) return true;
    scopes = blank == std::string_view::npos ? std::string_view() : scopes.substr(blank + 1);
  }
  return false;
}

// An https origin, or an http one of a loopback host (127.0.0.0/8, localhost, [::1]) for a
// server tried on its own machine: OAuth 2.1 has every other authorization server behind TLS.
bool IsOrigin(std::string_view issuer) {
  const std::size_t scheme_end = issuer.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view scheme = issuer.substr(0, scheme_end);
  const std::string_view authority = issuer.substr(scheme_end + 3);
  // Even a trailing slash is refused, because "/token", the metadata paths and kMcpPath are
  // appended straight to the issuer, and because SignIn compares the issuer with the browser's
  // Origin header as plain text.
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) {
    return false;
  }
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string_view host = authority;
  // An IPv6 host is read between its brackets, since its own colons would otherwise be taken for
  // the start of the port: "[::1]:8080" gives "::1" and "localhost:8080" gives "localhost".
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || platform::IsLoopbackAddress(std::string(host));
}

}  // namespace

// An authorization request that passed ReadAuthorize: redirect_uri is one of the client's
// registered ones, challenge has the S256 form and resource is this server's own. SignIn copies
// these values into the code's record.
struct OAuthServer::AuthorizeRequest {
  Client client;
  std::string redirect_uri;
  bool redirect_given = false;  // the request named it, so the code's exchange must too
  std::string state;
  std::string challenge;
  std::string scope;
  std::string resource;
  // "/authorize?" and the request's parameters: where the form goes, and what its CSRF value
  // is bound to.
  std::string action;
};

// What the store keeps of one sign-in, as JSON under the digest of the grant id. SignIn writes it
// with an empty refresh, and IssueTokens writes it again with the digest of each new refresh
// token.
struct OAuthServer::StoredGrant {
  std::string client_id;
  std::string app_id;
  std::string scope;
  std::string resource;
  std::string refresh;  // digest of the refresh token in force

  [[nodiscard]] std::string Write() const {
    return json::Write(bj::object{{"client_id", client_id},
                                  {"app_id", app_id},
                                  {"scope", scope},
                                  {"resource", resource},
                                  {"refresh", refresh}});
  }
  // A missing field reads as empty. Text that is not a JSON object gives none, which LoadGrant's
  // callers take for a grant that is gone.
  static std::optional<StoredGrant> Read(std::string_view text) {
    auto object = ParseObject(text);
    if (!object) return std::nullopt;
    return StoredGrant{Text(*object, "client_id"), Text(*object, "app_id"), Text(*object, "scope"),
                       Text(*object, "resource"), Text(*object, "refresh")};
  }
};

Result<std::unique_ptr<OAuthServer>> OAuthServer::Make(OAuthOptions options,
                                                       std::shared_ptr<StateStore> state,
                                                       const openapi::ClientEnv& env,
                                                       const Logger& logger) {
  if (!IsOrigin(options.issuer)) {
    return Fail(
        "the sign-in's public address must be an https origin such as https://mcp.example.com "
        "(http only for a loopback host)");
  }
  // One key per use means that a value sealed for one purpose does not open for another: a form's
  // CSRF value, though also sealed JSON, cannot be presented as an access token. All three are
  // derived before the server is built, so a failed derivation leaves no half-made object.
  auto access = Sealer::Make(options.cache_key, kAccessLabel);
  if (!access) return std::unexpected(access.error());
  auto forms = Sealer::Make(options.cache_key, kFormLabel);
  if (!forms) return std::unexpected(forms.error());
  auto secrets = Sealer::Make(options.cache_key, kSecretLabel);
  if (!secrets) return std::unexpected(secrets.error());
  return std::unique_ptr<OAuthServer>(new OAuthServer(std::move(options), std::move(state), env,
                                                      logger, std::move(*access), std::move(*forms),
                                                      std::move(*secrets)));
}

// Members are initialised in the order the class declares them, not in the order of this list.
// resource_ and clients_ read options_, and clients_ reads state_ too, so options_ and state_ must
// be declared before them. The clock handed to clients_ captures this, which ties it to the
// server's lifetime.
OAuthServer::OAuthServer(OAuthOptions options, std::shared_ptr<StateStore> state,
                         const openapi::ClientEnv& env, const Logger& logger, Sealer access,
                         Sealer forms, Sealer secrets)
    : options_(std::move(options)),
      resource_(options_.issuer + std::string(kMcpPath)),
      state_(std::move(state)),
      env_(env),
      logger_(logger),
      access_(std::move(access)),
      forms_(std::move(forms)),
      secrets_(std::move(secrets)),
      clients_(options_.clients, state_, [this] { return Now(); }) {}

// Seconds since the epoch, from options_.now when it is set. The expiry times written into codes,
// forms and access tokens are all made from and compared with this clock, while the store gets its
// lifetimes as durations.
std::int64_t OAuthServer::Now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The resource metadata is served at the bare well-known path and also with kMcpPath appended,
// which is where RFC 9728 puts it for a resource that has a path. Handle matches this path by its
// prefix, so the exact match is made only here.
bool OAuthServer::Owns(std::string_view path) const {
  return path == kResourceMetadataPath ||
         path == std::string(kResourceMetadataPath) + std::string(kMcpPath) ||
         path == kServerMetadataPath || path == "/authorize" || path == "/token" ||
         path == "/revoke" || path == "/register";
}

// The answer to a request that brought no bearer token. It carries no error, just where the
// metadata is found and which scope to ask for, so that a client can begin a sign-in.
std::string OAuthServer::Challenge() const {
  return "Bearer resource_metadata=\"" + options_.issuer + std::string(kResourceMetadataPath) +
         "\", scope=\"" + std::string(kScope) + "\"";
}

WebResponse OAuthServer::Refused(int status, std::string_view error,
                                 std::string_view description) const {
  return Json(status, bj::object{{"error", error}, {"error_description", description}});
}

// A 503 passes no judgement on the token sent, unlike invalid_grant, on which a client would give
// its token up and have the person sign in again.
WebResponse OAuthServer::StateUnavailable() const {
  return Refused(503, "temporarily_unavailable", "the shared state does not answer");
}

WebResponse OAuthServer::Handle(const WebRequest& request) {
  const std::string& path = request.path;
  const bool page = path == "/authorize";
  // Preflights are answered without looking further at the request. /authorize is left out because
  // browsers navigate to it and need no preflight; an OPTIONS request there ends in the 405 below.
  if (request.method == "OPTIONS" && !page) {
    return {204,
            {{"Access-Control-Allow-Origin", "*"},
             {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
             {"Access-Control-Allow-Headers", "Authorization, Content-Type, MCP-Protocol-Version"},
             {"Access-Control-Max-Age", "600"}},
            {}};
  }
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (path.starts_with(kResourceMetadataPath) && get) return ResourceMetadata();
  if (path == kServerMetadataPath && get) return ServerMetadata();
  if (page && get) {
    const Language language = ChooseLanguage(request.Header("accept-language"));
    auto authorize = ReadAuthorize(request, language, 302);
    if (!authorize) return std::move(authorize.error());
    return ShowSignIn(*authorize, language, Notice::kNone, {});
  }
  if (page && post) return SignIn(request);
  if (path == "/token" && post) return Token(request);
  if (path == "/revoke" && post) return Revoke(request);
  if (path == "/register" && post) return Register(request);
  // Reached when the path is known but the method does not fit. HEAD ends here too, since the
  // reads above take GET alone.
  WebResponse response = Refused(405, "invalid_request", "method not allowed");
  response.headers.emplace_back("Allow", path == "/authorize"               ? "GET, POST"
                                         : path.starts_with("/.well-known") ? "GET"
                                                                            : "POST");
  return response;
}

// The resource named here must be the audience Authenticate demands. Both come from resource_, and
// ReadAuthorize refuses a request for any other.
WebResponse OAuthServer::ResourceMetadata() const {
  return Json(200, bj::object{{"resource", resource_},
                              {"authorization_servers", bj::array{bj::string(options_.issuer)}},
                              {"scopes_supported", bj::array{bj::string(kScope)}},
                              {"bearer_methods_supported", bj::array{"header"}},
                              {"resource_name", "tarnwell-api-mcp"}});
}

// These entries describe what the handlers do and must change with them: ReadAuthorize accepts
// S256 and response_type=code alone, Token serves the two grant types, and both the error and the
// success redirects carry iss. Clients have no secret to authenticate with ("none"), so PKCE is
// what ties a code to whoever began the sign-in.
WebResponse OAuthServer::ServerMetadata() const {
  const std::string& issuer = options_.issuer;
  return Json(
      200, bj::object{{"issuer", issuer},
                      {"authorization_endpoint", issuer + "/authorize"},
                      {"token_endpoint", issuer + "/token"},
                      {"registration_endpoint", issuer + "/register"},
                      {"revocation_endpoint", issuer + "/revoke"},
                      {"scopes_supported", bj::array{bj::string(kScope)}},
                      {"response_types_supported", bj::array{"code"}},
                      {"response_modes_supported", bj::array{"query"}},
                      {"grant_types_supported", bj::array{"authorization_code", "refresh_token"}},
                      {"token_endpoint_auth_methods_supported", bj::array{"none"}},
                      {"revocation_endpoint_auth_methods_supported", bj::array{"none"}},
                      {"code_challenge_methods_supported", bj::array{"S256"}},
                      {"client_id_metadata_document_supported", true},
                      {"authorization_response_iss_parameter_supported", true}});
}

// Runs for the GET that shows the form and again for the POST that sends it, so the form's address
// is checked afresh each time. The order of checks matters: until the client and its redirect URI
// are known to belong together, an error is shown as a page, since redirecting to an unchecked
// address would send people wherever a link's maker chose.
OAuthServer::Page OAuthServer::ReadAuthorize(const WebRequest& request, Language language,
                                             int redirect) {
  const auto& query = request.query;
  const std::string client_id = Get(query, "client_id");
  if (client_id.empty()) {
    return std::unexpected(NoticePage(language, Notice::kUnknownClient, 400, "no client_id"));
  }
  auto client = clients_.Find(client_id);
  if (!client) {
    if (client.error().error == "temporarily_unavailable") {
      return std::unexpected(NoticePage(language, Notice::kUnavailable, 503));
    }
    return std::unexpected(
        NoticePage(language, Notice::kUnknownClient, 400, client.error().description));
  }
  AuthorizeRequest out;
  out.client = std::move(*client);
  out.redirect_uri = Get(query, "redirect_uri");
  out.redirect_given = !out.redirect_uri.empty();
  // A client with exactly one registered URI may leave it out. With several there is no telling
  // which is meant, so the empty text stays and is looked up like any other.
  if (out.redirect_uri.empty() && out.client.redirect_uris.size() == 1) {
    out.redirect_uri = out.client.redirect_uris.front();
  }
  // The URIs are compared as plain text, without normalising: one more trailing slash makes a
  // different URI.
  if (std::ranges::find(out.client.redirect_uris, out.redirect_uri) ==
      out.client.redirect_uris.end()) {
    return std::unexpected(NoticePage(language, Notice::kBadRedirect, 400));
  }
  out.state = Get(query, "state");
  // From here on the client hears of an error at its redirect URI.
  const auto back = [&](std::string_view error, std::string_view description) {
    // The pairs are views into the arguments, out and options_, which last until RedirectTo has
    // copied them into the Location header. iss tells a client that uses several authorization
    // servers which of them answered.
    std::vector<std::pair<std::string_view, std::string_view>> params{
        {"error", error}, {"error_description", description}};
    if (!out.state.empty()) params.emplace_back("state", out.state);
    params.emplace_back("iss", options_.issuer);
    return std::unexpected(RedirectTo(out.redirect_uri, params, redirect));
  };
  if (Get(query, "response_type") != "code") {
    return back("unsupported_response_type", "only response_type=code is served");
  }
  out.challenge = Get(query, "code_challenge");
  if (out.challenge.empty()) {
    return back("invalid_request", "a code_challenge (PKCE with S256) is required");
  }
  if (Get(query, "code_challenge_method") != "S256") {
    return back("invalid_request", "code_challenge_method must be S256");
  }
  // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters,
  // with 2 bits to spare, which the decoder's demand for canonical text requires to be zero.
  if (out.challenge.size() != 43 || !FromBase64Url(out.challenge)) {
    return back("invalid_request", "code_challenge is not an S256 challenge");
  }
  auto scope = GrantedScope(Get(query, "scope"));
  if (!scope) return back("invalid_scope", "the one scope served is \"mcp\"");
  out.scope = std::move(*scope);
  out.resource = Get(query, "resource");
  // A client that names no resource gets this server's, so the grant and the audience of its
  // tokens are filled in either way.
  if (out.resource.empty()) out.resource = resource_;
  if (out.resource != resource_) {
    return back("invalid_target", "this server issues tokens for " + resource_ + " alone");
  }
  // The query is a map, so the parameters come out in key order however the client arranged them.
  // GET and POST therefore build the same action text, on whose digest the form's CSRF value
  // depends.
  std::vector<std::pair<std::string_view, std::string_view>> params(query.begin(), query.end());
  out.action = "/authorize?" + FormEncode(params);
  return out;
}

// Shows the form, also again after a failed try, when app_id is filled in from the last one; the
// app secret is not among the values handed to the page.
WebResponse OAuthServer::ShowSignIn(const AuthorizeRequest& authorize, Language language,
                                    Notice notice, std::string_view app_id) {
  // The CSRF value is sealed rather than stored, so showing a form writes nothing to the store. It
  // names this exact request by digest and its own end of validity; bound() in SignIn checks both.
  auto csrf = forms_.Seal(json::Write(bj::object{{"bound", Sha256Hex(authorize.action)},
                                                 {"expires", Now() + options_.form_seconds}}));
  if (!csrf) return NoticePage(language, Notice::kUnavailable, 500);
  return SignInPage({.language = language,
                     .client_name = authorize.client.name,
                     .client_id = authorize.client.id,
                     .redirect_host = AuthorityOfUri(authorize.redirect_uri),
                     .action = authorize.action,
                     .csrf = *csrf,
                     .app_id = std::string(app_id),
                     .notice = notice,
                     .redirect_origin = OriginOfUri(authorize.redirect_uri)});
}

// Counts first and compares afterwards: with a limit of 5 the fifth try passes and the sixth is
// refused, and refused tries are counted as well. The count is in the shared store, so processes
// using the same store add to the same number.
Result<bool> OAuthServer::CountTry(std::string_view bucket, std::string_view peer,
                                   std::int64_t limit) {
  auto count = state_->Increment(
      std::string(kTriesKey) + std::string(bucket) + ":" + std::string(peer), options_.try_window);
  if (!count) return std::unexpected(count.error());
  return *count <= limit;
}

WebResponse OAuthServer::SignIn(const WebRequest& request) {
  const Language language = ChooseLanguage(request.Header("accept-language"));
  // This comes before any other check, so posts that are malformed or come from another site use
  // up tries too.
  auto allowed = CountTry("sign-in", request.peer, options_.tries_per_window);
  if (!allowed) return NoticePage(language, Notice::kUnavailable, 503);
  if (!*allowed) {
    WebResponse response = NoticePage(language, Notice::kTooManyTries, 429);
    // Names the length of the whole window, not what is left of it.
    response.headers.emplace_back(
        "Retry-After",
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(options_.try_window).count()));
    return response;
  }
  const std::string origin = request.Header("origin");
  const std::string site = request.Header("sec-fetch-site");
  // Browsers set these headers and a page's script cannot forge them. A missing header passes,
  // because not every client sends both; the sealed CSRF value is still required below.
  if ((!origin.empty() && origin != options_.issuer) || (!site.empty() && site != "same-origin")) {
    return NoticePage(language, Notice::kCrossSite, 403);
  }
  // If this ends in a redirect, 303 makes the browser follow it with a GET, whereas after 302 the
  // method may be kept. The form's body, with the app secret, is thus not sent on to the client.
  auto authorize = ReadAuthorize(request, language, 303);
  if (!authorize) return std::move(authorize.error());

  auto form = ParseForm(request.body);
  // A body that does not parse is answered like an expired form, and the later uses of *form rely
  // on this check having passed. The digest is taken of the action rebuilt from this post's own
  // query, so a form shown for one client or redirect URI does not serve for another.
  const auto bound = [&]() -> bool {
    if (!form) return false;
    auto plain = forms_.Open(Get(*form, "csrf"));
    if (!plain) return false;
    auto object = ParseObject(*plain);
    return object && SameText(Text(*object, "bound"), Sha256Hex(authorize->action)) &&
           Number(*object, "expires") > Now();
  };
  if (!bound()) return NoticePage(language, Notice::kFormExpired, 403);
  const std::string app_id = Get(*form, "app_id");
  const std::string app_secret = Get(*form, "app_secret");
  if (app_id.empty() || app_secret.empty()) {
    return ShowSignIn(*authorize, language, Notice::kMissingFields, app_id);
  }

  openapi::Account account;
  account.app_id = app_id;
  account.app_secret = app_secret;
  account.platform = options_.platform;
  // The pair is proved by using it: the platform gives an access token for a matching app id and
  // secret. The token itself is not used further here; the sign-in keeps the pair.
  openapi::TarnwellOpenApiService service = openapi::NewTarnwellOpenApiService(env_, account);
  const openapi::TokenResult token = service.GetAccessToken();
  if (token.error) {
    // An error that comes with a raw answer is taken as the platform refusing the pair, one
    // without as the platform not being reached. The person sees a different notice for each, and
    // the log line leaves the app id and secret out.
    const bool answered = !token.raw.empty();
    logger_.Log("oauth: sign-in refused", {{"client_id", authorize->client.id},
                                           {"peer", request.peer},
                                           {"platform_answered", answered ? "yes" : "no"}});
    return ShowSignIn(*authorize, language, answered ? Notice::kWrongPair : Notice::kPlatformDown,
                      app_id);
  }

  auto grant_id = RandomToken();
  auto code = RandomToken();
  auto secret =
      secrets_.Seal(json::Write(bj::object{{"app_id", app_id}, {"app_secret", app_secret}}));
  // All three are checked before the first write, so a failure here leaves nothing in the store to
  // undo.
  if (!grant_id || !code || !secret) return NoticePage(language, Notice::kUnavailable, 500);
  // Until the code is exchanged, the grant lasts as long as the code: a code never exchanged
  // leaves nothing behind.
  const auto pending = Ms(options_.code_seconds);
  const StoredGrant grant{authorize->client.id, app_id, authorize->scope, authorize->resource, ""};
  // The record carries all that ExchangeCode compares with the token request. It has its own
  // expiry besides the store's lifetime, so that an old code is refused by Now() even if the store
  // still holds it.
  const std::string code_record =
      json::Write(bj::object{{"grant", *grant_id},
                             {"client_id", authorize->client.id},
                             {"redirect_uri", authorize->redirect_uri},
                             {"redirect_given", authorize->redirect_given},
                             {"challenge", authorize->challenge},
                             {"resource", authorize->resource},
                             {"expires", Now() + options_.code_seconds}});
  // The code is written last, so a code that can be found already has its grant and its secret.
  // The first failed write stops the chain, and RevokeGrant then removes whatever was written
  // before it.
  if (!state_->Set(KeyOf(kGrantKey, *grant_id), grant.Write(), pending) ||
      !state_->Set(KeyOf(kSecretKey, *grant_id), *secret, pending) ||
      !state_->Set(KeyOf(kCodeKey, *code), code_record, Ms(options_.code_seconds))) {
    RevokeGrant(*grant_id, "the store failed");
    return NoticePage(language, Notice::kUnavailable, 503);
  }
  logger_.Log("oauth: signed in", {{"client_id", authorize->client.id}, {"peer", request.peer}});
  std::vector<std::pair<std::string_view, std::string_view>> params{{"code", *code}};
  if (!authorize->state.empty()) params.emplace_back("state", authorize->state);
  params.emplace_back("iss", options_.issuer);
  return RedirectTo(authorize->redirect_uri, params, 303);
}

// Reads a value and removes it, for things that may be used once. Of two requests that read the
// same key, the one whose DeleteIfEqual succeeds gets the value; the other gets none, as if the
// key had never been there. This counts on DeleteIfEqual being atomic in the store, as no lock
// here spans processes.
Result<std::optional<std::string>> OAuthServer::Take(const std::string& key) {
  auto value = state_->Get(key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>();
  auto removed = state_->DeleteIfEqual(key, **value);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return std::optional<std::string>();
  return value;
}

// Keeps three outcomes apart: an error when the store fails, none when the grant is gone or
// unreadable, and otherwise the grant. Callers answer 503 to the first and treat the second as
// revoked.
Result<std::optional<OAuthServer::StoredGrant>> OAuthServer::LoadGrant(
    const std::string& grant_id) {
  auto stored = state_->Get(KeyOf(kGrantKey, grant_id));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<StoredGrant>();
  return StoredGrant::Read(**stored);
}

void OAuthServer::RevokeGrant(const std::string& grant_id, std::string_view why) {
  {
    // Forgotten here first, so that this process asks the store at the grant's next request.
    // Another process on the same store notices once its own entry is grant_check_seconds old.
    const std::lock_guard lock(mutex_);
    alive_.erase(grant_id);
  }
  std::string client_id;
  // The grant must be read before it is deleted, since it alone names the refresh token in force.
  // If it cannot be read, the deletions below still run and the log shows an empty client_id.
  if (auto grant = LoadGrant(grant_id); grant && *grant) {
    client_id = (*grant)->client_id;
    if (!(*grant)->refresh.empty()) {
      // The field is already a digest, so it is appended as it is; KeyOf would hash it a second
      // time and miss the record.
      if (!Take(std::string(kRefreshKey) + (*grant)->refresh)) {
        logger_.Log("oauth: the store failed while a grant was revoked");
      }
    }
  }
  // A failure is logged and the loop goes on, so trouble with one record does not keep the other
  // from being removed.
  for (const std::string_view prefix : {kGrantKey, kSecretKey}) {
    if (!Take(KeyOf(prefix, grant_id))) {
      logger_.Log("oauth: the store failed while a grant was revoked");
    }
  }
  logger_.Log("oauth: grant revoked", {{"client_id", client_id}, {"reason", why}});
}

WebResponse OAuthServer::Token(const WebRequest& request) {
  auto form = ParseForm(request.body);
  if (!form) return Refused(400, "invalid_request", form.error().text);
  const std::string grant_type = Get(*form, "grant_type");
  if (grant_type == "authorization_code") return ExchangeCode(*form);
  if (grant_type == "refresh_token") return Refresh(*form);
  return Refused(400, "unsupported_grant_type",
                 "grant_type must be authorization_code or refresh_token");
}

WebResponse OAuthServer::ExchangeCode(const std::map<std::string, std::string>& form) {
  const std::string code = Get(form, "code");
  const std::string client_id = Get(form, "client_id");
  if (code.empty() || client_id.empty()) {
    return Refused(400, "invalid_request", "code and client_id are required");
  }
  // Taken before anything is compared, so a wrong attempt spends the code and nobody can try one
  // verifier after another against it.
  auto taken = Take(KeyOf(kCodeKey, code));
  if (!taken) return StateUnavailable();
  if (!*taken) {
    // A code that is gone but remembered as used was presented twice, and there is no telling
    // which of the two senders was entitled to it. The whole grant is therefore revoked, along
    // with the tokens the first use gave.
    auto used = state_->Get(KeyOf(kUsedCodeKey, code));
    if (!used) return StateUnavailable();
    if (*used) RevokeGrant(**used, "a code was used twice");
    return Refused(400, "invalid_grant", "the code is not valid");
  }
  auto record = ParseObject(**taken);
  if (!record) return Refused(400, "invalid_grant", "the code is not valid");
  const std::string grant_id = Text(*record, "grant");
  // Written before the checks below, so the code counts as used even if this exchange is refused.
  if (!state_->Set(KeyOf(kUsedCodeKey, code), grant_id, kUsedCodeTtl)) return StateUnavailable();

  const std::string redirect_uri = Get(form, "redirect_uri");
  const std::string resource = Get(form, "resource");
  const std::string verifier = Get(form, "code_verifier");
  // The first check that fails supplies the text. It is a view, so it must be given string
  // literals, as below, and not a temporary string.
  std::string_view wrong;
  if (Number(*record, "expires") <= Now()) {
    wrong = "the code expired";
  } else if (client_id != Text(*record, "client_id")) {
    wrong = "the code was issued to another client";
  } else if ((!redirect_uri.empty() || Flag(*record, "redirect_given")) &&
             redirect_uri != Text(*record, "redirect_uri")) {
    // The client may leave redirect_uri out only if its authorization request did so too; when it
    // sends one regardless, it still has to match.
    wrong = "redirect_uri is not the one the code was issued for";
  } else if (!VerifierForm(verifier) ||
             !SameText(Base64Url(Sha256(verifier)), Text(*record, "challenge"))) {
    // The challenge travelled openly through the browser, but the verifier behind it is sent here
    // for the first time. Someone who merely caught the code cannot produce a text that hashes to
    // the challenge.
    wrong = "code_verifier does not match the code challenge";
  }
  if (!wrong.empty()) {
    // The code is spent and cannot be tried again, so the grant and its sealed secret are removed
    // now instead of waiting for their lifetime to end.
    RevokeGrant(grant_id, "a code exchange failed");
    return Refused(400, "invalid_grant", wrong);
  }
  // Kept apart from the chain above because it has an error code of its own, invalid_target.
  if (!resource.empty() && resource != Text(*record, "resource")) {
    RevokeGrant(grant_id, "a code exchange failed");
    return Refused(400, "invalid_target", "the code was issued for " + resource_);
  }
  // The grant is a record of its own and may have been revoked or have lapsed since the sign-in,
  // so a valid code alone is not enough.
  auto grant = LoadGrant(grant_id);
  if (!grant) return StateUnavailable();
  if (!*grant) return Refused(400, "invalid_grant", "the sign-in was revoked");
  return IssueTokens(grant_id, std::move(**grant));
}

WebResponse OAuthServer::Refresh(const std::map<std::string, std::string>& form) {
  const std::string token = Get(form, "refresh_token");
  const std::string client_id = Get(form, "client_id");
  if (token.empty() || client_id.empty()) {
    return Refused(400, "invalid_request", "refresh_token and client_id are required");
  }
  const std::string key = KeyOf(kRefreshKey, token);
  const std::string used_key = KeyOf(kUsedRefreshKey, token);
  auto stored = state_->Get(key);
  if (!stored) return StateUnavailable();
  // Serves two cases: the token's record was gone at the first look, or another request took it in
  // between. A token that was never issued has no used mark, so it is refused without revoking
  // anything.
  const auto replayed = [&]() {
    auto used = state_->Get(used_key);
    if (!used) return StateUnavailable();
    if (*used) RevokeGrant(**used, "a refresh token was used twice");
    return Refused(400, "invalid_grant", "the refresh token is not valid");
  };
  if (!*stored) return replayed();
  auto record = ParseObject(**stored);
  if (!record) return Refused(400, "invalid_grant", "the refresh token is not valid");
  // Checked before the token is taken, so that a request naming the wrong client does not spend
  // it.
  if (Text(*record, "client_id") != client_id) {
    return Refused(400, "invalid_grant", "the refresh token was issued to another client");
  }
  const std::string grant_id = Text(*record, "grant");
  auto taken = Take(key);
  if (!taken) return StateUnavailable();
  if (!*taken) return replayed();
  // The mark starts its lifetime at this use, later than the token started its own of the same
  // length, so it lasts at least as long as the token would have.
  if (!state_->Set(used_key, grant_id, Ms(options_.refresh_token_seconds))) {
    return StateUnavailable();
  }
  auto grant = LoadGrant(grant_id);
  if (!grant) return StateUnavailable();
  if (!*grant) return Refused(400, "invalid_grant", "the sign-in was revoked");
  // A refresh can neither widen nor change what was granted: scope and resource may be left out,
  // and when given must equal the stored ones.
  const std::string scope = Get(form, "scope");
  if (!scope.empty() && scope != (*grant)->scope) {
    return Refused(400, "invalid_scope", "the one scope served is \"mcp\"");
  }
  const std::string resource = Get(form, "resource");
  if (!resource.empty() && resource != (*grant)->resource) {
    return Refused(400, "invalid_target", "the sign-in is for " + resource_);
  }
  return IssueTokens(grant_id, std::move(**grant));
}

// The common end of ExchangeCode and Refresh, called when the code or the old refresh token has
// been spent. Each call gives a new refresh token, so each one serves for a single refresh.
WebResponse OAuthServer::IssueTokens(const std::string& grant_id, StoredGrant grant) {
  const std::int64_t now = Now();
  // The claims hold what Authenticate needs, so it can tell whose token it has without a record
  // per access token in the store.
  auto access = access_.Seal(json::Write(bj::object{{"iss", options_.issuer},
                                                    {"aud", grant.resource},
                                                    {"client_id", grant.client_id},
                                                    {"grant", grant_id},
                                                    {"app_id", grant.app_id},
                                                    {"scope", grant.scope},
                                                    {"iat", now},
                                                    {"exp", now + options_.access_token_seconds}}));
  auto refresh = RandomToken();
  if (!access || !refresh) return StateUnavailable();
  // The sealed secret is read just to be written back with a longer life, and is not opened on the
  // way. If it is gone the sign-in cannot serve any more and is reported as revoked.
  auto secret = state_->Get(KeyOf(kSecretKey, grant_id));
  if (!secret) return StateUnavailable();
  if (!*secret) return Refused(400, "invalid_grant", "the sign-in was revoked");
  const auto ttl = Ms(options_.refresh_token_seconds);
  // The store gets the digest; the token itself leaves in the response and is kept nowhere here.
  grant.refresh = Sha256Hex(*refresh);
  const std::string record =
      json::Write(bj::object{{"grant", grant_id}, {"client_id", grant.client_id}});
  // The grant and secret start out with the short life of the code; here they get that of the
  // refresh token. Each refresh starts it anew for all three records, so a sign-in lapses only
  // when it goes unused for refresh_token_seconds.
  if (!state_->Set(std::string(kRefreshKey) + grant.refresh, record, ttl) ||
      !state_->Set(KeyOf(kGrantKey, grant_id), grant.Write(), ttl) ||
      !state_->Set(KeyOf(kSecretKey, grant_id), **secret, ttl)) {
    return StateUnavailable();
  }
  {
    // The grant has just been written, so the first requests with the new token need not ask the
    // store about it.
    const std::lock_guard lock(mutex_);
    alive_[grant_id] = now;
  }
  WebResponse response = Json(200, bj::object{{"access_token", *access},
                                              {"token_type", "Bearer"},
                                              {"expires_in", options_.access_token_seconds},
                                              {"refresh_token", *refresh},
                                              {"scope", grant.scope}});
  response.headers.emplace_back("Pragma", "no-cache");
  return response;
}

WebResponse OAuthServer::Revoke(const WebRequest& request) {
  auto form = ParseForm(request.body);
  if (!form) return Refused(400, "invalid_request", form.error().text);
  const std::string token = Get(*form, "token");
  if (token.empty()) return Refused(400, "invalid_request", "token is required");
  const std::string client_id = Get(*form, "client_id");
  std::string grant_id;
  std::string owner;
  // Either kind of token may be sent, so it is looked up as a refresh token first and then opened
  // as an access token. The expiry claim is not looked at, so an expired access token still serves
  // to revoke its grant. Both kinds end the whole grant, not just the one token.
  auto stored = state_->Get(KeyOf(kRefreshKey, token));
  if (!stored) return StateUnavailable();
  if (*stored) {
    if (auto record = ParseObject(**stored)) {
      grant_id = Text(*record, "grant");
      owner = Text(*record, "client_id");
    }
  } else if (auto plain = access_.Open(token)) {
    if (auto claims = ParseObject(*plain)) {
      grant_id = Text(*claims, "grant");
      owner = Text(*claims, "client_id");
    }
  }
  // A token that is not valid, or another client's, is answered the same way: nothing to do.
  if (!grant_id.empty() && (client_id.empty() || client_id == owner)) {
    RevokeGrant(grant_id, "the client revoked it");
  }
  return {200, {{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}}, {}};
}

WebResponse OAuthServer::Register(const WebRequest& request) {
  // Registrations have a bucket and a limit of their own, so they do not use up the peer's sign-in
  // tries.
  auto allowed = CountTry("register", request.peer, options_.registrations_per_window);
  if (!allowed) return StateUnavailable();
  if (!*allowed) return Refused(429, "invalid_request", "too many registrations; try later");
  // Checked before the body is handed on, so an oversized one is never parsed.
  if (request.body.size() > kMaxRegistrationBytes) {
    return Refused(400, "invalid_client_metadata", "the registration is too large");
  }
  auto registered = clients_.Register(request.body);
  if (!registered) {
    // The same error name that marks an outage in ReadAuthorize: it becomes a 503, worth trying
    // again, while a fault in the metadata itself is a 400.
    const int status = registered.error().error == "temporarily_unavailable" ? 503 : 400;
    return Refused(status, registered.error().error, registered.error().description);
  }
  logger_.Log("oauth: client registered",
              {{"client_id", registered->client.id}, {"peer", request.peer}});
  // The reply is already written out, so the headers are set here by hand; Json() would encode it
  // once more.
  WebResponse response{201, {}, std::move(registered->reply)};
  response.headers = {{"Content-Type", "application/json"},
                      {"Cache-Control", "no-store"},
                      {"Access-Control-Allow-Origin", "*"}};
  return response;
}

Authenticated OAuthServer::Authenticate(const WebRequest& request) {
  const std::string metadata = options_.issuer + std::string(kResourceMetadataPath);
  // The texts go between double quotes in the header without escaping, so they must not contain
  // one themselves.
  const auto refuse = [&](int status, std::string_view error, std::string_view description) {
    WebResponse response = Refused(status, error, description);
    std::string challenge = "Bearer resource_metadata=\"" + metadata + "\", error=\"" +
                            std::string(error) + "\", error_description=\"" +
                            std::string(description) + "\"";
    if (status == 403) challenge += ", scope=\"" + std::string(kScope) + "\"";
    response.headers.emplace_back("WWW-Authenticate", challenge);
    return std::unexpected(std::move(response));
  };
  const std::string header = request.Header("authorization");
  // Seven is the length of "bearer " with its blank, and the scheme's case does not matter. A
  // missing header or another scheme gets the plain challenge without an error, as nothing was
  // presented that could be wrong.
  if (header.size() < 7 || !json::EqualsIgnoreAsciiCase(header.substr(0, 7), "bearer ")) {
    WebResponse response = Refused(401, "invalid_token", "authorization is required");
    response.headers.emplace_back("WWW-Authenticate", Challenge());
    return std::unexpected(std::move(response));
  }
  std::string_view token(header);
  token.remove_prefix(7);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  // Opening succeeds for text sealed under the same derived key, so processes that share the cache
  // key accept each other's tokens.
  auto plain = access_.Open(token);
  if (!plain) return refuse(401, "invalid_token", "the access token is not valid");
  auto claims = ParseObject(*plain);
  if (!claims) return refuse(401, "invalid_token", "the access token is not valid");
  // Servers with different public addresses may share a cache key; these two claims keep a token
  // issued by one from working at the other.
  if (Text(*claims, "iss") != options_.issuer || Text(*claims, "aud") != resource_) {
    return refuse(401, "invalid_token", "the access token is for another resource");
  }
  Grant grant{Text(*claims, "grant"), Text(*claims, "client_id"), Text(*claims, "app_id"),
              Text(*claims, "scope"), Number(*claims, "exp")};
  const std::int64_t now = Now();
  if (grant.expires_at <= now) return refuse(401, "invalid_token", "the access token expired");
  bool known_alive = false;
  {
    const std::lock_guard lock(mutex_);
    const auto found = alive_.find(grant.id);
    // With grant_check_seconds at 30, a grant noted at second 100 is taken as alive through second
    // 129, and at 130 the store is asked again. A setting of 0 asks it at every request.
    known_alive = found != alive_.end() && now - found->second < options_.grant_check_seconds;
  }
  if (!known_alive) {
    // The mutex is not held while the store is asked, so a slow store does not hold up requests
    // whose grants are already known.
    auto stored = LoadGrant(grant.id);
    if (!stored) return std::unexpected(StateUnavailable());
    if (!*stored) return refuse(401, "invalid_token", "the sign-in was revoked");
    const std::lock_guard lock(mutex_);
    // Dropping all entries signs nobody out; it costs one more look at the store for each grant
    // that comes again.
    if (alive_.size() >= kMostGrantsKept) alive_.clear();
    alive_[grant.id] = now;
  }
  if (!HasScope(grant.scope, kScope)) {
    return refuse(403, "insufficient_scope", "the access token does not allow this");
  }
  return grant;
}

// Opens the secret SignIn sealed and makes the account from it. The platform is not part of the
// sealed value but comes from the current options.
Result<openapi::Account> OAuthServer::AccountOf(const Grant& grant) {
  auto stored = state_->Get(KeyOf(kSecretKey, grant.id));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored)
    return Fail(Error("the sign-in was revoked; sign in again", Error::Kind::kNotFound));
  // The sealing key is derived from the cache key, so after the cache key changes, secrets stored
  // earlier no longer open and those people have to sign in again.
  auto plain = secrets_.Open(**stored);
  if (!plain) return Fail("the sign-in's stored secret cannot be read; sign in again");
  auto object = ParseObject(*plain);
  if (!object) return Fail("the sign-in's stored secret cannot be read; sign in again");
  openapi::Account account;
  account.app_id = Text(*object, "app_id");
  account.app_secret = Text(*object, "app_secret");
  account.platform = options_.platform;
  return account;
}

}  // namespace tarnwell::hosted::oauth
