// What the reply shapes promise a client: JSON Schemas of the values they accept, read off the
// shapes the checker uses, so that the promise is what the checker lets through. (The result
// addresses a reply holds are collected by the check itself: CheckEnvelope.)
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "model/shape.h"

namespace tarnwell::model {

// The schema of a field's value: its kind's JSON type (a text "string", an integer of either
// width "integer", kFloat64 "number", kBool "boolean", a list "array" of its entries' schema, a
// record "object" of its fields), or null. As permissive as the checker: null fits everywhere
// and members that are not fields are allowed. Fields are listed by their declared keys: a key
// spelt otherwise, which the checker matches without regard to case, is left unconstrained.
[[nodiscard]] boost::json::object ValueSchema(const Shape& shape);

// The schema of a record at the root of an answer: an object of its fields, never null.
[[nodiscard]] boost::json::object RecordSchema(const Shape& record);

}  // namespace tarnwell::model
