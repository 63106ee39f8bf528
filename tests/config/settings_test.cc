// The settings table: how a row reads its variable, and the parsers whose edges decide a value.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/scoped_env.h"

namespace tarnwell::config {
namespace {

// Keeps unset and empty apart: nullopt removes the variable, while "" sets it to an empty value.
// Removing it also hides a value inherited from the shell that runs the tests.
void Put(testing::ScopedEnv& env, const char* name, const std::optional<std::string>& value) {
  if (value) {
    env.Set(name, *value);
  } else {
    env.Unset(name);
  }
}

TEST(Setting, ReadsTheNameThenTheSecondSpellingThenTheDefaultUntrimmed) {
  // The second spelling differs by more than case: Windows reads names without regard to case,
  // so there "HTTPS_PROXY" and "https_proxy" are one variable.
  constexpr Setting kRow{
      .name = "TEST_SETTING", .also = "TEST_SETTING_TOO", .fallback = "fallback"};
  // Has the same name as kRow but no second spelling, so the "lower only" case gives "b" for kRow
  // and "fallback" here.
  constexpr Setting kSingle{.name = "TEST_SETTING", .fallback = "fallback"};
  const struct {
    const char* label;
    std::optional<std::string> upper;
    std::optional<std::string> lower;
    std::string text;         // kRow's
    std::string single_text;  // kSingle's, which never reads the second spelling
  } cases[] = {
      {"both unset", std::nullopt, std::nullopt, "fallback", "fallback"},
      {"upper only", "A", std::nullopt, "A", "A"},
      {"lower only", std::nullopt, "b", "b", "fallback"},
      {"upper wins", "A", "b", "A", "A"},
      {"empty upper is unset", "", "b", "b", "fallback"},
      {"both empty", "", "", "fallback", "fallback"},
      {"kept as written", " A ", "b", " A ", " A "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScopedEnv env;
    Put(env, "TEST_SETTING", c.upper);
    Put(env, "TEST_SETTING_TOO", c.lower);
    EXPECT_EQ(CurrentText(kRow), c.text);
    EXPECT_EQ(CurrentText(kSingle), c.single_text);
  }
}

// The cap is 24 * 86400 = 2073600 seconds. A number above it is lowered to the cap, even one too
// large for a long, while zero, a negative number or text with anything after the digits gives the
// default of 60.
TEST(Seconds, TakesAPositiveWholeNumberUpTo24DaysAndElseTheDefault) {
  const struct {
    const char* value;  // nullptr: unset
    long seconds;
  } cases[] = {
      {nullptr, 60},
      {"", 60},
      {"1", 1},
      {"600", 600},
      {" 30", 30},  // strtol skips leading blanks
      {"+30", 30},
      {"0", 60},
      {"-5", 60},
      {"30s", 60},
      {"2.5", 60},
      {"abc", 60},
      {"2073600", 2073600},
      {"2073601", 2073600},
      {"99999999999999999999", 2073600},
  };
  for (const auto& c : cases) {
    // Building a std::string from a null pointer is undefined, so the unset case is told apart
    // here and again for Put.
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    testing::ScopedEnv env;
    Put(env, "OPENAPI_TIMEOUT_SECONDS",
        c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(kExchangeTimeoutSeconds.Read(), c.seconds);
  }
}

TEST(SettingsTable, EveryRowIsNamedOnceAndEverySizeDefaultIsInRange) {
  for (std::size_t i = 0; i < kSettings.size(); ++i) {
    SCOPED_TRACE(kSettings[i]->name);
    EXPECT_FALSE(kSettings[i]->help.empty());
    // Comparing with earlier rows only covers each pair once and never a row with itself.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(kSettings[i]->name, kSettings[j]->name);
  }
  for (const Row<Result<std::uint64_t>>* row :
       {&kMaxReplyMebibytes, &kMaxUploadMebibytes, &kMaxDownloadMebibytes}) {
    SCOPED_TRACE(row->name);
    testing::ScopedEnv env;
    // With the variable gone, Read has to take the default through the same parsing and range
    // check as a user's value, so a default out of range would fail here.
    env.Unset(std::string(row->name));
    const Result<std::uint64_t> bytes = row->Read();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_EQ(*bytes, DefaultBytes(*row));
  }
}

}  // namespace
}  // namespace tarnwell::config
