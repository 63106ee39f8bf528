#include "middleware/recovery.h"

#include <exception>

namespace tarnwell::middleware {

mcp::ToolHandler Recovery(mcp::ToolHandler next) {
  return [next = std::move(next)](const mcp::CallContext& ctx, mcp::CallRequest& request) {
    const auto recovered = [&request](std::string_view what) {
      return mcp::ToolOutcome{std::nullopt, Error("panic recovered in " + request.name +
                                                  " tool handler: " + std::string(what))};
    };
    // The one place that catches: whatever abandons a handler ends here.
    try {
      return next(ctx, request);
    } catch (const std::exception& failure) {
      return recovered(failure.what());
    } catch (...) {
      return recovered("unknown failure");
    }
  };
}

}  // namespace tarnwell::middleware
