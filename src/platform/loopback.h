// The loopback rule of IsLoopbackAddress, for the platform folders: they differ only in how they
// read an address's text into its bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace tarnwell::platform {

// True when `address`, the bytes of an IPv4 (4) or IPv6 (16) address in network order, is a
// loopback address: 127.0.0.0/8, ::1 or ::ffff:127.x.x.x.
inline bool IsLoopbackBytes(std::span<const std::uint8_t> address) {
  if (address.size() == 4) return address[0] == 127;
  if (address.size() != 16) return false;
  const auto b = address.data();
  const bool zero_prefix = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; });
  if (zero_prefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0) {
    return b[15] == 1;  // ::1
  }
  return zero_prefix && b[10] == 0xff && b[11] == 0xff && b[12] == 127;  // ::ffff:127.x.x.x
}

}  // namespace tarnwell::platform
