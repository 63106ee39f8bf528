// StrVal: the text of a value as it goes into a URL query.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <string>
#include <string_view>

namespace tarnwell {

// JSON values: null gives "", a string itself, a boolean "true"/"false", a number its plain
// decimal form (never an exponent: 1e21 gives "1000000000000000000000"), a list or map its
// compact JSON text under the writer's rules (numbers inside follow the JSON number form).
[[nodiscard]] std::string StrVal(const boost::json::value& value);

// A 64-bit float in the shortest plain decimal that reads back exactly; "NaN", "+Inf", "-Inf".
[[nodiscard]] std::string StrVal(double value);
// A 32-bit float is widened first, so 0.1f gives "0.10000000149011612".
[[nodiscard]] inline std::string StrVal(float value) { return StrVal(static_cast<double>(value)); }
[[nodiscard]] inline std::string StrVal(bool value) { return value ? "true" : "false"; }
[[nodiscard]] inline std::string StrVal(std::string_view value) { return std::string(value); }
[[nodiscard]] inline std::string StrVal(const char* value) { return std::string(value); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
[[nodiscard]] std::string StrVal(T value) {
  return std::to_string(value);
}

}  // namespace tarnwell
