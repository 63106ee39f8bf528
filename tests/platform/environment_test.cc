// What the process reads of its environment through the platform layer: variables as UTF-8, and
// which hosts are literal loopback addresses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/platform.h"
#include "support/scoped_env.h"

namespace tarnwell::platform {
namespace {

TEST(PlatformEnv, ReadsValuesAsUtf8AndTellsEmptyFromUnset) {
  const struct {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"ASCII", "value"},
      {"UTF-8 beyond one code unit", "中文-é-😀"},
      // Around the first room the Windows form gives a value (64 UTF-16 units, its null included).
      {"63 characters", std::string(63, 'a')},
      {"64 characters", std::string(64, 'b')},
      {"65 characters", std::string(65, 'c')},
      {"long, ending in a Chinese character", std::string(5000, 'd') + "豆"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    if (c.value) {
      env.Set("TARNWELL_TEST_VALUE", *c.value);
    } else {
      env.Unset("TARNWELL_TEST_VALUE");
    }
    EXPECT_EQ(GetEnv("TARNWELL_TEST_VALUE"), c.value);
  }
}

TEST(PlatformLoopback, TakesLiteralLoopbackAddressesAlone) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"::ffff:128.0.0.1", false},
      {"::2", false},
      {"::", false},
      {"localhost", false},  // a name, not an address
      {"[::1]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackAddress(c.host), c.loopback) << c.host;
  }
}

}  // namespace
}  // namespace tarnwell::platform
