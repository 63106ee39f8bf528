// The one handler pattern every tool follows: a fresh service object per call, one request to
// the tool's endpoint with the call's arguments as received, the reply body as the result text.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <utility>
#include <vector>

#include "mcp/types.h"
#include "openapi/endpoints.h"

namespace tarnwell::tools {

struct ForwardOptions {
  // False for the account tools: they send no argument map, whatever the client sent.
  bool pass_arguments = true;
  // Entries written into the call's own argument map before it is sent, replacing the client's
  // values. A call without arguments has no map to write them into and is abandoned.
  std::vector<std::pair<std::string, boost::json::value>> forced = {};
};

// The handler of a tool that forwards its call to `endpoint`. Arguments go on unchecked: no
// defaults are filled, nothing is validated. A failure is handed back both as an error-flagged
// result and as the error value (the client sees JSON-RPC error -32603 with its text).
[[nodiscard]] mcp::ToolHandler Forward(openapi::Endpoint endpoint, ForwardOptions options = {});

// The handler of get_access_token: runs the token lifecycle again and shows the token reply.
[[nodiscard]] mcp::ToolHandler ShowAccessToken();

}  // namespace tarnwell::tools
