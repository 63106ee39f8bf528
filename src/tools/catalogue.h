// The tool catalogue: one row per tool. The listing, the one forwarding handler, the extended
// mode's hints and the sandbox's routes all read these rows.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/types.h"
#include "model/shape.h"
#include "tools/definition.h"

namespace tarnwell::openapi {
class TarnwellOpenApiService;
}

namespace tarnwell::tools {

// An Open API endpoint.
struct Endpoint {
  std::string_view method;
  std::string_view path;
};

// How a forwarded call becomes its one request.
struct Forwarding {
  Endpoint endpoint;
  // The record the reply's "data" must fit.
  const model::Shape* reply;
  // False for the account tools: they send no argument map, whatever the client sent.
  bool pass_arguments = true;
  // Entries written into the call's own argument map before it is sent, replacing the client's
  // values. A call without arguments has no map to write them into and is abandoned.
  std::vector<std::pair<std::string, boost::json::value>> forced = {};
};

// A tool's own handler: it runs with the call's context, the service object of the account the
// call runs as (holding the token the access-token middleware obtained for the call) and the
// request.
using Handler = std::function<mcp::ToolOutcome(const mcp::CallContext&,
                                               openapi::TarnwellOpenApiService&,
                                               mcp::CallRequest&)>;

// What a call does, as the extended mode's hints tell it: reads change nothing, creations add
// something, spending creations also use up credits, deletions remove something.
enum class Effect { kRead, kCreate, kSpend, kDelete };

// Whether a call of this effect changes nothing, so that it may be made again at will: the one
// rule for the read-only hint and for calling once more with a new token.
[[nodiscard]] constexpr bool IsReadOnly(Effect effect) { return effect == Effect::kRead; }

// What a successful call answers, as typed results describe it.
struct Answer {
  // The record of the answer, or of its "data" when enveloped; none: no typed results.
  const model::Shape* record = nullptr;
  // The answer is the platform's reply envelope (kBaseResp) around the record.
  bool enveloped = true;
};

// One tool, whole. Only the forwarding's options have defaults: a row that leaves out any other
// member draws a missing-initializer warning.
struct Tool {
  std::string name;
  // The extended mode's title.
  std::string_view title;
  Effect effect;
  // The description and parameters, in the definition vocabulary.
  std::vector<ToolOption> definition;
  // Forwarded to one endpoint (by Forward), or served by a handler of its own.
  std::variant<Forwarding, Handler> call;
  // What a tool served by a handler of its own answers. A forwarded tool answers its reply's
  // envelope around the forwarding's record.
  Answer answer = {};
};

// The tools of the standard listing, by family.
[[nodiscard]] const std::vector<Tool>& Catalogue();

// How the catalogue's tool of this name is forwarded, for code that makes the same request as
// that tool. A name that is not a forwarded tool of the catalogue is a defect of the calling
// code: the process stops.
[[nodiscard]] const Forwarding& ForwardingOf(std::string_view name);

// The definition the client is shown, with the default annotations.
[[nodiscard]] mcp::ToolDefinition Definition(const Tool& tool);

// What the tool answers: the row's answer, or the forwarding's reply envelope.
[[nodiscard]] Answer AnswerOf(const Tool& tool);

// The handler of its own, or the one forwarding handler.
[[nodiscard]] Handler HandlerOf(const Tool& tool);

}  // namespace tarnwell::tools
