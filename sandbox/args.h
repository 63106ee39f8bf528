// Reading a request's arguments the way the platform checks them: presence, JSON type, whole
// numbers, ranges and enumerations, each failure with a message naming the parameter.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tarnwell::sandbox {

namespace bj = boost::json;

// The arguments of one request: a JSON body object, or the query parameters of a GET, whose
// values are all texts (numbers and booleans are then read from their text). A null member
// counts as absent. Body members are matched without regard to ASCII case, as the platform's
// decoder does; query parameters by their exact name.
class Args {
 public:
  Args() = default;
  Args(bj::object values, bool from_query, std::string prefix = {})
      : values_(std::move(values)), from_query_(from_query), prefix_(std::move(prefix)) {}

  // A required text that must not be empty.
  [[nodiscard]] Result<std::string> RequiredString(std::string_view key) const;
  // A text when present; an empty text counts as given.
  [[nodiscard]] Result<std::optional<std::string>> OptionalString(std::string_view key) const;
  // A text that must be one of `allowed`; absent gives `fallback` when that is not empty,
  // otherwise the parameter is required.
  [[nodiscard]] Result<std::string> Enum(std::string_view key,
                                         std::initializer_list<std::string_view> allowed,
                                         std::string_view fallback = {}) const;
  // A whole number within [min, max].
  [[nodiscard]] Result<std::optional<std::int64_t>> OptionalInt(std::string_view key,
                                                                std::int64_t min,
                                                                std::int64_t max) const;
  [[nodiscard]] Result<std::int64_t> RequiredInt(std::string_view key, std::int64_t min,
                                                 std::int64_t max) const;
  // Any number within [min, max].
  [[nodiscard]] Result<std::optional<double>> OptionalNumber(std::string_view key, double min,
                                                             double max) const;
  [[nodiscard]] Result<double> RequiredNumber(std::string_view key, double min, double max) const;
  [[nodiscard]] Result<std::optional<bool>> OptionalBool(std::string_view key) const;
  // A nested object, read with names prefixed by "key.". Absent gives nullopt.
  [[nodiscard]] Result<std::optional<Args>> OptionalObject(std::string_view key) const;
  [[nodiscard]] Result<Args> RequiredObject(std::string_view key) const;
  // A non-empty array of texts.
  [[nodiscard]] Result<std::vector<std::string>> RequiredStringArray(std::string_view key) const;

  // The parameter's name as messages show it ("person.id" inside "person").
  [[nodiscard]] std::string Name(std::string_view key) const;

 private:
  [[nodiscard]] const bj::value* Find(std::string_view key) const;

  bj::object values_;
  bool from_query_ = false;
  std::string prefix_;
};

// The page and page size of a list request; `size_key` is "size" or "page_size" by endpoint.
struct Paging {
  std::int64_t page = 1;
  std::int64_t size = 10;
};
inline constexpr std::int64_t kMaxPageSize = 100;
[[nodiscard]] Result<Paging> ReadPaging(const Args& args, std::string_view size_key);

}  // namespace tarnwell::sandbox
