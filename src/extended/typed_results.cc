// Typed results: output schemas and structured content read off the reply shapes.
#include "extended/extended.h"
#include "model/records.h"
#include "model/schema.h"
#include "util/json.h"

namespace tarnwell::extended {
namespace {

namespace bj = boost::json;

// The last segment of the address's path, without query or fragment; `otherwise` when empty.
std::string LinkName(std::string_view url, std::string_view otherwise) {
  const auto scheme = url.find("://");
  std::string_view path = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  return std::string(last.empty() ? otherwise : last);
}

}  // namespace

mcp::ContentTyper Type(mcp::ToolDefinition& definition, const tools::Tool& tool) {
  const tools::Answer answer = tools::AnswerOf(tool);
  if (answer.record == nullptr) return {};
  if (answer.enveloped) {
    bj::object schema = model::RecordSchema(model::kBaseResp);
    // Puts the record's schema under the envelope's data key; get_object() throws unless the
    // envelope's schema has an object of "properties".
    schema["properties"].get_object()[model::kDataKey] = model::ValueSchema(*answer.record);
    definition.output_schema = std::move(schema);
  } else {
    definition.output_schema = model::RecordSchema(*answer.record);
  }
  // Captures the answer by value, but its record is still a pointer, so the shape must outlive the
  // typer.
  return [answer](std::string_view text) -> std::optional<mcp::TypedContent> {
    auto parsed = json::Parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // An envelope without data leaves this null: the result then has structured content but no
    // links.
    const bj::value* record =
        answer.enveloped ? json::FindMember(parsed->get_object(), model::kDataKey) : &*parsed;
    mcp::TypedContent typed;
    if (record != nullptr) {
      for (model::Address& address : model::Addresses(*record, *answer.record)) {
        // The name is taken before the address is moved from on the next line.
        std::string name = LinkName(address.url, address.key);
        typed.links.push_back({std::move(address.url), std::move(name), std::string(address.key)});
      }
    }
    // Moved out last, because `record` points into `parsed` while the addresses are collected.
    typed.structured = std::move(parsed->get_object());
    return typed;
  };
}

}  // namespace tarnwell::extended
