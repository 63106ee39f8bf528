// Where a download may go. The model hands download_result any URL it likes, so each hop of a
// download (the first request and every redirect) reaches only the platform's own origin, a host
// the user named, or a host whose every address is public. A refused host is never connected to,
// and the address judged is the address connected to: the name is not looked up a second time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tarnwell::openapi {

// Why a host is refused, after "refused to download from HOST: ". It names the host alone and is
// the same whatever listens there, or whether anything does.
inline constexpr std::string_view kNotPublicAddress =
    "it is not a public address (TARNWELL_DOWNLOAD_HOSTS lists further hosts to allow)";

// "refused to download from HOST: " and kNotPublicAddress.
[[nodiscard]] std::string RefusedHostText(std::string_view host);

// Whether an address (4 bytes for IPv4, 16 for IPv6, in network order) is one of the wider
// internet's. Not so: loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), shared
// (100.64/10), link-local (169.254/16, fe80::/10), multicast, unspecified, "this network" (0/8),
// the reserved 240/4 with the broadcast address, benchmarking and documentation blocks, and all
// IPv6 outside global unicast (2000::/3). An IPv4 address inside an IPv6 one (mapped,
// compatible, translated, NAT64 64:ff9b::/96, 6to4) is judged as that IPv4 address.
[[nodiscard]] bool IsPublicAddress(std::span<const std::uint8_t> address);

// An address as a host for libcurl: "192.0.2.1", "[2001:db8:0:0:0:0:0:1]".
[[nodiscard]] std::string AddressText(std::span<const std::uint8_t> address);

using Addresses = std::vector<std::vector<std::uint8_t>>;

// The addresses `host` (an IPv6 address in brackets or not) resolves to, when every one is
// public; otherwise RefusedHostText(host) (Error::Kind::kRefused), or why the host has no address
// ("lookup HOST: ...").
[[nodiscard]] Result<Addresses> PublicAddresses(const std::string& host);

// The rule for the hops of one download.
struct DownloadDestinations {
  // Reached as they are: the platform's own origin (as OriginOf gives it; empty for none) and the
  // host names the user listed (lower case).
  std::string trusted_origin{};
  std::vector<std::string> trusted_hosts{};
  // The addresses a hop to any other host may connect to, or why none: PublicAddresses, unless a
  // test plays the part of a resolver.
  std::function<Result<Addresses>(const std::string& host)> addresses = PublicAddresses;

  // Whether a hop goes as it is: to the trusted origin or a listed host. `origin` is the hop's
  // "scheme://host:port" in lower case, its port written out, and `host` its host (an IPv6
  // address in brackets). Any other hop connects only to an address `addresses` gives.
  [[nodiscard]] bool Trusts(std::string_view origin, std::string_view host) const;
};

// The entries of a list of host names or origins such as TARNWELL_DOWNLOAD_HOSTS or
// TARNWELL_ALLOWED_ORIGINS: comma-separated, blanks around each ignored, in lower case; empty
// entries are skipped.
[[nodiscard]] std::vector<std::string> ParseHostList(std::string_view text);

}  // namespace tarnwell::openapi
