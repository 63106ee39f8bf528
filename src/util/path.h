// Lexical handling of slash-separated paths.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwell {

// The shortest equivalent path: repeated slashes folded, "." removed, ".." resolved lexically
// (never above the root of a rooted path); "" gives ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
[[nodiscard]] std::string JoinPath(std::initializer_list<std::string_view> elements);

}  // namespace tarnwell
