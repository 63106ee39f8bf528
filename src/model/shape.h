// Reply shapes: each response record is declared once as a constant shape, and one strict
// checker decides whether a reply's "data" fits it.
//
// Decoding rules: members match fields by key without regard to ASCII case (an exact match
// wins); unknown members are skipped; null leaves a field empty and is never an error; a member
// of the wrong JSON type fails; an integer field takes only an integer literal within its width
// (12.5, 1e3 and 2147483648 fail a 32-bit field); a text field takes only a string.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "util/result.h"

namespace tarnwell::model {

enum class Kind { kText, kInt32, kInt64, kFloat64, kBool, kList, kRecord };

struct Shape;

struct Field {
  std::string_view key;  // the JSON key (matched without regard to case)
  const Shape* shape;
};

struct Shape {
  std::string_view name;             // the record's name, for error texts ("VideoData")
  Kind kind;
  const Shape* element = nullptr;    // kList: the shape of each entry
  std::span<const Field> fields{};   // kRecord: its fields
};

// Checks `data` against the shape. The error text names the field, the expected kind and what
// came instead, e.g. `VideoData.duration: expected a 32-bit integer, got number 12.5`.
[[nodiscard]] std::optional<Error> Check(const boost::json::value& data, const Shape& shape);

// Shapes of the plain kinds, for fields and for "data" members that are a bare value.
extern const Shape kText;
extern const Shape kInt32;
extern const Shape kInt64;
extern const Shape kFloat64;
extern const Shape kBool;

}  // namespace tarnwell::model
