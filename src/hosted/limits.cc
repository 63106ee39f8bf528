/*
 * Admits or refuses a tenant's requests by incrementing counters in a store that instances can
 * share. A request is first counted against its rate window; a call then also takes a slot, which
 * gives its count back when it is destroyed or assigned over. Time comes from the injected clock
 * and is divided into numbered periods, and the period's number becomes part of the counter's key.
 */
#include "hosted/limits.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace tarnwell::hosted {
namespace {

std::int64_t SystemMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unexpected<Refusal> StateFailed(Error error) {
  return std::unexpected(Refusal{Refusal::Why::kState, std::move(error.text)});
}

std::string Key(std::string_view kind, std::int64_t period, std::string_view tenant) {
  return "tarnwell:" + std::string(kind) + ":" + std::to_string(period) + ":" + std::string(tenant);
}

}  // namespace

Slot::Slot(Slot&& other) noexcept : state_(std::move(other.state_)), key_(std::move(other.key_)) {
  other.state_.reset();
}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot held until now goes back first; overwriting it would leave it counted until its
    // counter lapsed.
    Release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    other.state_.reset();
  }
  return *this;
}

Slot::~Slot() { Release(); }

void Slot::Release() noexcept {
  if (!state_) return;
  // Best effort: a slot that cannot be given back lapses with its generation.
  (void)state_->Decrement(key_);
  state_.reset();
}

Limits::Limits(std::shared_ptr<StateStore> state, LimitSettings settings, Clock now)
    : state_(std::move(state)),
      settings_(settings),
      now_(now ? std::move(now) : Clock(SystemMilliseconds)) {}

std::expected<Slot, Refusal> Limits::Admit(std::string_view tenant, bool call) {
  const std::int64_t now = now_();
  if (settings_.requests_per_window > 0 && settings_.window.count() > 0) {
    const std::int64_t window = settings_.window.count();
    // With a window of 60000 ms, a time of 125000 falls in window 2, which runs from 120000 to
    // 179999.
    const std::int64_t index = now / window;
    auto count = state_->Increment(Key("rate", index, tenant), settings_.window);
    if (!count) return StateFailed(std::move(count.error()));
    if (*count > settings_.requests_per_window) {
      // Rounded up below so that a retry does not come too early: 1500 ms left gives 2 seconds.
      const std::int64_t left_ms = (index + 1) * window - now;
      return std::unexpected(
          Refusal{Refusal::Why::kRate,
                  "too many requests for this tenant: at most " +
                      std::to_string(settings_.requests_per_window) + " every " +
                      std::to_string((window + 999) / 1000) + " seconds",
                  std::chrono::seconds(std::max<std::int64_t>((left_ms + 999) / 1000, 1))});
    }
  }
  if (!call || settings_.calls_in_flight <= 0 || settings_.slot_lapse.count() <= 0) return Slot();

  const std::int64_t generation = now / settings_.slot_lapse.count();
  std::string key = Key("calls", generation, tenant);
  // The counter has to outlive its own generation, because the next one still reads it as the
  // earlier count.
  auto count = state_->Increment(key, 2 * settings_.slot_lapse);
  if (!count) return StateFailed(std::move(count.error()));
  // Taken from here on: a refusal or a failure below gives it back.
  Slot slot(state_, std::move(key));
  auto before = state_->Get(Key("calls", generation - 1, tenant));
  if (!before) return StateFailed(std::move(before.error()));
  std::int64_t earlier = 0;
  if (*before) earlier = std::max<std::int64_t>(std::atoll((*before)->c_str()), 0);
  // With a limit of 4, an earlier count of 3 and a count of 2 make 5: the call is refused, and
  // leaving the function destroys the slot, which takes the count back to 1.
  if (*count + earlier > settings_.calls_in_flight) {
    return std::unexpected(
        Refusal{Refusal::Why::kBusy, "too many calls in flight for this tenant: at most " +
                                         std::to_string(settings_.calls_in_flight) + " at once"});
  }
  return slot;
}

}  // namespace tarnwell::hosted
