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

void Metrics::Request(std::string_view http_method, std::string_view rpc_method, int status,
                      std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  const std::lock_guard lock(mutex_);
  ++requests_[{std::string(http_method), status}];
  if (!rpc_method.empty()) {
    const bool known = std::ranges::find(kKnownMethods, rpc_method) != kKnownMethods.end();
    ++rpc_[known ? std::string(rpc_method) : std::string("other")];
  }
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) ++bucket_counts_[i];
  }
  ++duration_count_;
  duration_sum_ += seconds;
}

void Metrics::StreamOpened() {
  const std::lock_guard lock(mutex_);
  ++open_streams_;
}
void Metrics::StreamClosed() {
  const std::lock_guard lock(mutex_);
  --open_streams_;
}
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

std::string Metrics::Text(std::size_t tenants) const {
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
  text += "# HELP tarnwell_http_request_duration_seconds Time from a request read to its end.\n";
  text += "# TYPE tarnwell_http_request_duration_seconds histogram\n";
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    text += fmt::format("tarnwell_http_request_duration_seconds_bucket{{le=\"{}\"}} {}\n",
                        kBuckets[i], bucket_counts_[i]);
  }
  text += fmt::format("tarnwell_http_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n",
                      duration_count_);
  text += fmt::format("tarnwell_http_request_duration_seconds_sum {}\n", duration_sum_);
  text += fmt::format("tarnwell_http_request_duration_seconds_count {}\n", duration_count_);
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
