// The protocol revisions the server speaks and what each asks of an answer: the one table that
// says how a reply differs from one revision to the next. Listings, results, errors and the
// handshake read their rules from here, never from a version's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::mcp {

// Oldest first; a later era sorts after an earlier one.
enum class Era : std::uint8_t { k2024_11_05, k2025_06_18, k2025_11_25, k2026_07_28 };
inline constexpr std::size_t kEraCount = 4;

// JSON-RPC error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// A resource not found, before the stateless era.
inline constexpr int kResourceNotFound = -32002;
// Codes of the stateless era.
// Headers that disagree with the body: an HTTP transport's, never sent on stdio, which has none.
inline constexpr int kHeaderMismatch = -32020;
// A request needs a client capability its _meta does not declare.
inline constexpr int kMissingRequiredClientCapability = -32021;
// The version a request carries is not one the server speaks; data lists those it does.
inline constexpr int kUnsupportedProtocolVersion = -32022;

// The _meta keys of the stateless era.
inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kSubscriptionIdKey = "io.modelcontextprotocol/subscriptionId";
// The tasks extension of the stateless era, as clients declare it under "extensions".
inline constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";
// The _meta key of a tool result that a task ends with.
inline constexpr std::string_view kRelatedTaskKey = "io.modelcontextprotocol/related-task";

// How an era runs a tool call as a task: not at all; as the call's "task" member asks, with
// tasks/get, tasks/result and tasks/cancel and the "tasks" capability; or as the tasks extension
// says when the request declares it (the task in the call's result, tasks/get carrying the
// result, tasks/update, a cooperative tasks/cancel).
enum class TaskShape : std::uint8_t { kNone, kRequested, kExtension };

// How a call may put a question to its user, as its era and its client allow: not at all; by a
// request to the client while the call waits (CallContext::Ask); or by answering with an
// input_required result (ToolOutcome::NeedsInput), which the client answers by calling again
// with the user's answers and the request state it was given.
enum class Asking : std::uint8_t { kNone, kRequest, kResult };

struct EraRules {
  Era era;
  std::string_view version;
  // A client opens the era with initialize, which sets what its session negotiated. Otherwise
  // every request carries its version and capabilities in _meta and is served on its own: the
  // session is neither read nor changed, `server/discover` is answered, results carry
  // "resultType" and the server's identity in "_meta", lists carry caching hints.
  bool handshake;
  // Tools are listed with output schemas; results carry structured content and resource links.
  bool typed;
  // serverInfo carries a title.
  bool titled;
  // serverInfo carries a description and icons; tools carry icons.
  bool icons;
  // The code of a request whose params do not have the method's shape: JSON-RPC's "invalid
  // request" in the older eras, "invalid params" from 2025-11-25 on.
  int malformed_params;
  // A call without arguments is a call with none: its tool validates the empty object as it
  // validates any input, so that a fault of the input is an error-flagged result the model reads,
  // never a protocol error.
  bool arguments_always_object;
  int resource_not_found;
  // `ping` and `logging/setLevel` are methods, and the logging capability is declared.
  bool ping_and_logging;
  // The server may send requests to the client (elicitation); otherwise what it needs from the
  // client travels in a result.
  bool requests_to_client;
  TaskShape tasks;
  // How a call asks its user a question (form elicitation), for a client that declares it: by
  // a request from 2025-11-25 on, by an input_required result in the stateless era. (Clients of
  // the older eras are asked nothing: their answers stay as they were.)
  Asking asking;
};

[[nodiscard]] const EraRules& RulesOf(Era era);

// The era of a version's text; nothing for a version the server has no era of.
[[nodiscard]] std::optional<Era> EraOf(std::string_view version);

// The era of the handshake that offers `offered`, for a server whose newest era is `newest`: the
// offered one when the server speaks it, else the newest handshake era before it (2025-03-26 is
// answered with 2024-11-05, a version after every one the server knows with the newest), and
// the oldest for a version before them all.
[[nodiscard]] Era HandshakeEra(std::string_view offered, Era newest);

// The versions of a server whose newest era is `newest`, newest first, as a JSON array.
[[nodiscard]] std::string SupportedVersionsJson(Era newest);

}  // namespace tarnwell::mcp
