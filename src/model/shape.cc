#include "model/shape.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "util/json.h"

namespace tarnwell::model {

namespace bj = boost::json;

// At the root of an error text a plain shape stands for the reply's "data" member itself.
constinit const Shape kText{.name = "data", .kind = Kind::kText};
constinit const Shape kInt32{.name = "data", .kind = Kind::kInt32};
constinit const Shape kInt64{.name = "data", .kind = Kind::kInt64};
constinit const Shape kFloat64{.name = "data", .kind = Kind::kFloat64};
constinit const Shape kBool{.name = "data", .kind = Kind::kBool};

namespace {

// One step on the way from the root to the value that failed: a field or a list entry.
struct Step {
  std::string_view key{};  // the field's declared key; empty for a list entry
  std::size_t index = 0;
};

// Where and why a check failed. Filled only on failure, so a fitting reply allocates nothing.
struct Failure {
  const Shape* shape = nullptr;
  const bj::value* value = nullptr;
  std::vector<Step> steps;  // innermost first
};

bool FitsInteger(const bj::value& value, std::int64_t low, std::int64_t high) {
  if (value.is_int64()) return value.get_int64() >= low && value.get_int64() <= high;
  // The parser makes uint64 only of integers above INT64_MAX; a value built in code may be small.
  if (value.is_uint64()) return value.get_uint64() <= static_cast<std::uint64_t>(high);
  return false;  // a fraction, an exponent or an integer past 64 bits
}

// An out-of-range literal such as 1e400 reads as an infinity, which no number field takes.
bool FitsFloat(const bj::value& value) {
  if (value.is_double()) return std::isfinite(value.get_double());
  return value.is_int64() || value.is_uint64();
}

// The field that a member fills: the one whose key is spelt the same, else the first whose key
// differs only in ASCII case.
const Field* FindField(std::span<const Field> fields, std::string_view key) {
  const Field* folded = nullptr;
  for (const Field& field : fields) {
    if (field.key == key) return &field;
    if (folded == nullptr && json::EqualsIgnoreAsciiCase(field.key, key)) folded = &field;
  }
  return folded;
}

// The shape graph is a fixed, acyclic set of constants, so the recursion is only as deep as
// the deepest record nesting, whatever the reply holds.
bool Fits(const bj::value& value, const Shape& shape, Failure& failure) {
  if (value.is_null()) return true;
  bool fits = false;
  switch (shape.kind) {
    case Kind::kText:
      fits = value.is_string();
      break;
    case Kind::kInt32:
      fits = FitsInteger(value, std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max());
      break;
    case Kind::kInt64:
      fits = FitsInteger(value, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max());
      break;
    case Kind::kFloat64:
      fits = FitsFloat(value);
      break;
    case Kind::kBool:
      fits = value.is_bool();
      break;
    case Kind::kList: {
      const bj::array* array = value.if_array();
      if (array == nullptr) break;
      for (std::size_t i = 0; i < array->size(); ++i) {
        if (!Fits((*array)[i], *shape.element, failure)) {
          failure.steps.push_back({.index = i});
          return false;
        }
      }
      return true;
    }
    case Kind::kRecord: {
      const bj::object* object = value.if_object();
      if (object == nullptr) break;
      for (const auto& member : *object) {
        const Field* field = FindField(shape.fields, member.key());
        if (field == nullptr) continue;
        if (!Fits(member.value(), *field->shape, failure)) {
          failure.steps.push_back({.key = field->key});
          return false;
        }
      }
      return true;
    }
  }
  if (!fits) {
    failure.shape = &shape;
    failure.value = &value;
  }
  return fits;
}

std::string_view Expected(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "a string";
    case Kind::kInt32:
      return "a 32-bit integer";
    case Kind::kInt64:
      return "a 64-bit integer";
    case Kind::kFloat64:
      return "a number";
    case Kind::kBool:
      return "a boolean";
    case Kind::kList:
      return "an array";
    case Kind::kRecord:
      return "an object";
  }
  return "a value";
}

// What came instead. Numbers are shown, since they say why an integer field refused them; the
// contents of strings never are, as they may hold tokens.
void AppendGot(std::string& out, const bj::value& value) {
  if (value.is_int64()) {
    fmt::format_to(std::back_inserter(out), "number {}", value.get_int64());
  } else if (value.is_uint64()) {
    fmt::format_to(std::back_inserter(out), "number {}", value.get_uint64());
  } else if (value.is_double()) {
    const double number = value.get_double();
    if (!std::isfinite(number)) {
      out += "a number out of range";
      return;
    }
    out += "number ";
    const std::size_t start = out.size();
    fmt::format_to(std::back_inserter(out), "{}", number);
    // A whole number read from "1e3" or "1000.0" keeps a mark that it was not an integer literal.
    if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
  } else {
    out += json::TypeName(value);
  }
}

}  // namespace

std::optional<Error> Check(const bj::value& data, const Shape& shape) {
  Failure failure;
  if (Fits(data, shape, failure)) return std::nullopt;
  std::string text(shape.name);
  for (auto step = failure.steps.rbegin(); step != failure.steps.rend(); ++step) {
    if (step->key.empty()) {
      fmt::format_to(std::back_inserter(text), "[{}]", step->index);
    } else {
      text += '.';
      text += step->key;
    }
  }
  text += ": expected ";
  text += Expected(failure.shape->kind);
  text += ", got ";
  AppendGot(text, *failure.value);
  return Error(std::move(text));
}

}  // namespace tarnwell::model
