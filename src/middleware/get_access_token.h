// The tool-call middleware that puts the credentials into the call context and makes sure a
// valid access token exists before the tool runs.
#pragma once

#include "mcp/types.h"
#include "server/config.h"

namespace tarnwell::middleware {

// Adds "appId", "appSecret" and "sourceDir", obtains a token through the token lifecycle and
// adds "access_token" for the tool. When no token can be had the call ends here with an
// error-flagged result holding the error's text, and the tool does not run.
[[nodiscard]] mcp::Middleware GetAccessTokenStdioMiddleware(const config::Config& config);

}  // namespace tarnwell::middleware
