// One input line through the whole MCP dispatch of the assembled server: the real tool catalogue
// behind the recovery middleware. The forwarding handlers are the real ones, run against a client
// environment that has no HTTP client, so that every call builds its URL, its query or JSON body
// and its headers and then fails without touching the network. The token tool, which would read
// the cache file, is replaced by a local handler, and two local tools stand in for the platform's
// answers: "fuzz_echo" answers with the text it is given (raw bytes included) and "fuzz_panic"
// abandons the call by throwing.
//
// Checked for every line: a reply, when there is one, is exactly one line holding one JSON-RPC
// object of valid UTF-8, with either a result or an error, and the request's id written back.
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "mcp/session.h"
#include "middleware/recovery.h"
#include "openapi/account.h"
#include "openapi/client_env.h"
#include "openapi/service.h"
#include "server/bootstrap.h"
#include "server/config.h"
#include "tools/catalogue.h"
#include "util/json.h"
#include "util/log.h"

namespace {

namespace bj = boost::json;
using namespace tarnwell;

[[noreturn]] void Fault(std::string_view what, std::string_view line) {
  std::fprintf(stderr, "fuzz_mcp_line: %.*s\n  %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(line.size()), line.data());
  std::abort();
}

// A string member of the call's arguments, or empty.
std::string_view Argument(const mcp::CallRequest& request, std::string_view name) {
  if (!request.arguments) return {};
  const bj::value* found = json::FindMember(*request.arguments, name);
  return found != nullptr && found->is_string() ? std::string_view(found->get_string())
                                                : std::string_view();
}

mcp::ToolDefinition LocalTool(std::string name) {
  mcp::ToolDefinition tool;
  tool.name = std::move(name);
  tool.description = "local stand-in";
  tool.properties["text"] = bj::object{{"type", "string"}};
  return tool;
}

// Every era, so that lines of the stateless one reach their own reading as well.
mcp::ServerOptions EveryEra() {
  mcp::ServerOptions options;
  options.newest_era = mcp::Era::k2026_07_28;
  return options;
}

struct Fixture {
  Fixture() : server(server::kServerName, server::kServerVersion, EveryEra()) {
    env.http = nullptr;  // no network: every forwarded call stops at the transport
    env.logger = &logger;
    env.now = [] { return std::int64_t{1'750'000'000}; };
    env.token_cache_key = config::kDefaultTokenCacheKey;
    server.Use(middleware::Recovery);
    for (const tools::Tool& tool : tools::Catalogue()) {
      // The catalogue's own handler on a service object with no token: the token middleware
      // would only read files.
      mcp::ToolHandler handler = [this, own = tools::HandlerOf(tool)](
                                     const mcp::CallContext& ctx, mcp::CallRequest& request) {
        openapi::TarnwellOpenApiService service = openapi::NewTarnwellOpenApiService(env, account);
        return own(ctx, service, request);
      };
      if (tool.name == "get_access_token") {
        handler = [](const mcp::CallContext&, mcp::CallRequest&) {
          return mcp::ToolOutcome::Success(
              R"({"code":0,"msg":"ok","data":{"access_token":"tok-1","expire_in":1750003600}})");
        };
      }
      server.AddTool(tools::Definition(tool), std::move(handler));
    }
    server.AddTool(LocalTool("fuzz_echo"), [](const mcp::CallContext&, mcp::CallRequest& request) {
      std::string text(Argument(request, "text"));
      if (text.empty() && request.arguments) text = json::Write(*request.arguments);
      mcp::ToolOutcome outcome = mcp::ToolOutcome::Success(std::move(text));
      outcome.result->is_error = !Argument(request, "flag").empty();
      return outcome;
    });
    server.AddTool(LocalTool("fuzz_panic"),
                   [](const mcp::CallContext&, mcp::CallRequest& request) -> mcp::ToolOutcome {
                     const std::string_view text = Argument(request, "text");
                     if (text == "other") throw 7;  // not a std::exception
                     throw std::runtime_error(std::string(text));
                   });
  }

  Logger logger;  // the service's log lines go nowhere
  openapi::ClientEnv env;
  const openapi::Account account{.app_id = "app",
                                 .app_secret = "secret",
                                 .platform = [] { return "https://openapi.example.test/base/"; },
                                 .token_folder = ""};
  mcp::Server server;
  mcp::Session session{server};
  mcp::CallContext base;
};

// The reply's id must be the request's own, as the writer puts it (numbers as 64-bit floats,
// invalid UTF-8 replaced) and read back.
std::string ExpectedId(std::string_view line) {
  auto request = json::Parse(line);
  if (!request || !request->is_object()) return "null";
  const bj::value* id = json::FindMember(request->get_object(), "id");
  if (id == nullptr) return "null";
  auto written = json::Parse(json::Write(*id));
  if (!written) Fault("the writer's id does not read back: " + written.error().text, line);
  return json::Write(*written);
}

void CheckReply(std::string_view input, const mcp::LineReply& reply) {
  const std::string line = reply.Joined();
  if (line.empty()) {
    if (reply.to_parse_error) Fault("a parse error without a reply", line);
    return;
  }
  if (line.back() != '\n') Fault("the reply does not end with a line feed", line);
  const std::string_view text(line.data(), line.size() - 1);
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    Fault("the reply spans more than one line", line);
  }

  // Strict reading: invalid UTF-8 fails, and the depth allows any id the server accepted.
  bj::parse_options strict;
  strict.max_depth = json::kMaxDepth + 8;
  boost::system::error_code ec;
  const bj::value parsed = bj::parse(text, ec, {}, strict);
  if (ec) Fault("the reply is not valid JSON: " + ec.message(), line);
  if (!parsed.is_object()) Fault("the reply is not an object", line);
  const bj::object& object = parsed.get_object();

  const bj::value* jsonrpc = object.if_contains("jsonrpc");
  if (jsonrpc == nullptr || !jsonrpc->is_string() || jsonrpc->get_string() != "2.0") {
    Fault("the reply is not JSON-RPC 2.0", line);
  }
  const bj::value* id = object.if_contains("id");
  if (id == nullptr) Fault("the reply has no id", line);
  const bj::value* result = object.if_contains("result");
  const bj::value* error = object.if_contains("error");
  if ((result == nullptr) == (error == nullptr)) {
    Fault("the reply needs exactly one of result and error", line);
  }
  if (error != nullptr) {
    if (!error->is_object()) Fault("the error is not an object", line);
    const bj::value* code = error->get_object().if_contains("code");
    const bj::value* message = error->get_object().if_contains("message");
    if (code == nullptr || !code->is_int64()) Fault("the error code is not an integer", line);
    if (message == nullptr || !message->is_string()) Fault("the error has no message", line);
    if (code->get_int64() == mcp::kParseError) {
      if (!id->is_null()) Fault("a parse error names an id", line);
      return;
    }
  } else if (!result->is_object()) {
    Fault("the result is not an object", line);
  }
  if (reply.to_parse_error) Fault("a parse error reply that is not a parse error", line);
  if (json::Write(*id) != ExpectedId(input)) Fault("the reply's id is not the request's", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* const fixture = new Fixture();  // lives for the whole run
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The serving loop hands over one line at a time, without its line feed.
  line = line.substr(0, line.find('\n'));
  const mcp::LineReply reply = fixture->session.HandleLine(line, fixture->base);
  CheckReply(line, reply);
  return 0;
}
