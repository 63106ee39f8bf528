/*
 * Keeps counts, gauges and latency histograms in memory and renders them as Prometheus text. The
 * recording methods and the rendering take the same mutex, so one scrape shows the figures of a
 * single moment. The histograms have no lock of their own and rely on the caller holding that
 * mutex. The number of tenants and of token requests is not kept here but handed in at each
 * rendering.
 */
#include "hosted/metrics.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarnwell::hosted {
namespace {

// The MCP methods counted by name; any other is counted as "other", so that a client cannot
// make the figures grow without bound.
constexpr std::array<std::string_view, 20> kKnownMethods = {
    "initialize",         "notifications/initialized", "ping",
    "tools/list",         "tools/call",                "resources/list",
    "resources/read",     "resources/templates/list",  "prompts/list",
    "server/discover",    "subscriptions/listen",      "tasks/get",
    "tasks/result",       "tasks/cancel",              "tasks/update",
    "tasks/list",         "logging/setLevel",          "notifications/cancelled",
    "completion/complete", "prompts/get"};

}  // namespace

// Prometheus buckets are cumulative, so a duration is added to each bucket whose bound it does not
// exceed. One of 0.3 seconds leaves the buckets up to 0.25 alone and raises the six from 0.5 to
// 60. One of 90 seconds raises none of them and shows up only in the total and the sum.
void Metrics::Histogram::Add(std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) ++counts[i];
  }
  ++count;
  sum += seconds;
}

void Metrics::Histogram::Write(std::string& text, std::string_view name,
                               std::string_view help) const {
  text += fmt::format("# HELP {} {}\n# TYPE {} histogram\n", name, help, name);
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    // Doubled braces are fmt's escape for literal ones, so a line comes out as the name, then
    // _bucket{le="0.005"} and the count.
    text += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, kBuckets[i], counts[i]);
  }
  // The total serves as the +Inf bucket, since durations above the last bound are in no other; the
  // format also wants this bucket equal to _count below.
  text += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, count);
  text += fmt::format("{}_sum {}\n", name, sum);
  text += fmt::format("{}_count {}\n", name, count);
}

void Metrics::Request(std::string_view http_method, std::string_view rpc_method, int status,
                      std::chrono::steady_clock::duration took) {
  const std::lock_guard lock(mutex_);
  ++requests_[{std::string(http_method), status}];
  // A request without an MCP method appears in the HTTP figures alone. Otherwise "tools/call" is
  // counted under its own name, while an unlisted "foo/bar" adds to "other".
  if (!rpc_method.empty()) {
    const bool known = std::ranges::find(kKnownMethods, rpc_method) != kKnownMethods.end();
    ++rpc_[known ? std::string(rpc_method) : std::string("other")];
  }
  durations_.Add(took);
}

void Metrics::PlatformExchange(long status, bool failed,
                               std::chrono::steady_clock::duration took) {
  // A reply outside 100 to 599 is no HTTP status class: it is counted with the failures.
  const bool classed = !failed && status >= 100 && status <= 599;
  // Integer division leaves the class: 204 becomes "2xx" and 503 becomes "5xx", while a status of
  // 0 becomes "failed". No shared field is touched yet, so this runs before the lock is taken.
  const std::string outcome = classed ? fmt::format("{}xx", status / 100) : "failed";
  const std::lock_guard lock(mutex_);
  ++platform_[outcome];
  // Failed exchanges add their time too, which keeps the histogram's total equal to the sum of the
  // outcomes.
  platform_durations_.Add(took);
}

// Needs exactly one StreamClosed later: the gauge is the plain difference of the two, and a missed
// close would leave it too high for as long as this object lives.
void Metrics::StreamOpened() {
  const std::lock_guard lock(mutex_);
  ++open_streams_;
}
void Metrics::StreamClosed() {
  const std::lock_guard lock(mutex_);
  --open_streams_;
}
// Pairs with CallEnded in the same way. This gauge covers the calls reported to this object,
// unlike the count in Limits, which lives in the state store and decides on admission.
void Metrics::CallStarted() {
  const std::lock_guard lock(mutex_);
  ++calls_in_flight_;
}
void Metrics::CallEnded() {
  const std::lock_guard lock(mutex_);
  --calls_in_flight_;
}
std::int64_t Metrics::calls_in_flight() const {
  const std::lock_guard lock(mutex_);
  return calls_in_flight_;
}

// Holds the lock while the whole text is built, so recording waits for that long. The maps are
// ordered, which keeps the series in the same order from one scrape to the next.
std::string Metrics::Text(std::size_t tenants, std::uint64_t token_requests) const {
  const std::lock_guard lock(mutex_);
  std::string text;
  text += "# HELP tarnwell_http_requests_total HTTP requests answered, by method and status.\n";
  text += "# TYPE tarnwell_http_requests_total counter\n";
  for (const auto& [key, count] : requests_) {
    text += fmt::format("tarnwell_http_requests_total{{method=\"{}\",status=\"{}\"}} {}\n",
                        key.first, key.second, count);
  }
  text += "# HELP tarnwell_mcp_requests_total MCP messages received, by method.\n";
  text += "# TYPE tarnwell_mcp_requests_total counter\n";
  for (const auto& [method, count] : rpc_) {
    text += fmt::format("tarnwell_mcp_requests_total{{method=\"{}\"}} {}\n", method, count);
  }
  durations_.Write(text, "tarnwell_http_request_duration_seconds",
                   "Time from a request read to its end.");
  text +=
      "# HELP tarnwell_platform_requests_total Exchanges with the platform, by outcome (the reply's "
      "status class, or failed when no whole reply came).\n";
  text += "# TYPE tarnwell_platform_requests_total counter\n";
  for (const auto& [outcome, count] : platform_) {
    text += fmt::format("tarnwell_platform_requests_total{{outcome=\"{}\"}} {}\n", outcome, count);
  }
  platform_durations_.Write(text, "tarnwell_platform_request_duration_seconds",
                            "Time an exchange with the platform took.");
  text +=
      "# HELP tarnwell_token_requests_total Platform token requests this instance made for its "
      "tenants (all the instances sharing a state make one per tenant per lapse).\n";
  text += "# TYPE tarnwell_token_requests_total counter\n";
  text += fmt::format("tarnwell_token_requests_total {}\n", token_requests);
  text += "# HELP tarnwell_http_open_streams Event streams open.\n";
  text += "# TYPE tarnwell_http_open_streams gauge\n";
  text += fmt::format("tarnwell_http_open_streams {}\n", open_streams_);
  text += "# HELP tarnwell_calls_in_flight Tool calls running or waiting for a worker.\n";
  text += "# TYPE tarnwell_calls_in_flight gauge\n";
  text += fmt::format("tarnwell_calls_in_flight {}\n", calls_in_flight_);
  text += "# HELP tarnwell_tenants Tenants served.\n";
  text += "# TYPE tarnwell_tenants gauge\n";
  text += fmt::format("tarnwell_tenants {}\n", tenants);
  return text;
}

}  // namespace tarnwell::hosted
