// A tenant's platform token in the deployment's shared state, so that every instance serves its
// calls with one token and one token request is made per lapse, whichever instances call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hosted/state.h"
#include "openapi/client_env.h"
#include "openapi/token_store.h"

namespace tarnwell::hosted {

// The label under which the keys that seal shared tokens are derived from TOKEN_CACHE_KEY.
inline constexpr std::string_view kSharedTokenLabel = "tarnwell shared token 1";

// How often a refresh looks again while another instance's refresh holds the lock.
inline constexpr std::chrono::milliseconds kSharedTokenPollEvery{20};

struct SharedTokenSettings {
  // The tenant whose token it is: it names the keys in the shared state.
  std::string tenant;
  // TOKEN_CACHE_KEY's bytes.
  std::string cache_key;
  // The current Unix time in whole seconds, by which a token is judged.
  openapi::TokenKeeper::Clock now;
  // How long a refresh waits for another's (the exchange limit, within which a token request ends
  // one way or the other); also how long a refresh's lock lasts when its holder is gone.
  std::chrono::milliseconds lock_wait{0};
  // The pause between two looks at another instance's refresh; none: kSharedTokenPollEvery.
  std::function<void()> pause = {};
};

// The token of one tenant, kept at "tarnwell:token:TENANT": the token reply body sealed
// (openapi::SealToken) under openapi::DeriveKey(cache key, kSharedTokenLabel, {app id, origin}),
// so that it opens for the app id and the platform origin it was fetched for alone, and lapsing
// from the state when the token lapses.
//
// A refresh takes this process's turn for the tenant, then the lock "tarnwell:token-lock:TENANT"
// (set only when absent, lapsing after the lock wait): of all the calls of all the instances, the
// one that holds it fetches, the others look again every pause until its token is there. A
// refresh that finds the lock held past the lock wait (its holder stalls) fetches regardless.
//
// When the shared state fails, the call fails at once with its text ("the shared state (Redis at
// HOST:PORT) does not answer: ..."), rather than fetching a token of its own: every instance of
// the deployment would then request tokens at every call while the state is down, the token
// requests each would make could displace the token the others hold, and the tenant's limits,
// kept in the same state, could not be kept either. The instance's readiness reports the failure.
class SharedTokens final : public openapi::TokenKeeper {
 public:
  SharedTokens(std::shared_ptr<StateStore> state, SharedTokenSettings settings);

  // TokenKeeper::Current as described above; a token lasts while TokenLasts says so.
  [[nodiscard]] openapi::TokenResult Current(std::string_view app_id, std::string_view origin,
                                             const Fetch& fetch,
                                             const EndCheck& end_requested) override;
  // The kept token for `app_id` at `origin`: none (without error) when there is none or what is
  // kept does not open for them (another app id or platform, or altered); the state's failure.
  [[nodiscard]] openapi::TokenResult Read(std::string_view app_id,
                                          std::string_view origin) override;
  // Seals and keeps the token reply body, lapsing when its token lapses.
  [[nodiscard]] Status Save(std::string_view raw, std::string_view app_id,
                            std::string_view origin) override;
  // Drops the kept token only while it is the refused one (compared and removed in one step of
  // the state, so a token another instance kept meanwhile stays).
  void Forget(std::string_view refused, std::string_view app_id, std::string_view origin,
              const EndCheck& end_requested) override;
  // A tenant's token does not depend on a token folder.
  [[nodiscard]] bool Keeps(std::string_view /*folder*/) const override { return true; }

  // How many token requests this keeper made.
  [[nodiscard]] std::uint64_t fetches() const { return fetches_.load(std::memory_order_relaxed); }

 private:
  [[nodiscard]] Result<std::string> SealingKey(std::string_view app_id,
                                               std::string_view origin) const;
  // Fetches, keeps what was fetched, and counts the request.
  [[nodiscard]] openapi::TokenResult FetchAndSave(std::string_view app_id, std::string_view origin,
                                                  const Fetch& fetch);

  const std::shared_ptr<StateStore> state_;
  const SharedTokenSettings settings_;
  const std::string token_key_;
  const std::string lock_key_;
  openapi::RefreshTurn turn_;
  std::atomic<std::uint64_t> fetches_ = 0;
};

// The keeper of `tenant`'s token in `state`, sealed under env's TOKEN_CACHE_KEY, judged by its
// clock, waiting for another refresh at most its token lock wait. One per tenant in a process:
// its calls take turns through it.
[[nodiscard]] std::shared_ptr<SharedTokens> MakeSharedTokens(std::shared_ptr<StateStore> state,
                                                             const openapi::ClientEnv& env,
                                                             std::string tenant);

}  // namespace tarnwell::hosted
