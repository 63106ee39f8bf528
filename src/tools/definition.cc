/*
 * Builds tool definitions out of small closures. Each parameter option edits one JSON schema
 * object, and Parameter wraps a list of them into a tool option that builds the schema and files
 * it under the parameter's name. NewTool then runs the tool options over one definition, so order
 * decides both the required list and which of two conflicting settings wins. Text and values are
 * copied into the closures, so a finished option does not depend on the caller's buffers.
 */
#include "tools/definition.h"

#include <boost/json/array.hpp>
#include <cstdio>
#include <cstdlib>

#include "util/json.h"

namespace tarnwell::tools {
namespace {

namespace bj = boost::json;

// The type is captured as a view, not a copy, so it must outlive the option; the callers below
// pass string literals.
ToolOption Parameter(std::string name, std::string_view type, bool object,
                     std::initializer_list<ParamOption> options) {
  // An initializer_list does not own its elements, so they are copied before the closure outlives
  // the call.
  std::vector<ParamOption> list(options);
  return [name = std::move(name), type, object, list = std::move(list)](mcp::ToolDefinition& tool) {
    bj::object schema;
    schema["type"] = type;
    // Set before the options run, so that Properties can replace the empty map.
    if (object) schema["properties"] = bj::object();
    for (const auto& option : list) option(schema);
    // Required() leaves a boolean marker, but JSON Schema expects a list of names on the enclosing
    // object. The marker is therefore taken out and the name recorded on the tool.
    if (auto it = schema.find("required"); it != schema.end() && it->value() == true) {
      schema.erase(it);
      tool.required.push_back(name);
    }
    // A second parameter of the same name replaces the first schema.
    tool.properties[name] = std::move(schema);
  };
}

}  // namespace

ParamOption Required() {
  return [](bj::object& schema) { schema["required"] = true; };
}

ParamOption Description(std::string_view text) {
  return [text = std::string(text)](bj::object& schema) { schema["description"] = text; };
}

ParamOption DefaultNumber(double value) {
  return [value](bj::object& schema) { schema["default"] = value; };
}

ParamOption DefaultString(std::string_view value) {
  return [value = std::string(value)](bj::object& schema) { schema["default"] = value; };
}

ParamOption Enum(std::initializer_list<std::string_view> values) {
  bj::array list;
  for (std::string_view value : values) list.emplace_back(value);
  return [list = std::move(list)](bj::object& schema) { schema["enum"] = list; };
}

ParamOption Properties(std::string_view json_text) {
  auto parsed = json::Parse(json_text);
  // Valid JSON that is not an object, such as an array, is refused too.
  if (!parsed || !parsed->is_object()) {
    // The catalogue's own text: a typo here is a defect caught by the first run of the tests.
    std::fprintf(stderr, "invalid nested properties in the tool catalogue: %.*s\n",
                 static_cast<int>(json_text.size()), json_text.data());
    std::abort();
  }
  return [properties = std::move(parsed->get_object())](bj::object& schema) {
    schema["properties"] = properties;
  };
}

ToolOption WithDescription(std::string_view text) {
  return [text = std::string(text)](mcp::ToolDefinition& tool) { tool.description = text; };
}

ToolOption WithString(std::string name, std::initializer_list<ParamOption> options) {
  return Parameter(std::move(name), "string", false, options);
}

ToolOption WithNumber(std::string name, std::initializer_list<ParamOption> options) {
  return Parameter(std::move(name), "number", false, options);
}

ToolOption WithObject(std::string name, std::initializer_list<ParamOption> options) {
  return Parameter(std::move(name), "object", true, options);
}

ToolOption WithAnnotations(mcp::ToolAnnotations annotations) {
  return [annotations = std::move(annotations)](mcp::ToolDefinition& tool) {
    tool.annotations = annotations;
  };
}

mcp::ToolDefinition NewTool(std::string name, std::span<const ToolOption> options) {
  mcp::ToolDefinition tool;
  tool.name = std::move(name);
  for (const auto& option : options) option(tool);
  return tool;
}

}  // namespace tarnwell::tools
