// The MCP server: identity, capabilities, tool table, middleware list and the handling of one
// JSON-RPC message line.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/era.h"
#include "mcp/tasks.h"
#include "mcp/types.h"

namespace tarnwell::mcp {

// The version of a session that did not negotiate, and the only one of the standard mode.
inline constexpr std::string_view kProtocolVersion = "2024-11-05";
// The first version with typed results (output schemas, structured content, resource links).
inline constexpr std::string_view kTypedProtocolVersion = "2025-06-18";


// Fixed messages of the stateless era's refusals.
inline constexpr std::string_view kUnsupportedVersionMessage = "Unsupported protocol version";
inline constexpr std::string_view kDiscoverWithoutVersion =
    "server/discover carries no io.modelcontextprotocol/protocolVersion in its _meta";
// How long a client may hold a listing of the stateless era (tools, resources, discover) fresh.
inline constexpr long kListTtlMs = 300000;

struct ServerOptions {
  bool resources = true;
  bool resources_subscribe = true;
  bool resources_list_changed = true;
  bool logging = true;
  // A tool's failure that carries its error-flagged result is answered with that result, so that
  // the model reads the message; otherwise it is JSON-RPC error -32603. A call that was never
  // carried out (no result) is an error either way.
  bool failures_as_results = false;
  // The newest era the server speaks; it speaks every one before it too. An initialize is
  // answered as HandshakeEra says, and with Era::k2026_07_28 a request that carries its version
  // in _meta is served on its own, statelessly, and `server/discover` is answered.
  Era newest_era = Era::k2024_11_05;
  // Tool calls run at once, up to this many, on threads of their own (see Session::Accept):
  // every other request, a ping among them, is answered as it comes, and a cancellation ends
  // the call it names with no reply. 0: messages are handled strictly one after another, a call
  // to its end before the next line is read, and a cancellation has no effect.
  std::size_t parallel_calls = 0;
  // Written into the initialize result only when not empty.
  std::string instructions;
  // The server's title and description, listed in its identity in the eras whose identity has
  // them (EraRules::titled, EraRules::icons), each only when not empty.
  std::string title;
  std::string description;
  // Its icons as a JSON array of Icon objects, listed with its identity and with every tool in
  // those eras; empty: none.
  std::string icons_json;
  // The jobs behind tasks: with them, the tools whose definitions have task_support run as tasks
  // where the era and the client ask for it, and the era's tasks capability is declared.
  std::shared_ptr<const TaskJobs> tasks;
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

// What one client negotiated at initialize, or what one request of the stateless era carries in
// its _meta: the era its answers follow and the client's capabilities.
struct Negotiated {
  Era era = Era::k2024_11_05;
  // The client's "capabilities", as it sent them.
  bj::object client_capabilities;

  [[nodiscard]] const EraRules& rules() const { return RulesOf(era); }
};

// A tool as registered: its definition, listings and handler chain.
struct RegisteredTool {
  ToolDefinition definition;
  // Its listing in each era, by Era.
  std::array<std::string, kEraCount> listings;
  ToolHandler handler;
  ContentTyper typer;
  ToolHandler chain;  // the handler wrapped in every middleware, made when either changes
};

// The methods of tasks, which run as calls do (on a worker, cancellable), since each asks the
// platform.
enum class TaskMethod : std::uint8_t { kNone, kGet, kResult, kCancel, kUpdate };

// A tools/call of a registered tool, or a task method, read and not yet run.
struct ToolCall {
  bj::value id;
  CallRequest request;
  const RegisteredTool* tool = nullptr;
  // What the request came with: its session's negotiation, or in the stateless era its own.
  Negotiated negotiated;
  // The call answers with a task that follows the job it starts.
  bool as_task = false;
  // A task method, and the task it names.
  TaskMethod task_method = TaskMethod::kNone;
  std::string task_id;
};

// A subscriptions/listen of the stateless era: open from its acknowledgment until its client
// cancels it (it then gets nothing more) or serving stops (it then gets its result).
struct Subscription {
  bj::value id;
  // Its result, the line that ends it when serving stops.
  std::string closing;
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
  // tool, the call to run (its reply then comes from Run), or for a subscriptions/listen its
  // acknowledgment and the subscription, which the session keeps open. An initialize sets what
  // `session` negotiated; a request of the stateless era is served by what it carries and leaves
  // `session` as it was.
  struct Answer {
    LineReply reply;
    std::optional<ToolCall> call{};
    std::optional<Subscription> subscription{};
  };
  [[nodiscard]] Answer Respond(Negotiated& session, std::string_view method, const bj::value& id,
                               const bj::object& message) const;
  // Runs a call through the middleware chain to its reply line.
  [[nodiscard]] LineReply Run(ToolCall& call, const CallContext& ctx) const;

  [[nodiscard]] const ServerOptions& options() const { return options_; }

  // The initialize result for a client of kProtocolVersion.
  [[nodiscard]] std::string initialize_result() const {
    return InitializeResult(Era::k2024_11_05);
  }

 private:
  void Rebuild();
  [[nodiscard]] std::string InitializeResult(Era era) const;
  // Reads what a request of the stateless era carries into `request`; the error line when it
  // cannot be served (an unsupported version, no capabilities).
  [[nodiscard]] std::optional<std::string> ReadStateless(std::string_view method,
                                                         const bj::value& id,
                                                         const bj::value& version,
                                                         const bj::value* params,
                                                         Negotiated& request) const;
  // A result object of `era`: `members` (JSON members without braces, possibly none) and, in the
  // stateless era, "resultType", the server's identity in "_meta" (`lead` in place of the one
  // results carry) and, when `cacheable`, the caching hints.
  [[nodiscard]] std::string EraResult(const EraRules& rules, std::string_view members,
                                      bool cacheable = false,
                                      std::optional<std::string_view> lead = {}) const;
  // Serves a request by what `negotiated` says; initialize is not among the methods.
  [[nodiscard]] Answer Serve(const Negotiated& negotiated, std::string_view method,
                             const bj::value& id, const bj::value* params) const;
  // Opens a subscriptions/listen.
  [[nodiscard]] Answer Listen(const EraRules& rules, const bj::value& id) const;
  void Chain(RegisteredTool& tool) const;
  [[nodiscard]] std::string ListTools(const Negotiated& negotiated, const bj::value& id,
                                      const bj::value* params) const;
  [[nodiscard]] Answer CallTool(const Negotiated& negotiated, const bj::value& id,
                                const bj::value* params) const;
  // A task method of `negotiated`'s era, read; nothing for a method that is none there.
  [[nodiscard]] std::optional<Answer> ReadTaskMethod(const Negotiated& negotiated,
                                                     std::string_view method, const bj::value& id,
                                                     const bj::value* params) const;
  // The reply line of a tool's outcome, with `leading` members first.
  [[nodiscard]] LineReply Reply(const RegisteredTool& tool, const bj::value& id,
                                const EraRules& rules, ToolOutcome outcome,
                                std::string_view leading) const;
  // Runs a task-augmented call: the job is started and its task answered.
  [[nodiscard]] LineReply StartTask(ToolCall& call, const CallContext& ctx) const;
  // Runs a task method.
  [[nodiscard]] LineReply RunTask(ToolCall& call, const CallContext& ctx) const;
  // The task's JSON object members (without braces) in `rules`' shape.
  [[nodiscard]] static std::string TaskMembers(const EraRules& rules, std::string_view task_id,
                                               std::string_view status,
                                               std::string_view message, std::int64_t created,
                                               std::int64_t updated);

  std::string name_;
  std::string version_;
  ServerOptions options_;
  // Sorted by name, which is the listing order. Filled before serving, only read afterwards.
  std::map<std::string, RegisteredTool, std::less<>> tools_;
  std::vector<Middleware> middlewares_;
  // By Era: the initialize result's members after the protocol version (handshake eras).
  std::array<std::string, kEraCount> initialize_members_;
  // By Era: what every result starts with, each member followed by a comma (none in the
  // handshake eras).
  std::array<std::string, kEraCount> result_leads_;
  // The stateless era's server/discover result.
  std::string discover_result_;
  // The server's name and version, as results of the stateless era carry it.
  std::string brief_info_;
  // The stateless era's lead of a result that is a task.
  std::string task_lead_;
  // The same for an input_required result.
  std::string input_lead_;
};

// Reply lines, each ending in a line feed.
[[nodiscard]] std::string ResultLine(const bj::value& id, std::string_view result_json);
// `data_json`: the error's "data" member as JSON, written only when not empty.
[[nodiscard]] std::string ErrorLine(const bj::value& id, int code, std::string_view message,
                                    std::string_view data_json = {});
// The reply line of a call result, whose result is {"content":[{"type":"text","text":...}]} plus
// "isError" when set, with the text left for the writer to escape (see LineReply). Typed
// content adds its links as "resource_link" items after the text and "structuredContent".
// `leading`: members the result starts with, each followed by a comma.
[[nodiscard]] LineReply CallResultLine(const bj::value& id, CallResult result,
                                       const TypedContent* typed = nullptr,
                                       std::string_view leading = {});

}  // namespace tarnwell::mcp
