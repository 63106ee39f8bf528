// The hosted mode's HTTP/1.1 server: the MCP endpoint /mcp over Streamable HTTP for both kinds of
// era (the handshake eras with a sealed Mcp-Session-Id, the stateless one request by request),
// and /healthz, /readyz and /metrics. Sockets are served asynchronously on a few threads (an open
// event stream costs a socket and a buffer); tool calls run on a bounded pool of workers, so a
// slow platform never stalls a socket. Plain HTTP: TLS is a proxy's in front of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosted/limits.h"
#include "hosted/metrics.h"
#include "hosted/state.h"
#include "hosted/tenants.h"
#include "mcp/server.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/result.h"

namespace tarnwell::hosted {

namespace oauth {
class OAuthServer;
class GrantTenants;
}  // namespace oauth

// Fixed texts.
inline constexpr std::string_view kListeningPrefix = "listening on http://";
inline constexpr std::string_view kRealm = "Bearer realm=\"tarnwell-api-mcp\"";

// Where to listen: "[HOST:]PORT" ("[::1]:8080" for an IPv6 address), the host 127.0.0.1 when
// none is given; a port of 0 picks a free one.
struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};
[[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view text);

struct HttpOptions {
  Endpoint endpoint;
  // Threads for sockets, and for tool calls.
  std::size_t io_threads = 2;
  std::size_t workers = 256;
  // Host header values taken (lower case); empty: the listening address, localhost:PORT and
  // 127.0.0.1:PORT with the port bound.
  std::vector<std::string> allowed_hosts;
  // Origin values taken (lower case); empty: an Origin whose host is an allowed host.
  std::vector<std::string> allowed_origins;
  bool log_json = false;
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(15);
  // The limits of one connection.
  std::size_t header_limit = 8 * 1024;
  std::size_t body_limit = 4 * 1024 * 1024;
  std::chrono::milliseconds request_time = std::chrono::seconds(30);
  std::chrono::milliseconds idle_time = std::chrono::seconds(60);
  std::chrono::milliseconds write_time = std::chrono::seconds(60);
  std::size_t connections_per_client = 256;
  // After a stop, how long calls in flight may take before they are told to end (and are then
  // answered with what they have).
  std::chrono::milliseconds drain_time = std::chrono::seconds(10);
  // The key session ids are sealed under (TOKEN_CACHE_KEY).
  std::string cache_key;
  // The sign-in, when TARNWELL_PUBLIC_URL is set: its routes are served (on the workers, since
  // they reach the platform and the shared state), and /mcp takes its access tokens beside the
  // API keys, a key first. Both outlive the serving.
  oauth::OAuthServer* oauth = nullptr;
  oauth::GrantTenants* grant_tenants = nullptr;
  // The state the instances share: /readyz asks whether it answers. Its limits admit each call
  // (on a worker, before it runs): a refusal is 429 with Retry-After, a state that does not
  // answer 503. Both outlive the serving; none: no check, no limit.
  StateStore* state = nullptr;
  Limits* limits = nullptr;
  // The figures on /metrics, which the platform client adds its exchanges to, and the keepers
  // whose token requests they count. Both must be set, and outlive the serving.
  Metrics* metrics = nullptr;
  const TenantTokens* tokens = nullptr;
};

// Reads the tenants anew, on the reload signal; an error leaves the tenants served as they were.
using TenantLoader = std::function<Result<std::shared_ptr<const TenantTable>>()>;

// Serves until `stop` comes, then stops accepting, lets the calls in flight finish (up to
// HttpOptions::drain_time) and returns. Writes kListeningPrefix HOST:PORT on standard error once
// it listens. Fails when it cannot listen.
[[nodiscard]] Status ServeHttp(const mcp::Server& server, HttpOptions options,
                               std::shared_ptr<const TenantTable> tenants, TenantLoader reload,
                               const platform::StopSignal* stop, const Logger& logger);

}  // namespace tarnwell::hosted
