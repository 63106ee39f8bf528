// Which hosts NO_PROXY names, as libcurl reads it: the check tells from it whether the platform's
// calls go through the proxy.
#include "server/check.h"

#include <gtest/gtest.h>

namespace tarnwell::server {
namespace {

TEST(NoProxyNames, ANameNamesItselfAndTheHostsBelowIt) {
  const struct {
    std::string_view no_proxy;
    std::string_view host;
    bool named;
  } cases[] = {
      {"ample.com", "ample.com", true},
      {"ample.com", "www.ample.com", true},
      {"ample.com", "www.example.com", false},  // a longer name ending in the same letters
      {"ample.com", "ample.com.org", false},
      {"ample.com", "com", false},
      {".ample.com", "ample.com", true},
      {"ample.com.", "www.ample.com", true},
      {"Ample.COM", "www.ample.com", true},
      {"other.test, ample.com", "ample.com", true},
      {"other.test,,", "ample.com", false},
      {"*", "ample.com", true},
      {"*.ample.com", "www.ample.com", false},  // "*" alone is the one wildcard
      {"0.0.0.0", "0.0.0.0", true},
      {"10.0.0.1", "110.0.0.1", false},
      {"", "ample.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + std::string(c.host));
    EXPECT_EQ(NoProxyNames(std::string(c.no_proxy), c.host), c.named);
  }
}

}  // namespace
}  // namespace tarnwell::server
