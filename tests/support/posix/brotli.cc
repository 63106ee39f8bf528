/*
 * Compresses a text in one call to the Brotli library's encoder, failing the running test when the
 * encoder reports an error.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "support/codings.h"

namespace tarnwell::testing {

std::string Brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 16, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  // The buffer was made for the worst case; size now holds the length really written.
  out.resize(size);
  return out;
}

}  // namespace tarnwell::testing
