/*
 * Reads the accounts file into a list of entries and stops at the first problem, so the caller
 * gets either every account or one error. ReadAccountsFile takes the text from ReadPrivateFile,
 * parses it, has ReadEntry turn each element into an account and compares that account with the
 * earlier ones. The EntryReader methods do the work on single members: Required, Secret and
 * Platform build on Member, and Which makes the label that their messages start with. Errors
 * travel as return values, with the reader's prefix put on by Refuse.
 */
#include "config/accounts.h"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <optional>

#include "openapi/url.h"
#include "platform/platform.h"
#include "util/json.h"
#include "util/path.h"

namespace tarnwell::config {
namespace {

namespace bj = boost::json;

// A member that ReadEntry reads must be listed here too, or OnlyMembers refuses every entry that
// uses it.
constexpr std::array<std::string_view, 6> kMembers = {
    "name", "app_id", "secret", "secret_env", "platform", "token_folder"};

// Supplies the prefix and the noun for the messages below.
constexpr EntryReader kReader(kAccountsFileError, "account");

std::unexpected<Error> Refuse(std::string_view what, Error::Kind kind = Error::Kind::kOther) {
  return kReader.Refuse(what, kind);
}
// A file operation's error, of its kind.
std::unexpected<Error> Refuse(const Error& error) { return Refuse(error.text, error.kind); }

// The name is read first so that later messages can use it; until then an entry is known by its
// position.
Result<AccountEntry> ReadEntry(const bj::value& value, std::size_t index) {
  if (!value.is_object()) {
    return Refuse(kReader.Which(index, "") + " must be an object, not " +
                  std::string(json::TypeName(value)));
  }
  const bj::object& entry = value.get_object();
  AccountEntry account;
  auto name = kReader.Required(entry, "name", kReader.Which(index, ""));
  if (!name) return std::unexpected(name.error());
  account.name = std::move(*name);
  const std::string which = kReader.Which(index, account.name);
  // Unknown members are refused rather than ignored, so a misspelt key is reported by its own
  // name.
  if (auto known = kReader.OnlyMembers(entry, kMembers, which); !known) {
    return std::unexpected(known.error());
  }

  auto app_id = kReader.Required(entry, "app_id", which);
  if (!app_id) return std::unexpected(app_id.error());
  account.app_id = std::move(*app_id);

  auto secret = kReader.Secret(entry, "secret", "secret_env", which);
  if (!secret) return std::unexpected(secret.error());
  account.app_secret = std::move(*secret);

  auto platform = kReader.Platform(entry, which);
  if (!platform) return std::unexpected(platform.error());
  account.platform = std::move(*platform);

  auto folder = kReader.Required(entry, "token_folder", which);
  if (!folder) return std::unexpected(folder.error());
  // A relative folder would depend on the directory the process was started in.
  if (!platform::IsAbsolutePath(*folder)) {
    return Refuse(which + ": \"token_folder\" must be an absolute folder, not \"" + *folder + "\"");
  }
  account.token_folder = std::move(*folder);
  return account;
}

}  // namespace

std::unexpected<Error> EntryReader::Refuse(std::string_view what, Error::Kind kind) const {
  return Fail(Error(std::string(prefix_) + std::string(what), kind));
}

// Positions are counted from 1 for the reader: index 0 with no name gives account 1, while the
// name main gives account "main".
std::string EntryReader::Which(std::size_t index, const std::string& name) const {
  if (!name.empty()) return std::string(noun_) + " \"" + name + "\"";
  return std::string(noun_) + " " + std::to_string(index + 1);
}

// Has three outcomes: an error for a value that is not a string, an empty optional for a missing
// key, and the string itself. A JSON null is not a string, so it is an error and does not count as
// missing.
Result<std::optional<std::string>> EntryReader::Member(const bj::object& entry,
                                                       std::string_view key,
                                                       const std::string& which) const {
  const bj::value* value = entry.if_contains(key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) {
    return Refuse(which + ": \"" + std::string(key) + "\" must be a string, not " +
                  std::string(json::TypeName(*value)));
  }
  return std::optional<std::string>(std::string(value->get_string()));
}

Result<std::string> EntryReader::Required(const bj::object& entry, std::string_view key,
                                          const std::string& which) const {
  auto value = Member(entry, key, which);
  if (!value) return std::unexpected(value.error());
  // A missing member and an empty string are refused alike, so a caller holds at least one
  // character.
  if (!*value || (*value)->empty()) {
    return Refuse(which + " gives no \"" + std::string(key) + "\"");
  }
  return std::move(**value);
}

Status EntryReader::OnlyMembers(const bj::object& entry, std::span<const std::string_view> known,
                                const std::string& which) const {
  for (const auto& member : entry) {
    if (std::ranges::find(known, std::string_view(member.key())) == known.end()) {
      std::string key;
      json::AppendValidUtf8(key, member.key());
      return Refuse(which + " has a member this file does not take: \"" + key + "\"");
    }
  }
  return {};
}

Result<std::string> EntryReader::Secret(const bj::object& entry, std::string_view inline_key,
                                        std::string_view env_key, const std::string& which) const {
  auto secret = Member(entry, inline_key, which);
  if (!secret) return std::unexpected(secret.error());
  auto secret_env = Member(entry, env_key, which);
  if (!secret_env) return std::unexpected(secret_env.error());
  // The two are equal when both members are given or neither is, and both cases are refused.
  if (secret->has_value() == secret_env->has_value()) {
    return Refuse(which + " must give exactly one of \"" + std::string(inline_key) + "\" and \"" +
                  std::string(env_key) + "\"");
  }
  if (*secret) return std::move(**secret);
  auto held = platform::GetEnv((*secret_env)->c_str());
  // An unset variable and an empty one are treated the same. The message names the variable and
  // not what it holds.
  if (!held || held->empty()) {
    return Refuse(which + ": the variable " + **secret_env + " that \"" + std::string(env_key) +
                  "\" names is not set");
  }
  return std::move(*held);
}

// Without a fallback the member is required. With one, a missing member takes the fallback, which
// then passes the same address check as a given value.
Result<std::string> EntryReader::Platform(const bj::object& entry, const std::string& which,
                                          std::optional<std::string_view> fallback) const {
  std::string platform;
  if (!fallback) {
    auto given = Required(entry, "platform", which);
    if (!given) return std::unexpected(given.error());
    platform = std::move(*given);
  } else {
    auto given = Member(entry, "platform", which);
    if (!given) return std::unexpected(given.error());
    platform = *given ? std::move(**given) : std::string(*fallback);
  }
  if (openapi::OriginOf(platform).empty()) {
    // Quoted through RedactUrl and not as given, since a URL can carry credentials.
    return Refuse(which + ": \"platform\" must be an http or https address, not \"" +
                  openapi::RedactUrl(platform) + "\"");
  }
  return platform;
}

Result<std::string> ReadPrivateFile(const std::string& path, std::uint64_t limit) {
  // A link to the file is followed; what is checked is the file it leads to, as it is open.
  auto real = platform::RealPath(path);
  if (!real) return Fail(std::move(real.error()));
  // The checks below and the read all use this one open file, so replacing the path in the
  // meantime cannot swap in a file that was not checked.
  auto file = platform::OpenForReading(*real);
  if (!file) return Fail(std::move(file.error()));
  auto info = file->Stat();
  if (!info) return Fail(std::move(info.error()));
  // Directories, pipes and devices are refused before anything is read.
  if (!info->regular) return Fail(path + " is not a regular file");
  // It says where each secret goes: a file that others could rewrite could send one elsewhere.
  if (auto mine = platform::CheckPrivate(*file); !mine) return Fail(std::move(mine.error()));
  return file->ReadAll(limit);
}

Result<std::vector<AccountEntry>> ReadAccountsFile(const std::string& path) {
  auto text = ReadPrivateFile(path, kMostAccountsFileBytes);
  // This overload keeps the error's kind and adds the prefix, so a caller can still tell what sort
  // of failure it was.
  if (!text) return Refuse(text.error());

  // The parser's message says what is wrong and never quotes the text.
  auto parsed = json::Parse(*text);
  if (!parsed) return Refuse(path + " is not JSON: " + parsed.error().text);
  if (!parsed->is_array()) {
    return Refuse(path + " must hold a list of accounts, not " +
                  std::string(json::TypeName(*parsed)));
  }
  const bj::array& list = parsed->get_array();
  // An empty list is an error, so a successful result holds at least one account.
  if (list.empty()) return Refuse(path + " holds no account");

  std::vector<AccountEntry> accounts;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto account = ReadEntry(list[i], i);
    // Passed on unchanged, because ReadEntry's errors already carry the prefix and the label.
    if (!account) return std::unexpected(account.error());
    // Each new account is compared with all accepted before it, which covers every pair once.
    for (const AccountEntry& before : accounts) {
      if (before.name == account->name) {
        return Refuse("two accounts are named \"" + account->name + "\"");
      }
      // Both folders are cleaned before they are compared, so two spellings that clean to the same
      // path count as one folder. The stored path keeps the spelling from the file.
      if (CleanPath(before.token_folder) == CleanPath(account->token_folder)) {
        return Refuse("accounts \"" + before.name + "\" and \"" + account->name +
                      "\" have the same token folder " + account->token_folder +
                      ": each account keeps its token in a folder of its own");
      }
    }
    accounts.push_back(std::move(*account));
  }
  return accounts;
}

}  // namespace tarnwell::config
