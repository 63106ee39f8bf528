// The MCP server: identity, capabilities, tool table, middleware list and the handling of one
// JSON-RPC message line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/types.h"

namespace tarnwell::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
// The newest protocol version the server implements: the one with typed results (output
// schemas, structured content, resource links).
inline constexpr std::string_view kTypedProtocolVersion = "2025-06-18";

// JSON-RPC error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

struct ServerOptions {
  bool resources = true;
  bool resources_subscribe = true;
  bool resources_list_changed = true;
  bool logging = true;
  // A tool's failure that carries its error-flagged result is answered with that result, so that
  // the model reads the message; otherwise it is JSON-RPC error -32603. A call that was never
  // carried out (no result) is an error either way.
  bool failures_as_results = false;
  // A client whose initialize offers kTypedProtocolVersion or a later one is answered with it,
  // and its session gets typed results; any other client gets kProtocolVersion.
  bool typed_results = false;
  // Tool calls run at once, up to this many, on threads of their own (see Session::Accept):
  // every other request, a ping among them, is answered as it comes, and a cancellation ends
  // the call it names with no reply. 0: messages are handled strictly one after another, a call
  // to its end before the next line is read, and a cancellation has no effect.
  std::size_t parallel_calls = 0;
  // Written into the initialize result only when not empty.
  std::string instructions;
};

// The outcome of one input line.
struct LineReply {
  LineReply() = default;
  explicit(false) LineReply(std::string whole, bool parse_error = false)
      : line(std::move(whole)), to_parse_error(parse_error) {}

  // The reply line including its line feed; empty when nothing is to be sent. With `text`, the
  // part of the line before the text.
  std::string line;
  // A call result's text, possibly megabytes: the line goes on with it written as a JSON string,
  // then `tail`. The writer escapes it on the way out, so the line is never held whole.
  std::optional<std::string> text;
  std::string tail;
  // A typed result: after `tail` the text is written once more as the JSON value it holds (the
  // structured content, json::TextWriter, a part at a time as well), then `end`.
  bool structured = false;
  std::string end;
  // True when the line was not valid JSON: a failure to write this reply is reported without
  // the "failed to write response: " prefix.
  bool to_parse_error = false;

  // The whole line in one string.
  [[nodiscard]] std::string Joined() const;
};

// What one client negotiated at initialize.
struct Negotiated {
  std::string_view protocol_version = kProtocolVersion;
  // Its tools are listed with their output schemas and its results carry typed content.
  bool typed = false;
  // The client's "capabilities", as it sent them.
  bj::object client_capabilities;
};

// A tool as registered: its definition, listings and handler chain.
struct RegisteredTool {
  ToolDefinition definition;
  std::string listing_json;
  std::string typed_listing_json;  // with the output schema
  ToolHandler handler;
  ContentTyper typer;
  ToolHandler chain;  // the handler wrapped in every middleware, made when either changes
};

// A tools/call of a registered tool, read and not yet run.
struct ToolCall {
  bj::value id;
  CallRequest request;
  const RegisteredTool* tool = nullptr;
  // Whether its session had typed results when it came.
  bool typed = false;
};

// The server: what never changes once serving starts (identity, capabilities, the tool table and
// the middleware chain), shared by every session. Sessions (session.h) hold what their clients
// negotiated and their calls; a server is only read while they serve, from any thread.
class Server {
 public:
  Server(std::string name, std::string version, ServerOptions options);

  // Registers a tool under its definition's name, replacing an earlier one of the same name.
  // `typer` gives its successful results their typed content in a session of typed results.
  void AddTool(ToolDefinition definition, ToolHandler handler, ContentTyper typer = {});
  // Appends a middleware; the first added ends up outermost.
  void Use(Middleware middleware);

  // The answer to one request of a session: its reply line, or for a tools/call of a registered
  // tool, the call to run (its reply then comes from Run). An initialize sets what `session`
  // negotiated.
  struct Answer {
    LineReply reply;
    std::optional<ToolCall> call{};
  };
  [[nodiscard]] Answer Respond(Negotiated& session, std::string_view method, const bj::value& id,
                               const bj::object& message) const;
  // Runs a call through the middleware chain to its reply line.
  [[nodiscard]] LineReply Run(ToolCall& call, const CallContext& ctx) const;

  [[nodiscard]] const ServerOptions& options() const { return options_; }

  // The initialize result for a client of kProtocolVersion.
  [[nodiscard]] std::string initialize_result() const { return InitializeResult(kProtocolVersion); }

 private:
  void RebuildInitializeResult();
  [[nodiscard]] std::string InitializeResult(std::string_view protocol_version) const;
  void Chain(RegisteredTool& tool) const;
  [[nodiscard]] std::string ListTools(const Negotiated& session, const bj::value& id,
                                      const bj::value* params) const;
  [[nodiscard]] Answer CallTool(const Negotiated& session, const bj::value& id,
                                const bj::value* params) const;

  std::string name_;
  std::string version_;
  ServerOptions options_;
  // Sorted by name, which is the listing order. Filled before serving, only read afterwards.
  std::map<std::string, RegisteredTool, std::less<>> tools_;
  std::vector<Middleware> middlewares_;
  // The initialize result's members after the protocol version.
  std::string initialize_members_;
};

// Reply lines, each ending in a line feed.
[[nodiscard]] std::string ResultLine(const bj::value& id, std::string_view result_json);
[[nodiscard]] std::string ErrorLine(const bj::value& id, int code, std::string_view message);
// The reply line of a call result, whose result is {"content":[{"type":"text","text":...}]} plus
// "isError" when set, with the text left for the writer to escape (see LineReply). Typed
// content adds its links as "resource_link" items after the text and "structuredContent".
[[nodiscard]] LineReply CallResultLine(const bj::value& id, CallResult result,
                                       const TypedContent* typed = nullptr);

}  // namespace tarnwell::mcp
