// The hosted mode's life: its settings checked, its tenants read, the extended server assembled
// and served on Streamable HTTP until a stop; and --hash-key.
#pragma once

#include "server/command_line.h"

namespace tarnwell::hosted {

// Fixed texts of the hosted mode's start.
inline constexpr std::string_view kNeedsCacheKey =
    "hosted mode: TOKEN_CACHE_KEY must be set to a key of your own (16, 24 or 32 bytes), the same "
    "on every instance: sessions, task ids and tokens are sealed under it";
inline constexpr std::string_view kNeedsTenants =
    "hosted mode: TARNWELL_TENANTS must name the tenants file";
inline constexpr std::string_view kNoKeyGiven = "--hash-key: no key on standard input";

// Runs what `ask` asks: prints the key_sha256 line of the key on standard input, or serves until
// a stop. The process's exit status: 0 after serving, 2 when the settings do not allow it.
[[nodiscard]] int HostedInit(const server::HostedAsk& ask);

}  // namespace tarnwell::hosted
