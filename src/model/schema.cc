/*
 * Turns shapes into JSON Schemas by mutual recursion: ValueSchema adds null to what TypedSchema
 * gives for the kind, and TypedSchema goes back through ValueSchema or RecordSchema for inner
 * shapes, so the shape graph must have no cycle.
 */
#include "model/schema.h"

#include <boost/json/array.hpp>


namespace tarnwell::model {
namespace {

namespace bj = boost::json;

bj::object TypedSchema(const Shape& shape) {
  switch (shape.kind) {
    case Kind::kText:
      return {{"type", "string"}};
    case Kind::kInt32:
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
  // No "required" list is written, so an object that lacks some or all of the fields still
  // satisfies the schema.
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

}  // namespace tarnwell::model
