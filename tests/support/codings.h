// Gzip and Brotli encoders for tests that feed coded bodies to the decoders.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::testing {

[[nodiscard]] std::string Gzip(std::string_view text);
// A stream with a small window (16), which makes the decoder hand out output every 64 KiB, so a
// cut stream has a prefix. Compressed where the build has Brotli's encoder (Linux); the Windows
// libraries hold its decoder alone, and there the text goes in uncompressed meta-blocks.
[[nodiscard]] std::string Brotli(std::string_view text);

}  // namespace tarnwell::testing
