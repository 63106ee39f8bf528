#include "middleware/get_access_token.h"

#include <memory>

#include "openapi/account.h"
#include "openapi/service.h"

namespace tarnwell::middleware {

mcp::ToolHandler GetAccessTokenStdioMiddleware(const openapi::ClientEnv& env,
                                               tools::Handler next) {
  return [&env, next = std::move(next)](const mcp::CallContext& ctx, mcp::CallRequest& request) {
    const auto* account = ctx.principal().As<openapi::Account>();
    if (account == nullptr) {
      return mcp::ToolOutcome::Abandoned(Error("the call runs as no account"));
    }
    openapi::TarnwellOpenApiService service =
        openapi::NewTarnwellOpenApiService(env, *account, [&ctx] { return ctx.EndRequested(); });
    openapi::TokenResult token = service.GetAccessTokenStdio();
    if (token.error) {
      return mcp::ToolOutcome{mcp::CallResult{token.error->text, true}, std::nullopt};
    }
    return next(ctx, service, request);
  };
}

}  // namespace tarnwell::middleware
