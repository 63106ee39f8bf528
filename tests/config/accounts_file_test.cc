// The accounts file: what a good one gives, and what each kind of bad one is told with, never
// quoting a secret.
#include "config/accounts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/file_access.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tarnwell::config {
namespace {

// The JSON texts below spell this secret out again. The copies must stay equal to it, or the
// searches for a leaked secret would look for text that was never in the file and pass for
// nothing.
constexpr std::string_view kSecret = "S3cret-Wombat-41";

// Gives each test a folder and a settled environment: one variable that holds a secret and one
// that is surely unset, even if the process inherited it. Write fills in the accounts file at
// path(), so a second Write in the same test replaces the first.
class AccountsFile : public ::testing::Test {
 protected:
  AccountsFile() {
    env_.Set("TARNWELL_TEST_CLIENT_SECRET", "Env-Secret-Bilby");
    env_.Unset("TARNWELL_TEST_UNSET");
  }

  // `text` with each "%F" standing for a folder of the test's own (as a JSON string's content).
  std::string Write(std::string_view text) {
    std::string folder;
    json::AppendString(folder, dir_.path());
    // AppendString puts quotes around the text. They are cut off because "%F" already stands
    // inside a JSON string, while the escapes stay, so a folder with a backslash in its path still
    // parses.
    folder = folder.substr(1, folder.size() - 2);
    std::string whole(text);
    for (auto at = whole.find("%F"); at != std::string::npos; at = whole.find("%F", at)) {
      whole.replace(at, 2, folder);
    }
    // The stream is a temporary, closed at the end of this statement, so the whole text is in the
    // file before the caller reads it.
    std::ofstream(path(), std::ios::binary) << whole;
    return path();
  }
  [[nodiscard]] std::string path() const { return dir_.File("accounts.json"); }

  testing::ScopedEnv env_;
  testing::TempDir dir_;
};

TEST_F(AccountsFile, GivesEveryAccountInOrderWithItsSecret) {
  const auto accounts = ReadAccountsFile(Write(R"([
    {"name": "own", "app_id": "app-own", "secret": "S3cret-Wombat-41",
     "platform": "https://open.tarnwell.example", "token_folder": "%F/own"},
    {"name": "client", "app_id": "app-client", "secret_env": "TARNWELL_TEST_CLIENT_SECRET",
     "platform": "http://127.0.0.1:8080/prefix", "token_folder": "%F/client"}])"));
  // The checks that stop the test come first: reading a Result that holds an error, or indexing a
  // list that is too short, would be undefined behaviour.
  ASSERT_TRUE(accounts.has_value()) << accounts.error().text;
  ASSERT_EQ(accounts->size(), 2u);
  const AccountEntry& own = (*accounts)[0];
  EXPECT_EQ(own.name, "own");
  EXPECT_EQ(own.app_id, "app-own");
  EXPECT_EQ(own.app_secret, kSecret);
  EXPECT_EQ(own.platform, "https://open.tarnwell.example");
  EXPECT_EQ(own.token_folder, dir_.path() + "/own");
  const AccountEntry& client = (*accounts)[1];
  EXPECT_EQ(client.name, "client");
  // This secret stands nowhere in the file; it comes from the variable the fixture's constructor
  // set.
  EXPECT_EQ(client.app_secret, "Env-Secret-Bilby");
  EXPECT_EQ(client.platform, "http://127.0.0.1:8080/prefix");
  EXPECT_EQ(client.token_folder, dir_.path() + "/client");
}

TEST_F(AccountsFile, ABadFileIsToldWhatIsWrongWithoutItsSecrets) {
  // A whole good entry but for what each row changes.
  const std::string good =
      R"("app_id": "a-1", "secret": "S3cret-Wombat-41", "platform": "https://open.example")";
  struct Row {
    // Shown when a row fails, and also compared below: the row labelled "not JSON" is matched by
    // the start of its message only, so renaming it changes the check.
    std::string label;
    std::string text;
    std::string error;  // after "TARNWELL_ACCOUNTS: "; "PATH" stands for the file's path
  };
  // Each row breaks one thing, so that its message can only be about that. In the last row "%F/t"
  // and "%F//t/" are different texts for one folder, which shows that folders are compared by
  // where they lead while the message quotes the second one as it was written.
  const std::vector<Row> rows = {
      {"not JSON", R"([{"name": "a", "secret": "S3cret-Wombat-41)", "PATH is not JSON: "},
      {"not a list", R"({"name": "a"})", "PATH must hold a list of accounts, not object"},
      {"no account", "[]", "PATH holds no account"},
      {"an entry that is no object", "[7]", "account 1 must be an object, not number"},
      {"no name", "[{" + good + R"(, "token_folder": "%F/a"}])", R"(account 1 gives no "name")"},
      {"an empty name", R"([{"name": "", )" + good + R"(, "token_folder": "%F/a"}])",
       R"(account 1 gives no "name")"},
      {"no app id",
       R"([{"name": "a", "secret": "S3cret-Wombat-41", "platform": "https://o.example", "token_folder": "%F/a"}])",
       R"(account "a" gives no "app_id")"},
      {"an app id that is no string",
       R"([{"name": "a", "app_id": 12, "secret": "S3cret-Wombat-41", "platform": "https://o.example", "token_folder": "%F/a"}])",
       R"(account "a": "app_id" must be a string, not number)"},
      {"a secret that is no string",
       R"([{"name": "a", "app_id": "a-1", "secret": ["S3cret-Wombat-41"], "platform": "https://o.example", "token_folder": "%F/a"}])",
       R"(account "a": "secret" must be a string, not array)"},
      {"a secret and its variable",
       R"([{"name": "a", )" + good + R"(, "secret_env": "TARNWELL_TEST_CLIENT_SECRET", "token_folder": "%F/a"}])",
       R"(account "a" must give exactly one of "secret" and "secret_env")"},
      {"no secret",
       R"([{"name": "a", "app_id": "a-1", "platform": "https://o.example", "token_folder": "%F/a"}])",
       R"(account "a" must give exactly one of "secret" and "secret_env")"},
      {"a variable that is not set",
       R"([{"name": "a", "app_id": "a-1", "secret_env": "TARNWELL_TEST_UNSET", "platform": "https://o.example", "token_folder": "%F/a"}])",
       R"(account "a": the variable TARNWELL_TEST_UNSET that "secret_env" names is not set)"},
      {"a misspelt member", R"([{"name": "a", )" + good + R"(, "token_foldr": "%F/a"}])",
       R"(account "a" has a member this file does not take: "token_foldr")"},
      {"no platform",
       R"([{"name": "a", "app_id": "a-1", "secret": "S3cret-Wombat-41", "token_folder": "%F/a"}])",
       R"(account "a" gives no "platform")"},
      {"a platform that is no address, with credentials",
       R"([{"name": "a", "app_id": "a-1", "secret": "S3cret-Wombat-41", "platform": "ops:S3cret-Wombat-41@open.example", "token_folder": "%F/a"}])",
       R"(account "a": "platform" must be an http or https address, not "***@open.example")"},
      {"no token folder", R"([{"name": "a", )" + good + "}]",
       R"(account "a" gives no "token_folder")"},
      {"a relative token folder", R"([{"name": "a", )" + good + R"(, "token_folder": "tokens"}])",
       R"(account "a": "token_folder" must be an absolute folder, not "tokens")"},
      {"a name given twice",
       R"([{"name": "a", )" + good + R"(, "token_folder": "%F/a"}, {"name": "a", )" + good +
           R"(, "token_folder": "%F/b"}])",
       R"(two accounts are named "a")"},
      {"one token folder for two",
       R"([{"name": "a", )" + good + R"(, "token_folder": "%F/t"}, {"name": "b", )" + good +
           R"(, "token_folder": "%F//t/"}])",
       R"(accounts "a" and "b" have the same token folder %F//t/: each account keeps its token in a folder of its own)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto accounts = ReadAccountsFile(Write(row.text));
    // Must hold before error() is read below. A failure here ends the whole test, so the rows
    // after it are not tried.
    ASSERT_FALSE(accounts.has_value());
    std::string expected = "TARNWELL_ACCOUNTS: " + row.error;
    if (const auto at = expected.find("PATH"); at != std::string::npos) {
      expected.replace(at, 4, path());
    }
    // The message holds the folder as a plain path, without the JSON escapes that Write puts into
    // the file, so the raw path goes in here. Only the message about a shared token folder needs
    // it.
    if (const auto at = expected.find("%F"); at != std::string::npos) {
      expected.replace(at, 2, dir_.path());
    }
    // The parser's own reason follows the colon, and its wording is not pinned down here. rfind
    // with position 0 can only match at the very start, so this is a prefix check.
    if (row.label == "not JSON") {
      EXPECT_EQ(accounts.error().text.rfind(expected, 0), 0u) << accounts.error().text;
    } else {
      EXPECT_EQ(accounts.error().text, expected);
    }
    // Matters most where the message could quote the input: the JSON cut off inside the secret,
    // the secret given as an array, and the platform address with the secret as its password,
    // which must come out as "***".
    EXPECT_EQ(accounts.error().text.find(kSecret), std::string::npos) << accounts.error().text;
  }
}

// Neither refusal is about the content: one file does not exist, and the other is read
// successfully before its permissions change.
TEST_F(AccountsFile, AFileThatIsMissingOrOthersCanWriteIsRefused) {
  auto missing = ReadAccountsFile(dir_.File("none.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text.rfind("TARNWELL_ACCOUNTS: ", 0), 0u) << missing.error().text;
  EXPECT_NE(missing.error().text.find("none.json"), std::string::npos) << missing.error().text;

  Write(R"([{"name": "a", "app_id": "a-1", "secret": "S3cret-Wombat-41",
             "platform": "https://open.example", "token_folder": "%F/a"}])");
  // Proves the file good while it is still private, so the refusal after the change can come only
  // from its permissions.
  ASSERT_TRUE(ReadAccountsFile(path()).has_value());
  // Whoever could write it could send the secret to a platform of theirs.
  ASSERT_TRUE(testing::LetOthersWrite(path(), false).has_value());
  auto shared = ReadAccountsFile(path());
  ASSERT_FALSE(shared.has_value());
  // The kind lets a caller tell this refusal from a malformed file without reading the text.
  EXPECT_EQ(shared.error().kind, Error::Kind::kNotPrivate);
  EXPECT_EQ(shared.error().text.rfind("TARNWELL_ACCOUNTS: refused: ", 0), 0u) << shared.error().text;
  EXPECT_EQ(shared.error().text.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::config
