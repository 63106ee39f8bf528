/*
 * Keeps one tenant's token sealed in a StateStore and coordinates its refresh. Current reads the
 * store first; without a lasting token it waits for its turn within the process, then loops: read
 * again, try the lock, and either fetch or pause. The holder of the lock reads once more before it
 * fetches, and releases the lock by its own random value. Read, Save and Forget derive the key
 * from the same inputs, so one can open what another sealed.
 */
#include "hosted/shared_tokens.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "openapi/token_file.h"
#include "platform/platform.h"

namespace tarnwell::hosted {
namespace {

using openapi::TokenResult;

TokenResult Failed(Error error) {
  TokenResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

// settings_ is declared before the two keys and so is initialised before them; they must read the
// member, as the parameter has been moved from by then.
SharedTokens::SharedTokens(std::shared_ptr<StateStore> state, SharedTokenSettings settings)
    : state_(std::move(state)),
      settings_(std::move(settings)),
      token_key_("tarnwell:token:" + settings_.tenant),
      lock_key_("tarnwell:token-lock:" + settings_.tenant) {}

Result<std::string> SharedTokens::SealingKey(std::string_view app_id,
                                             std::string_view origin) const {
  return openapi::DeriveKey(settings_.cache_key, kSharedTokenLabel, {app_id, origin});
}

TokenResult SharedTokens::Read(std::string_view app_id, std::string_view origin) {
  auto kept = state_->Get(token_key_);
  if (!kept) return Failed(std::move(kept.error()));
  // Nothing kept is no failure: the empty result carries no error, so Current may go on to a
  // fetch.
  if (!*kept) return {};
  auto key = SealingKey(app_id, origin);
  if (!key) return Failed(std::move(key.error()));
  TokenResult opened = openapi::OpenTokenCache(*key, **kept);
  // Sealed for another app id or platform, or altered: no token for these.
  if (opened.error) return {};
  return opened;
}

Status SharedTokens::Save(std::string_view raw, std::string_view app_id, std::string_view origin) {
  auto key = SealingKey(app_id, origin);
  if (!key) return Fail(std::move(key.error()));
  auto sealed = openapi::SealToken(*key, raw);
  if (!sealed) return Fail(std::move(sealed.error()));
  // Kept until the token lapses: at least a second, at most a month (an "expire_in" far off).
  constexpr std::int64_t kMonthSeconds = 31LL * 24 * 3600;
  const TokenResult read = openapi::ReadTokenReply(std::string(raw));
  // With now at 1000, an expire_in of 8200 keeps the token 7200 seconds; one of 900 gives -100,
  // raised to 1; one a year off is cut to 2678400.
  const std::int64_t lasts =
      std::clamp<std::int64_t>(read.data.expire_in - settings_.now(), 1, kMonthSeconds);
  return state_->Set(token_key_, *sealed, std::chrono::seconds(lasts));
}

TokenResult SharedTokens::FetchAndSave(std::string_view app_id, std::string_view origin,
                                       const Fetch& fetch) {
  // Counted before the call, so a request that fails counts too.
  fetches_.fetch_add(1, std::memory_order_relaxed);
  TokenResult fresh = fetch();
  if (fresh.error) return fresh;
  // A token fetched but not kept serves this call all the same, its failure with it.
  if (auto saved = Save(fresh.raw, app_id, origin); !saved) fresh.error = std::move(saved.error());
  return fresh;
}

TokenResult SharedTokens::Current(std::string_view app_id, std::string_view origin,
                                  const Fetch& fetch, const EndCheck& end_requested) {
  // A failure counts as settled as well: it ends the refresh at once instead of leading to a
  // fetch.
  const auto settled = [this](const TokenResult& kept) {
    return kept.error || openapi::TokenLasts(kept.data, settings_.now());
  };
  TokenResult kept = Read(app_id, origin);
  if (settled(kept)) return kept;

  const auto stopped = [] {
    return Failed(Error(std::string(kContextCanceled), Error::Kind::kStopped));
  };
  // One deadline covers both the wait for the turn and the loop below, so the second wait gets
  // only what the first left over.
  const auto deadline = std::chrono::steady_clock::now() + settings_.lock_wait;
  bool ended = false;
  const auto turn = turn_.Take(deadline, end_requested, ended);
  if (ended) return stopped();

  // Who holds the lock: a value no other refresh has.
  std::array<unsigned char, 16> owner_bytes{};
  if (auto drawn = platform::RandomBytes(owner_bytes); !drawn) {
    return Failed(std::move(drawn.error()));
  }
  // The 16 bytes are used as they are, NUL bytes included, since the string keeps its length.
  const std::string owner(owner_bytes.begin(), owner_bytes.end());
  for (;;) {
    // While this call waited for its turn or paused, another may have kept a token.
    kept = Read(app_id, origin);
    if (settled(kept)) return kept;
    auto locked = state_->SetIfAbsent(lock_key_, owner, settings_.lock_wait);
    if (!locked) return Failed(std::move(locked.error()));
    if (*locked) {
      // Another instance may have kept its token between the read above and the lock.
      kept = Read(app_id, origin);
      // A failed read is settled too, so it skips the fetch but still passes through the release
      // below.
      if (!settled(kept)) kept = FetchAndSave(app_id, origin, fetch);
      // Best effort: a lock left behind lapses after the lock wait.
      (void)state_->DeleteIfEqual(lock_key_, owner);
      return kept;
    }
    if (end_requested && end_requested()) return stopped();
    // This fetch runs without the lock, so it leaves the other holder's lock in place.
    if (std::chrono::steady_clock::now() >= deadline) return FetchAndSave(app_id, origin, fetch);
    if (settings_.pause) {
      settings_.pause();
    } else {
      std::this_thread::sleep_for(kSharedTokenPollEvery);
    }
  }
}

void SharedTokens::Forget(std::string_view refused, std::string_view app_id,
                          std::string_view origin, const EndCheck& /*end_requested*/) {
  if (refused.empty()) return;
  auto kept = state_->Get(token_key_);
  if (!kept || !*kept) return;
  auto key = SealingKey(app_id, origin);
  if (!key) return;
  const TokenResult opened = openapi::OpenTokenCache(*key, **kept);
  // The token is compared opened, but the removal goes by the sealed text read above, so a
  // different token saved in between does not match and stays.
  if (opened.error || opened.data.access_token != refused) return;
  (void)state_->DeleteIfEqual(token_key_, **kept);
}

std::shared_ptr<SharedTokens> MakeSharedTokens(std::shared_ptr<StateStore> state,
                                               const openapi::ClientEnv& env, std::string tenant) {
  // No pause is given, so the loop in Current sleeps for kSharedTokenPollEvery.
  return std::make_shared<SharedTokens>(std::move(state),
                                        SharedTokenSettings{.tenant = std::move(tenant),
                                                            .cache_key = env.token_cache_key,
                                                            .now = env.now,
                                                            .lock_wait = env.token_lock_wait});
}

}  // namespace tarnwell::hosted
