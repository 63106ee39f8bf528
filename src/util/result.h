// Errors as values: every fallible operation across a module boundary returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwell {

// An error whose text reaches the client unchanged.
struct Error {
  // What kind of failure, where a caller must tell kinds apart: a missing file, a link where a
  // file was asked for, a name already taken, a stop that ended a wait, a file or folder refused
  // because it is not the user's own, a destination refused by rule before anything was sent.
  enum class Kind { kOther, kNotFound, kIsLink, kExists, kStopped, kNotPrivate, kRefused };

  std::string text;
  Kind kind = Kind::kOther;

  Error() = default;
  explicit Error(std::string message, Kind error_kind = Kind::kOther)
      : text(std::move(message)), kind(error_kind) {}

  [[nodiscard]] bool IsNotFound() const { return kind == Kind::kNotFound; }
};

// What a call or serving that a stop (or the call's end) cut short ends with.
inline constexpr std::string_view kContextCanceled = "context canceled";

template <class T>
using Result = std::expected<T, Error>;

// The outcome of an operation that hands back nothing but may fail: `return {};` on success,
// `return Fail(...)` otherwise. g++ 12 has no and_then for it: propagate with an early return.
using Status = Result<void>;

// The failure side of a Result, for `return Fail("...")`.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace tarnwell
