// The tool-call middleware that runs each call as its session's account and makes sure a valid
// access token exists before the tool runs.
#pragma once

#include <functional>
#include <string_view>

#include "mcp/types.h"
#include "openapi/account_book.h"
#include "openapi/client_env.h"
#include "tools/catalogue.h"

namespace tarnwell::middleware {

// The argument by which a call names its account when its session has several.
inline constexpr std::string_view kAccountArgument = "account";

// Wraps a tool's handler: the call's account (from its principal, an openapi::AccountBook) gets
// one service object for the call, the token lifecycle obtains its token, and the handler runs
// with that service object. In a book of several accounts the call's kAccountArgument names the
// account (the first when absent or null) and is taken out of the arguments here, so that the
// platform never sees it; in a book of one the arguments go on as they came. An unknown name,
// a book that cannot be used, or no token to be had ends the call here with an error-flagged
// result holding the error's text, and the tool does not run. A call that runs as no book of
// accounts is a defect of the transport: it is abandoned.
[[nodiscard]] mcp::ToolHandler GetAccessTokenStdioMiddleware(const openapi::ClientEnv& env,
                                                             tools::Handler next);

// A handler that needs the call's accounts but no account's token (list_accounts): it runs with
// the call's book of accounts.
using BookHandler =
    std::function<mcp::ToolOutcome(const openapi::AccountBook&, mcp::CallRequest&)>;
[[nodiscard]] mcp::ToolHandler WithAccountBook(BookHandler next);

}  // namespace tarnwell::middleware
