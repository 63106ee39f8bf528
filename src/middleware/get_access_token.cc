#include "middleware/get_access_token.h"

#include <memory>
#include <optional>

#include "openapi/service.h"

namespace tarnwell::middleware {
namespace {

mcp::ToolOutcome NoBook() {
  return mcp::ToolOutcome::Abandoned(Error("the call runs as no account"));
}

mcp::ToolOutcome Refused(std::string text) {
  return mcp::ToolOutcome{mcp::CallResult{std::move(text), true}, std::nullopt};
}

// The account the call names, its naming taken out of the arguments.
Result<const openapi::Account*> Choose(const openapi::AccountBook& book,
                                       mcp::CallRequest& request) {
  if (!book.Several() || !request.arguments) return book.Find(std::nullopt);
  boost::json::object& arguments = *request.arguments;
  const auto named = arguments.find(kAccountArgument);
  if (named == arguments.end()) return book.Find(std::nullopt);
  const boost::json::value value = std::move(named->value());
  arguments.erase(named);
  if (value.is_null()) return book.Find(std::nullopt);
  if (!value.is_string()) {
    return Fail("\"" + std::string(kAccountArgument) + "\" must name an account as a string");
  }
  return book.Find(std::string_view(value.get_string()));
}

}  // namespace

mcp::ToolHandler GetAccessTokenStdioMiddleware(const openapi::ClientEnv& env,
                                               tools::Handler next) {
  return [&env, next = std::move(next)](const mcp::CallContext& ctx, mcp::CallRequest& request) {
    const auto* book = ctx.principal().As<openapi::AccountBook>();
    if (book == nullptr) return NoBook();
    const Result<const openapi::Account*> account = Choose(*book, request);
    if (!account) return Refused(account.error().text);
    openapi::TarnwellOpenApiService service =
        openapi::NewTarnwellOpenApiService(env, **account, [&ctx] { return ctx.EndRequested(); });
    openapi::TokenResult token = service.GetAccessTokenStdio();
    if (token.error) return Refused(std::move(token.error->text));
    return next(ctx, service, request);
  };
}

mcp::ToolHandler WithAccountBook(BookHandler next) {
  return [next = std::move(next)](const mcp::CallContext& ctx, mcp::CallRequest& request) {
    const auto* book = ctx.principal().As<openapi::AccountBook>();
    if (book == nullptr) return NoBook();
    return next(*book, request);
  };
}

}  // namespace tarnwell::middleware
