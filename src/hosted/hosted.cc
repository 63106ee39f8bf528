/*
 * Runs the two things the hosted mode can be asked for: printing a key's digest line, or serving
 * until a stop. Serving starts in stages, each of which can end the process with status 2:
 * settings are checked, shared state is opened, tenants are loaded and, when a public origin is
 * set, the sign-in is made. All of these are locals of one function that ServeHttp borrows through
 * references and raw pointers. Their declaration order is therefore also their lifetime order:
 * what is used comes before what uses it.
 */
#include "hosted/hosted.h"

#include <string>
#include <vector>

#include "config/settings.h"
#include "hosted/http_server.h"
#include "hosted/oauth/grant_tenants.h"
#include "hosted/oauth/oauth_server.h"
#include "hosted/state.h"
#include "hosted/tenants.h"
#include "openapi/destinations.h"
#include "openapi/transport.h"
#include "platform/platform.h"
#include "server/bootstrap.h"
#include "server/config.h"

namespace tarnwell::hosted {
namespace {

// The most bytes --hash-key reads.
constexpr std::size_t kMostKeyBytes = 4096;

// The loop goes on at exactly 4096 bytes, so one more read can show that the input is longer. A
// 4096-byte key followed by a line feed arrives as 4097 bytes, loses the line feed and is still
// accepted.
int HashKey() {
  std::string key;
  char chunk[512];
  while (key.size() <= kMostKeyBytes) {
    const platform::InputRead got = platform::ReadInput(chunk, nullptr);
    if (got.status != platform::InputRead::Status::kData) break;
    key.append(chunk, got.size);
  }
  // The line feed that ends a typed or piped key is not part of it.
  if (key.ends_with('\n')) key.pop_back();
  // Checked after the line feed, so that "abc\r\n" comes down to "abc".
  if (key.ends_with('\r')) key.pop_back();
  if (key.empty() || key.size() > kMostKeyBytes) {
    (void)platform::WriteAll(platform::Stream::kError, std::string(kNoKeyGiven) + "\n");
    return 2;
  }
  const std::string line = "\"key_sha256\": \"" + HexOf(DigestOf(key)) + "\"\n";
  // Status 1 means the output could not be written, as distinct from 2 for an unusable key.
  return platform::WriteAll(platform::Stream::kOutput, line) ? 0 : 1;
}

}  // namespace

int HostedInit(const server::HostedAsk& ask) {
  platform::PrepareProcess();
  // Comes before any setting is read, so a key can be hashed with no cache key or tenants file
  // configured.
  if (ask.hash_key) return HashKey();
  const Logger logger([](std::string_view line) {
    (void)platform::WriteAll(platform::Stream::kError, line);  // a lost log line is only lost
  });
  const auto refuse = [&logger](std::string_view text) {
    logger.Plain(text);
    return 2;
  };
  auto endpoint = ParseEndpoint(ask.http);
  if (!endpoint) return refuse(endpoint.error().text);

  config::Config settings;
  settings.source_dir = config::kSourceDir.Read();
  settings.aes_encrypt_secret = config::kTokenCacheKey.Read();
  // The hosted mode always serves the extended catalogue, every era.
  settings.extended = true;
  settings.hosted = true;
  const std::size_t key_size = settings.aes_encrypt_secret.size();
  // The length is counted in bytes: 24 passes, 20 is refused. The default key is refused whatever
  // its length.
  if (settings.aes_encrypt_secret == config::kDefaultTokenCacheKey ||
      (key_size != 16 && key_size != 24 && key_size != 32)) {
    return refuse(kNeedsCacheKey);
  }
  const std::string tenants_path = config::kTenantsFile.Read();
  if (tenants_path.empty()) return refuse(kNeedsTenants);
  auto stop = platform::StopSignal::Install();
  if (!stop) return refuse(stop.error().text);
  // Unlike a missing stop signal, this does not end the start: the tenants read at start are
  // simply served on.
  if (auto reload = platform::InstallReloadSignal(); !reload) logger.Log(reload.error().text);

  const openapi::HttpGlobal http_global;
  // The figures on /metrics, the platform client's exchanges among them.
  Metrics metrics;
  openapi::HttpClient http({.timeout_seconds = config::kExchangeTimeoutSeconds.Read(),
                            .watch = [&metrics](const openapi::ExchangeSeen& seen) {
                              metrics.PlatformExchange(seen.status, seen.failed, seen.took);
                            }});
  // File transfers as on stdio: no overall limit, but a connection within 30 s and no stall of
  // 60 s.
  openapi::HttpClient transfers(
      {.timeout_seconds = 0, .connect_timeout_seconds = 30, .stall_seconds = 60});
  const openapi::ClientEnv env = server::StdioClientEnv(settings, http, &transfers, logger);

  // The state the instances share (Redis, or this process's memory): the tenants' platform
  // tokens, their limits and the sign-in's grants.
  auto opened = OpenState(config::kRedisUrl.Read());
  if (!opened) return refuse("hosted mode: " + opened.error().text);
  const std::shared_ptr<StateStore> state = std::move(*opened);
  TenantTokens tokens(state, env);
  Limits limits(state, {.requests_per_window = config::kTenantRequestsPerMinute.Read(),
                        .window = std::chrono::minutes(1),
                        .calls_in_flight = config::kTenantCalls.Read()});

  // Used for the first load here and again by ServeHttp on a worker at each reload. It captures
  // locals by reference, which holds because ServeHttp joins its workers before returning. The
  // path stays as read at start, while the platform host setting is read anew.
  const auto load = [&]() -> Result<std::shared_ptr<const TenantTable>> {
    auto entries = ReadTenantsFile(tenants_path, config::kOpenApiHost.Read());
    if (!entries) return Fail(std::move(entries.error()));
    return TenantTable::Of(*entries, tokens);
  };
  auto tenants = load();
  if (!tenants) return refuse(tenants.error().text);

  // The sign-in, when the public origin is set: its grants in the shared state.
  std::unique_ptr<oauth::OAuthServer> sign_in;
  std::unique_ptr<oauth::GrantTenants> grant_tenants;
  // A value made only of slashes ends up empty, which leaves the sign-in off.
  std::string public_url = config::kPublicUrl.Read();
  while (public_url.ends_with('/')) public_url.pop_back();
  if (!public_url.empty()) {
    oauth::OAuthOptions sign_in_options{
        .issuer = public_url,
        .cache_key = settings.aes_encrypt_secret,
        .platform = [] { return config::kOpenApiHost.Read(); },
        .clients = {.document_hosts =
                        openapi::ParseHostList(config::kClientMetadataHosts.Read())}};
    // An origin that is set but unusable stops the start, rather than serving without the sign-in.
    auto made = oauth::OAuthServer::Make(std::move(sign_in_options), state, env, logger);
    if (!made) return refuse("hosted mode: TARNWELL_PUBLIC_URL: " + made.error().text);
    sign_in = std::move(*made);
    grant_tenants = std::make_unique<oauth::GrantTenants>(*sign_in, tokens);
  }

  const mcp::Server server = server::AssembleServer(settings, env);
  HttpOptions options;
  options.endpoint = *endpoint;
  options.workers = static_cast<std::size_t>(config::kHttpWorkers.Read());
  options.allowed_hosts = openapi::ParseHostList(config::kAllowedHosts.Read());
  options.allowed_origins = openapi::ParseHostList(config::kAllowedOrigins.Read());
  options.log_json = config::kLogJson.Read();
  options.keep_alive_interval = std::chrono::seconds(config::kKeepAliveSeconds.Read());
  options.cache_key = settings.aes_encrypt_secret;
  // Null without a public origin; requests to /mcp then need a tenant's API key.
  options.oauth = sign_in.get();
  options.grant_tenants = grant_tenants.get();
  options.state = state.get();
  options.limits = &limits;
  options.metrics = &metrics;
  options.tokens = &tokens;
  // Blocks until a stop has drained the connections, or returns an error at once when the address
  // cannot be resolved or listened on.
  const Status served =
      ServeHttp(server, std::move(options), std::move(*tenants), load, stop->get(), logger);
  if (!served) return refuse(served.error().text);
  return 0;
}

}  // namespace tarnwell::hosted
