// Gzip and Brotli encoders for tests that feed coded bodies to the decoders.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::testing {

[[nodiscard]] std::string Gzip(std::string_view text);
// A small window (16) makes the decoder hand out output every 64 KiB, so a cut stream has a prefix.
[[nodiscard]] std::string Brotli(std::string_view text);

}  // namespace tarnwell::testing
