// The Mcp-Session-Id of the handshake eras over HTTP: what initialize negotiated (the era and the
// client's capabilities) sealed with AES-GCM under a key derived from TOKEN_CACHE_KEY for the
// tenant, so that any instance with the same key serves the session and no session is stored.
// An id opens for the tenant it was made for alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "util/result.h"

namespace tarnwell::hosted {

// The label of the key session ids are sealed under (openapi::DeriveKey).
inline constexpr std::string_view kSessionKeyLabel = "tarnwell session 1";

// The session id of `negotiated` for tenant `tenant_id`: visible ASCII alone (base64).
[[nodiscard]] Result<std::string> SealSessionId(std::string_view cache_key,
                                                std::string_view tenant_id,
                                                const mcp::Negotiated& negotiated);

// What a session id carries; nothing for an id that is forged, altered, another tenant's or of
// an era without a handshake.
[[nodiscard]] std::optional<mcp::Negotiated> OpenSessionId(std::string_view cache_key,
                                                           std::string_view tenant_id,
                                                           std::string_view session_id);

}  // namespace tarnwell::hosted
