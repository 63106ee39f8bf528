/*
 * Each call through the wrapped handler derives its own context, asks the service for a token with
 * it, and then either returns early or goes on to `next`.
 */
#include "middleware/get_access_token.h"

#include "openapi/service.h"

namespace tarnwell::middleware {

mcp::Middleware GetAccessTokenStdioMiddleware(const config::Config& config) {
  // Both lambdas hold `config` by reference, so it must outlive the handlers built here.
  return [&config](mcp::ToolHandler next) -> mcp::ToolHandler {
    return [&config, next = std::move(next)](const mcp::CallContext& incoming,
                                             mcp::CallRequest& request) {
      const mcp::CallContext ctx = incoming.WithValue(std::string(openapi::kCtxAppId), config.app_id)
                                       .WithValue(std::string(openapi::kCtxAppSecret), config.app_secret)
                                       .WithValue(std::string(openapi::kCtxSourceDir), config.source_dir);
      openapi::TarnwellOpenApiService service = openapi::ServiceFor(ctx);
      openapi::TokenResult token = service.GetAccessTokenStdio();
      if (token.error) {
        // The error member stays empty, so the client gets a flagged result rather than JSON-RPC
        // error -32603.
        return mcp::ToolOutcome{mcp::CallResult{token.error->text, true}, std::nullopt};
      }
      return next(ctx.WithValue(std::string(openapi::kCtxAccessToken), token.data.access_token),
                  request);
    };
  };
}

}  // namespace tarnwell::middleware
