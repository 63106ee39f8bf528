// The address list of ResolveHost, for the platform folders: they differ only in the names of the
// system's address-lookup types.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace tarnwell::platform {

// The addresses of a lookup's answer, `first` and the entries after it, each as its bytes, without
// repeats; `In4` and `In6` are the system's IPv4 and IPv6 socket address types.
template <class In4, class In6, class Entry>
Result<std::vector<std::vector<std::uint8_t>>> AddressList(const std::string& host,
                                                           const Entry* first, int inet,
                                                           int inet6) {
  std::vector<std::vector<std::uint8_t>> addresses;
  for (const Entry* entry = first; entry != nullptr; entry = entry->ai_next) {
    std::vector<std::uint8_t> bytes;
    const auto length = static_cast<std::size_t>(entry->ai_addrlen);
    if (entry->ai_family == inet && length >= sizeof(In4)) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(
          &reinterpret_cast<const In4*>(entry->ai_addr)->sin_addr);
      bytes.assign(b, b + 4);
    } else if (entry->ai_family == inet6 && length >= sizeof(In6)) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(
          &reinterpret_cast<const In6*>(entry->ai_addr)->sin6_addr);
      bytes.assign(b, b + 16);
    } else {
      continue;
    }
    if (std::ranges::find(addresses, bytes) == addresses.end())
      addresses.push_back(std::move(bytes));
  }
  if (addresses.empty()) return Fail("lookup " + host + ": no address");
  return addresses;
}

}  // namespace tarnwell::platform
