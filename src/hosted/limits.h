// Per-tenant limits across the instances of a deployment: how many requests a tenant may make in
// a window of time, and how many of its calls may be in flight at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hosted/state.h"

namespace tarnwell::hosted {

struct LimitSettings {
  // Requests a tenant may make in each window; 0 (or no window): no limit.
  std::int64_t requests_per_window = 0;
  std::chrono::milliseconds window{std::chrono::minutes(1)};
  // Calls of a tenant in flight at once; 0 (or no slot lapse): no limit.
  std::int64_t calls_in_flight = 0;
  // The longest a call is counted in flight: the slots of an instance that was killed free
  // themselves within twice this time. Longer than the longest call.
  std::chrono::milliseconds slot_lapse{std::chrono::minutes(30)};
};

// Why a request was not admitted. kRate and kBusy are the tenant's limits (HTTP 429 with
// Retry-After: retry_after); kState is the shared state's failure (HTTP 503).
struct Refusal {
  enum class Why { kRate, kBusy, kState };
  Why why = Why::kState;
  std::string text;
  // Whole seconds, at least one.
  std::chrono::seconds retry_after{1};
};

class Limits;

// A call's place among its tenant's calls in flight, given back when it goes.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

 private:
  friend class Limits;
  Slot(std::shared_ptr<StateStore> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)) {}
  void Release() noexcept;

  std::shared_ptr<StateStore> state_;  // none: nothing to give back
  std::string key_;
};

// Counts in the shared state. The rate is counted in fixed windows aligned on the Unix epoch
// ("tarnwell:rate:WINDOW:TENANT", lapsing with its window), so that every instance counts in the
// same one. Calls in flight are counted in generations of `slot_lapse` ("tarnwell:calls:
// GENERATION:TENANT"): a call is counted in the generation it started in, the tenant's calls in
// flight are those of this generation and the last, and its slot, given back, takes it from its
// own generation. A counter lapses two generations after it was made, with what a killed instance
// never gave back.
class Limits {
 public:
  // The current Unix time in milliseconds.
  using Clock = std::function<std::int64_t()>;
  // `now` defaults to the system clock.
  Limits(std::shared_ptr<StateStore> state, LimitSettings settings, Clock now = {});

  // Admits one request of `tenant`: counts it in its window, then, for a call (`call` true),
  // takes a slot among the tenant's calls in flight, held until the Slot goes. Refuses a request
  // past the rate ("too many requests for this tenant: at most N every S seconds") and a call past
  // the calls in flight ("too many calls in flight for this tenant: at most N at once"), and fails
  // with the shared state's text when it cannot be counted.
  [[nodiscard]] std::expected<Slot, Refusal> Admit(std::string_view tenant, bool call = true);

 private:
  const std::shared_ptr<StateStore> state_;
  const LimitSettings settings_;
  const Clock now_;
};

}  // namespace tarnwell::hosted
