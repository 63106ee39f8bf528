// A Brotli stream of uncompressed meta-blocks (RFC 7932, sections 9.1 and 9.2), which every
// decoder reads: the Windows libraries have no Brotli encoder.
#include <algorithm>
#include <cstdint>

#include "support/codings.h"

namespace tarnwell::testing {
namespace {

// Bits in the order Brotli reads them: from the lowest bit of each byte up.
class BitWriter {
 public:
  void Put(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i, ++used_) {
      if (used_ % 8 == 0) out_ += '\0';
      if (((value >> i) & 1U) != 0) {
        out_.back() = static_cast<char>(out_.back() | (1 << (used_ % 8)));
      }
    }
  }
  // Zero bits up to the next byte, then the bytes as they are.
  void PutBytes(std::string_view bytes) {
    used_ = out_.size() * 8;
    out_ += bytes;
    used_ += bytes.size() * 8;
  }
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  std::size_t used_ = 0;  // bits written
};

}  // namespace

std::string Brotli(std::string_view text) {
  // Within the window of 2^16 - 16 bytes, so that a meta-block's length fits in four nibbles.
  constexpr std::size_t kBlock = (1U << 16) - 16;
  BitWriter writer;
  writer.Put(0, 1);  // WBITS 16
  while (!text.empty()) {
    const std::size_t size = std::min(text.size(), kBlock);
    writer.Put(0, 1);                                      // ISLAST
    writer.Put(0, 2);                                      // MNIBBLES: 4
    writer.Put(static_cast<std::uint32_t>(size - 1), 16);  // MLEN - 1
    writer.Put(1, 1);                                      // ISUNCOMPRESSED
    writer.PutBytes(text.substr(0, size));
    text.remove_prefix(size);
  }
  writer.Put(1, 1);  // ISLAST
  writer.Put(1, 1);  // ISLASTEMPTY
  return writer.Take();
}

}  // namespace tarnwell::testing
