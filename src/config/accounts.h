// The accounts file (TARNWELL_ACCOUNTS): the named accounts one extended-mode server may run a
// call as, each with its own credentials, platform and token folder.
//
// The file is one JSON array of objects, the first being the account a call that names none runs
// as:
//   [{"name": "own", "app_id": "...", "secret_env": "OWN_SECRET",
//     "platform": "https://open.tarnwell.example", "token_folder": "/home/you/.tarnwell/own"},
//    {"name": "client", "app_id": "...", "secret": "...", ...}]
// Every member is a string: "name", "app_id", "platform" and "token_folder" are required, and
// exactly one of "secret" (the secret itself) and "secret_env" (the name of the environment
// variable that holds it). No other member is taken, so that a misspelt one is not passed over.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tarnwell::config {

// One account as the file gives it, its secret read from its variable when it names one.
struct AccountEntry {
  std::string name;
  std::string app_id;
  std::string app_secret;
  std::string platform;
  std::string token_folder;
};

// The most bytes an accounts file may hold.
inline constexpr std::uint64_t kMostAccountsFileBytes = std::uint64_t{1} << 20;

// What every error of the file starts with.
inline constexpr std::string_view kAccountsFileError = "TARNWELL_ACCOUNTS: ";

// Reads the accounts file at `path`. It must be a file of the user's own that no one else can
// write (platform::CheckPrivate), since it says where each secret is sent. Fails, with
// kAccountsFileError and what is wrong, on a file that cannot be read, is not the user's own, is
// not JSON of the form above, holds no account, names an account twice, gives two accounts one
// token folder (its one cache file would hold either's token in turn) or names a variable that is
// not set. No error text quotes a secret or a member's value other than a name, a variable's
// name and a folder.
[[nodiscard]] Result<std::vector<AccountEntry>> ReadAccountsFile(const std::string& path);

// Reads a file of settings that says where secrets go: a link to it is followed and the file it
// leads to is checked as it is open; it must be a regular file of the user's own that no one else
// can write (platform::CheckPrivate), of at most `limit` bytes. Errors are the file system's texts
// ("PATH is not a regular file" for a folder or a FIFO).
[[nodiscard]] Result<std::string> ReadPrivateFile(const std::string& path, std::uint64_t limit);

// The reading of one entry of a file of named credentials (the accounts file, the hosted mode's
// tenants file): each refusal starts with the file's `prefix`, names the entry as `noun` with
// its name or place, and never repeats a member's value, since some hold secrets.
class EntryReader {
 public:
  constexpr EntryReader(std::string_view prefix, std::string_view noun)
      : prefix_(prefix), noun_(noun) {}

  [[nodiscard]] std::unexpected<Error> Refuse(std::string_view what,
                                              Error::Kind kind = Error::Kind::kOther) const;
  // The entry as refusals name it: `noun` "NAME" once its name is known, else `noun` and its
  // place in the list (from 1).
  [[nodiscard]] std::string Which(std::size_t index, const std::string& name) const;
  // The string member `key`; nothing when absent. A member that is no string fails, without its
  // value.
  [[nodiscard]] Result<std::optional<std::string>> Member(const boost::json::object& entry,
                                                          std::string_view key,
                                                          const std::string& which) const;
  // The same, absent or empty refused.
  [[nodiscard]] Result<std::string> Required(const boost::json::object& entry,
                                             std::string_view key, const std::string& which) const;
  // Refuses a member not in `known`, so that a misspelt one is not passed over.
  [[nodiscard]] Status OnlyMembers(const boost::json::object& entry,
                                   std::span<const std::string_view> known,
                                   const std::string& which) const;
  // The secret given by exactly one of `inline_key` (the secret itself) and `env_key` (the name
  // of the environment variable that holds it, which must be set).
  [[nodiscard]] Result<std::string> Secret(const boost::json::object& entry,
                                           std::string_view inline_key, std::string_view env_key,
                                           const std::string& which) const;
  // The platform's address in "platform", which must be http or https; when absent, `fallback`,
  // or, without one, refused.
  [[nodiscard]] Result<std::string> Platform(
      const boost::json::object& entry, const std::string& which,
      std::optional<std::string_view> fallback = std::nullopt) const;

 private:
  std::string_view prefix_;
  std::string_view noun_;
};

}  // namespace tarnwell::config
