// Task ids: the job sealed for its account opens for that account alone, and nothing else opens.
#include <gtest/gtest.h>

#include "extended/extended.h"
#include "openapi/account.h"
#include "util/base64.h"

namespace tarnwell {
namespace {

// The "another cache key" row below uses a key of this same length, 32 characters, so the refusal
// there comes from the key's value and not from its size.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// The platform is a callable, not a string, and its lambda holds a copy of the address, so the
// account stays valid after this function returns.
openapi::Account AccountOf(std::string app_id, std::string platform) {
  return openapi::Account{.app_id = std::move(app_id),
                          .app_secret = "secret",
                          .platform = [platform] { return platform; },
                          .token_folder = {}};
}

TEST(TaskIds, OpenForTheirAccountAloneAndNothingElseOpens) {
  const openapi::Account owner = AccountOf("app-1", "https://open.example");
  const extended::SealedJob job{"video", "v-42", 1'750'000'000, boost::json::value("p1")};
  const auto id = extended::SealTaskId(kKey, owner, job);
  ASSERT_TRUE(id.has_value()) << id.error().text;
  // The kind stands readable before the first dot. The edits below count on it: "video" is 5
  // characters and "video." is 6.
  ASSERT_EQ(id->rfind("video.", 0), 0u);

  // Round trip, from a process that knows only the key and the account.
  const auto opened = extended::OpenTaskId(kKey, AccountOf("app-1", "https://open.example:443/x"), *id);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  EXPECT_EQ(opened->kind, "video");
  EXPECT_EQ(opened->id, "v-42");
  EXPECT_EQ(opened->created_at, 1'750'000'000);
  EXPECT_EQ(opened->progress_token, boost::json::value("p1"));

  // Writing 'A', or 'B' where an 'A' already stands, makes the copy differ from the id whatever
  // the seal produced.
  std::string altered_byte = *id;
  altered_byte[altered_byte.size() - 3] = altered_byte[altered_byte.size() - 3] == 'A' ? 'B' : 'A';
  std::string altered_middle = *id;
  // Index 20 lies past the 6 characters of "video.", so this edit hits the sealed part and leaves
  // the kind alone.
  altered_middle[20] = altered_middle[20] == 'A' ? 'B' : 'A';
  std::string other_kind = *id;
  other_kind.replace(0, 5, "customised_person");
  // Valid base64 under a known kind, with readable JSON between 12 and 16 filler bytes: decoding
  // succeeds, so the refusal has to come from the seal itself.
  const std::string forged =
      "video." + EncodeBase64(std::string(12, 'n') + R"({"j":"v-1","c":1})" + std::string(16, 't'));
  const struct {
    const char* name;
    std::string id;
    openapi::Account account;
    std::string_view key;
  } refused[] = {
      {"another account", *id, AccountOf("app-2", "https://open.example"), kKey},
      {"another platform", *id, AccountOf("app-1", "https://other.example"), kKey},
      {"another cache key", *id, owner, "fedcba9876543210fedcba9876543210"},
      {"the last character altered", altered_byte, owner, kKey},
      {"a byte altered", altered_middle, owner, kKey},
      {"the kind changed", other_kind, owner, kKey},
      {"forged", forged, owner, kKey},
      {"not base64", "video.@@@", owner, kKey},
      {"no kind", "abc", owner, kKey},
      {"unknown kind", "movie." + id->substr(6), owner, kKey},
      {"empty", "", owner, kKey},
  };
  // All rows must give the same kind of error, not found, so a caller cannot tell from it whether
  // the key, the account or the text was wrong.
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    const auto result = extended::OpenTaskId(row.key, row.account, row.id);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().IsNotFound()) << result.error().text;
  }
}

TEST(TaskIds, TwoSealsOfOneJobDiffer) {
  const openapi::Account owner = AccountOf("app-1", "https://open.example");
  const extended::SealedJob job{"audio_task", "t-1", 5, std::nullopt};
  const auto first = extended::SealTaskId(kKey, owner, job);
  const auto second = extended::SealTaskId(kKey, owner, job);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Key, account and job are equal in both calls, so something that changes with each call must go
  // into the seal.
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace tarnwell
