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

// False once `visit` asks to stop.
bool Collect(std::string_view text, std::size_t at, const Shape& shape, std::string_view key,
             const std::function<bool(Address)>& visit) {
  const char kind = at < text.size() ? text[at] : '\0';
  if (shape.address) {
    if (kind != '"') return true;
    std::string url = json::StringAt(text, at);
    return url.empty() || visit({key, std::move(url)});
  }
  if (shape.kind == Kind::kList && kind == '[') {
    for (const std::size_t entry : json::ArrayElements(text, at)) {
      if (!Collect(text, entry, *shape.element, key, visit)) return false;
    }
  } else if (shape.kind == Kind::kRecord && kind == '{') {
    const std::vector<json::TextMember> members = json::ObjectMembers(text, at);
    for (const Field& field : shape.fields) {
      if (const json::TextMember* member = json::FindMember(members, field.key)) {
        if (!Collect(text, member->value, *field.shape, field.key, visit)) return false;
      }
    }
  }
  return true;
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
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

void Addresses(std::string_view text, std::size_t at, const Shape& shape,
               const std::function<bool(Address)>& visit) {
  Collect(text, at, shape, {}, visit);
}

}  // namespace tarnwell::model
