// The one handler pattern every forwarded tool follows: one request to the tool's endpoint with
// the call's arguments as received, the reply body as the result text.
#pragma once

#include "mcp/types.h"
#include "tools/catalogue.h"

namespace tarnwell::tools {

// The handler of a tool forwarded as `forwarding`. Arguments go on unchecked: no defaults are
// filled, nothing is validated. A failure is handed back both as an error-flagged result and as
// the error value (the client sees JSON-RPC error -32603 with its text). When the platform
// refuses the token, a `read_only` tool is called once more at once with a new token; any other
// fails with kTokenRefused, as sending it again could do its work twice.
[[nodiscard]] Handler Forward(Forwarding forwarding, bool read_only);

// The handler of get_access_token: runs the token lifecycle again and shows the token reply.
[[nodiscard]] Handler ShowAccessToken();

}  // namespace tarnwell::tools
