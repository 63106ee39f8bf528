// The HTTP transport: one exchange per call over a connection pool shared by the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "openapi/content_decoding.h"
#include "openapi/destinations.h"
#include "util/buffer_pool.h"
#include "util/result.h"

namespace tarnwell::openapi {

// The largest reply body a request takes unless told otherwise (OPENAPI_MAX_REPLY_MB's default):
// the largest real replies of the platform are a few MB.
inline constexpr std::uint64_t kDefaultMaxBodyBytes =
    config::DefaultBytes(config::kMaxReplyMebibytes);

// What one exchange came to, for whoever keeps figures of a client's exchanges.
struct ExchangeSeen {
  long status = 0;      // the final reply's status code; 0 when no reply arrived
  bool failed = false;  // the exchange reported an error (no reply, or a reply cut short)
  std::chrono::steady_clock::duration took{};
};
using ExchangeWatch = std::function<void(const ExchangeSeen&)>;

// Settings fixed when the client is made.
struct HttpSettings {
  // Limit for the whole exchange: connecting, TLS, redirects, sending and reading the body.
  // Zero or less means no limit.
  long timeout_seconds = static_cast<long>(config::DefaultNumber(config::kExchangeTimeoutSeconds));
  // Limit for setting up a connection; zero or less leaves libcurl's own (300 s).
  long connect_timeout_seconds = 0;
  // An exchange during which no byte moves for this long ends; zero or less: never.
  long stall_seconds = 0;
  // The largest reply body, counted as it arrives and again after decoding, unless a request
  // names its own.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // Where the bodies of large replies (256 KiB and more, or of a size not announced) get their
  // buffer, one written out before when there is one; none: a new buffer for every body.
  BufferPool* buffers = nullptr;
  // Told of every exchange as it ends, on the thread that made it; none: nobody is.
  ExchangeWatch watch = {};
};

// The outcome of one exchange. `body` is absent when no response arrived; after a response
// arrived it holds the bytes decoded so far, also when `error` reports a failure part way.
struct HttpResult {
  std::optional<std::string> body;
  std::optional<Error> error;
  // The final reply's status code; 0 when no reply arrived. The platform's calls never look at
  // it; plain file transfers do.
  long status = 0;
};

// Header names to values, as the caller sets them; names are sent in canonical form.
using HttpHeaders = std::map<std::string, std::string>;

// Told, now and then during an exchange, how many bytes went out and came in so far, with the
// totals where known (0 otherwise). For file transfers that report their progress.
using TransferProgress = std::function<void(std::uint64_t sent, std::uint64_t send_total,
                                            std::uint64_t received, std::uint64_t receive_total)>;

// Asked whether an exchange is to end now.
using StopCheck = std::function<bool()>;

// What a request may add to the plain exchange.
struct RequestOptions {
  const TransferProgress* progress = nullptr;
  // Asked now and then during the exchange (at least about once a second, also while nothing
  // moves): true ends it at once with "context canceled".
  const StopCheck* stop_requested = nullptr;
  // When set, the body of the reply that ends the exchange goes here piece by piece as it is
  // decoded, and HttpResult::body is present but empty. A piece it refuses ends the exchange
  // (the sink keeps its own reason).
  const BodySink* sink = nullptr;
  // The largest body for this request (0: the client's max_body_bytes). Past it the exchange
  // fails with BodyTooLarge, the bytes so far kept.
  std::uint64_t max_body_bytes = 0;
  // When set, every hop (the first request and each redirect) goes only where this rule lets it:
  // a refused hop ends the exchange with the rule's error before any connection is made, and a
  // pinned hop connects to the judged address alone, also through a proxy (which is then asked
  // for that address, not for the name).
  const DownloadDestinations* destinations = nullptr;
};

// The process's HTTP client. Consecutive requests to the same host reuse one kept-alive
// TCP+TLS connection. Requests from several threads run at once, each on a handle of its own
// with its own connections; a handle goes back to the client when its exchange ends, so the
// client holds as many as there were exchanges at once.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange: an empty method means "GET"; `post_data` is sent only when not empty. The
  // status code is not examined. A gzip reply is inflated (gzip is asked for when the caller set
  // no Accept-Encoding); a reply whose Content-Encoding is exactly "br" is Brotli-decoded; any
  // other coding leaves the body as received. "User-Agent: mcp" replaces any caller value.
  //
  // Redirects are followed, at most 10 in a row. Credentials go only where they belong: the
  // caller's "access_token", "Authorization" and "Cookie" headers are sent to the origin of
  // `url` alone, a request body is never sent on to another origin (the exchange fails instead),
  // and a redirect from https to http is refused.
  [[nodiscard]] HttpResult Request(std::string_view url, std::string_view method,
                                   std::string_view post_data, const HttpHeaders* headers,
                                   const RequestOptions& options = {});

 private:
  struct Impl;
  HttpSettings settings_;
  std::mutex mutex_;
  // The handles no exchange uses now; the last one returned is taken first, so that calls one
  // after another keep to one connection.
  std::vector<std::unique_ptr<Impl>> idle_;
};

// The proxy setting an exchange with `url` goes through, as libcurl is handed it: HTTPS_PROXY (or
// https_proxy) for an https URL, HTTP_PROXY (or http_proxy) for an http one; empty for loopback,
// which is never proxied, for a URL that is not http or https with a host, and when the setting
// is unset. libcurl then reaches the hosts that NO_PROXY names directly all the same.
[[nodiscard]] std::string ProxyFor(std::string_view url);

// Process-wide libcurl lifetime: its global set-up and clean-up. Make one in main, before any
// thread starts.
class HttpGlobal {
 public:
  HttpGlobal();
  ~HttpGlobal();
  HttpGlobal(const HttpGlobal&) = delete;
  HttpGlobal& operator=(const HttpGlobal&) = delete;
};

}  // namespace tarnwell::openapi
