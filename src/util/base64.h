// Standard base64 (RFC 4648, with padding), as the tools/list cursor uses it.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwell {

// Decodes standard base64 with padding; line feeds and carriage returns are skipped. A bad byte
// fails with "illegal base64 data at input byte N".
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view text);
[[nodiscard]] std::string EncodeBase64(std::string_view bytes);

}  // namespace tarnwell
