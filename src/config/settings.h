// The server's settings: one row per environment variable, with its name, its default, the
// parser that makes its value and its line in --help. Every part of the server reads the
// environment through a row, at the moment it needs the value; --help and the README's settings
// table list the rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tarnwell::config {

// What every row says, whatever its value's type.
struct Setting {
  std::string_view name{};      // the variable
  std::string_view also{};      // a second spelling, read when `name` is unset or empty; or ""
  std::string_view fallback{};  // what an unset or empty variable reads as: the default
  std::string_view help{};      // its line in --help
  bool secret = false;          // a value shown nowhere: --help marks it, the registry entry too
};

// The text a row reads now: `name`'s value, else `also`'s, else `fallback`. Taken exactly as it
// stands, without trimming.
[[nodiscard]] std::string CurrentText(const Setting& setting);

// A row whose value is a T.
template <class T>
struct Row : Setting {
  T (*parse)(const Setting& setting, std::string text);

  // The variable's current value, parsed.
  [[nodiscard]] T Read() const { return parse(*this, CurrentText(*this)); }
};

// ---- Parsers

// The text as it is.
[[nodiscard]] std::string Text(const Setting& setting, std::string text);
// Whether the text is "extended" (a mode's name) or "true" (a switch), exactly.
[[nodiscard]] bool IsExtended(const Setting& setting, std::string text);
[[nodiscard]] bool IsTrue(const Setting& setting, std::string text);

// The largest size setting, in MiB (1 TiB): far from where a count of bytes could wrap.
inline constexpr std::uint64_t kMaxMebibytes = std::uint64_t{1} << 20;

// A size in MiB, as bytes: a whole number from 1 to kMaxMebibytes. Anything else fails with a
// message that names the variable, the range and the value, for the call that first needs it.
[[nodiscard]] Result<std::uint64_t> Mebibytes(const Setting& setting, std::string text);

// A positive whole number of seconds (as strtol reads it), at most 24 days; anything else reads
// as the row's default.
[[nodiscard]] long Seconds(const Setting& setting, std::string text);

// The most calls the extended mode runs at once.
inline constexpr long kMostParallelCalls = 64;

// A whole number of calls from 1 to kMostParallelCalls; anything else reads as the row's default.
[[nodiscard]] long CallCount(const Setting& setting, std::string text);

// The most threads the hosted mode runs tool calls on.
inline constexpr long kMostWorkers = 1024;

// A whole number of threads from 1 to kMostWorkers; anything else reads as the row's default.
[[nodiscard]] long WorkerCount(const Setting& setting, std::string text);

// A limit: a whole number from 0 (no limit) to a billion; anything else reads as the row's
// default.
[[nodiscard]] long Limit(const Setting& setting, std::string text);

// A numeric row's default as a number, for the types that hold it.
[[nodiscard]] constexpr std::uint64_t DefaultNumber(const Setting& setting) {
  std::uint64_t number = 0;
  for (char c : setting.fallback) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  return number;
}
// A size row's default as bytes.
[[nodiscard]] constexpr std::uint64_t DefaultBytes(const Setting& setting) {
  return DefaultNumber(setting) << 20;
}

// ---- The rows

// The token-cache key when TOKEN_CACHE_KEY is unset or empty (24 bytes: AES-192).
inline constexpr std::string_view kDefaultTokenCacheKey = "Wobbly-FernTorchLagoon77";

inline constexpr Row<std::string> kAppId{
    {.name = "APP_ID", .help = "your application's id on the platform"}, &Text};
inline constexpr Row<std::string> kAppSecret{
    {.name = "APP_SECRET", .help = "your application's secret", .secret = true}, &Text};
// Read at every call.
inline constexpr Row<std::string> kOpenApiHost{
    {.name = "OPENAPI_HOST", .help = "the Open API address (https://host, optionally with a path)"},
    &Text};
inline constexpr Row<std::string> kSourceDir{
    {.name = "SOURCE_DIR",
     .help = "the folder of the token cache; give an absolute, writable folder"},
    &Text};
inline constexpr Row<std::string> kTokenCacheKey{
    {.name = "TOKEN_CACHE_KEY",
     .fallback = kDefaultTokenCacheKey,
     .help = "the token cache's AES key, 16, 24 or 32 bytes",
     .secret = true},
    &Text};
inline constexpr Row<long> kExchangeTimeoutSeconds{
    {.name = "OPENAPI_TIMEOUT_SECONDS",
     .fallback = "60",
     .help = "the limit for one exchange with the platform, in seconds"},
    &Seconds};
inline constexpr Row<Result<std::uint64_t>> kMaxReplyMebibytes{
    {.name = "OPENAPI_MAX_REPLY_MB",
     .fallback = "64",
     .help = "the largest reply body taken, in MiB"},
    &Mebibytes};
// The proxies as Go reads them: upper case first, then lower case (libcurl would ignore upper-case
// HTTP_PROXY). Read at each exchange.
inline constexpr Row<std::string> kHttpsProxy{
    {.name = "HTTPS_PROXY", .also = "https_proxy", .help = "the proxy for https addresses"}, &Text};
inline constexpr Row<std::string> kHttpProxy{
    {.name = "HTTP_PROXY", .also = "http_proxy", .help = "the proxy for http addresses"}, &Text};
inline constexpr Row<std::string> kNoProxy{
    {.name = "NO_PROXY", .also = "no_proxy", .help = "hosts reached without a proxy"}, &Text};
inline constexpr Row<std::string> kCaFile{
    {.name = "SSL_CERT_FILE", .help = "a file of further trusted certificate authorities"}, &Text};
inline constexpr Row<std::string> kCaDir{
    {.name = "SSL_CERT_DIR", .help = "a folder of further trusted certificate authorities"}, &Text};
inline constexpr Row<bool> kMode{{.name = "TARNWELL_MODE",
                                  .fallback = "standard",
                                  .help = "extended: long waits with progress, local files"},
                                 &IsExtended};
// The same choice as a switch, the form a host's settings page gives.
inline constexpr Row<bool> kExtended{
    {.name = "TARNWELL_EXTENDED", .fallback = "false", .help = "true: the extended mode as well"},
    &IsTrue};
inline constexpr Row<long> kParallelCalls{
    {.name = "TARNWELL_PARALLEL_CALLS",
     .fallback = "8",
     .help = "the extended mode's tool calls that run at once, 1 to 64"},
    &CallCount};
inline constexpr Row<std::string> kFilesDir{
    {.name = "TARNWELL_FILES_DIR",
     .help = "the extended mode's file folder (SOURCE_DIR/files when unset)"},
    &Text};
inline constexpr Row<Result<std::uint64_t>> kMaxUploadMebibytes{
    {.name = "TARNWELL_MAX_UPLOAD_MB",
     .fallback = "500",
     .help = "the largest file upload_file sends, in MiB"},
    &Mebibytes};
inline constexpr Row<Result<std::uint64_t>> kMaxDownloadMebibytes{
    {.name = "TARNWELL_MAX_DOWNLOAD_MB",
     .fallback = "2048",
     .help = "the largest result download_result keeps, in MiB"},
    &Mebibytes};
inline constexpr Row<std::string> kDownloadHosts{
    {.name = "TARNWELL_DOWNLOAD_HOSTS",
     .help = "further hosts download_result may reach (comma-separated names)"},
    &Text};
// A file of named accounts for the extended mode (config/accounts.h); unset: the one account of
// APP_ID, APP_SECRET, OPENAPI_HOST and SOURCE_DIR.
inline constexpr Row<std::string> kAccountsFile{
    {.name = "TARNWELL_ACCOUNTS",
     .help = "extended mode: a JSON file of named accounts, chosen per call by \"account\""},
    &Text};

inline constexpr Row<bool> kAskBeforeSpending{
    {.name = "TARNWELL_ASK_BEFORE_SPENDING",
     .fallback = "true",
     .help = "extended mode: ask the user (a form) before a call spends credits; false: never"},
    &IsTrue};

// The hosted mode (tarnwell-api-mcp --http): Streamable HTTP for the tenants of a tenants file.
inline constexpr Row<std::string> kHttp{
    {.name = "TARNWELL_HTTP",
     .help = "hosted mode: serve Streamable HTTP on [HOST:]PORT (as --http does; the flag wins)"},
    &Text};
inline constexpr Row<std::string> kTenantsFile{
    {.name = "TARNWELL_TENANTS",
     .help = "hosted mode: the JSON file of tenants, their key digests and accounts (required)"},
    &Text};
inline constexpr Row<std::string> kAllowedHosts{
    {.name = "TARNWELL_ALLOWED_HOSTS",
     .help = "hosted mode: Host header values accepted, comma-separated (default: the listening "
             "address, localhost:PORT, 127.0.0.1:PORT)"},
    &Text};
inline constexpr Row<std::string> kAllowedOrigins{
    {.name = "TARNWELL_ALLOWED_ORIGINS",
     .help = "hosted mode: Origin values accepted, comma-separated (default: those of an allowed "
             "host)"},
    &Text};
inline constexpr Row<bool> kLogJson{
    {.name = "TARNWELL_LOG_JSON",
     .fallback = "false",
     .help = "hosted mode: true: each request's log line as JSON"},
    &IsTrue};
inline constexpr Row<long> kHttpWorkers{
    {.name = "TARNWELL_HTTP_WORKERS",
     .fallback = "256",
     .help = "hosted mode: the threads that run tool calls, 1 to 1024"},
    &WorkerCount};
inline constexpr Row<long> kTenantRequestsPerMinute{
    {.name = "TARNWELL_TENANT_REQUESTS_PER_MINUTE",
     .fallback = "0",
     .help = "hosted mode: the tool calls a tenant may make each minute, over all instances; "
             "0: no limit"},
    &Limit};
inline constexpr Row<long> kTenantCalls{
    {.name = "TARNWELL_TENANT_CALLS",
     .fallback = "256",
     .help = "hosted mode: a tenant's tool calls in flight at once, over all instances; 0: no "
             "limit"},
    &Limit};
inline constexpr Row<long> kKeepAliveSeconds{
    {.name = "TARNWELL_KEEPALIVE_SECONDS",
     .fallback = "15",
     .help = "hosted mode: the time between keep-alive comments on an open event stream"},
    &Seconds};

inline constexpr Row<std::string> kRedisUrl{
    {.name = "TARNWELL_REDIS_URL",
     .help = "hosted mode: redis://HOST:PORT[/DB] of the state the instances share (unset: memory)"},
    &Text};
inline constexpr Row<std::string> kPublicUrl{
    {.name = "TARNWELL_PUBLIC_URL",
     .help = "hosted mode: the public origin clients reach (https://mcp.example.com); set: "
             "sign-in with OAuth beside the API keys"},
    &Text};
inline constexpr Row<std::string> kClientMetadataHosts{
    {.name = "TARNWELL_CLIENT_METADATA_HOSTS",
     .help = "hosted mode: hosts of client metadata documents fetched whatever their addresses "
             "(comma-separated names)"},
    &Text};

// Every row, in the order --help lists them.
inline constexpr std::array<const Setting*, 33> kSettings = {
    &kAppId,
    &kAppSecret,
    &kOpenApiHost,
    &kSourceDir,
    &kTokenCacheKey,
    &kExchangeTimeoutSeconds,
    &kMaxReplyMebibytes,
    &kHttpsProxy,
    &kHttpProxy,
    &kNoProxy,
    &kCaFile,
    &kCaDir,
    &kMode,
    &kExtended,
    &kParallelCalls,
    &kFilesDir,
    &kMaxUploadMebibytes,
    &kMaxDownloadMebibytes,
    &kDownloadHosts,
    &kAskBeforeSpending,
    &kAccountsFile,
    &kHttp,
    &kTenantsFile,
    &kAllowedHosts,
    &kAllowedOrigins,
    &kLogJson,
    &kHttpWorkers,
    &kTenantRequestsPerMinute,
    &kTenantCalls,
    &kKeepAliveSeconds,
    &kRedisUrl,
    &kPublicUrl,
    &kClientMetadataHosts,
};

// The current values of every proxy variable in either case, ALL_PROXY too though no row reads
// it: texts to mask wherever libcurl may quote one.
[[nodiscard]] std::vector<std::string> ProxyTexts();

}  // namespace tarnwell::config
