#include "openapi/destinations.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/platform.h"

namespace tarnwell::openapi {
namespace {

// A block of addresses: its first bytes and the length of its prefix in bits.
struct Block {
  std::array<std::uint8_t, 16> prefix;
  int bits;
};

bool InBlock(std::span<const std::uint8_t> address, const Block& block) {
  const int whole = block.bits / 8;
  const int rest = block.bits % 8;
  const auto at = [](int i) { return static_cast<std::size_t>(i); };
  if (!std::equal(address.begin(), address.begin() + whole, block.prefix.begin())) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (address[at(whole)] & mask) == (block.prefix[at(whole)] & mask);
}

constexpr Block kNotPublicV4[] = {
    {{0}, 8},              // "this network", 0.0.0.0 included
    {{10}, 8},             // private
    {{100, 64}, 10},       // shared (carrier-grade NAT)
    {{127}, 8},            // loopback
    {{169, 254}, 16},      // link-local
    {{172, 16}, 12},       // private
    {{192, 0, 0}, 24},     // protocol assignments
    {{192, 0, 2}, 24},     // documentation
    {{192, 168}, 16},      // private
    {{198, 18}, 15},       // benchmarking
    {{198, 51, 100}, 24},  // documentation
    {{203, 0, 113}, 24},   // documentation
    {{224}, 4},            // multicast
    {{240}, 4},            // reserved, the broadcast address included
};

// IPv6 forms that hold an IPv4 address, and where it stands in them.
struct Embedding {
  Block block;
  int offset;
};
constexpr Embedding kEmbeddedV4[] = {
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96}, 12},  // mapped ::ffff:a.b.c.d
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96}, 12},  // translated ::ffff:0:a.b.c.d
    {{{0}, 96}, 12},                                         // compatible ::a.b.c.d, :: and ::1
    {{{0x00, 0x64, 0xFF, 0x9B}, 96}, 12},                    // NAT64 64:ff9b::a.b.c.d
    {{{0x20, 0x02}, 16}, 2},                                 // 6to4 2002:AABB:CCDD::
};

constexpr Block kGlobalUnicastV6 = {{0x20}, 3};
constexpr Block kNotPublicV6[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},  // protocol assignments: Teredo, benchmarking, ORCHID
    {{0x20, 0x01, 0x0D, 0xB8}, 32},  // documentation
    {{0x3F, 0xFF}, 20},              // documentation
};

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  });
  return lower;
}

// An IPv6 address without its brackets; any other host as it is.
std::string Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

bool IsPublicV4(std::span<const std::uint8_t> address) {
  return std::ranges::none_of(kNotPublicV4,
                              [address](const Block& block) { return InBlock(address, block); });
}

}  // namespace

std::string RefusedHostText(std::string_view host) {
  return fmt::format("refused to download from {}: {}", host, kNotPublicAddress);
}

bool IsPublicAddress(std::span<const std::uint8_t> address) {
  if (address.size() == 4) return IsPublicV4(address);
  if (address.size() != 16) return false;
  for (const Embedding& form : kEmbeddedV4) {
    if (InBlock(address, form.block)) {
      return IsPublicV4(address.subspan(static_cast<std::size_t>(form.offset), 4));
    }
  }
  if (!InBlock(address, kGlobalUnicastV6)) return false;
  return std::ranges::none_of(kNotPublicV6,
                              [address](const Block& block) { return InBlock(address, block); });
}

std::string AddressText(std::span<const std::uint8_t> address) {
  if (address.size() == 4) {
    return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
  }
  std::string text = "[";
  for (std::size_t i = 0; i + 1 < address.size(); i += 2) {
    if (i > 0) text += ':';
    text += fmt::format("{:x}", address[i] << 8 | address[i + 1]);
  }
  return text + "]";
}

Result<Addresses> PublicAddresses(const std::string& host) {
  auto addresses = platform::ResolveHost(Unbracketed(host));
  if (!addresses) return Fail(std::move(addresses.error()));
  if (!std::ranges::all_of(*addresses,
                           [](const auto& address) { return IsPublicAddress(address); })) {
    return Fail(Error(RefusedHostText(host), Error::Kind::kRefused));
  }
  return addresses;
}

bool DownloadDestinations::Trusts(std::string_view origin, std::string_view host) const {
  if (!trusted_origin.empty() && origin == trusted_origin) return true;
  return std::ranges::find(trusted_hosts, LowerCase(Unbracketed(host))) != trusted_hosts.end();
}

std::vector<std::string> ParseHostList(std::string_view text) {
  std::vector<std::string> hosts;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto first = entry.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    hosts.push_back(LowerCase(entry));
  }
  return hosts;
}

}  // namespace tarnwell::openapi
