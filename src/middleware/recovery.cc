#include "middleware/recovery.h"

#include <exception>

namespace tarnwell::middleware {

mcp::ToolHandler Recovery(mcp::ToolHandler next) {
  return [next = std::move(next)](const mcp::CallContext& ctx, mcp::CallRequest& request) {
    const auto recovered = [&request](std::string_view what) {
      return mcp::ToolOutcome{std::nullopt, Error("panic recovered in " + request.name +
                                                  " tool handler: " + std::string(what))};
    };
    // The one place that catches: whatever abandons a handler ends here, a fault or a handler
    // that gave the call up.
    try {
      mcp::ToolOutcome outcome = next(ctx, request);
      if (outcome.abandoned) return recovered(outcome.error ? outcome.error->text : "");
      return outcome;
    } catch (const std::exception& failure) {
      return recovered(failure.what());
    } catch (...) {
      return recovered("unknown failure");
    }
  };
}

}  // namespace tarnwell::middleware
