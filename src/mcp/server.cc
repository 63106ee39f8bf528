#include "mcp/server.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <span>
#include <utility>

#include "util/base64.h"
#include "util/json.h"

namespace tarnwell::mcp {
namespace {

// The request shapes of the known methods: which members of `params` must have which JSON type.
// A member may always be null or absent; members not named are ignored.
enum class Want { kString, kObject };

struct Member {
  std::string_view name;
  Want want;
  std::span<const Member> inner = {};
};

constexpr std::array kClientInfo = {Member{"name", Want::kString},
                                    Member{"version", Want::kString}};
constexpr std::array kInitialize = {
    Member{"protocolVersion", Want::kString}, Member{"capabilities", Want::kObject},
    Member{"clientInfo", Want::kObject, kClientInfo}, Member{"_meta", Want::kObject}};
constexpr std::array kMetaOnly = {Member{"_meta", Want::kObject}};
constexpr std::array kPaginated = {Member{"cursor", Want::kString}, Member{"_meta", Want::kObject}};
constexpr std::array kCallTool = {Member{"name", Want::kString}, Member{"arguments", Want::kObject},
                                  Member{"_meta", Want::kObject}};
constexpr std::array kReadResource = {Member{"uri", Want::kString},
                                      Member{"arguments", Want::kObject},
                                      Member{"_meta", Want::kObject}};
constexpr std::array kSetLevel = {Member{"level", Want::kString}, Member{"_meta", Want::kObject}};

constexpr std::array<std::string_view, 8> kLogLevels = {"debug", "info",     "notice", "warning",
                                                        "error", "critical", "alert",  "emergency"};

std::string Misfit(std::string_view where, std::string_view expected, const bj::value& got) {
  return std::string(where) + ": expected " + std::string(expected) + ", got " +
         std::string(json::TypeName(got));
}

// Fails, saying how, when `value` is not an object of the given members.
[[nodiscard]] Status CheckShape(const bj::value& value, std::span<const Member> members,
                                const std::string& where) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(Misfit(where, "object", value));
  for (const Member& member : members) {
    const bj::value* found = json::FindMember(value.get_object(), member.name);
    if (found == nullptr || found->is_null()) continue;
    const std::string path = where + "." + std::string(member.name);
    if (member.want == Want::kString) {
      if (!found->is_string()) return Fail(Misfit(path, "string", *found));
    } else if (auto fits = CheckShape(*found, member.inner, path); !fits) {
      return fits;
    }
  }
  return {};
}

const bj::value* Params(const bj::object& message) { return json::FindMember(message, "params"); }

// A member of params as text, or empty when absent or null.
std::string_view ParamText(const bj::value* params, std::string_view name) {
  if (params == nullptr || !params->is_object()) return {};
  const bj::value* found = json::FindMember(params->get_object(), name);
  if (found == nullptr || !found->is_string()) return {};
  return found->get_string();
}

// What a line is, read as every line is read.
struct Envelope {
  enum class Kind { kRefused, kNotification, kClientReply, kRequest };
  Kind kind = Kind::kRefused;
  // kRefused: the error reply the line gets; empty otherwise.
  LineReply refusal;
  // kRequest: its id, never null.
  const bj::value* id = nullptr;
  std::string_view method;
  const bj::value* params = nullptr;
};

// Reads the members that say what a message is. `parsed` is the line read as JSON (an error when
// it is not JSON); the literal null is made a message with no members.
Envelope ReadEnvelope(Result<bj::value>& parsed) {
  static const bj::value kNullId;
  Envelope envelope;
  if (!parsed) {
    envelope.refusal = {ErrorLine(kNullId, kParseError, "Parse error"), true};
    return envelope;
  }
  if (parsed->is_null()) *parsed = bj::object();
  if (!parsed->is_object()) {
    envelope.refusal = ErrorLine(kNullId, kParseError, "Failed to parse message");
    return envelope;
  }
  const bj::object& message = parsed->get_object();

  const bj::value* jsonrpc = json::FindMember(message, "jsonrpc");
  const bj::value* method = json::FindMember(message, "method");
  const bj::value* id = json::FindMember(message, "id");
  const bj::value* result = json::FindMember(message, "result");
  const auto text_or_null = [](const bj::value* v) {
    return v == nullptr || v->is_null() || v->is_string();
  };
  if (!text_or_null(jsonrpc) || !text_or_null(method)) {
    envelope.refusal = ErrorLine(kNullId, kParseError, "Failed to parse message");
    return envelope;
  }
  if (jsonrpc == nullptr || !jsonrpc->is_string() || jsonrpc->get_string() != "2.0") {
    envelope.refusal =
        ErrorLine(id != nullptr ? *id : kNullId, kInvalidRequest, "Invalid JSON-RPC version");
    return envelope;
  }
  if (method != nullptr && method->is_string()) envelope.method = method->get_string();
  envelope.params = Params(message);
  if (id == nullptr || id->is_null()) {
    if (envelope.params != nullptr && !envelope.params->is_null() &&
        !envelope.params->is_object()) {
      envelope.refusal = ErrorLine(kNullId, kParseError, "Failed to parse notification");
      return envelope;
    }
    envelope.kind = Envelope::Kind::kNotification;
    return envelope;
  }
  envelope.kind = result != nullptr && !result->is_null() ? Envelope::Kind::kClientReply
                                                          : Envelope::Kind::kRequest;
  envelope.id = id;
  return envelope;
}

// Whether two JSON numbers have the same value, exactly, whichever of int64, uint64 and double
// each was read as: 7 is 7.0, but 9007199254740993 is not 9007199254740992 (which a double
// cannot tell apart).
bool SameNumber(const bj::value& a, const bj::value& b) {
  if (a.is_double() && b.is_double()) return a.get_double() == b.get_double();
  if (a.is_double() || b.is_double()) {
    const double real = a.is_double() ? a.get_double() : b.get_double();
    const bj::value& whole = a.is_double() ? b : a;
    // A double equals an integer only when it is a whole number in the integer's range.
    if (real != std::trunc(real)) return false;  // NaN included
    if (whole.is_int64()) {
      return real >= -0x1p63 && real < 0x1p63 &&
             static_cast<std::int64_t>(real) == whole.get_int64();
    }
    return real >= 0 && real < 0x1p64 && static_cast<std::uint64_t>(real) == whole.get_uint64();
  }
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  // One of each: equal only when the signed one is not negative.
  const std::int64_t signed_one = a.is_int64() ? a.get_int64() : b.get_int64();
  const std::uint64_t unsigned_one = a.is_uint64() ? a.get_uint64() : b.get_uint64();
  return signed_one >= 0 && static_cast<std::uint64_t>(signed_one) == unsigned_one;
}

// Whether a cancellation's request id names the request `id`: numbers by their exact value,
// anything else as equal JSON ("7" does not name 7).
bool SameId(const bj::value& named, const bj::value& id) {
  if (named.is_number() && id.is_number()) return SameNumber(named, id);
  return named == id;
}

// What a waiting line costs beside its bytes: its entry in the queue and its allocation.
constexpr std::size_t kWaitingEntryCost = 64;

}  // namespace

std::string ToolDefinitionJson(const ToolDefinition& tool, bool with_output) {
  std::string out = "{\"annotations\":{";
  bool first = true;
  const auto hint = [&](std::string_view key, bool on) {
    if (!on) return;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":true";
  };
  if (!tool.annotations.title.empty()) {
    out += "\"title\":";
    json::AppendString(out, tool.annotations.title);
    first = false;
  }
  hint("readOnlyHint", tool.annotations.read_only);
  hint("destructiveHint", tool.annotations.destructive);
  hint("idempotentHint", tool.annotations.idempotent);
  hint("openWorldHint", tool.annotations.open_world);
  out += '}';
  if (!tool.description.empty()) {
    out += ",\"description\":";
    json::AppendString(out, tool.description);
  }
  out += ",\"inputSchema\":{\"properties\":";
  json::Append(out, tool.properties);
  if (!tool.required.empty()) {
    out += ",\"required\":[";
    for (std::size_t i = 0; i < tool.required.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendString(out, tool.required[i]);
    }
    out += ']';
  }
  out += ",\"type\":\"object\"},\"name\":";
  json::AppendString(out, tool.name);
  if (with_output && tool.output_schema) {
    out += ",\"outputSchema\":";
    json::Append(out, *tool.output_schema);
  }
  out += '}';
  return out;
}

std::string ResultLine(const bj::value& id, std::string_view result_json) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::Append(line, id);
  line += ",\"result\":";
  line += result_json;
  line += "}\n";
  return line;
}

std::string ErrorLine(const bj::value& id, int code, std::string_view message) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::Append(line, id);
  line += ",\"error\":{\"code\":";
  line += std::to_string(code);
  line += ",\"message\":";
  json::AppendString(line, message);
  line += "}}\n";
  return line;
}

LineReply CallResultLine(const bj::value& id, CallResult result, const TypedContent* typed) {
  LineReply reply;
  reply.line = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::Append(reply.line, id);
  reply.line += ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":";
  reply.text = std::move(result.text);
  reply.tail = "}";
  if (typed != nullptr) {
    for (const ResourceLink& link : typed->links) {
      reply.tail += ',';
      json::Append(reply.tail, bj::object{{"type", "resource_link"},
                                          {"uri", link.uri},
                                          {"name", link.name},
                                          {"description", link.description}});
    }
  }
  reply.tail += ']';
  if (result.is_error) reply.tail += ",\"isError\":true";
  if (typed != nullptr) {
    // The structured content is the text's own object, written from the text when the line goes
    // out: a reply of megabytes is never held as a tree.
    reply.tail += ",\"structuredContent\":";
    reply.structured = true;
    reply.end = "}}\n";
  } else {
    reply.tail += "}}\n";
  }
  return reply;
}

std::string LineReply::Joined() const {
  if (!text) return line;
  std::string whole;
  whole.reserve(line.size() + text->size() + text->size() / 4 + tail.size() + 2);
  whole += line;
  json::AppendString(whole, *text);
  whole += tail;
  if (structured) {
    json::TextWriter writer(*text);
    while (!writer.AppendPart(whole, whole.size() + (1 << 20))) {
    }
    whole += end;
  }
  return whole;
}

Server::Server(std::string name, std::string version, ServerOptions options)
    : name_(std::move(name)), version_(std::move(version)), options_(std::move(options)) {
  RebuildInitializeResult();
}

void Server::AddTool(ToolDefinition definition, ToolHandler handler, ContentTyper typer) {
  std::string listing = ToolDefinitionJson(definition);
  std::string typed_listing = ToolDefinitionJson(definition, true);
  std::string key = definition.name;
  Tool& tool = tools_
                   .insert_or_assign(std::move(key), Tool{std::move(definition),
                                                          std::move(listing),
                                                          std::move(typed_listing),
                                                          std::move(handler),
                                                          std::move(typer),
                                                          {}})
                   .first->second;
  Chain(tool);
  RebuildInitializeResult();
}

void Server::Use(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
  for (auto& [name, tool] : tools_) Chain(tool);
}

void Server::Chain(Tool& tool) const {
  // The first middleware ends up outermost.
  tool.chain = tool.handler;
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it)
    tool.chain = (*it)(tool.chain);
}

std::string Server::InitializeResult(std::string_view protocol_version) const {
  std::string out = "{\"protocolVersion\":";
  json::AppendString(out, protocol_version);
  out += initialize_members_;
  return out;
}

void Server::RebuildInitializeResult() {
  std::string out = ",\"capabilities\":{";
  bool first = true;
  const auto capability = [&](std::string_view key, std::string_view value) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
    out += value;
  };
  if (options_.logging) capability("logging", "{}");
  if (options_.resources) {
    std::string resources = "{";
    if (options_.resources_subscribe) resources += "\"subscribe\":true";
    if (options_.resources_list_changed) {
      if (resources.size() > 1) resources += ',';
      resources += "\"listChanged\":true";
    }
    resources += '}';
    capability("resources", resources);
  }
  if (!tools_.empty()) capability("tools", "{}");
  out += "},\"serverInfo\":{\"name\":";
  json::AppendString(out, name_);
  out += ",\"version\":";
  json::AppendString(out, version_);
  out += '}';
  if (!options_.instructions.empty()) {
    out += ",\"instructions\":";
    json::AppendString(out, options_.instructions);
  }
  out += '}';
  initialize_members_ = std::move(out);
}

LineReply Server::HandleLine(std::string_view line, const CallContext& base) {
  auto parsed = json::Parse(line);
  Envelope envelope = ReadEnvelope(parsed);
  // No notification has a handler, and replies from the client are ignored.
  if (envelope.kind != Envelope::Kind::kRequest) return std::move(envelope.refusal);
  return HandleRequest(envelope.method, *envelope.id, parsed->get_object(), base);
}

std::optional<LineReply> Server::HandleDuringCall(std::string line) {
  Waiting waiting;
  if (running_id_) {
    auto parsed = json::Parse(line);
    const Envelope envelope = ReadEnvelope(parsed);
    if (envelope.kind == Envelope::Kind::kRequest && envelope.method == "ping") {
      return HandleRequest(envelope.method, *envelope.id, parsed->get_object(), {});
    }
    if (envelope.kind == Envelope::Kind::kNotification &&
        envelope.method == "notifications/cancelled" && envelope.params != nullptr &&
        envelope.params->is_object()) {
      const bj::value* named = json::FindMember(envelope.params->get_object(), "requestId");
      if (named != nullptr && SameId(*named, *running_id_)) {
        call_cancelled_ = true;
        return LineReply();
      }
      if (named != nullptr) {
        const auto dropped = std::erase_if(waiting_, [&](const Waiting& queued) {
          if (!queued.id || !SameId(*named, *queued.id)) return false;
          waiting_bytes_ -= Cost(queued);
          return true;
        });
        if (dropped > 0) return LineReply();
      }
    }
    if (envelope.kind == Envelope::Kind::kRequest &&
        (envelope.id->is_number() || envelope.id->is_string())) {
      waiting.id = *envelope.id;
    }
  }
  waiting.line = std::move(line);
  waiting_bytes_ += Cost(waiting);
  waiting_.push_back(std::move(waiting));
  return std::nullopt;
}

std::optional<std::string> Server::TakeWaiting() {
  if (waiting_.empty()) return std::nullopt;
  Waiting next = std::move(waiting_.front());
  waiting_.pop_front();
  waiting_bytes_ -= Cost(next);
  return std::move(next.line);
}

std::size_t Server::Cost(const Waiting& waiting) {
  const std::size_t id_bytes =
      waiting.id && waiting.id->is_string() ? waiting.id->get_string().size() : 0;
  return waiting.line.size() + id_bytes + kWaitingEntryCost;
}

LineReply Server::HandleRequest(std::string_view method, const bj::value& id,
                                const bj::object& message, const CallContext& base) {
  const bj::value* params = Params(message);
  const auto unparsable = [&](std::span<const Member> shape) -> std::optional<std::string> {
    if (params == nullptr) return std::nullopt;
    const auto fits = CheckShape(*params, shape, "params");
    if (fits) return std::nullopt;
    return ErrorLine(id, kInvalidRequest,
                     "unparsable " + std::string(method) + " request: " + fits.error().text);
  };

  if (method == "prompts/list" || method == "prompts/get") {
    return ErrorLine(id, kMethodNotFound, "prompts not supported");
  }
  if (method == "initialize") {
    if (auto error = unparsable(kInitialize)) return *error;
    // Protocol versions are dates, so a later one sorts after.
    typed_session_ =
        options_.typed_results && ParamText(params, "protocolVersion") >= kTypedProtocolVersion;
    return ResultLine(id,
                      InitializeResult(typed_session_ ? kTypedProtocolVersion : kProtocolVersion));
  }
  if (method == "ping") {
    if (auto error = unparsable(kMetaOnly)) return *error;
    return ResultLine(id, "{}");
  }
  if (method == "tools/list") {
    if (auto error = unparsable(kPaginated)) return *error;
    return ListTools(id, params);
  }
  if (method == "tools/call") {
    if (auto error = unparsable(kCallTool)) return *error;
    return CallTool(id, params, base);
  }
  if (method == "resources/list" || method == "resources/templates/list") {
    if (auto error = unparsable(kPaginated)) return *error;
    const std::string_view cursor = ParamText(params, "cursor");
    if (!cursor.empty()) {
      if (auto decoded = DecodeBase64(cursor); !decoded) {
        return ErrorLine(id, kInvalidParams, decoded.error().text);
      }
    }
    return ResultLine(
        id, method == "resources/list" ? "{\"resources\":[]}" : "{\"resourceTemplates\":[]}");
  }
  if (method == "resources/read") {
    if (auto error = unparsable(kReadResource)) return *error;
    return ErrorLine(id, kResourceNotFound,
                     "handler not found for resource URI '" +
                         std::string(ParamText(params, "uri")) + "': resource not found");
  }
  if (method == "logging/setLevel" && options_.logging) {
    // Hosts send this right after initialize whenever logging is advertised.
    if (auto error = unparsable(kSetLevel)) return *error;
    const std::string_view level = ParamText(params, "level");
    for (std::string_view known : kLogLevels) {
      if (level == known) return ResultLine(id, "{}");
    }
    return ErrorLine(id, kInvalidParams,
                     "invalid log level \"" + std::string(level) +
                         "\": expected one of debug, info, notice, warning, error, critical, "
                         "alert, emergency");
  }
  return ErrorLine(id, kMethodNotFound, "Method " + std::string(method) + " not found");
}

std::string Server::ListTools(const bj::value& id, const bj::value* params) {
  const std::string_view cursor = ParamText(params, "cursor");
  std::string after;
  if (!cursor.empty()) {
    auto decoded = DecodeBase64(cursor);
    if (!decoded) return ErrorLine(id, kInvalidParams, decoded.error().text);
    after = std::move(*decoded);
  }
  std::string out = "{\"tools\":[";
  bool first = true;
  auto it = cursor.empty() ? tools_.begin() : tools_.upper_bound(after);
  for (; it != tools_.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += typed_session_ ? it->second.typed_listing_json : it->second.listing_json;
  }
  out += "]}";
  return ResultLine(id, out);
}

LineReply Server::CallTool(const bj::value& id, const bj::value* params, const CallContext& base) {
  CallRequest request;
  request.name = std::string(ParamText(params, "name"));
  if (params != nullptr && params->is_object()) {
    const bj::object& object = params->get_object();
    if (const bj::value* arguments = json::FindMember(object, "arguments");
        arguments != nullptr && arguments->is_object()) {
      request.arguments = arguments->get_object();
    }
    if (const bj::value* meta = json::FindMember(object, "_meta");
        meta != nullptr && meta->is_object()) {
      if (const bj::value* token = json::FindMember(meta->get_object(), "progressToken");
          token != nullptr && !token->is_null()) {
        request.progress_token = *token;
      }
    }
  }
  auto tool = tools_.find(request.name);
  if (tool == tools_.end()) {
    return ErrorLine(id, kInvalidParams, "tool '" + request.name + "' not found: tool not found");
  }
  running_id_ = id;
  call_cancelled_ = false;
  ToolOutcome outcome = tool->second.chain(base, request);
  running_id_.reset();
  // A cancelled call is answered with nothing: its client no longer waits for a reply.
  if (std::exchange(call_cancelled_, false)) return {};
  if (outcome.error && !(options_.failures_as_results && outcome.result)) {
    return ErrorLine(id, kInternalError, outcome.error->text);
  }
  if (!outcome.result) {
    return ErrorLine(id, kInternalError, "tool handler returned neither a result nor an error");
  }
  if (typed_session_ && tool->second.typer && !outcome.result->is_error) {
    if (auto typed = tool->second.typer(outcome.result->text)) {
      if (typed->refusal) return CallResultLine(id, CallResult{std::move(*typed->refusal), true});
      return CallResultLine(id, std::move(*outcome.result), &*typed);
    }
  }
  return CallResultLine(id, std::move(*outcome.result));
}

}  // namespace tarnwell::mcp
