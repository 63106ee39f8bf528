/*
 * Two recursive walks over a shape. One builds a JSON Schema: ValueSchema adds null to what
 * TypedSchema gives, and RecordSchema calls back into ValueSchema for each field. The other
 * follows a value and its shape side by side and gathers the non-empty strings at shapes marked as
 * addresses, passing over whatever does not match.
 */
#include "model/schema.h"

#include <boost/json/array.hpp>

#include "util/json.h"

namespace tarnwell::model {
namespace {

namespace bj = boost::json;

bj::object TypedSchema(const Shape& shape) {
  switch (shape.kind) {
    case Kind::kText:
      return {{"type", "string"}};
    case Kind::kInt32:
    // The width is lost: 3000000000 satisfies the schema of a kInt32, so fitting the schema does
    // not prove fitting the shape.
    case Kind::kInt64:
      return {{"type", "integer"}};
    case Kind::kFloat64:
      return {{"type", "number"}};
    case Kind::kBool:
      return {{"type", "boolean"}};
    case Kind::kList:
      return {{"type", "array"}, {"items", ValueSchema(*shape.element)}};
    case Kind::kRecord:
      return RecordSchema(shape);
  }
  return {};
}

void Collect(const bj::value& value, const Shape& shape, std::string_view key,
             std::vector<Address>& found) {
  if (shape.address) {
    if (value.is_string() && !value.get_string().empty()) {
      found.push_back({key, std::string(value.get_string())});
    }
  } else if (shape.kind == Kind::kList && value.is_array()) {
    // Entries keep the list's key: under key k, address entries "a", "" and "b" give k with "a",
    // then k with "b".
    for (const bj::value& entry : value.get_array()) Collect(entry, *shape.element, key, found);
  } else if (shape.kind == Kind::kRecord && value.is_object()) {
    for (const Field& field : shape.fields) {
      if (const bj::value* member = json::FindMember(value.get_object(), field.key)) {
        Collect(*member, *field.shape, field.key, found);
      }
    }
  }
}

}  // namespace

bj::object ValueSchema(const Shape& shape) {
  // "anyOf" rather than a list of types, which strict schema compilers refuse.
  bj::array choices;
  choices.emplace_back(TypedSchema(shape));
  choices.emplace_back(bj::object{{"type", "null"}});
  return {{"anyOf", std::move(choices)}};
}

bj::object RecordSchema(const Shape& record) {
  bj::object properties;
  for (const Field& field : record.fields) properties[field.key] = ValueSchema(*field.shape);
  // With no "required" entry, a missing member passes. Null for the record itself passes only
  // through ValueSchema.
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

std::vector<Address> Addresses(const bj::value& value, const Shape& shape) {
  std::vector<Address> found;
  Collect(value, shape, {}, found);
  return found;
}

}  // namespace tarnwell::model
