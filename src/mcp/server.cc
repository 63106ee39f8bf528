/*
 * Answers the JSON-RPC messages of a Model Context Protocol server under several protocol
 * revisions, whose differences it reads from the EraRules table. Respond settles the era of a
 * message: initialize sets it for the session, a version in _meta sets it for that one request,
 * and otherwise the session's holds. Serve then either answers at once or returns a ToolCall,
 * which runs when it is passed to Run with a CallContext. Texts that depend on no request, such as
 * tool listings and the handshake and discovery results, are built ahead by AddTool and Rebuild.
 * Tasks leave no record here: the task id is sealed when a job starts and opened again by each
 * later task method.
 */
#include "mcp/server.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "util/base64.h"
#include "util/json.h"

namespace tarnwell::mcp {
namespace {

// The request shapes of the known methods: which members of `params` must have which JSON type.
// A member may always be null or absent; members not named are ignored.
enum class Want { kString, kObject };

// One row of a shape table. `inner` matters for kObject alone; left empty, it lets an object with
// whatever members pass.
struct Member {
  std::string_view name;
  Want want;
  std::span<const Member> inner = {};
};

constexpr std::array kClientInfo = {Member{"name", Want::kString},
                                    Member{"version", Want::kString}};
// The nested table makes CheckShape go into clientInfo: a numeric name there is reported at
// "params.clientInfo.name".
constexpr std::array kInitialize = {
    Member{"protocolVersion", Want::kString}, Member{"capabilities", Want::kObject},
    Member{"clientInfo", Want::kObject, kClientInfo}, Member{"_meta", Want::kObject}};
constexpr std::array kMetaOnly = {Member{"_meta", Want::kObject}};
constexpr std::array kPaginated = {Member{"cursor", Want::kString}, Member{"_meta", Want::kObject}};
// "task", "inputResponses" and "requestState" are not listed, so a wrong type there passes the
// shape check. CallTool tests "task" itself in the era that reads it, and passes over the other
// two when their type does not fit.
constexpr std::array kCallTool = {Member{"name", Want::kString}, Member{"arguments", Want::kObject},
                                  Member{"_meta", Want::kObject}};
constexpr std::array kReadResource = {Member{"uri", Want::kString},
                                      Member{"arguments", Want::kObject},
                                      Member{"_meta", Want::kObject}};
constexpr std::array kTaskParams = {Member{"taskId", Want::kString},
                                    Member{"_meta", Want::kObject}};
constexpr std::array kSetLevel = {Member{"level", Want::kString}, Member{"_meta", Want::kObject}};
constexpr std::array kListen = {Member{"notifications", Want::kObject},
                                Member{"_meta", Want::kObject}};

constexpr std::array<std::string_view, 8> kLogLevels = {"debug", "info",     "notice", "warning",
                                                        "error", "critical", "alert",  "emergency"};

std::string Misfit(std::string_view where, std::string_view expected, const bj::value& got) {
  return std::string(where) + ": expected " + std::string(expected) + ", got " +
         std::string(json::TypeName(got));
}

// Fails, saying how, when `value` is not an object of the given members.
[[nodiscard]] Status CheckShape(const bj::value& value, std::span<const Member> members,
                                const std::string& where) {
  // A null counts as absent at the top level as well, so "params": null passes for every shape.
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail(Misfit(where, "object", value));
  // Members are checked in the order of the table, not of the message, and the first misfit is the
  // one reported. The recursion below goes as deep as the tables nest, however deep the message
  // does.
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

// Gives nullptr when the member is absent, but a JSON null or another type as it stands; the
// helpers below test is_object themselves for that reason.
const bj::value* Params(const bj::object& message) { return json::FindMember(message, "params"); }

// A member of params as text, or empty when absent or null.
std::string_view ParamText(const bj::value* params, std::string_view name) {
  // Absent, null, wrongly typed and empty all come back as the empty view, so callers cannot tell
  // them apart. The view points into the message and must be copied to outlive it, as CallTool
  // does with the tool's name.
  if (params == nullptr || !params->is_object()) return {};
  const bj::value* found = json::FindMember(params->get_object(), name);
  if (found == nullptr || !found->is_string()) return {};
  return found->get_string();
}

// A member of the request's _meta, or nullptr.
const bj::value* MetaMember(const bj::value* params, std::string_view key) {
  // nullptr means that the key, or _meta itself, is missing. A key that holds null gives a pointer
  // to that null, which Respond takes as no version and ReadStateless refuses as capabilities.
  if (params == nullptr || !params->is_object()) return nullptr;
  const bj::value* meta = json::FindMember(params->get_object(), "_meta");
  if (meta == nullptr || !meta->is_object()) return nullptr;
  return json::FindMember(meta->get_object(), key);
}

// The error line of a request whose params do not have `shape`, as `rules` number it; nothing
// when they have it.
std::optional<std::string> Unparsable(const EraRules& rules, std::string_view method,
                                      const bj::value& id, const bj::value* params,
                                      std::span<const Member> shape) {
  // Absent params pass even for a method that needs some. The method then meets empty text and
  // refuses it in its own words, as a tools/call without a name ends in "not found".
  if (params == nullptr) return std::nullopt;
  const auto fits = CheckShape(*params, shape, "params");
  if (fits) return std::nullopt;
  return ErrorLine(id, rules.malformed_params,
                   "unparsable " + std::string(method) + " request: " + fits.error().text);
}

// Whether a request of the stateless era declares the tasks extension among its capabilities.
bool DeclaresTasks(const Negotiated& negotiated) {
  // The extension is declared by its key being there; the value under it is not looked at.
  const bj::value* extensions = json::FindMember(negotiated.client_capabilities, "extensions");
  return extensions != nullptr && extensions->is_object() &&
         json::FindMember(extensions->get_object(), kTasksExtension) != nullptr;
}

// Whether the client declared form elicitation: an "elicitation" capability that names "form",
// or names neither "form" nor "url" (form is the mode meant then).
bool DeclaresFormElicitation(const Negotiated& negotiated) {
  // An empty "elicitation" object gives true, {"url":{}} gives false, and {"form":{},"url":{}}
  // gives true. A value that is no object declares nothing.
  const bj::value* elicitation = json::FindMember(negotiated.client_capabilities, "elicitation");
  if (elicitation == nullptr || !elicitation->is_object()) return false;
  const bj::object& modes = elicitation->get_object();
  return json::FindMember(modes, "form") != nullptr || json::FindMember(modes, "url") == nullptr;
}

// The longest a wait of tasks/result lasts before it looks again.
constexpr double kLongestFollow = 600;

}  // namespace

// Writes the members by hand in alphabetical order. "annotations" is written even when it stays
// empty, and the optional members bring their own leading comma, so they can drop out without
// leaving a stray one.
std::string ToolDefinitionJson(const ToolDefinition& tool, bool with_output,
                               std::string_view icons_json, bool with_tasks) {
  const bool tasks = with_tasks && tool.task_support;
  std::string out = "{\"annotations\":{";
  bool first = true;
  // A hint that is off is left out instead of being written as false. The key goes out unescaped,
  // so it must be a plain literal such as those passed below.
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
    // Without this the first hint would follow the title with no comma between them.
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
  if (tasks) out += R"(,"execution":{"taskSupport":"optional"})";
  if (!icons_json.empty()) {
    out += ",\"icons\":";
    out += icons_json;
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
  // A listing has room for one output schema a tool, though the tool may answer as a task or not.
  // Where tasks are offered, the schema made for them wins if the tool has one.
  const std::optional<bj::object>& output =
      tasks && tool.task_output_schema ? tool.task_output_schema : tool.output_schema;
  if (with_output && output) {
    out += ",\"outputSchema\":";
    json::Append(out, *output);
  }
  out += '}';
  return out;
}

// `result_json` goes in as it is, so it must be one complete JSON value without a line break: the
// newline at the end is what closes the message. The id is written back with its own type, 7 as 7
// and "7" as "7".
std::string ResultLine(const bj::value& id, std::string_view result_json) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::Append(line, id);
  line += ",\"result\":";
  line += result_json;
  line += "}\n";
  return line;
}

// `message` is plain text and gets escaped, while `data_json` must already be JSON. When that is
// empty the error has no "data" member.
std::string ErrorLine(const bj::value& id, int code, std::string_view message,
                      std::string_view data_json) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::Append(line, id);
  line += ",\"error\":{\"code\":";
  line += std::to_string(code);
  line += ",\"message\":";
  json::AppendString(line, message);
  if (!data_json.empty()) {
    line += ",\"data\":";
    line += data_json;
  }
  line += "}}\n";
  return line;
}

// Cuts the reply into pieces so that the text is held once. What goes out is `line`, the text as a
// JSON string, `tail` and, for a typed result, the text again as JSON itself followed by `end`.
// `leading` must be empty or end with a comma, since "content" comes right after it.
LineReply CallResultLine(const bj::value& id, CallResult result, const TypedContent* typed,
                         std::string_view leading) {
  LineReply reply;
  reply.line = "{\"jsonrpc\":\"2.0\",\"id\":";
  json::Append(reply.line, id);
  reply.line += ",\"result\":{";
  reply.line += leading;
  reply.line += "\"content\":[{\"type\":\"text\",\"text\":";
  reply.text = std::move(result.text);
  // This brace closes the text item. The array's bracket follows the links, and the braces of the
  // result and of the message come last: in `tail` for a plain result, in `end` for a typed one,
  // after the structured content.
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
  // A reply without text, such as an error, is complete in `line`.
  if (!text) return line;
  std::string whole;
  // A quarter more than the text is a guess at the room that escapes take: 4000 bytes of text
  // reserve 1000 more. The structured copy is not counted, so the string may still grow.
  whole.reserve(line.size() + text->size() + text->size() / 4 + tail.size() + 2);
  whole += line;
  json::AppendString(whole, *text);
  whole += tail;
  if (structured) {
    json::TextWriter writer(*text);
    // The body is empty because AppendPart does the work and returns true once the text is used
    // up. The limit is taken from the current size in each round, which leaves 1,048,576 bytes of
    // room each time; a fixed limit would stop giving room once it was reached.
    while (!writer.AppendPart(whole, whole.size() + (1 << 20))) {
    }
    whole += end;
  }
  return whole;
}

Server::Server(std::string name, std::string version, ServerOptions options)
    : name_(std::move(name)), version_(std::move(version)), options_(std::move(options)) {
  // Makes the handshake texts ready for a server that never gets a tool.
  Rebuild();
}

// Adds a tool or replaces the one of the same name, with its handler and typer. The listing of
// each era is written now, even of eras beyond newest_era, so that ListTools only has to join
// strings. The icons and the task option are read here too and do not reach a listing later.
void Server::AddTool(ToolDefinition definition, ToolHandler handler, ContentTyper typer) {
  std::array<std::string, kEraCount> listings;
  for (std::size_t era = 0; era < kEraCount; ++era) {
    const EraRules& rules = RulesOf(static_cast<Era>(era));
    listings[era] = ToolDefinitionJson(definition, rules.typed,
                                       rules.icons ? std::string_view(options_.icons_json) : "",
                                       options_.tasks && rules.tasks != TaskShape::kNone);
  }
  // The name is copied before `definition` is moved from. Inside the call below the order in which
  // arguments are evaluated is open, and the key could come out empty.
  std::string key = definition.name;
  RegisteredTool& tool =
      tools_
          .insert_or_assign(std::move(key),
                            RegisteredTool{std::move(definition), std::move(listings),
                                           std::move(handler), std::move(typer), {}})
          .first->second;
  Chain(tool);
  // The "tools" capability, and with it the one for tasks, appears only once there is a tool, so
  // the prebuilt texts have to be made anew.
  Rebuild();
}

// Wraps the tools that are already there again, and AddTool wraps later ones, so the order of Use
// and AddTool does not decide which middleware a tool gets.
void Server::Use(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
  for (auto& [name, tool] : tools_) Chain(tool);
}

void Server::Chain(RegisteredTool& tool) const {
  // The first middleware ends up outermost.
  tool.chain = tool.handler;
  // With middlewares A and B the loop makes B(handler), then A(B(handler)), and a call enters A
  // first. Each chain starts from the bare handler, so chaining a tool again does not wrap it
  // twice.
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it)
    tool.chain = (*it)(tool.chain);
}

// The prebuilt part begins with a comma and ends with the closing brace of the result, so nothing
// may be added after it.
std::string Server::InitializeResult(Era era) const {
  std::string out = "{\"protocolVersion\":";
  json::AppendString(out, RulesOf(era).version);
  out += initialize_members_[static_cast<std::size_t>(era)];
  return out;
}

// Builds a result object from a lead, the members and the caching hints. Without a `lead` the
// era's own is used, which is empty in the handshake eras. A lead that is not empty ends with a
// comma, so `members` must not begin with one.
std::string Server::EraResult(const EraRules& rules, std::string_view members, bool cacheable,
                              std::optional<std::string_view> lead) const {
  std::string out = "{";
  out += lead.value_or(result_leads_[static_cast<std::size_t>(rules.era)]);
  // With no members the lead's comma would stand before the closing brace. In a handshake era
  // `out` is just "{" here, nothing is dropped, and the result is "{}".
  if (members.empty() && out.back() == ',') out.pop_back();
  out += members;
  // The hints start with a comma, so a cacheable result needs members before them.
  if (cacheable && !rules.handshake) {
    out += ",\"ttlMs\":";
    out += std::to_string(kListTtlMs);
    out += ",\"cacheScope\":\"public\"";
  }
  out += '}';
  return out;
}

// Writes all the prebuilt texts from the options and the tools as they stand. It starts from
// nothing each time, so it can run as often as needed, and it must run again whenever one of its
// inputs changes.
void Server::Rebuild() {
  std::string instructions;
  if (!options_.instructions.empty()) {
    instructions = ",\"instructions\":";
    json::AppendString(instructions, options_.instructions);
  }
  for (std::size_t index = 0; index < kEraCount; ++index) {
    const EraRules& rules = RulesOf(static_cast<Era>(index));
    std::string capabilities = "{";
    const auto capability = [&](std::string_view key, std::string_view value) {
      if (capabilities.size() > 1) capabilities += ',';
      capabilities += '"';
      capabilities += key;
      capabilities += "\":";
      capabilities += value;
    };
    // Tasks start from tool calls, so without a tool there is nothing to declare. The two shapes
    // are declared in different places: under "extensions" for the extension, as a capability of
    // their own for tasks on request.
    const bool tasks = options_.tasks != nullptr && !tools_.empty();
    if (tasks && rules.tasks == TaskShape::kExtension) {
      capability("extensions", "{\"" + std::string(kTasksExtension) + "\":{}}");
    }
    if (options_.logging && rules.ping_and_logging) capability("logging", "{}");
    if (options_.resources) {
      // In the stateless era changes are told only on subscriptions/listen, which this server
      // does not serve: it declares none there.
      std::string resources = "{";
      if (options_.resources_subscribe && rules.handshake) resources += "\"subscribe\":true";
      if (options_.resources_list_changed && rules.handshake) {
        if (resources.size() > 1) resources += ',';
        resources += "\"listChanged\":true";
      }
      resources += '}';
      capability("resources", resources);
    }
    // No tasks/list: the server keeps no tasks to list, and a listing of the platform's jobs
    // would show jobs that no task started.
    if (tasks && rules.tasks == TaskShape::kRequested) {
      capability("tasks", R"({"cancel":{},"requests":{"tools":{"call":{}}}})");
    }
    if (!tools_.empty()) capability("tools", "{}");
    capabilities += '}';

    std::string info = "{\"name\":";
    json::AppendString(info, name_);
    info += ",\"version\":";
    json::AppendString(info, version_);
    // Results identify the server by name and version; the rest is for the handshake and
    // discovery, which a client presents.
    const std::string brief = info + '}';
    if (rules.titled && !options_.title.empty()) {
      info += ",\"title\":";
      json::AppendString(info, options_.title);
    }
    // The icons rule decides on the description as well: an era without icons gets neither.
    if (rules.icons) {
      if (!options_.description.empty()) {
        info += ",\"description\":";
        json::AppendString(info, options_.description);
      }
      if (!options_.icons_json.empty()) {
        info += ",\"icons\":";
        info += options_.icons_json;
      }
    }
    info += '}';

    initialize_members_[index] =
        ",\"capabilities\":" + capabilities + ",\"serverInfo\":" + info + instructions + '}';
    // `identity` is a finished JSON object and is written as it is. The comma at the end is what
    // EraResult counts on.
    const auto lead = [](std::string_view identity, std::string_view type = "complete") {
      std::string out = "\"_meta\":{";
      json::AppendString(out, kServerInfoKey);
      out += ':';
      out += identity;
      out += "},\"resultType\":";
      json::AppendString(out, type);
      out += ',';
      return out;
    };
    result_leads_[index] = rules.handshake ? std::string() : lead(brief);
    if (!rules.handshake) {
      // These are single strings and not one an era: `brief` holds nothing but the name and the
      // version, so another stateless era would store the same text.
      task_lead_ = lead(brief, "task");
      input_lead_ = lead(brief, "input_required");
    }
    brief_info_ = brief;
    // Discovery presents the server, so its lead carries the full `info` where other results carry
    // `brief`. The lead is handed over explicitly because the era's own holds the short form.
    if (!rules.handshake && rules.era <= options_.newest_era) {
      discover_result_ = EraResult(rules,
                                   "\"supportedVersions\":" +
                                       SupportedVersionsJson(options_.newest_era) +
                                       ",\"capabilities\":" + capabilities + instructions,
                                   /*cacheable=*/true, lead(info));
    }
  }
}

// Checks the _meta of a request that names its version. Gives the error line to send, or nothing
// once `request` is filled. `request` is written only after the last check, so a refusal leaves it
// as it was.
std::optional<std::string> Server::ReadStateless(std::string_view method, const bj::value& id,
                                                 const bj::value& version,
                                                 const bj::value* params,
                                                 Negotiated& request) const {
  const std::string where = "unparsable " + std::string(method) + " request: params._meta[\"";
  if (!version.is_string()) {
    return ErrorLine(id, kInvalidParams,
                     Misfit(where + std::string(kProtocolVersionKey) + "\"]", "string", version));
  }
  const std::optional<Era> era = EraOf(version.get_string());
  // A known version is not enough: "2025-11-25" has an era, but one that opens with initialize, so
  // naming it in _meta is refused like an unknown version.
  if (!era || RulesOf(*era).handshake || *era > options_.newest_era) {
    std::string data = "{\"supported\":" + SupportedVersionsJson(options_.newest_era) +
                       ",\"requested\":";
    json::AppendString(data, version.get_string());
    data += '}';
    return ErrorLine(id, kUnsupportedProtocolVersion, kUnsupportedVersionMessage, data);
  }
  // Looked at after the version, so a client of an unsupported version hears about that first. An
  // empty object is enough here; a missing member is not, and the message tells the two faults
  // apart.
  const bj::value* capabilities = MetaMember(params, kClientCapabilitiesKey);
  if (capabilities == nullptr || !capabilities->is_object()) {
    const std::string member = where + std::string(kClientCapabilitiesKey) + "\"]";
    return ErrorLine(id, kInvalidParams,
                     capabilities == nullptr ? member + ": missing"
                                             : Misfit(member, "object", *capabilities));
  }
  request.era = *era;
  request.client_capabilities = capabilities->get_object();
  return std::nullopt;
}

Server::Answer Server::Respond(Negotiated& session, std::string_view method, const bj::value& id,
                               const bj::object& message) const {
  // A pointer into `message`, and so is what the helpers take from it. Answers copy what they
  // keep.
  const bj::value* params = Params(message);
  if (method == "initialize") {
    // A handshake whatever its _meta says: it opens a session of the era it offers.
    const Era era = HandshakeEra(ParamText(params, "protocolVersion"), options_.newest_era);
    // The era is settled before the shape is checked, because the error code depends on it: with a
    // newest_era that reaches them, an offer of "2025-06-18" fails with -32600 and one of
    // "2025-11-25" with -32602. A version that is no string reads as empty text and gets the
    // oldest era.
    if (auto error = Unparsable(RulesOf(era), method, id, params, kInitialize)) return {*error};
    // Written only after the check, so a refused initialize leaves the session as it was. The
    // capabilities are cleared first, so that a second handshake does not keep those of the one
    // before.
    session.era = era;
    session.client_capabilities.clear();
    if (params != nullptr && params->is_object()) {
      if (const bj::value* capabilities = json::FindMember(params->get_object(), "capabilities");
          capabilities != nullptr && capabilities->is_object()) {
        session.client_capabilities = capabilities->get_object();
      }
    }
    return {ResultLine(id, InitializeResult(era))};
  }
  // A server whose newest era is older pays no heed to a version in _meta and serves the request
  // on its session. A null version counts as none.
  if (options_.newest_era >= Era::k2026_07_28) {
    if (const bj::value* version = MetaMember(params, kProtocolVersionKey);
        version != nullptr && !version->is_null()) {
      Negotiated request;
      if (auto refused = ReadStateless(method, id, *version, params, request)) return {*refused};
      return Serve(request, method, id, params);
    }
  }
  return Serve(session, method, id, params);
}

// Each branch checks the shape of the params before it reads them. A method that the era does not
// have falls through its test to the last line, as ping does in 2026-07-28, and is answered like
// an unknown one.
Server::Answer Server::Serve(const Negotiated& negotiated, std::string_view method,
                             const bj::value& id, const bj::value* params) const {
  const EraRules& rules = negotiated.rules();
  const auto unparsable = [&](std::span<const Member> shape) {
    return Unparsable(rules, method, id, params, shape);
  };

  if (method == "prompts/list" || method == "prompts/get") {
    return {ErrorLine(id, kMethodNotFound, "prompts not supported")};
  }
  if (method == "server/discover" && options_.newest_era >= Era::k2026_07_28) {
    // Reached when the request named no version in _meta and so runs on a session of a handshake
    // era, where the discovery result does not apply.
    if (rules.handshake) return {ErrorLine(id, kInvalidParams, kDiscoverWithoutVersion)};
    if (auto error = unparsable(kMetaOnly)) return {*error};
    return {ResultLine(id, discover_result_)};
  }
  if (method == "subscriptions/listen" && !rules.handshake) {
    if (auto error = unparsable(kListen)) return {*error};
    return Listen(rules, id);
  }
  if (method == "ping" && rules.ping_and_logging) {
    if (auto error = unparsable(kMetaOnly)) return {*error};
    return {ResultLine(id, "{}")};
  }
  if (method == "tools/list") {
    if (auto error = unparsable(kPaginated)) return {*error};
    return {ListTools(negotiated, id, params)};
  }
  if (method == "tools/call") {
    if (auto error = unparsable(kCallTool)) return {*error};
    return CallTool(negotiated, id, params);
  }
  // An empty optional means that this is no task method of the era, and the search goes on below.
  if (auto task = ReadTaskMethod(negotiated, method, id, params)) return std::move(*task);
  if (method == "resources/list" || method == "resources/templates/list") {
    if (auto error = unparsable(kPaginated)) return {*error};
    const std::string_view cursor = ParamText(params, "cursor");
    if (!cursor.empty()) {
      // The lists are empty, so the cursor is only tested for being base64: one that decodes gets
      // the same empty list as none.
      if (auto decoded = DecodeBase64(cursor); !decoded) {
        return {ErrorLine(id, kInvalidParams, decoded.error().text)};
      }
    }
    return {ResultLine(id, EraResult(rules,
                                     method == "resources/list" ? "\"resources\":[]"
                                                                : "\"resourceTemplates\":[]",
                                     /*cacheable=*/true))};
  }
  if (method == "resources/read") {
    if (auto error = unparsable(kReadResource)) return {*error};
    // Every URI is answered as not found. The code is the era's: -32002 in the handshake eras,
    // -32602 in the stateless one.
    return {ErrorLine(id, rules.resource_not_found,
                      "handler not found for resource URI '" +
                          std::string(ParamText(params, "uri")) + "': resource not found")};
  }
  if (method == "logging/setLevel" && options_.logging && rules.ping_and_logging) {
    // Hosts send this right after initialize whenever logging is advertised.
    if (auto error = unparsable(kSetLevel)) return {*error};
    // The level is checked and then dropped, so setting it changes nothing in the server. A
    // missing level reads as empty text, fits no name and is refused.
    const std::string_view level = ParamText(params, "level");
    for (std::string_view known : kLogLevels) {
      if (level == known) return {ResultLine(id, "{}")};
    }
    return {ErrorLine(id, kInvalidParams,
                      "invalid log level \"" + std::string(level) +
                          "\": expected one of debug, info, notice, warning, error, critical, "
                          "alert, emergency")};
  }
  return {ErrorLine(id, kMethodNotFound, "Method " + std::string(method) + " not found")};
}

Server::Answer Server::Listen(const EraRules& rules, const bj::value& id) const {
  // The tool table and the resources never change while the server serves, so it honours none of
  // the notifications a client may ask for: the acknowledgment grants none, and nothing follows
  // it but the end.
  std::string subscription_id = ",";
  // The member is built with a comma in front, ready to follow serverInfo in the final result. The
  // acknowledgment has it as its first member and takes the comma off with substr(1).
  json::AppendString(subscription_id, kSubscriptionIdKey);
  subscription_id += ':';
  json::Append(subscription_id, id);
  std::string acknowledged =
      R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{)";
  acknowledged += subscription_id.substr(1) + R"(},"notifications":{}}})" "\n";
  std::string lead = "\"_meta\":{";
  json::AppendString(lead, kServerInfoKey);
  lead += ':' + brief_info_ + subscription_id + "},\"resultType\":\"complete\",";
  // Two messages come from one request: the acknowledgment to send now, and the closing result,
  // which the subscription holds until it ends. EraResult gets no members and so drops the comma
  // that ends `lead`.
  return {std::move(acknowledged), std::nullopt,
          Subscription{id, ResultLine(id, EraResult(rules, "", false, lead))}};
}

std::string Server::ListTools(const Negotiated& negotiated, const bj::value& id,
                              const bj::value* params) const {
  const std::string_view cursor = ParamText(params, "cursor");
  std::string after;
  // A cursor is the base64 of a tool name, and the list goes on after that name. The tool need not
  // exist: with tools "a" and "c", a cursor for "b" starts at "c".
  if (!cursor.empty()) {
    auto decoded = DecodeBase64(cursor);
    if (!decoded) return ErrorLine(id, kInvalidParams, decoded.error().text);
    after = std::move(*decoded);
  }
  // The listings are indexed by the numeric value of the era, the same order in which AddTool
  // filled them.
  const auto era = static_cast<std::size_t>(negotiated.era);
  std::string out = "\"tools\":[";
  bool first = true;
  auto it = cursor.empty() ? tools_.begin() : tools_.upper_bound(after);
  for (; it != tools_.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += it->second.listings[era];
  }
  // The rest of the tools goes out in one page, so the result carries no cursor for a next one.
  out += ']';
  return ResultLine(id, EraResult(negotiated.rules(), out, /*cacheable=*/true));
}

// Only prepares the call; the tool runs in Run. The id, the negotiated state and the arguments are
// copied, so the call does not depend on the message, and a later initialize on the session does
// not change the era it is answered in.
Server::Answer Server::CallTool(const Negotiated& negotiated, const bj::value& id,
                                const bj::value* params) const {
  ToolCall call;
  call.id = id;
  call.negotiated = negotiated;
  CallRequest& request = call.request;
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
    // Only an era that asks through results takes answers back with a repeated call. Elsewhere
    // these two members are ignored.
    if (negotiated.rules().asking == Asking::kResult) {
      if (const bj::value* responses = json::FindMember(object, "inputResponses");
          responses != nullptr && responses->is_object()) {
        request.input_responses = responses->get_object();
      }
      if (const bj::value* state = json::FindMember(object, "requestState");
          state != nullptr && state->is_string()) {
        request.request_state = std::string(state->get_string());
      }
    }
  }
  // The era says how a question would be put, the client's declaration whether one may be: in
  // 2025-11-25 this gives kRequest, in 2026-07-28 kResult. Run can still take kRequest back.
  if (DeclaresFormElicitation(negotiated)) request.asking = negotiated.rules().asking;
  // In the older eras missing arguments stay unset, so a handler can tell them from an empty
  // object. A null counts as missing in both cases.
  if (!request.arguments && negotiated.rules().arguments_always_object) {
    request.arguments = bj::object();
  }
  auto tool = tools_.find(request.name);
  if (tool == tools_.end()) {
    return {ErrorLine(id, kInvalidParams, "tool '" + request.name + "' not found: tool not found")};
  }
  // Points into `tools_`, so the server must outlive the call, and the entry must not be replaced
  // by AddTool while the call is pending.
  call.tool = &tool->second;
  if (options_.tasks != nullptr) {
    const TaskShape shape = negotiated.rules().tasks;
    if (shape == TaskShape::kRequested && params != nullptr && params->is_object()) {
      // The call asks for a task with its "task" member.
      if (const bj::value* task = json::FindMember(params->get_object(), "task");
          task != nullptr && !task->is_null()) {
        // The members of "task" are not read: "task":{} is enough to ask for one, and null asks
        // for none. The type is checked before the tool's support, so a malformed member is
        // reported even for a tool that never runs as a task.
        if (!task->is_object()) {
          return {ErrorLine(id, kInvalidParams,
                            Misfit("unparsable tools/call request: params.task", "object", *task))};
        }
        if (!call.tool->definition.task_support) {
          return {ErrorLine(id, kMethodNotFound,
                            "tool '" + request.name + "' does not run as a task")};
        }
        call.as_task = true;
      }
    }
    // In the stateless era the server decides: a client that declares the extension gets a task
    // for every call that starts a job.
    if (shape == TaskShape::kExtension && call.tool->definition.task_support &&
        DeclaresTasks(negotiated)) {
      call.as_task = true;
    }
  }
  return {{}, std::move(call)};
}

// Turns a task method into a ToolCall for Run. An empty optional means "not a task method here"
// and an Answer is final, be it a call or an error. tasks/get and tasks/cancel exist in both
// shapes, tasks/result only in the requested one and tasks/update only in the extension.
std::optional<Server::Answer> Server::ReadTaskMethod(const Negotiated& negotiated,
                                                     std::string_view method, const bj::value& id,
                                                     const bj::value* params) const {
  const EraRules& rules = negotiated.rules();
  if (options_.tasks == nullptr || rules.tasks == TaskShape::kNone) return std::nullopt;
  TaskMethod task_method = TaskMethod::kNone;
  if (method == "tasks/get") task_method = TaskMethod::kGet;
  if (method == "tasks/cancel") task_method = TaskMethod::kCancel;
  if (method == "tasks/result" && rules.tasks == TaskShape::kRequested) {
    task_method = TaskMethod::kResult;
  }
  if (method == "tasks/update" && rules.tasks == TaskShape::kExtension) {
    task_method = TaskMethod::kUpdate;
  }
  if (task_method == TaskMethod::kNone) return std::nullopt;
  // Comes before the shape check, so a client that has not declared the extension gets -32021 even
  // when its params are malformed as well.
  if (rules.tasks == TaskShape::kExtension && !DeclaresTasks(negotiated)) {
    return Answer{ErrorLine(id, kMissingRequiredClientCapability,
                            "Missing required client capability",
                            R"({"requiredCapabilities":{"extensions":{")" +
                                std::string(kTasksExtension) + R"(":{}}}})")};
  }
  if (auto error = Unparsable(rules, method, id, params, kTaskParams)) return Answer{*error};
  const std::string_view task_id = ParamText(params, "taskId");
  // A missing or empty id gets the same message as one that RunTask finds no task for.
  if (task_id.empty()) return Answer{ErrorLine(id, kInvalidParams, kTaskNotFound)};
  // No tool is set in this call: RunTask finds the tools through the task's job.
  ToolCall call;
  call.id = id;
  call.negotiated = negotiated;
  call.task_method = task_method;
  call.task_id = std::string(task_id);
  return Answer{{}, std::move(call)};
}

LineReply Server::Run(ToolCall& call, const CallContext& ctx) const {
  // A transport that cannot carry a request to its client (one that serves strictly in turn)
  // leaves the call unable to ask.
  if (call.request.asking == Asking::kRequest && !ctx.CanAsk()) {
    call.request.asking = Asking::kNone;
  }
  // Has to come before the tool is used, since a task method's call carries none. A tool call that
  // became a task comes next, and only the rest runs as a plain call.
  if (call.task_method != TaskMethod::kNone) return RunTask(call, ctx);
  if (call.as_task) return StartTask(call, ctx);
  const EraRules& rules = call.negotiated.rules();
  const std::string_view leading = result_leads_[static_cast<std::size_t>(rules.era)];
  ToolOutcome outcome = call.tool->chain(ctx, call.request);
  return Reply(*call.tool, call.id, rules, std::move(outcome), leading);
}

// Turns a tool's outcome into the line to send. The order of the tests decides when an outcome
// holds several things: a question to the user first, then an error, then a missing result, and
// last the result itself, typed if it can be.
LineReply Server::Reply(const RegisteredTool& tool, const bj::value& id, const EraRules& rules,
                        ToolOutcome outcome, std::string_view leading) const {
  if (outcome.input_required) {
    // Only an era that asks through results has a form for this answer; in the others it becomes
    // an internal error.
    if (rules.asking != Asking::kResult) {
      return ErrorLine(id, kInternalError, "a call of this era cannot answer input_required");
    }
    std::string members = "\"inputRequests\":";
    json::Append(members, outcome.input_required->input_requests);
    members += ",\"requestState\":";
    json::AppendString(members, outcome.input_required->request_state);
    return ResultLine(id, EraResult(rules, members, false, input_lead_));
  }
  // An outcome may hold an error and a result together. With failures_as_results the client then
  // gets the result; otherwise, or when there is no result, it gets the error.
  if (outcome.error && !(options_.failures_as_results && outcome.result)) {
    return ErrorLine(id, kInternalError, outcome.error->text);
  }
  if (!outcome.result) {
    return ErrorLine(id, kInternalError, "tool handler returned neither a result nor an error");
  }
  if (rules.typed && tool.typer && !outcome.result->is_error) {
    // The typer reads the text before it is moved into the reply. If it gives nothing, the result
    // goes out untyped; if it refuses, its refusal replaces the text and is flagged as an error.
    // Results that are errors already skip the typer and so carry no structured content.
    if (auto typed = tool.typer(outcome.result->text)) {
      if (typed->refusal) {
        return CallResultLine(id, CallResult{std::move(*typed->refusal), true}, nullptr, leading);
      }
      return CallResultLine(id, std::move(*outcome.result), &*typed, leading);
    }
  }
  return CallResultLine(id, std::move(*outcome.result), nullptr, leading);
}

// Gives the members of a task without the braces around them, so that callers can wrap them in
// "task", put them into a result or append more. Both times are seconds since the epoch.
std::string Server::TaskMembers(const EraRules& rules, std::string_view task_id,
                                std::string_view status, std::string_view message,
                                std::int64_t created, std::int64_t updated) {
  const bool extension = rules.tasks == TaskShape::kExtension;
  bj::object task;
  task["taskId"] = task_id;
  task["status"] = status;
  if (!message.empty()) task["statusMessage"] = message;
  task["createdAt"] = IsoTime(created);
  task["lastUpdatedAt"] = IsoTime(updated);
  // The platform keeps its jobs: a task lasts as long as its job.
  task[extension ? "ttlMs" : "ttl"] = nullptr;
  task[extension ? "pollIntervalMs" : "pollInterval"] = kTaskPollIntervalMs;
  std::string out = json::Write(task);
  // Cuts off the first and the last character: {"a":1} has 7, and substr(1, 5) leaves "a":1. The
  // object always has members, so there is something left between the braces.
  return out.substr(1, out.size() - 2);
}

// Runs the tool as a plain call would and then makes a task of its answer. The answer's text goes
// to seal together with the request, and the id that comes back is what the client later sends
// with the task methods.
LineReply Server::StartTask(ToolCall& call, const CallContext& ctx) const {
  const EraRules& rules = call.negotiated.rules();
  // The account argument is taken out of the arguments on the way: the seal reads the request
  // as it came.
  const CallRequest asked = call.request;
  ToolOutcome outcome = call.tool->chain(ctx, call.request);
  // A job the platform did not accept has no task: the call is answered as without one.
  if (outcome.error || !outcome.result || outcome.result->is_error) {
    return Reply(*call.tool, call.id, rules, std::move(outcome),
                 result_leads_[static_cast<std::size_t>(rules.era)]);
  }
  Result<std::string> task_id = options_.tasks->seal(ctx, asked, outcome.result->text);
  if (!task_id) return ErrorLine(call.id, kInternalError, task_id.error().text);
  const std::int64_t now = options_.tasks->now();
  const std::string members =
      TaskMembers(rules, *task_id, "working", kTaskAccepted, now, now);
  // In the extension the task's members stand in the result itself, under the lead that says
  // "resultType":"task". In the requested shape they sit in a "task" object.
  if (rules.tasks == TaskShape::kExtension) {
    return ResultLine(call.id, EraResult(rules, members, false, task_lead_));
  }
  return ResultLine(call.id, "{\"task\":{" + members + "}}");
}

namespace {

// What one look at a task's job found.
struct JobLook {
  // The whole answer of the follower tool, kept because it becomes the result of the task once the
  // job has ended.
  ToolOutcome outcome;
  bool finished = false;
  bool failed = false;
  // Becomes the task's "statusMessage", which TaskMembers leaves out when this is empty.
  std::string message;
  [[nodiscard]] bool ended() const { return finished || failed; }
};

}  // namespace

// Serves the task methods by opening the id into its job, which names the tool that follows it and
// perhaps one that stops it. The state is not remembered from earlier calls: get, result and
// cancel ask the follower each time.
LineReply Server::RunTask(ToolCall& call, const CallContext& ctx) const {
  const EraRules& rules = call.negotiated.rules();
  const bool extension = rules.tasks == TaskShape::kExtension;
  const bj::value& id = call.id;
  Result<TaskJob> job = options_.tasks->open(ctx, call.task_id);
  if (!job) {
    return ErrorLine(id, kInvalidParams,
                     job.error().IsNotFound() ? std::string(kTaskNotFound) : job.error().text);
  }
  const auto follower = tools_.find(job->follower.tool);
  if (follower == tools_.end()) {
    return ErrorLine(id, kInternalError, "no tool follows the task's job");
  }
  // One look at the job, waiting up to `seconds` for it to end.
  const auto look = [&](const CallContext& context, double seconds,
                        bool progress) -> Result<JobLook> {
    CallRequest request{job->follower.tool, job->follower.arguments, std::nullopt};
    // Overwrites a timeout that the stored arguments may hold, in this look's own copy of them. It
    // is 0 for tasks/get and tasks/cancel, which must answer at once, and kLongestFollow for
    // tasks/result.
    request.arguments->insert_or_assign("timeout_seconds", seconds);
    // The token is the one kept with the job, not one sent with this request.
    if (progress) request.progress_token = job->progress_token;
    JobLook seen;
    // Goes through the follower's full chain, so the middlewares see each look as they see a
    // client's call.
    seen.outcome = follower->second.chain(context, request);
    const ToolOutcome& outcome = seen.outcome;
    // An error here means that the look failed, not the job. A failed job shows as a good answer
    // whose "failed" is true.
    if (!outcome.result || outcome.result->is_error) {
      // The platform cannot tell how the job stands: it may have deleted it (a cancelled task
      // is deleted with its job) or be out of reach.
      return Fail(std::string(kTaskUnreadable) +
                  (outcome.error ? outcome.error->text
                                 : outcome.result ? outcome.result->text : ""));
    }
    auto answer = json::Parse(outcome.result->text);
    if (!answer || !answer->is_object()) return Fail(std::string(kTaskUnreadable));
    const bj::object& object = answer->get_object();
    // A flag that is missing or no boolean reads as false, so an answer with neither flag counts
    // as a job still running.
    const auto flag = [&](std::string_view key) {
      const bj::value* found = json::FindMember(object, key);
      return found != nullptr && found->is_bool() && found->get_bool();
    };
    seen.finished = flag("finished");
    seen.failed = flag("failed");
    if (const bj::value* message = json::FindMember(object, "message");
        message != nullptr && message->is_string()) {
      seen.message = message->get_string();
    }
    return seen;
  };
  // A job that failed is a failed task where a failed tool result is one; the tasks extension
  // keeps "failed" for protocol errors, so there the task completes with the failure's answer.
  const auto status = [&](const JobLook& seen) -> std::string_view {
    // `finished` is tested first and wins if both flags are set.
    if (seen.finished) return "completed";
    if (seen.failed) return extension ? "completed" : "failed";
    return "working";
  };
  const auto members = [&](const JobLook& seen) {
    return TaskMembers(rules, call.task_id, status(seen), seen.message, job->created_at,
                       options_.tasks->now());
  };
  const std::string_view plain = result_leads_[static_cast<std::size_t>(rules.era)];

  switch (call.task_method) {
    case TaskMethod::kGet: {
      Result<JobLook> seen = look(ctx, 0, false);
      if (!seen) return ErrorLine(id, kInvalidParams, seen.error().text);
      std::string out = members(*seen);
      // Reply builds a whole message, so it is joined and parsed again to take out its "result"
      // alone. Its lead is left empty because EraResult puts one on the outer result. If Reply
      // gives an error line there is no "result", and the task goes out without one.
      if (extension && seen->ended()) {
        // The task carries its result: the follower's answer as a call result.
        const std::string line =
            Reply(follower->second, id, rules, std::move(seen->outcome), "").Joined();
        auto parsed = json::Parse(line);
        if (parsed && parsed->is_object()) {
          if (const bj::value* result = json::FindMember(parsed->get_object(), "result")) {
            out += ",\"result\":";
            json::Append(out, *result);
          }
        }
      }
      return ResultLine(id, EraResult(rules, out));
    }
    case TaskMethod::kResult: {
      // Waits as long as the job runs, a wait at a time, until it ends or the request is to end.
      // Progress only ever grows, across the waits as well: each wait tells where it starts.
      auto reported = std::make_shared<double>(-1);
      const CallContext waiting =
          CallContext(
              [notifier = ctx.notifier(), reported](std::string_view name,
                                                   const bj::object& sent) {
                if (!notifier) return;
                if (name == "notifications/progress") {
                  const bj::value* progress = json::FindMember(sent, "progress");
                  const double value = progress != nullptr && progress->is_number()
                                           ? json::NumberAsDouble(*progress)
                                           : -1;
                  // Each wait starts its own count, so values not above the highest one sent are
                  // dropped: after 0, 10 and 40, a new wait's 0 and 40 are held back and 55 goes
                  // out. Starting at -1 lets a first 0 through, while progress that is missing or
                  // no number reads as -1 and is dropped.
                  if (value <= *reported) return;
                  *reported = value;
                }
                notifier(name, sent);
              },
              [&ctx](std::chrono::milliseconds pause) { return ctx.WaitOrStop(pause); },
              [&ctx] { return ctx.Now(); })
              .WithPrincipal(ctx.principal());
      // `waiting` passes pauses and time on to `ctx` by reference, so it must not outlive this
      // call. It carries the same principal, so the looks run as the caller of the request.
      Result<JobLook> seen = look(waiting, kLongestFollow, true);
      // Looks again as long as the job runs. A look that fails, a job that ends or a request to
      // end leaves the loop, and the two tests below tell these cases apart.
      while (seen && !seen->ended() && !ctx.EndRequested()) {
        seen = look(waiting, kLongestFollow, true);
      }
      if (!seen) return ErrorLine(id, kInvalidParams, seen.error().text);
      if (!seen->ended()) return ErrorLine(id, kInternalError, kTaskStopping);
      // The closing status goes out before the result, so the client hears that the task has ended
      // ahead of the answer.
      if (ctx.notifier()) {
        auto task = json::Parse("{" + members(*seen) + "}");
        if (task) ctx.notifier()("notifications/tasks/status", task->get_object());
      }
      std::string leading = "\"_meta\":{";
      json::AppendString(leading, kRelatedTaskKey);
      leading += ":{\"taskId\":";
      json::AppendString(leading, call.task_id);
      leading += "}},";
      // `plain` is empty here, because tasks/result is served only in an era with a handshake.
      // That is why the result does not get a second "_meta".
      leading += plain;
      return Reply(follower->second, id, rules, std::move(seen->outcome), leading);
    }
    case TaskMethod::kCancel: {
      // A look comes before the stop, because a job that has ended must be answered as such and
      // not be stopped.
      Result<JobLook> seen = look(ctx, 0, false);
      if (!seen) return ErrorLine(id, kInvalidParams, seen.error().text);
      if (seen->ended()) {
        // Cancellation is cooperative in the extension: a job that ended stays as it ended.
        if (extension) return ResultLine(id, EraResult(rules, ""));
        return ErrorLine(id, kInvalidParams,
                         std::string(kCannotCancelTerminal) + "'" + std::string(status(*seen)) +
                             "'");
      }
      // Some jobs have no tool that stops them. The extension acknowledges the request all the
      // same and leaves the job running; the requested shape says that this kind of job cannot be
      // stopped.
      if (!job->stopper) {
        if (extension) return ResultLine(id, EraResult(rules, ""));
        return ErrorLine(id, kInvalidParams, std::string(kCannotStop) + job->noun);
      }
      const auto stopper = tools_.find(job->stopper->tool);
      if (stopper == tools_.end()) return ErrorLine(id, kInternalError, "no tool stops the job");
      CallRequest request{job->stopper->tool, job->stopper->arguments, std::nullopt};
      ToolOutcome stopped = stopper->second.chain(ctx, request);
      if (!stopped.result || stopped.result->is_error) {
        return ErrorLine(id, kInternalError,
                         stopped.error ? stopped.error->text
                                       : stopped.result ? stopped.result->text : "");
      }
      if (extension) return ResultLine(id, EraResult(rules, ""));
      // "cancelled" is written because the stopper answered without an error; the job is not
      // looked at again.
      return ResultLine(id, "{" +
                                TaskMembers(rules, call.task_id, "cancelled", kTaskCancelled,
                                            job->created_at, options_.tasks->now()) +
                                "}");
    }
    // By now the id has been opened and the follower found, so an update for an unknown task has
    // already been refused.
    case TaskMethod::kUpdate:
      // No task of this server ever waits for input: every response is one for no request.
      return ResultLine(id, EraResult(rules, ""));
    // Run does not come here with kNone; the case keeps the switch complete and ends in the error
    // below.
    case TaskMethod::kNone:
      break;
  }
  return ErrorLine(id, kInternalError, "no task method");
}

// Writes UTC time to the second: 90061 is one day, one hour, one minute and one second, and gives
// 1970-01-02T01:01:01Z.
std::string IsoTime(std::int64_t seconds_since_epoch) {
  using namespace std::chrono;
  const sys_seconds time{seconds(seconds_since_epoch)};
  // floor rounds towards the past, so the time of day is never negative: -1 falls on 1969-12-31
  // with 23:59:59 left over, where cutting towards zero would give 1970-01-01 and a negative rest.
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

}  // namespace tarnwell::mcp
