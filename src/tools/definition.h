// The vocabulary tool definitions are written in: a tool is a name and a list of options, a
// parameter a name and a list of parameter options.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "mcp/types.h"

namespace tarnwell::tools {

// Acts on one parameter's schema.
using ParamOption = std::function<void(boost::json::object& schema)>;
// Acts on the whole definition.
using ToolOption = std::function<void(mcp::ToolDefinition& tool)>;

// Parameter options.
[[nodiscard]] ParamOption Required();
[[nodiscard]] ParamOption Description(std::string_view text);
[[nodiscard]] ParamOption DefaultNumber(double value);
[[nodiscard]] ParamOption DefaultString(std::string_view value);
[[nodiscard]] ParamOption Enum(std::initializer_list<std::string_view> values);
// Nested properties, given as the JSON text of the properties map and listed as they stand
// (a "required" inside stays where it is).
[[nodiscard]] ParamOption Properties(std::string_view json_text);

// Definition options.
[[nodiscard]] ToolOption WithDescription(std::string_view text);
[[nodiscard]] ToolOption WithString(std::string name, std::initializer_list<ParamOption> options);
[[nodiscard]] ToolOption WithNumber(std::string name, std::initializer_list<ParamOption> options);
[[nodiscard]] ToolOption WithObject(std::string name, std::initializer_list<ParamOption> options);
// Replaces the default annotations.
[[nodiscard]] ToolOption WithAnnotations(mcp::ToolAnnotations annotations);

// A definition with the default annotations (destructive and open-world), an input schema of
// type "object", then the options applied in order. A parameter whose schema ends up holding
// "required": true is moved into the tool's required list, in declaration order.
[[nodiscard]] mcp::ToolDefinition NewTool(std::string name, std::span<const ToolOption> options);

}  // namespace tarnwell::tools
