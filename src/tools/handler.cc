#include "tools/handler.h"

#include "openapi/service.h"

namespace tarnwell::tools {

Handler Forward(Forwarding forwarding, bool read_only) {
  return
      [forwarding = std::move(forwarding), read_only](const mcp::CallContext&,
                                                      openapi::TarnwellOpenApiService& service,
                                                      mcp::CallRequest& request) {
        if (!forwarding.forced.empty()) {
          if (!request.arguments) {
            // Nothing to write the entries into: the call is abandoned, and the recovery
            // middleware reports it as a failure of this tool.
            return mcp::ToolOutcome::Abandoned(Error("the call carries no arguments to set \"" +
                                                     forwarding.forced.front().first + "\" in"));
          }
          for (const auto& [key, value] : forwarding.forced) (*request.arguments)[key] = value;
        }
        const boost::json::object* arguments =
            forwarding.pass_arguments && request.arguments ? &*request.arguments : nullptr;
        openapi::RequestResult reply = service.Request(
            forwarding.endpoint.method, forwarding.endpoint.path, arguments, forwarding.reply);
        if (reply.token_refused && read_only) {
          // The refused token is out of the cache: the lifecycle fetches a new one (or takes the
          // one another process sharing the folder fetched meanwhile).
          openapi::TokenResult token = service.GetAccessTokenStdio();
          if (token.error) return mcp::ToolOutcome::Failure(std::move(*token.error));
          reply = service.Request(forwarding.endpoint.method, forwarding.endpoint.path, arguments,
                                  forwarding.reply);
        }
        if (reply.error) return mcp::ToolOutcome::Failure(std::move(*reply.error));
        return mcp::ToolOutcome::Success(std::move(reply.body));
      };
}

Handler ShowAccessToken() {
  return [](const mcp::CallContext&, openapi::TarnwellOpenApiService& service, mcp::CallRequest&) {
    openapi::TokenResult token = service.GetAccessTokenStdio();
    if (token.error) return mcp::ToolOutcome::Failure(std::move(*token.error));
    return mcp::ToolOutcome::Success(std::move(token.raw));
  };
}

}  // namespace tarnwell::tools
