// The text of a system error number, in lower case as it reads inside a longer message.
#pragma once

#include <cstring>
#include <string>

namespace tarnwell {

[[nodiscard]] inline std::string SystemErrorText(int error_number) {
  std::string text = std::strerror(error_number);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace tarnwell
