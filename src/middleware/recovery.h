// The outermost tool-call middleware: a failure that abandons a call becomes an error value.
#pragma once

#include "mcp/types.h"

namespace tarnwell::middleware {

// Wraps `next` so that an exception escaping it ends the call with the error value
// "panic recovered in <tool> tool handler: <what>" instead of ending the process.
[[nodiscard]] mcp::ToolHandler Recovery(mcp::ToolHandler next);

}  // namespace tarnwell::middleware
