/*
 * Turns the loosely typed values of a request into checked C++ values, or into an error text that
 * names the parameter. Look-ups go through Find, which answers nullptr for a missing or null
 * value. The Optional readers pass that on as an empty optional inside a successful Result, and
 * most Required readers wrap their Optional counterpart and turn the empty optional into a
 * failure. A nested object becomes an Args of its own whose prefix keeps the names in messages
 * dotted. ReadPaging combines two such reads into the settings of a list request.
 */
#include "sandbox/args.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "util/json.h"

namespace tarnwell::sandbox {
namespace {

// A whole number from a JSON number: integers, and floats without a fraction inside the range.
std::optional<std::int64_t> WholeNumber(const bj::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    // Values above the int64 maximum are refused here, because the cast below would turn them
    // negative.
    if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(value.get_uint64());
  }
  if (value.is_double()) {
    const double d = value.get_double();
    // The 9.2e18 bound lies just under 2^63 (about 9.223e18), so the cast below cannot overflow.
    // 3.0 gives 3, while 3.5 is refused by the trunc test.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A JSON number from query text: the plain decimal forms a client writes.
std::optional<bj::value> NumberFromText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t whole = 0;
  // The integer reading counts only if it consumes the whole text. "12" ends here as an integer,
  // "12.5" stops at the point and goes on to the double reading, and so does an integer too large
  // for int64.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
  if (ec == std::errc() && end == text.data() + text.size()) return bj::value(whole);
  double real = 0;
  auto [end2, ec2] = std::from_chars(text.data(), text.data() + text.size(), real);
  // from_chars also accepts "inf" and "nan", which isfinite turns away.
  if (ec2 == std::errc() && end2 == text.data() + text.size() && std::isfinite(real))
    return bj::value(real);
  return std::nullopt;
}

}  // namespace

std::string Args::Name(std::string_view key) const {
  return prefix_.empty() ? std::string(key) : fmt::format("{}.{}", prefix_, key);
}

const bj::value* Args::Find(std::string_view key) const {
  const bj::value* value = nullptr;
  if (from_query_) {
    if (auto it = values_.find(key); it != values_.end()) value = &it->value();
  } else {
    value = json::FindMember(values_, key);
  }
  // The pointer leads into values_, so it must not outlive this Args.
  return value != nullptr && value->is_null() ? nullptr : value;
}

Result<std::optional<std::string>> Args::OptionalString(std::string_view key) const {
  const bj::value* value = Find(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return Fail(fmt::format("parameter \"{}\" must be a string", Name(key)));
  return std::string(value->get_string());
}

// Two layers are unwrapped in order: a failed Result means a wrong type, an empty optional means
// absent, and only then is the text itself tested.
Result<std::string> Args::RequiredString(std::string_view key) const {
  auto text = OptionalString(key);
  if (!text) return Fail(text.error());
  if (!*text) return Fail(fmt::format("parameter \"{}\" is required", Name(key)));
  if ((*text)->empty()) return Fail(fmt::format("parameter \"{}\" must not be empty", Name(key)));
  return std::move(**text);
}

Result<std::string> Args::Enum(std::string_view key,
                               std::initializer_list<std::string_view> allowed,
                               std::string_view fallback) const {
  auto text = OptionalString(key);
  if (!text) return Fail(text.error());
  // An empty text counts as absent here, unlike in OptionalString, so "key=" in a query takes the
  // fallback. The fallback is returned without being compared with the allowed list.
  if (!*text || (*text)->empty()) {
    if (!fallback.empty()) return std::string(fallback);
    return Fail(fmt::format("parameter \"{}\" is required", Name(key)));
  }
  for (std::string_view option : allowed) {
    if (**text == option) return std::move(**text);
  }
  return Fail(
      fmt::format("parameter \"{}\" must be one of: {}", Name(key), fmt::join(allowed, ", ")));
}

Result<std::optional<double>> Args::OptionalNumber(std::string_view key, double min,
                                                   double max) const {
  const bj::value* value = Find(key);
  if (value == nullptr) return std::nullopt;
  // Declared outside the if because value may point at it until the end of the method.
  std::optional<bj::value> parsed;
  if (from_query_ && value->is_string()) {
    parsed = NumberFromText(value->get_string());
    // If the text is no number, value still points at the string and the kind check below reports
    // it. Body strings are never converted, so "5" in a JSON body fails.
    if (parsed) value = &*parsed;
  }
  if (!value->is_number()) return Fail(fmt::format("parameter \"{}\" must be a number", Name(key)));
  const double number = json::NumberAsDouble(*value);
  // Written as a negated range test so that a NaN, for which both comparisons are false, is
  // refused too.
  if (!(number >= min && number <= max)) {
    return Fail(fmt::format("parameter \"{}\" must be between {} and {}", Name(key), min, max));
  }
  return number;
}

Result<double> Args::RequiredNumber(std::string_view key, double min, double max) const {
  auto number = OptionalNumber(key, min, max);
  if (!number) return Fail(number.error());
  if (!*number) return Fail(fmt::format("parameter \"{}\" is required", Name(key)));
  return **number;
}

Result<std::optional<std::int64_t>> Args::OptionalInt(std::string_view key, std::int64_t min,
                                                      std::int64_t max) const {
  const bj::value* value = Find(key);
  if (value == nullptr) return std::nullopt;
  std::optional<bj::value> parsed;
  if (from_query_ && value->is_string()) {
    parsed = NumberFromText(value->get_string());
    if (parsed) value = &*parsed;
  }
  // A string, a fraction and a number beyond int64 all come back empty and share one message. From
  // a query, "10.0" and "1e1" both read as 10, while "10.5" fails.
  const auto whole = WholeNumber(*value);
  if (!whole) return Fail(fmt::format("parameter \"{}\" must be a whole number", Name(key)));
  if (*whole < min || *whole > max) {
    return Fail(fmt::format("parameter \"{}\" must be between {} and {}", Name(key), min, max));
  }
  return *whole;
}

Result<std::int64_t> Args::RequiredInt(std::string_view key, std::int64_t min,
                                       std::int64_t max) const {
  auto number = OptionalInt(key, min, max);
  if (!number) return Fail(number.error());
  if (!*number) return Fail(fmt::format("parameter \"{}\" is required", Name(key)));
  return **number;
}

Result<std::optional<bool>> Args::OptionalBool(std::string_view key) const {
  const bj::value* value = Find(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_bool()) return value->get_bool();
  // Only the exact lower-case words are taken from a query; "1" or "TRUE" falls through to the
  // error.
  if (from_query_ && value->is_string()) {
    if (value->get_string() == "true") return true;
    if (value->get_string() == "false") return false;
  }
  return Fail(fmt::format("parameter \"{}\" must be a boolean", Name(key)));
}

Result<std::optional<Args>> Args::OptionalObject(std::string_view key) const {
  const bj::value* value = Find(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) {
    return Fail(fmt::format("parameter \"{}\" must be an object", Name(key)));
  }
  // The object is copied, so the result does not depend on this Args. Passing false makes its
  // members follow the JSON body rules, and Name(key) as the prefix lets names grow level by
  // level, as in "a.b.c".
  return Args(value->get_object(), false, Name(key));
}

Result<Args> Args::RequiredObject(std::string_view key) const {
  auto object = OptionalObject(key);
  if (!object) return Fail(object.error());
  if (!*object) return Fail(fmt::format("parameter \"{}\" is required", Name(key)));
  return std::move(**object);
}

Result<std::vector<std::string>> Args::RequiredStringArray(std::string_view key) const {
  const bj::value* value = Find(key);
  if (value == nullptr) return Fail(fmt::format("parameter \"{}\" is required", Name(key)));
  const auto fail = [&] {
    return Fail(fmt::format("parameter \"{}\" must be an array of strings", Name(key)));
  };
  if (!value->is_array()) return fail();
  std::vector<std::string> texts;
  for (const bj::value& item : value->get_array()) {
    // One item of another type fails the whole array, but empty strings among the items are
    // accepted.
    if (!item.is_string()) return fail();
    texts.emplace_back(item.get_string());
  }
  if (texts.empty()) return Fail(fmt::format("parameter \"{}\" must not be empty", Name(key)));
  return texts;
}

// An absent page or size keeps the default from Paging, so an empty request gives page 1 of 10
// items. Values out of range are errors and are not clamped, and a bad page is reported before a
// bad size.
Result<Paging> ReadPaging(const Args& args, std::string_view size_key) {
  Paging paging;
  auto page = args.OptionalInt("page", 1, 1000000);
  if (!page) return Fail(page.error());
  auto size = args.OptionalInt(size_key, 1, kMaxPageSize);
  if (!size) return Fail(size.error());
  if (*page) paging.page = **page;
  if (*size) paging.size = **size;
  return paging;
}

}  // namespace tarnwell::sandbox
