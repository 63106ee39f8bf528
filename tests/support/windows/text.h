// UTF-8 and the system's UTF-16, for the Windows forms of the test helpers. The standard library's
// paths convert between the two on Windows; a test's texts are valid UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwell::testing {

inline std::wstring Wide(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

inline std::string Utf8(std::wstring_view wide) {
  const std::u8string utf8 = std::filesystem::path(wide).u8string();
  return {utf8.begin(), utf8.end()};
}

}  // namespace tarnwell::testing
