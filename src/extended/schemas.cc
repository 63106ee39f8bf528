// The listing's input schemas made acceptable to strict schema compilers.
#include <algorithm>
#include <boost/json/array.hpp>

#include "extended/extended.h"
#include "util/json.h"

namespace tarnwell::extended {
namespace {

namespace bj = boost::json;

// Works in place and depth first; `required` is the list of the object that owns `properties`. A
// member "url" of type string with "required": ["url", "x"] adds "url" to that list, drops "x" and
// loses its own list.
void Lift(bj::object& properties, std::vector<std::string>& required) {
  for (auto& [key, member] : properties) {
    if (!member.is_object()) continue;
    bj::object& schema = member.get_object();
    const bj::value* type = json::FindMember(schema, "type");
    if (type != nullptr && type->is_string() && type->get_string() == "object") {
      bj::value* inner = schema.if_contains("properties");
      if (inner == nullptr || !inner->is_object()) continue;
      // Starts from the names already listed, since the list is later replaced whole.
      std::vector<std::string> names;
      if (const bj::value* listed = schema.if_contains("required"); listed && listed->is_array()) {
        for (const bj::value& name : listed->get_array()) {
          if (name.is_string()) names.emplace_back(name.get_string());
        }
      }
      // Must come before the list is written back, because the recursion appends the names lifted
      // from the level below.
      Lift(inner->get_object(), names);
      // With nothing to require, the schema is left as it stands rather than given an empty list.
      if (names.empty()) continue;
      bj::array out;
      for (const std::string& name : names) out.emplace_back(name);
      schema["required"] = std::move(out);
      continue;
    }
    const bj::value* listed = schema.if_contains("required");
    if (listed == nullptr) continue;
    const bool names_itself =
        listed->is_array() && std::ranges::any_of(listed->get_array(), [&](const bj::value& name) {
          return name.is_string() && name.get_string() == key;
        });
    if (names_itself && std::ranges::find(required, key) == required.end()) {
      required.emplace_back(key);
    }
    // Erased whatever its form, so a non-array value goes too, without making the member required.
    // `listed` points into the schema and is dead from here.
    schema.erase("required");
  }
}

}  // namespace

void LiftRequired(mcp::ToolDefinition& definition) {
  Lift(definition.properties, definition.required);
}

}  // namespace tarnwell::extended
