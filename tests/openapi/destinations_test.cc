// Which hosts a download may reach: addresses judged by what a host resolves to (numeric forms as
// the system reads them, "localhost" from the hosts file; nothing here asks a name server), the
// trusted origin and hosts, and the host list setting.
#include "openapi/destinations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwell::openapi {
namespace {

TEST(Destinations, AHostIsPublicOnlyWhenEveryAddressItResolvesToIs) {
  const struct {
    std::string host;
    std::string address;  // the address pinned; "" when the host is refused
  } cases[] = {
      // IPv4, in every numeric form the resolver reads.
      {"127.0.0.1", ""},
      {"127.1", ""},
      {"2130706433", ""},
      {"0x7f000001", ""},
      {"0177.0.0.1", ""},
      {"127.255.255.254", ""},
      {"localhost", ""},
      {"0.0.0.0", ""},
      {"0", ""},
      {"10.1.2.3", ""},
      {"172.16.0.1", ""},
      {"172.31.255.255", ""},
      {"192.168.1.1", ""},
      {"100.64.0.1", ""},
      {"100.127.255.255", ""},
      {"169.254.169.254", ""},
      {"192.0.0.8", ""},
      {"192.0.2.1", ""},
      {"198.18.0.1", ""},
      {"198.19.255.255", ""},
      {"198.51.100.1", ""},
      {"203.0.113.1", ""},
      {"224.0.0.1", ""},
      {"239.255.255.250", ""},
      {"240.0.0.1", ""},
      {"255.255.255.255", ""},
      {"8.8.8.8", "8.8.8.8"},
      {"0x08080808", "8.8.8.8"},
      {"1.1.1.1", "1.1.1.1"},
      {"100.63.255.255", "100.63.255.255"},
      {"100.128.0.0", "100.128.0.0"},
      {"172.15.255.255", "172.15.255.255"},
      {"172.32.0.0", "172.32.0.0"},
      {"198.17.255.255", "198.17.255.255"},
      {"198.20.0.0", "198.20.0.0"},
      {"223.255.255.255", "223.255.255.255"},
      // IPv6.
      {"::1", ""},
      {"[::1]", ""},
      {"[::ffff:127.0.0.1]", ""},
      {"::", ""},
      {"fe80::1", ""},
      {"febf::1", ""},
      {"fc00::1", ""},
      {"fd12:3456::1", ""},
      {"ff02::1", ""},
      {"fec0::1", ""},
      {"100::1", ""},
      {"2001:db8::1", ""},
      {"2001::1", ""},
      {"2001:2::1", ""},
      {"3fff::1", ""},
      {"2606:4700::1111", "[2606:4700:0:0:0:0:0:1111]"},
      {"[2606:4700::1111]", "[2606:4700:0:0:0:0:0:1111]"},
      {"2a00:1450:4001:81c::200e", "[2a00:1450:4001:81c:0:0:0:200e]"},
      // IPv4 inside IPv6: judged as the IPv4 address.
      {"::ffff:127.0.0.1", ""},
      {"::ffff:7f00:1", ""},
      {"::ffff:10.0.0.1", ""},
      {"::ffff:0:127.0.0.1", ""},
      {"::127.0.0.1", ""},
      {"::192.168.0.1", ""},
      {"64:ff9b::127.0.0.1", ""},
      {"64:ff9b::10.0.0.1", ""},
      {"64:ff9b::a9fe:a9fe", ""},
      {"64:ff9b:1::8.8.8.8", ""},
      {"2002:7f00:1::", ""},
      {"2002:c0a8:101::1", ""},
      {"::ffff:8.8.8.8", "[0:0:0:0:0:ffff:808:808]"},
      {"64:ff9b::8.8.8.8", "[64:ff9b:0:0:0:0:808:808]"},
      {"2002:808:808::1", "[2002:808:808:0:0:0:0:1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto addresses = PublicAddresses(c.host);
    if (c.address.empty()) {
      ASSERT_FALSE(addresses.has_value());
      EXPECT_EQ(addresses.error().kind, Error::Kind::kRefused);
      EXPECT_EQ(addresses.error().text, RefusedHostText(c.host));
    } else {
      ASSERT_TRUE(addresses.has_value()) << addresses.error().text;
      ASSERT_EQ(addresses->size(), 1u);
      EXPECT_EQ(AddressText(addresses->front()), c.address);
    }
  }
  EXPECT_EQ(RefusedHostText("127.1"),
            "refused to download from 127.1: it is not a public address "
            "(TARNWELL_DOWNLOAD_HOSTS lists further hosts to allow)");
}

TEST(Destinations, OnlyTheTrustedOriginAndTheListedHostsGoAsTheyAre) {
  const DownloadDestinations rule{.trusted_origin = "http://127.0.0.1:8080",
                                  .trusted_hosts = {"cdn.internal", "localhost"}};
  const struct {
    std::string_view origin;
    std::string_view host;
    bool trusted;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1", true},
      {"http://127.0.0.1:8081", "127.0.0.1", false},
      {"https://127.0.0.1:8080", "127.0.0.1", false},
      {"http://cdn.internal:80", "CDN.Internal", true},
      {"https://cdn.internal:8443", "cdn.internal", true},
      {"http://localhost:9", "localhost", true},
      {"http://[::1]:9", "[::1]", false},
      {"http://sub.cdn.internal:80", "sub.cdn.internal", false},
      {"http://cdn.internal.evil.test:80", "cdn.internal.evil.test", false},
      {"http://localhost.:80", "localhost.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(rule.Trusts(c.origin, c.host), c.trusted);
  }
  // With no origin, nothing is trusted by origin.
  EXPECT_FALSE(DownloadDestinations{}.Trusts("http://127.0.0.1:8080", "127.0.0.1"));
}

TEST(Destinations, TheHostListIsCommaSeparatedNamesInAnyCase) {
  EXPECT_EQ(ParseHostList(" CDN.example.com, media.Internal ,, \t,x"),
            (std::vector<std::string>{"cdn.example.com", "media.internal", "x"}));
  EXPECT_TRUE(ParseHostList("").empty());
  EXPECT_TRUE(ParseHostList(" , ").empty());
}

}  // namespace
}  // namespace tarnwell::openapi
