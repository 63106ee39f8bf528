// The tool-call middleware that runs each call as its session's account and makes sure a valid
// access token exists before the tool runs.
#pragma once

#include "mcp/types.h"
#include "openapi/client_env.h"
#include "tools/catalogue.h"

namespace tarnwell::middleware {

// Wraps a tool's handler: the call's account (its principal, an openapi::Account) gets one
// service object for the call, the token lifecycle obtains its token, and the handler runs with
// that service object. When no token can be had the call ends here with an error-flagged result
// holding the error's text, and the tool does not run. A call that runs as no account is a
// defect of the transport: it is abandoned.
[[nodiscard]] mcp::ToolHandler GetAccessTokenStdioMiddleware(const openapi::ClientEnv& env,
                                                             tools::Handler next);

}  // namespace tarnwell::middleware
