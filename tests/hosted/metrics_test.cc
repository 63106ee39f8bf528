// The hosted mode's figures as /metrics shows them.
#include "hosted/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tarnwell::hosted {
namespace {

using std::chrono::milliseconds;

// Exchanges with the platform by outcome: the reply's status class, and "failed" for an exchange
// that ended without a whole reply, whatever status it had seen; each in the latency histogram.
TEST(MetricsTest, CountsPlatformExchangesByOutcome) {
  Metrics metrics;
  const struct {
    long status;
    bool failed;
    milliseconds took;
  } exchanges[] = {
      {200, false, milliseconds(3)}, {200, false, milliseconds(30)}, {404, false, milliseconds(3)},
      {502, false, milliseconds(3)}, {0, true, milliseconds(3)},     {200, true, milliseconds(3)},
  };
  for (const auto& exchange : exchanges) {
    metrics.PlatformExchange(exchange.status, exchange.failed, exchange.took);
  }
  const std::string text = metrics.Text(2, 7);
  for (const char* line : {
           "tarnwell_platform_requests_total{outcome=\"2xx\"} 2\n",
           "tarnwell_platform_requests_total{outcome=\"4xx\"} 1\n",
           "tarnwell_platform_requests_total{outcome=\"5xx\"} 1\n",
           "tarnwell_platform_requests_total{outcome=\"failed\"} 2\n",
           "tarnwell_platform_request_duration_seconds_bucket{le=\"0.005\"} 5\n",
           "tarnwell_platform_request_duration_seconds_bucket{le=\"0.025\"} 5\n",
           "tarnwell_platform_request_duration_seconds_bucket{le=\"0.05\"} 6\n",
           "tarnwell_platform_request_duration_seconds_count 6\n",
           "tarnwell_token_requests_total 7\n",
           "tarnwell_tenants 2\n",
           // The HTTP requests have a histogram of their own, still empty.
           "tarnwell_http_request_duration_seconds_count 0\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;
  }
}

}  // namespace
}  // namespace tarnwell::hosted
