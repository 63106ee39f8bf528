// The MCP server: identity, capabilities, tool table, middleware list and the handling of one
// JSON-RPC message line.
#pragma once

#include <deque>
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
  // Input is still read while a tool call runs: a ping is answered at once, a cancellation of
  // the running call ends its waits and transfers and leaves it without a reply, and any other
  // message waits its turn (see HandleDuringCall).
  bool serve_during_calls = false;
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

class Server {
 public:
  Server(std::string name, std::string version, ServerOptions options);

  // Registers a tool under its definition's name, replacing an earlier one of the same name.
  // `typer` gives its successful results their typed content in a session of typed results.
  void AddTool(ToolDefinition definition, ToolHandler handler, ContentTyper typer = {});
  // Appends a middleware; the first added ends up outermost.
  void Use(Middleware middleware);

  // Handles one line of input (without its line feed). `base` is the serving context every tool
  // call's context derives from.
  [[nodiscard]] LineReply HandleLine(std::string_view line, const CallContext& base);

  // Handles a line that came while a tool call runs, when it cannot wait for the call to end: a
  // ping gets its reply, which is returned; a cancellation naming the running call marks it
  // cancelled, and one naming requests that wait their turn drops them (they run nothing and get
  // no reply): an empty reply is returned for either. Any other line, and every line when no call
  // runs, waits its turn: it is kept for TakeWaiting, and nothing is returned.
  [[nodiscard]] std::optional<LineReply> HandleDuringCall(std::string line);
  // The next line that waited its turn, in the order they came; nothing when none waits.
  [[nodiscard]] std::optional<std::string> TakeWaiting();
  // The memory the waiting lines take, in bytes: their own and a fixed cost for each.
  [[nodiscard]] std::size_t waiting_bytes() const { return waiting_bytes_; }
  // The running call was cancelled: its waits and transfers are to end, and the call is answered
  // with nothing, since its client no longer waits for it.
  [[nodiscard]] bool call_cancelled() const { return call_cancelled_; }

  [[nodiscard]] bool serves_during_calls() const { return options_.serve_during_calls; }

  // The initialize result for a client of kProtocolVersion.
  [[nodiscard]] std::string initialize_result() const { return InitializeResult(kProtocolVersion); }

 private:
  struct Tool {
    ToolDefinition definition;
    std::string listing_json;
    std::string typed_listing_json;  // with the output schema
    ToolHandler handler;
    ContentTyper typer;
    ToolHandler chain;  // the handler wrapped in every middleware, made when either changes
  };

  void RebuildInitializeResult();
  [[nodiscard]] std::string InitializeResult(std::string_view protocol_version) const;
  void Chain(Tool& tool) const;
  [[nodiscard]] LineReply HandleRequest(std::string_view method, const bj::value& id,
                                        const bj::object& message, const CallContext& base);
  [[nodiscard]] std::string ListTools(const bj::value& id, const bj::value* params);
  [[nodiscard]] LineReply CallTool(const bj::value& id, const bj::value* params,
                                   const CallContext& base);

  std::string name_;
  std::string version_;
  ServerOptions options_;
  // Sorted by name, which is the listing order. Filled before serving, only read afterwards.
  std::map<std::string, Tool, std::less<>> tools_;
  std::vector<Middleware> middlewares_;
  // The initialize result's members after the protocol version.
  std::string initialize_members_;
  // The session's client took kTypedProtocolVersion. One server serves one session.
  bool typed_session_ = false;
  // The id of the tools/call request being handled, while it is.
  std::optional<bj::value> running_id_;
  bool call_cancelled_ = false;
  // A line that waits its turn, with its id when it is a request whose id is a number or a text
  // (the ids a cancellation names).
  struct Waiting {
    std::string line;
    std::optional<bj::value> id;
  };
  [[nodiscard]] static std::size_t Cost(const Waiting& waiting);
  std::deque<Waiting> waiting_;
  std::size_t waiting_bytes_ = 0;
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
