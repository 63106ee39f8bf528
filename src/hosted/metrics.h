// The hosted mode's figures, in Prometheus' text format on /metrics: requests by HTTP method and
// status, their latency, the MCP methods asked for, the exchanges with the platform and their
// latency, the token requests, the event streams open and the calls in flight. No tenant's key,
// secret or token is among them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwell::hosted {

class Metrics {
 public:
  // One request answered: its HTTP method, the MCP method its body named (empty for none) and
  // its status, after `took`.
  void Request(std::string_view http_method, std::string_view rpc_method, int status,
               std::chrono::steady_clock::duration took);
  // One exchange with the platform ended: its reply's status (0 for none), whether it failed,
  // after `took`.
  void PlatformExchange(long status, bool failed, std::chrono::steady_clock::duration took);
  void StreamOpened();
  void StreamClosed();
  void CallStarted();
  void CallEnded();
  [[nodiscard]] std::int64_t calls_in_flight() const;

  // The text for /metrics; `tenants` is the number of tenants served, `token_requests` the
  // platform token requests this instance made for them.
  [[nodiscard]] std::string Text(std::size_t tenants, std::uint64_t token_requests) const;

  // The latency histograms' upper bounds, in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1,  0.25,
                                                      0.5,   1,    2.5,   5,    10,   60};

 private:
  struct Histogram {
    std::array<std::uint64_t, kBuckets.size()> counts{};
    std::uint64_t count = 0;
    double sum = 0;
    void Add(std::chrono::steady_clock::duration took);
    void Write(std::string& text, std::string_view name, std::string_view help) const;
  };

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::map<std::string, std::uint64_t> rpc_;
  Histogram durations_;
  // Platform exchanges by outcome: "2xx" to "5xx", or "failed".
  std::map<std::string, std::uint64_t> platform_;
  Histogram platform_durations_;
  std::int64_t open_streams_ = 0;
  std::int64_t calls_in_flight_ = 0;
};

}  // namespace tarnwell::hosted
