// Settings read from the environment: sizes in MiB that cannot wrap.
#include "server/config.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace tarnwell::config {
namespace {

TEST(MebibyteSetting, TakesWholeMebibytesInRangeAndNamesWhatItRefuses) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr Row<Result<std::uint64_t>> kTestSize{{.name = "TEST_SIZE_MB", .fallback = "64"},
                                                 &Mebibytes};
  const struct {
    const char* value;  // nullptr: unset
    std::uint64_t bytes;  // 0: refused
  } cases[] = {
      {nullptr, 64 * kMiB},
      {"", 64 * kMiB},
      {"1", kMiB},
      {"2048", 2048 * kMiB},
      {"1048576", 1048576 * kMiB},
      {"0", 0},
      {"1048577", 0},
      {"17592186044416", 0},  // wraps to 0 when multiplied into bytes
      {"99999999999999999999999", 0},
      {"-1", 0},
      {"12abc", 0},
      {" 5", 0},
      {"5.5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    testing::ScopedEnv env;
    if (c.value == nullptr) {
      env.Unset("TEST_SIZE_MB");
    } else {
      env.Set("TEST_SIZE_MB", c.value);
    }
    const Result<std::uint64_t> bytes = kTestSize.Read();
    if (c.bytes != 0) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
      EXPECT_EQ(*bytes, c.bytes);
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().text, "TEST_SIZE_MB must be a whole number of MiB from 1 to "
                                    "1048576; it is \"" + std::string(c.value) + "\"");
    }
  }
}

// Either variable is enough, and neither switches the other off: "standard" with "true" is on, and
// so is "extended" with "false". Both are compared exactly, so "Extended" and "1" count for
// nothing.
TEST(StdioInit, TheExtendedModeIsChosenByNameOrBySwitch) {
  const struct {
    const char* mode;      // TARNWELL_MODE; nullptr: unset
    const char* extended;  // TARNWELL_EXTENDED; nullptr: unset
    bool on;
  } cases[] = {
      {nullptr, nullptr, false}, {"extended", nullptr, true}, {"Extended", nullptr, false},
      {"standard", nullptr, false}, {nullptr, "true", true}, {nullptr, "false", false},
      {nullptr, "1", false},  {"standard", "true", true},   {"extended", "false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "unset") + " / " +
                 (c.extended ? c.extended : "unset"));
    testing::ScopedEnv env;
    // A null value removes the variable, so that one set in the shell running the tests cannot
    // decide a row.
    const auto put = [&env](const char* name, const char* value) {
      if (value == nullptr) {
        env.Unset(name);
      } else {
        env.Set(name, value);
      }
    };
    put("TARNWELL_MODE", c.mode);
    put("TARNWELL_EXTENDED", c.extended);
    EXPECT_EQ(StdioInit().extended, c.on);
  }
}

}  // namespace
}  // namespace tarnwell::config
